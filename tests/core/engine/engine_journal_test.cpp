// What the engine writes to the trade journal: each placement's intent before it leaves,
// its outcome, a lookup's answer for an unknown one, each cancel's answer and every
// report, with the cycle (0 in the sweep).

#include <gmock/gmock.h>

#include "engine_harness.h"

namespace alpha::test {
namespace {

using ::testing::ElementsAre;

// Every journal call as one line, with ids counted from 1.
class RecordingJournal : public TradeJournal {
 public:
  explicit RecordingJournal(Trace& trace) : trace_(trace) {}
  JournalId begin_run(const JournalRunStart&) override { return 0; }
  JournalId order_intent(const JournalOrderIntent& i) override {
    const JournalId id = ++next_id_;
    add(fmt("intent #", id, " run ", i.run_id, " cycle ", i.cycle, " ", i.side, " ",
            i.quantity.to_string(), " @ ", i.price.to_string()));
    return id;
  }
  void order_outcome(JournalId intent, std::string_view outcome,
                     const std::optional<std::string>& order_id) override {
    add(fmt("outcome #", intent, " ", std::string(outcome), " ", order_id.value_or("-")));
  }
  void cancel_result(JournalId run_id, const std::string& order_id, bool accepted) override {
    add(fmt("cancel run ", run_id, " ", order_id, accepted ? " accepted" : " refused"));
  }
  void execution_report(JournalId run_id, const JournalReport& r) override {
    add(fmt("report run ", run_id, " ", r.order_id, " ", r.side, " ", r.status, " z ",
            r.cumulative_quantity.to_string(), " n ", r.commission.to_string(), " ",
            r.commission_asset));
  }
  void end_run(JournalId, const JournalRunEnd&) override {}
  void run_baseline(JournalId run_id, const Decimal& holding,
                    const std::vector<std::string>& order_ids) override {
    std::string ids;
    for (const auto& id : order_ids)
      ids += " " + id;
    add(fmt("baseline run ", run_id, " holding ", holding.to_string(), " orders", ids));
  }

  std::vector<std::string> calls;

 private:
  template <class... T>
  static std::string fmt(const T&... parts) {
    std::string out;
    ((out += text(parts)), ...);
    return out;
  }
  static std::string text(const std::string& s) { return s; }
  static std::string text(const char* s) { return s; }
  static std::string text(std::int64_t n) { return std::to_string(n); }
  static std::string text(int n) { return std::to_string(n); }
  void add(std::string line) {
    trace_.add("journal " + line);  // in order with the requests
    calls.push_back(std::move(line));
  }

  Trace& trace_;
  JournalId next_id_ = 0;
};

class EngineJournal : public EngineScenario {
 protected:
  void SetUp() override {
    build();
    bot->set_journal(journal, 7);
  }
  std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>(trace);
};

// A buy, its fill, a sell whose cancel is refused (and whose report then says it was
// cancelled), and the sweep's sell: each intent
// precedes its request, and the sweep's placement belongs to no cycle.
TEST_F(EngineJournal, PlacementsCancelsAndReportsInOrder) {
  push_price("0.1");
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    if (call.side == "BUY") {
      at(1, [this, id] {
        push_report(report(id, "FILLED", "BUY", "99.80", "99.80", "10", "0.0998", "ALPHA_1"));
      });
    }
  };
  exchange->cancel.then(false);
  sink.on_log = [this](const std::string&, const std::string& text) {
    // The refused cancel went through after all: its report says nothing was sold.
    if (text.find("撤销卖单API失败") != std::string::npos)
      push_report(report("2", "CANCELED", "SELL", "0", "99.70", "0"));
    if (text.find("启动最终诊断与清扫程序") != std::string::npos)
      exchange->balance.always(balance_entry("ALPHA_1", "99.70", "99.70"));
  };
  ASSERT_TRUE(run_until_logged("清扫卖单已挂出")) << trace.dump();
  EXPECT_THAT(journal->calls,
              ElementsAre("baseline run 7 holding 0 orders",
                          "intent #1 run 7 cycle 1 BUY 99.80 @ 0.10020000", "outcome #1 placed 1",
                          "report run 7 1 BUY FILLED z 99.80 n 0.0998 ALPHA_1",
                          "intent #2 run 7 cycle 1 SELL 99.70 @ 0.1", "outcome #2 placed 2",
                          "cancel run 7 2 refused", "report run 7 2 SELL CANCELED z 0 n 0 USDT",
                          "intent #3 run 7 cycle 0 SELL 99.70 @ 0.1", "outcome #3 placed 3"));
  // The intent is written before the request leaves.
  const auto lines = trace.lines();
  const auto intent = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("journal intent #1") != std::string::npos;
  });
  const auto request = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("> place_order BUY") != std::string::npos;
  });
  EXPECT_LT(intent, request);
}

// What the account held at the start is journalled with the run; reports of the
// account's trading in other tokens are not the run's and are not written.
TEST_F(EngineJournal, TheAccountsHoldingAtTheStartAndOnlyTheRunsReports) {
  exchange->holding_at_start = balance_entry("ALPHA_1", "5000", "4000", "1000");
  exchange->orders_at_start = {open_order("42", "ALPHA_1"), open_order("43", "OTHER")};
  push_price("0.1");
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    const std::string z = call.quantity.to_string();
    Json other = report("900", "FILLED", "BUY", "5", "5", "1");
    other["s"] = "OTHERUSDT";
    at(0.5, [this, other] { push_report(other); });
    const Json r = report(id, "FILLED", call.side, z, z, (call.quantity * call.price).to_string());
    at(1, [this, r] { push_report(r); });
  };
  ASSERT_TRUE(run_until_logged("轮完成"));
  EXPECT_EQ(journal->calls.front(), "baseline run 7 holding 5000 orders 42");
  for (const std::string& call : journal->calls)
    EXPECT_THAT(call, ::testing::Not(::testing::HasSubstr(" 900 ")));
}

// A placement without a reply is written "unknown"; the lookup writes what it found:
// absent, or unknown still when only the account moved as the buy would have (a later
// recovery looks for it again).
struct JournalUnknownCase {
  std::string name;
  std::optional<Json> balance_after;  // the wallet once the lost buy was sent
  std::string settled;
  friend std::ostream& operator<<(std::ostream& os, const JournalUnknownCase& c) {
    return os << c.name;
  }
};

class UnknownPlacement : public EngineJournal,
                         public ::testing::WithParamInterface<JournalUnknownCase> {};

TEST_P(UnknownPlacement, IsSettledInTheJournal) {
  const JournalUnknownCase& c = GetParam();
  push_price("0.1");
  exchange->place.once.push_back([this, c](const PlaceCall&) {
    if (c.balance_after)
      exchange->balance.always(*c.balance_after);
    return PlaceOrderResult{};
  });
  ASSERT_TRUE(run([&] { return journal->calls.size() >= 4; }));
  EXPECT_THAT(journal->calls, ElementsAre("baseline run 7 holding 0 orders",
                                          "intent #1 run 7 cycle 1 BUY 99.80 @ 0.10020000",
                                          "outcome #1 unknown -", c.settled));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, UnknownPlacement,
    ::testing::Values(JournalUnknownCase{"Absent", std::nullopt, "outcome #1 absent -"},
                      JournalUnknownCase{"AccountMovedAsItWouldHave",
                                         balance_entry("ALPHA_1", "99.80", "99.80"),
                                         "outcome #1 unknown -"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace alpha::test
