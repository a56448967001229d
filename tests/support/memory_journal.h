#pragma once

// A journal held in memory, for the history's tests, and a known journal of three runs:
// one that ended with its result, one that never ended (its figures come from the
// fills), and one that ended without a result and paid a commission in a third asset.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/trade_journal.h"

namespace alpha::test {

class MemoryJournal : public JournalSource {
 public:
  std::vector<JournalRun> runs_newest_first;
  std::map<JournalId, std::vector<JournalOrder>> orders;
  std::map<JournalId, std::vector<JournalFill>> fills;
  bool runs_unreadable = false;
  std::set<JournalId> orders_unreadable;

  std::optional<std::vector<JournalRun>> runs() override {
    if (runs_unreadable)
      return std::nullopt;
    return runs_newest_first;
  }
  std::optional<std::vector<JournalOrder>> orders_of_run(JournalId run_id) override {
    if (orders_unreadable.count(run_id))
      return std::nullopt;
    return orders[run_id];
  }
  std::optional<std::vector<JournalFill>> fills_of_run(JournalId run_id) override {
    return fills[run_id];
  }
};

// 2026-12-14T08:00:00Z, 2026-12-15T09:30:00Z, 2026-12-16T10:15:00Z.
inline constexpr JournalTime kRun1Start = 1797235200000;
inline constexpr JournalTime kRun2Start = 1797327000000;
inline constexpr JournalTime kRun3Start = 1797416100000;

inline JournalOrder journal_order(JournalId id, JournalId run, int cycle, const char* side,
                                  const char* price, const char* quantity, JournalTime at,
                                  const char* order_id, const char* status, const char* filled,
                                  const char* quote, const char* commission, const char* asset) {
  JournalOrder order;
  order.id = id;
  order.run_id = run;
  order.cycle = cycle;
  order.side = side;
  order.price = Decimal(price);
  order.quantity = Decimal(quantity);
  order.placed_at_ms = at;
  order.outcome = "placed";
  order.order_id = order_id;
  order.status = status;
  order.filled_quantity = Decimal(filled);
  order.filled_quote = Decimal(quote);
  order.commission = Decimal(commission);
  order.commission_asset = asset;
  return order;
}

inline JournalFill journal_fill(JournalId order, const char* side, const char* price,
                                const char* quantity, const char* commission, const char* asset,
                                JournalTime at) {
  JournalFill fill;
  fill.order = order;
  fill.order_id = "ex" + std::to_string(order);
  fill.side = side;
  fill.price = Decimal(price);
  fill.quantity = Decimal(quantity);
  fill.commission = Decimal(commission);
  fill.commission_asset = asset;
  fill.at_ms = at;
  return fill;
}

inline JournalRun journal_run(JournalId id, JournalTime start, bool recovery = false) {
  JournalRun run;
  run.id = id;
  run.start.started_at_ms = start;
  run.start.token = "KOGE";
  run.start.settings_json = "{}";
  run.start.recovery = recovery;
  return run;
}

// Run 1 ended: 2 cycles, 20.00 USDT, result -0.05 (cost 2.50 per 1000 USDT).
// Run 2 never ended: cycle 1 bought 4 at 2.5 and sold 3.996 at 2.49, cycle 2 bought 4 at
// 2.5 and died holding them; each buy paid 0.004 KOGE, the sell 0.01 USDT.
// Run 3 ended without a result: bought and sold 4 at 2.5, paying 0.0001 BNB and 0.01 USDT.
inline MemoryJournal known_journal() {
  MemoryJournal journal;

  JournalRun run1 = journal_run(1, kRun1Start);
  run1.end =
      JournalRunEnd{kRun1Start + 60'000, "STOPPED_SUCCESS", 2, Decimal("20.00"), Decimal("-0.05")};
  JournalRun run2 = journal_run(2, kRun2Start);
  JournalRun run3 = journal_run(3, kRun3Start);
  run3.end = JournalRunEnd{kRun3Start + 30'000, "STOPPED_ERROR", 1, Decimal("10.00"), std::nullopt};
  journal.runs_newest_first = {run3, run2, run1};

  const JournalTime t1 = kRun1Start + 1000;
  journal.orders[1] = {
      journal_order(11, 1, 1, "BUY", "0.5", "20", t1, "1001", "FILLED", "20", "10.0", "0.02",
                    "KOGE"),
      journal_order(12, 1, 1, "SELL", "0.4995", "19.98", t1 + 5000, "1002", "FILLED", "19.98",
                    "9.98001", "0.01", "USDT"),
      journal_order(13, 1, 2, "BUY", "0.5", "20", t1 + 20'000, "1003", "FILLED", "20", "10.0",
                    "0.02", "KOGE"),
      journal_order(14, 1, 2, "SELL", "0.4995", "19.98", t1 + 25'000, "1004", "FILLED", "19.98",
                    "9.98001", "0.01", "USDT"),
  };
  journal.fills[1] = {
      journal_fill(11, "BUY", "0.5", "20", "0.02", "KOGE", t1 + 500),
      journal_fill(12, "SELL", "0.4995", "19.98", "0.01", "USDT", t1 + 5500),
      journal_fill(13, "BUY", "0.5", "20", "0.02", "KOGE", t1 + 20'500),
      journal_fill(14, "SELL", "0.4995", "19.98", "0.01", "USDT", t1 + 25'500),
  };

  const JournalTime t2 = kRun2Start + 1000;
  journal.orders[2] = {
      journal_order(21, 2, 1, "BUY", "2.5", "4", t2, "2001", "FILLED", "4", "10.0", "0.004",
                    "KOGE"),
      journal_order(22, 2, 1, "SELL", "2.49", "3.996", t2 + 5000, "2002", "FILLED", "3.996",
                    "9.95004", "0.01", "USDT"),
      journal_order(23, 2, 2, "BUY", "2.5", "4", t2 + 20'000, "2003", "FILLED", "4", "10.0",
                    "0.004", "KOGE"),
  };
  journal.fills[2] = {
      journal_fill(21, "BUY", "2.5", "4", "0.004", "KOGE", t2 + 500),
      journal_fill(22, "SELL", "2.49", "3.996", "0.01", "USDT", t2 + 5500),
      journal_fill(23, "BUY", "2.5", "4", "0.004", "KOGE", t2 + 20'500),
  };

  const JournalTime t3 = kRun3Start + 1000;
  journal.orders[3] = {
      journal_order(31, 3, 1, "BUY", "2.5", "4", t3, "3001", "FILLED", "4", "10.0", "0.0001",
                    "BNB"),
      journal_order(32, 3, 1, "SELL", "2.5", "4", t3 + 5000, "3002", "FILLED", "4", "10.0", "0.01",
                    "USDT"),
  };
  journal.fills[3] = {
      journal_fill(31, "BUY", "2.5", "4", "0.0001", "BNB", t3 + 500),
      journal_fill(32, "SELL", "2.5", "4", "0.01", "USDT", t3 + 5500),
  };
  return journal;
}

}  // namespace alpha::test
