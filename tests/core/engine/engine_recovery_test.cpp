// The clean-up-only run after a run that did not end: the final cleanup of the earlier
// run's token, never a buy.

#include <gmock/gmock.h>

#include "engine_harness.h"

namespace alpha::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class CleanupOnlyScenario : public EngineScenario {
 public:
  // For the scripts of the table below.
  using EngineScenario::at;
  using EngineScenario::bot;
  using EngineScenario::exchange;
  using EngineScenario::push_price;

 protected:
  // `position`: what the earlier run's fills left it holding.
  void build_cleanup(int price_wait_seconds = 30, Decimal position = Decimal(0)) {
    cleanup_only = CleanupOnlyRun{41, {"555"}, price_wait_seconds};
    cleanup_only->earlier_position = position;
    build();
    // Far below the 1.2 x trade amount a trading run needs: selling needs no USDT.
    exchange->funding.always(Decimal(1));
  }
  bool bought() const {
    for (const PlaceCall& call : exchange->placed) {
      if (call.side == "BUY")
        return true;
    }
    return false;
  }
};

// A buy left resting by the earlier run and tokens it bought: the price comes 3 s in,
// the buy is cancelled, the tokens sold, and the run ends clean.
TEST_F(CleanupOnlyScenario, CancelsTheRestingBuyAndSellsTheLeftover) {
  build_cleanup(30, Decimal(100));

  exchange->open_orders.then(
      std::vector<Json>{open_order("555", "ALPHA_1"), open_order("9", "OTHER")});
  exchange->open_orders.always(std::vector<Json>{open_order("9", "OTHER")});
  exchange->balance.then(balance_entry("ALPHA_1", "100", "100"));
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  fill_orders_after(1);
  at(3, [this] { push_price("0.1"); });
  ASSERT_TRUE(run());
  EXPECT_THAT(
      trace.from("SUMMARY 🤖 清理上次运行", 16),
      ElementsAre(
          "[+0] SUMMARY 🤖 清理上次运行: 撤销 ALPHA_1 "
          "的挂单并卖出剩余代币，不会买入。",
          "[+0] SUMMARY 🤖 上次运行可能仍在挂单的订单: 555",
          "[+3] INFO 交易状态机已启动。", "[+3] SUMMARY 程序准备退出，启动最终清扫流程...",
          "[+3] > get_open_orders", "[+3] INFO 清扫发现 1 个未成交挂单，正在取消...",
          "[+3] > cancel_order 555 ALPHA_1USDT", "[+5] > query_balance ALPHA_1",
          "[+5] INFO 清扫：正在挂出最终卖单，数量=100.00...",
          "[+5] > place_order SELL ALPHA_1 USDT 100.00 0.1", "[+5] INFO 清扫卖单 1 已挂出。",
          "[+6] > query_balance ALPHA_1", "[+6] SUMMARY ✅ 最终清扫完成，账户已清理干净。",
          "[+6] DEBUG 状态转换: FINAL_CLEANUP -> STOPPED_SUCCESS",
          "[+6] SUMMARY ✅ 已完成所有任务并成功停止。", "[+6] SUMMARY ✅ 上次运行已清理完毕。"))
      << trace.dump();
  EXPECT_FALSE(bought());
  EXPECT_TRUE(bot->cleanup_succeeded());
}

struct EndingCase {
  std::string name;
  std::function<void(CleanupOnlyScenario&)> script;
  std::vector<std::string> last_lines;  // the trace's last lines, requests left out

  friend std::ostream& operator<<(std::ostream& os, const EndingCase& c) { return os << c.name; }
};

// Endings without a clean account: the earlier run stays unfinished.
class CleanupOnlyEndings : public CleanupOnlyScenario,
                           public ::testing::WithParamInterface<EndingCase> {};

TEST_P(CleanupOnlyEndings, LeaveTheEarlierRunUnfinished) {
  const EndingCase& c = GetParam();
  build_cleanup();
  c.script(*this);
  ASSERT_TRUE(run());
  std::vector<std::string> lines;
  for (const std::string& line : trace.lines()) {
    if (line.find(" > ") == std::string::npos && line.find("WARNING") == std::string::npos)
      lines.push_back(line);
  }
  ASSERT_GE(lines.size(), c.last_lines.size());
  EXPECT_THAT(
      std::vector<std::string>(lines.end() - static_cast<long>(c.last_lines.size()), lines.end()),
      ElementsAreArray(c.last_lines))
      << trace.dump();
  EXPECT_FALSE(bought());
  EXPECT_FALSE(bot->cleanup_succeeded());
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_FATAL_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, CleanupOnlyEndings,
    ::testing::Values(
        EndingCase{"NoPriceWithinTheWait",
                   [](CleanupOnlyScenario&) {},
                   {"[30] SUMMARY 🚨 30 秒内未收到 ALPHA_1 "
                    "的价格，无法估算剩余代币的价值，清理中止。",
                    "[30] INFO 交易状态机已启动。", "[30] SUMMARY ❌ 机器人因发生严重错误已停止。"}},
        EndingCase{"StoppedBeforeAPriceCame",
                   [](CleanupOnlyScenario& t) { t.at(4, [&t] { t.bot->stop(); }); },
                   {"[4] SUMMARY 收到停止请求...",
                    "[4] SUMMARY ❌ 清理上次运行在收到价格前已停止，未做任何操作。",
                    "[4] INFO 交易状态机已启动。", "[4] SUMMARY ❌ 机器人因发生严重错误已停止。"}},
        EndingCase{"TheBalanceNeverReads",
                   [](CleanupOnlyScenario& t) {
                     t.push_price("0.1");
                     t.exchange->balance_query_fails = true;
                   },
                   {"[50] ERROR 🚨 最终清扫失败，机器人将停止。请手动处理剩余持仓。",
                    "[50] SUMMARY ⚠️ 账户中可能仍有: ALPHA_1 可用 未知，冻结 "
                    "未知，未撤销挂单 "
                    "0 "
                    "个",
                    "[50] DEBUG 状态转换: FINAL_CLEANUP -> STOPPED_FATAL_ERROR",
                    "[50] SUMMARY ❌ 机器人因发生严重错误已停止。"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace alpha::test
