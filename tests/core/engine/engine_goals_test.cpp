// Goals of a run: a volume target that ends it after the cycle that reaches it, and a
// loss limit checked between cycles and while a sell is reposted.

#include <gmock/gmock.h>

#include "core/base/run_result.h"
#include "engine_harness.h"

namespace alpha::test {
namespace {

using ::testing::ElementsAre;

using EngineGoals = EngineScenario;

// Every cycle buys 99.80 at 0.1002 (9.99996 USDT) and sells it at 0.1 (9.98 USDT).
struct GoalsTargetCase {
  std::string name;
  int cycles;
  std::string target;
  int expected_cycles;
  bool target_line;

  friend std::ostream& operator<<(std::ostream& os, const GoalsTargetCase& c) {
    return os << c.name;
  }
};

class GoalsVolumeTarget : public EngineScenario,
                          public ::testing::WithParamInterface<GoalsTargetCase> {};

TEST_P(GoalsVolumeTarget, EndsAfterTheCycleThatReachesIt) {
  const GoalsTargetCase& c = GetParam();
  config.set_TOTAL_CYCLES(c.cycles);
  config.set_TARGET_VOLUME_USDT(Decimal(c.target));
  push_price("0.1");
  build();
  fill_orders_after(1);
  ASSERT_TRUE(run());
  ASSERT_TRUE(finished());
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
  EXPECT_EQ(bot->completed_cycles, c.expected_cycles);
  EXPECT_EQ(static_cast<int>(trace.count("> place_order BUY")), c.expected_cycles);
  EXPECT_EQ(trace.contains("🎯 已达到目标交易量"), c.target_line);
  // The end of a run as any other: the final cleanup, then success.
  EXPECT_TRUE(trace.contains("程序准备退出，启动最终清扫流程"));
  EXPECT_TRUE(trace.contains("✅ 已完成所有任务并成功停止。"));
  if (c.target_line) {
    // No pause for a cycle that will not come.
    const auto after = trace.from("🎯 已达到目标交易量", 3);
    ASSERT_FALSE(after.empty());
    EXPECT_THAT(after[0],
                ::testing::HasSubstr("[+0] SUMMARY 🎯 已达到目标交易量 " + c.target + " USDT"));
    EXPECT_FALSE(::testing::Matches(::testing::HasSubstr("等待延迟"))(after[1]));
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, GoalsVolumeTarget,
                         ::testing::Values(
                             // 3 x 9.99996 = 29.99988 passes 25 in the third of five cycles.
                             GoalsTargetCase{"ReachedMidCount", 5, "25", 3, true},
                             GoalsTargetCase{"SmallerThanOneCycle", 5, "5", 1, true},
                             // No count with a target: as many cycles as the target takes.
                             GoalsTargetCase{"NoCountRunsUntilTheTarget", 0, "25", 3, true},
                             // The count stays the upper bound.
                             GoalsTargetCase{"CountEndsFirst", 2, "100", 2, false},
                             // Reached exactly at the end of the second cycle.
                             GoalsTargetCase{"ReachedExactly", 5, "19.99992", 2, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EngineGoals, NoCountAndNoTargetStillEndsAtOnce) {
  config.set_TOTAL_CYCLES(0);
  push_price("0.1");
  build();
  fill_orders_after(1);
  ASSERT_TRUE(run());
  EXPECT_EQ(trace.count("> place_order BUY"), 0U);
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
}

TEST_F(EngineGoals, TheCycleSummaryCarriesTheRealisedResult) {
  config.set_TOTAL_CYCLES(2);
  push_price("0.1");
  build();
  fill_orders_after(1, "0.01", "USDT");
  ASSERT_TRUE(run());
  ASSERT_EQ(sink.summaries.size(), 2U);
  // Per cycle: 9.98 - 9.99996 - 0.01 commission on the buy.
  ASSERT_TRUE(sink.summaries[0].realised.has_value());
  EXPECT_EQ(*sink.summaries[0].realised, Decimal("-0.02996"));
  ASSERT_TRUE(sink.summaries[1].realised.has_value());
  EXPECT_EQ(*sink.summaries[1].realised, Decimal("-0.05992"));
}

// --- loss limit ---

struct GoalsLossCase {
  std::string name;
  std::string limit;
  int expected_cycles;
  TradingState ending;

  friend std::ostream& operator<<(std::ostream& os, const GoalsLossCase& c) { return os << c.name; }
};

class GoalsLossBetweenCycles : public EngineScenario,
                               public ::testing::WithParamInterface<GoalsLossCase> {};

TEST_P(GoalsLossBetweenCycles, StopsThroughTheFinalCleanup) {
  const GoalsLossCase& c = GetParam();
  config.set_TOTAL_CYCLES(5);
  config.set_LOSS_LIMIT_USDT(Decimal(c.limit));
  push_price("0.1");
  build();
  fill_orders_after(1);
  ASSERT_TRUE(run());
  ASSERT_TRUE(finished());
  EXPECT_EQ(bot->current_state, c.ending);
  EXPECT_EQ(bot->completed_cycles, c.expected_cycles);
  EXPECT_EQ(static_cast<int>(trace.count("> place_order BUY")), c.expected_cycles);
  const bool stopped = c.ending == TradingState::STOPPED_LOSS_LIMIT;
  EXPECT_EQ(trace.contains("🛑 已达到亏损上限 " + c.limit + " USDT"), stopped);
  EXPECT_EQ(trace.contains("🛑 已达到亏损上限，机器人已停止。"), stopped);
  EXPECT_TRUE(trace.contains("程序准备退出，启动最终清扫流程"));
  if (stopped) {
    // Straight to the cleanup: no pause before it.
    const auto after = trace.from("🛑 已达到亏损上限 ", 2);
    ASSERT_EQ(after.size(), 2U);
    EXPECT_THAT(after[1],
                ::testing::HasSubstr("[+0] DEBUG 状态转换: CYCLE_COMPLETE -> FINAL_CLEANUP"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, GoalsLossBetweenCycles,
    ::testing::Values(
        // 0.01996 lost per cycle: 0.05988 after the third passes 0.05.
        GoalsLossCase{"ReachedAfterTheThirdCycle", "0.05", 3, TradingState::STOPPED_LOSS_LIMIT},
        // Reached exactly counts as reached.
        GoalsLossCase{"ReachedExactly", "0.03992", 2, TradingState::STOPPED_LOSS_LIMIT},
        GoalsLossCase{"NotReached", "1", 5, TradingState::STOPPED_SUCCESS},
        GoalsLossCase{"ZeroIsNoLimit", "0", 5, TradingState::STOPPED_SUCCESS}),
    [](const auto& info) { return info.param.name; });

// The buy fills; the sells never do while the price falls 0.001 at every repost. The
// limit of 0.5 USDT is passed at 0.095 (-9.99996 + 99.80 x 0.095 = -0.51896): the
// cleanup then sells the rest there, and no further sell or buy goes out.
TEST_F(EngineGoals, LossLimitDuringRepostedSellsInAFallingMarket) {
  config.set_TOTAL_CYCLES(3);
  config.set_LOSS_LIMIT_USDT(Decimal("0.5"));
  push_price("0.1");
  build();
  std::string held = "0";
  exchange->balance.fallback = [&held](const std::string&) -> std::optional<Json> {
    return balance_entry("ALPHA_1", held, held);
  };
  std::vector<std::string> prices = {"0.099", "0.098", "0.097", "0.096", "0.095"};
  std::size_t next_price = 0;
  exchange->on_placed = [&](const PlaceCall& call, const std::string& id) {
    const std::string z = call.quantity.to_string();
    const std::string Z = (call.quantity * call.price).to_string();
    if (call.side == "BUY") {
      at(1, [this, id, z, Z, &held] {
        held = z;
        push_report(report(id, "FILLED", "BUY", z, z, Z));
      });
    } else if (call.price == Decimal("0.095")) {
      // At the bottom someone buys: the cleanup's sell fills.
      at(1, [this, id, z, Z, &held] {
        held = "0";
        push_report(report(id, "FILLED", "SELL", z, z, Z));
      });
    } else if (next_price < prices.size()) {
      at(3, [this, p = prices[next_price++]] { push_price(p); });
    }
  };
  // Each cancelled sell reports that it sold nothing.
  exchange->cancel.fallback = [this](const std::string& id) {
    at(0.2, [this, id] { push_report(report(id, "CANCELED", "SELL", "0", "99.80", "0")); });
    return true;
  };
  ASSERT_TRUE(run());
  ASSERT_TRUE(finished());
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_LOSS_LIMIT);
  std::vector<std::string> sells;
  for (const PlaceCall& call : exchange->placed) {
    if (call.side == "SELL")
      sells.push_back(call.price.to_string());
  }
  EXPECT_THAT(sells, ElementsAre("0.1", "0.099", "0.098", "0.097", "0.096", "0.095"));
  EXPECT_EQ(trace.count("> place_order BUY"), 1U);
  EXPECT_TRUE(
      trace.contains("🛑 已达到亏损上限 0.5 USDT（本次运行盈亏 -0.5190 USDT）"));
  EXPECT_TRUE(trace.contains("✅ 最终清扫完成，账户已清理干净。"));
  EXPECT_EQ(held, "0");
  // Nothing of the run is open and its fills realised the loss the cleanup took.
  const FillSums fills = bot->ledger.sums();
  EXPECT_TRUE(bot->ledger.exact());
  EXPECT_EQ(tokens_held(fills), Decimal(0));
  EXPECT_EQ(realised_result(fills), Decimal("-0.51896"));
}

TEST_F(EngineGoals, AFailedCleanupAfterTheLossLimitIsAFatalEnd) {
  config.set_TOTAL_CYCLES(3);
  config.set_LOSS_LIMIT_USDT(Decimal("0.01"));
  push_price("0.1");
  build();
  fill_orders_after(1);
  exchange->open_orders.always(std::nullopt);
  ASSERT_TRUE(run());
  EXPECT_TRUE(trace.contains("🛑 已达到亏损上限 0.01 USDT"));
  // Never shown as the limit's clean stop: the account may still hold orders.
  EXPECT_NE(bot->current_state, TradingState::STOPPED_LOSS_LIMIT);
  EXPECT_NE(bot->current_state, TradingState::STOPPED_SUCCESS);
}

}  // namespace
}  // namespace alpha::test
