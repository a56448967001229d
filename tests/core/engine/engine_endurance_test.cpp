// A long run in virtual time: what the engine keeps per order or per cycle ends with
// the order or the cycle, the run's figures stay exact, and a late report of an own order
// is still known as the run's for a while.

#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "engine_harness.h"

namespace alpha::test {
namespace {

// Counts the journal's execution reports per order.
class ReportCountingJournal : public TradeJournal {
 public:
  JournalId begin_run(const JournalRunStart&) override { return 1; }
  JournalId order_intent(const JournalOrderIntent&) override { return ++intents_; }
  void order_outcome(JournalId, std::string_view, const std::optional<std::string>&) override {}
  void cancel_result(JournalId, const std::string&, bool) override {}
  void execution_report(JournalId, const JournalReport& report) override {
    ++reports_of[report.order_id];
  }
  void end_run(JournalId, const JournalRunEnd&) override {}
  void run_baseline(JournalId, const Decimal&, const std::vector<std::string>&) override {}

  std::map<std::string, int> reports_of;

 private:
  JournalId intents_ = 0;
};

class EngineEndurance : public EngineScenario {
 protected:
  // `cycles` cycles of 10 USDT at a price of 1, every order filled 0.1 s after it was
  // placed, with a commission of 0.01 token on buys.
  void start_run(int cycles) {
    config.set_TOTAL_CYCLES(cycles);
    config.set_FIXED_DELAY_SECONDS(0);
    build();
    bot->set_journal(journal, 1);
    fill_orders_after(0.1, "0.01", "ALPHA_1");
    push_price("1");
  }

  // What the placed orders traded when every one filled as placed.
  FillSums expected_fills() const {
    FillSums fills;
    for (const PlaceCall& call : exchange->placed) {
      if (call.side == "BUY") {
        fills.bought += call.quantity - Decimal("0.01");
        fills.buy_quote += call.quantity * call.price;
      } else {
        fills.sold += call.quantity;
        fills.sell_quote += call.quantity * call.price;
      }
    }
    return fills;
  }

  static void expect_same(const FillSums& a, const FillSums& b) {
    EXPECT_EQ(a.bought.to_string(), b.bought.to_string());
    EXPECT_EQ(a.sold.to_string(), b.sold.to_string());
    EXPECT_EQ(a.buy_quote.to_string(), b.buy_quote.to_string());
    EXPECT_EQ(a.sell_quote.to_string(), b.sell_quote.to_string());
    EXPECT_EQ(a.usdt_fees.to_string(), b.usdt_fees.to_string());
    EXPECT_EQ(a.unvalued_fee_assets, b.unvalued_fee_assets);
  }

  std::shared_ptr<ReportCountingJournal> journal = std::make_shared<ReportCountingJournal>();
};

// 700 cycles place 1,400 orders: the run keeps no more of them than its windows allow.
TEST_F(EngineEndurance, PerOrderBookkeepingStaysBoundedOverManyCycles) {
  start_run(700);
  ASSERT_TRUE(run());
  ASSERT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS) << trace.dump();
  EXPECT_EQ(bot->completed_cycles, 700);
  ASSERT_EQ(exchange->placed.size(), 1400u);

  EXPECT_LE(bot->order_reports.size(), 1u);
  EXPECT_LE(bot->orders_tracked(), TradingBot::kSeenOrdersKept + RunLedger::kSettledKept + 2);
  // The run's figures still cover every order, the forgotten ones too.
  expect_same(bot->ledger.sums(), expected_fills());
  EXPECT_TRUE(bot->ledger.exact());
}

// Buys that never report more than NEW are cancelled and bought again, 700 times: an
// order whose cancel was accepted has ended even without its final report.
TEST_F(EngineEndurance, OrdersEndedByACancelWithoutTheirFinalReportAreNotKeptForever) {
  start_run(1);
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    const Json r = report(id, "NEW", call.side, "0", call.quantity.to_string(), "0");
    at(0.1, [this, r] { push_report(r); });
  };
  ASSERT_TRUE(run([&] { return exchange->placed.size() >= 700; }, std::chrono::hours(48)));
  EXPECT_EQ(bot->completed_cycles, 0);
  EXPECT_LE(bot->orders_tracked(),
            TradingBot::kSeenOrdersKept + RunLedger::kSettledKept + RunLedger::kOpenEndedKept + 2);
  // Every order still lacks its final report.
  EXPECT_FALSE(bot->ledger.exact());
}

// Order 1 ended in the first cycle; a report of it that comes two cycles later, without
// a symbol, is still the run's: journaled, and its figures replace the earlier ones.
TEST_F(EngineEndurance, LateReportOfARecentOwnOrderIsStillTheRuns) {
  start_run(5);
  Json late;
  exchange->on_placed = [this, &late](const PlaceCall& call, const std::string& id) {
    const std::string z = call.quantity.to_string();
    const std::string Z = (call.quantity * call.price).to_string();
    const Json r =
        report(id, "FILLED", call.side, z, z, Z, call.side == "BUY" ? "0.01" : "0", "ALPHA_1");
    at(0.1, [this, r] { push_report(r); });
    if (id == "1") {
      late = report(id, "FILLED", call.side, z, z, Z, "0.02", "USDT");
      late.erase("s");
    }
  };
  sink.on_log = [this, &late](const std::string&, const std::string& text) {
    if (text.find("第 3/5 轮完成") != std::string::npos)
      push_report(late);
  };
  ASSERT_TRUE(run());
  ASSERT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS) << trace.dump();
  ASSERT_TRUE(late.contains("i"));
  EXPECT_EQ(journal->reports_of["1"], 2);

  // A repeat of a fill already counted: "n" is one execution's commission, and this
  // report fills nothing more, so the run's figures stay as they were.
  expect_same(bot->ledger.sums(), expected_fills());
}

// Beyond the window of ended orders the id is forgotten: late reports of it, with or
// without the symbol, are journaled, and neither counts the order a second time.
TEST_F(EngineEndurance, LateReportBeyondTheWindowIsNotCountedAgain) {
  const int cycles = static_cast<int>(RunLedger::kSettledKept) / 2 + 20;
  start_run(cycles);
  // Order 1 filled as before, now with a commission in USDT.
  Json late = report("1", "FILLED", "BUY", "9.98", "9.98", "9.98", "0.02", "USDT");
  Json unnamed = late;
  unnamed.erase("s");
  sink.on_log = [this, late, unnamed, cycles](const std::string&, const std::string& text) {
    if (text.find(fmt::format("第 {}/{} 轮完成", cycles - 1, cycles)) != std::string::npos) {
      push_report(unnamed);
      push_report(late);
    }
  };
  ASSERT_TRUE(run());
  ASSERT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS) << trace.dump();
  ASSERT_EQ(exchange->placed[0].quantity.to_string(), "9.98");
  EXPECT_FALSE(bot->ledger.is_own("1"));
  // Its own final report and both late ones: "s" is not promised, so a report without it
  // may be of the token and is kept.
  EXPECT_EQ(journal->reports_of["1"], 3);
  expect_same(bot->ledger.sums(), expected_fills());
}

}  // namespace
}  // namespace alpha::test
