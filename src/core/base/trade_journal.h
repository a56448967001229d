#pragma once

// The trade journal: a durable record of every run and every order, kept so that the
// user can see afterwards what a run did and cost, and so that a run that died
// mid-cycle can be found and cleaned up at the next start. The engine and the run
// thread write through TradeJournal; the history window and the recovery at start read
// through JournalSource. The SQLite implementation lives in core/journal; no header
// value, listen key, secret or code is ever handed to either interface.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/decimal.h"

namespace alpha {

using JournalId = std::int64_t;

// Wall-clock milliseconds since the Unix epoch (UTC).
using JournalTime = std::int64_t;

inline JournalTime journal_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct JournalRunStart {
  JournalTime started_at_ms = 0;
  std::string token;          // base asset, e.g. "KOGE"
  std::string settings_json;  // the settings confirmed at Start, without any secret
  bool recovery = false;      // the clean-up of an earlier run that did not end
};

struct JournalRunEnd {
  JournalTime ended_at_ms = 0;
  std::string ending;  // the final state's name, e.g. "STOPPED_SUCCESS"
  int completed_cycles = 0;
  Decimal volume;                 // USDT traded, as the window's summary counts it
  std::optional<Decimal> result;  // final minus initial USDT; nothing when unknown
};

// A placement, written before its request leaves.
struct JournalOrderIntent {
  JournalId run_id = 0;
  int cycle = 0;     // 1-based cycle of the run; 0 outside a cycle (sweep, clean-up)
  std::string side;  // "BUY" or "SELL"
  Decimal price;
  Decimal quantity;
  JournalTime at_ms = 0;
};

// What became of a placement: "placed", "refused" or "unknown"; a later look-up of an
// unknown one: "found" (with its id) or "absent".
inline constexpr std::string_view JOURNAL_PLACED = "placed";
inline constexpr std::string_view JOURNAL_REFUSED = "refused";
inline constexpr std::string_view JOURNAL_UNKNOWN = "unknown";
inline constexpr std::string_view JOURNAL_FOUND = "found";
inline constexpr std::string_view JOURNAL_ABSENT = "absent";

// The fields of one execution report that the journal keeps.
struct JournalReport {
  std::string order_id;          // "i"
  std::string side;              // "S"
  std::string execution_type;    // "x"
  std::string status;            // "X"
  Decimal last_quantity;         // "l"
  Decimal last_price;            // "L"
  Decimal cumulative_quantity;   // "z"
  Decimal cumulative_quote;      // "Z"
  Decimal commission;            // "n"
  std::string commission_asset;  // "N"
  JournalTime event_ms = 0;      // "E"
};

class TradeJournal {
 public:
  virtual ~TradeJournal() = default;
  // Every call returns at once (the ids are assigned in the caller's thread); one writer
  // makes the records durable in call order, each order event in its own transaction.
  virtual JournalId begin_run(const JournalRunStart& start) = 0;
  // What the account held of the token, and the token's open orders, before the run
  // placed anything: never the run's.
  virtual void run_baseline(JournalId run_id, const Decimal& holding,
                            const std::vector<std::string>& order_ids) = 0;
  virtual JournalId order_intent(const JournalOrderIntent& intent) = 0;
  virtual void order_outcome(JournalId intent, std::string_view outcome,
                             const std::optional<std::string>& order_id) = 0;
  virtual void cancel_result(JournalId run_id, const std::string& order_id, bool accepted) = 0;
  virtual void execution_report(JournalId run_id, const JournalReport& report) = 0;
  virtual void end_run(JournalId run_id, const JournalRunEnd& end) = 0;
};

struct JournalBaseline {
  Decimal holding;
  std::vector<std::string> order_ids;
};

struct JournalRun {
  JournalId id = 0;
  JournalRunStart start;
  std::optional<JournalBaseline> baseline;  // nothing: not written (or an older journal)
  std::optional<JournalRunEnd> end;         // nothing: the run never ended (crash, kill, power)
};

// A placement with what is known of its order.
struct JournalOrder {
  JournalId id = 0;
  JournalId run_id = 0;
  int cycle = 0;
  std::string side;
  Decimal price;
  Decimal quantity;
  JournalTime placed_at_ms = 0;
  std::string outcome;                  // as above; "" while the outcome was not written
  std::optional<std::string> order_id;  // the exchange's id when known
  std::string status;       // the last report's "X" ("NEW", "FILLED", ...); "" without reports
  Decimal filled_quantity;  // cumulative, from the reports
  Decimal filled_quote;     // cumulative USDT, from the reports
  Decimal commission;       // summed over the reports, in commission_asset
  std::string commission_asset;
};

// One execution that traded something ("l" above zero).
struct JournalFill {
  JournalId order = 0;  // the JournalOrder's id
  std::string order_id;
  std::string side;
  Decimal price;
  Decimal quantity;
  Decimal commission;
  std::string commission_asset;
  JournalTime at_ms = 0;
};

class JournalSource {
 public:
  virtual ~JournalSource() = default;
  // Nothing when the journal cannot be read.
  virtual std::optional<std::vector<JournalRun>> runs() = 0;  // newest first
  virtual std::optional<std::vector<JournalOrder>> orders_of_run(JournalId run_id) = 0;
  virtual std::optional<std::vector<JournalFill>> fills_of_run(JournalId run_id) = 0;
};

}  // namespace alpha
