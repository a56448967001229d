// The account is the user's: a run sells only what it bought and cancels only what it
// placed, whatever the account held before, and works the same for any token price.

#include <algorithm>

#include <gmock/gmock.h>

#include "engine_harness.h"

namespace alpha::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The user's own: 5000 tokens, 1000 of them locked in a SELL far above the market.
const Json kUserOrder{{"orderId", 42},
                      {"baseAsset", "ALPHA_1"},
                      {"side", "SELL"},
                      {"price", "9.0"},
                      {"origQty", "1000.00"}};
const Json kUserHolding = balance_entry("ALPHA_1", "5000", "4000", "1000");

class UserHolding;

struct HoldingCase {
  std::string name;
  std::function<void(UserHolding&, FakeExchange&)> script;
  std::vector<std::string> expected_sells;  // quantities of every SELL placed
  TradingState ending;

  friend std::ostream& operator<<(std::ostream& os, const HoldingCase& c) { return os << c.name; }
};

class UserHolding : public EngineScenario, public ::testing::WithParamInterface<HoldingCase> {
 public:
  using EngineScenario::at;
  using EngineScenario::bot;
  using EngineScenario::build;
  using EngineScenario::cleanup_only;
  using EngineScenario::fill_orders_after;
  using EngineScenario::push_price;
  using EngineScenario::push_report;
};

TEST_P(UserHolding, IsNeitherSoldNorCancelled) {
  const HoldingCase& c = GetParam();
  exchange->holding_at_start = kUserHolding;
  exchange->orders_at_start = {kUserOrder};
  exchange->balance.always(kUserHolding);
  exchange->open_orders.always(std::vector<Json>{kUserOrder});
  c.script(*this, *exchange);
  if (!bot)
    build();
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_FALSE(trace.contains("> cancel_order 42")) << trace.dump();
  EXPECT_THAT(sells(*exchange), ElementsAreArray(c.expected_sells)) << trace.dump();
  EXPECT_FALSE(trace.contains("代币余额增加 5000")) << trace.dump();
  EXPECT_EQ(bot->current_state, c.ending) << trace.dump();
  EXPECT_TRUE(
      trace.contains("SUMMARY ℹ️ 账户原有 5000 ALPHA_1、该代币挂单 1 "
                     "个，不属于本次运行，不会被卖出或撤销。"));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, UserHolding,
    ::testing::Values(
        // A whole cycle: its buy and its sell, then a final cleanup that finds only the
        // user's holding and order.
        HoldingCase{"WholeRun",
                    [](UserHolding& s, FakeExchange&) {
                      s.push_price("0.1");
                      s.fill_orders_after(1);
                    },
                    {"99.80"},
                    TradingState::STOPPED_SUCCESS},
        // Start, then Stop before any order.
        HoldingCase{"StartThenStop",
                    [](UserHolding& s, FakeExchange&) { s.at(3, [&s] { s.bot->stop(); }); },
                    {},
                    TradingState::STOPPED_SUCCESS},
        // A buy whose reply is lost and that the exchange never booked: the user's
        // tokens are no fill of it.
        HoldingCase{"LostReplyOfABuyNeverBooked",
                    [](UserHolding& s, FakeExchange& ex) {
                      s.push_price("0.1");
                      ex.place.then(PlaceOrderResult{});
                      s.fill_orders_after(1);
                    },
                    {"99.80"},
                    TradingState::STOPPED_SUCCESS},
        // The sweep mid-cycle: the account holds only the user's.
        HoldingCase{"Sweep",
                    [](UserHolding& s, FakeExchange&) {
                      s.build();
                      s.push_price("0.1");
                      s.fill_orders_after(1);
                      s.bot->current_state = TradingState::CHECK_AND_CLEANUP;
                    },
                    {"99.80"},
                    TradingState::STOPPED_SUCCESS},
        // Cleaning up after a run that died holding 100 tokens with a buy resting: its
        // buy is cancelled and its 100 tokens sold, the user's are not.
        HoldingCase{"RecoveryOfAnEarlierRun",
                    [](UserHolding& s, FakeExchange& ex) {
                      CleanupOnlyRun cleanup{41, {"555"}, 30};
                      cleanup.earlier_baseline = Decimal(5000);
                      cleanup.earlier_position = Decimal(100);
                      s.cleanup_only = cleanup;
                      const Json crashed_buy{{"orderId", 555},
                                             {"baseAsset", "ALPHA_1"},
                                             {"side", "BUY"},
                                             {"price", "0.1002"},
                                             {"origQty", "99.80"}};
                      ex.holding_at_start = balance_entry("ALPHA_1", "5100", "4100", "1000");
                      ex.orders_at_start = {kUserOrder, crashed_buy};
                      ex.open_orders.then(std::vector<Json>{kUserOrder, crashed_buy});
                      auto sold = std::make_shared<bool>(false);
                      ex.on_placed = [&s, sold](const PlaceCall&, const std::string& id) {
                        *sold = true;
                        s.push_report(report(id, "FILLED", "SELL", "100", "100", "10"));
                      };
                      ex.balance.always(std::nullopt);
                      ex.balance.fallback = [sold](const std::string&) -> std::optional<Json> {
                        return *sold ? kUserHolding
                                     : balance_entry("ALPHA_1", "5100", "4100", "1000");
                      };
                      s.build();
                      s.push_price("0.1");
                    },
                    {"100.00"},
                    TradingState::STOPPED_SUCCESS}),
    [](const auto& info) { return info.param.name; });

// --- any token price, the same amount ---

struct PriceCase {
  std::string price;
  std::string buy_quantity;
};

class AnyPrice : public EngineScenario, public ::testing::WithParamInterface<PriceCase> {};

// The first sell rests unfilled: whatever it is worth, it is not dust, so it is
// cancelled and sold again, never left open beside the next buy.
TEST_P(AnyPrice, TheCycleSellsAllItBoughtAndLeavesNothingOpen) {
  const PriceCase& c = GetParam();
  config.set_TOTAL_CYCLES(2);
  build();
  push_price(c.price);
  auto open = std::make_shared<std::set<std::string>>();
  exchange->on_placed = [this, open](const PlaceCall& call, const std::string& id) {
    if (call.side == "SELL" && id == "2") {
      open->insert(id);  // rests until cancelled
      return;
    }
    const std::string z = call.quantity.to_string();
    const Json r = report(id, "FILLED", call.side, z, z, (call.quantity * call.price).to_string());
    at(1, [this, r] { push_report(r); });
  };
  exchange->cancel.fallback = [this, open](const std::string& id) {
    open->erase(id);
    at(0.2, [this, id] { push_report(report(id, "CANCELED", "SELL", "0", "0", "0")); });
    return true;
  };
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_TRUE(open->empty()) << trace.dump();
  std::vector<std::string> buys;
  for (const PlaceCall& call : exchange->placed) {
    if (call.side == "BUY")
      buys.push_back(call.quantity.to_string());
  }
  EXPECT_THAT(buys, ElementsAre(c.buy_quantity, c.buy_quantity)) << trace.dump();
  // The resting sell, its repost, and the second cycle's sell.
  EXPECT_THAT(sells(*exchange), ElementsAre(c.buy_quantity, c.buy_quantity, c.buy_quantity));
  EXPECT_TRUE(trace.contains("> cancel_order 2 ALPHA_1USDT"));
  EXPECT_EQ(bot->completed_cycles, 2);
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
}

// 10 USDT at each price: 10 / (price x 1.002), rounded down to 0.01.
INSTANTIATE_TEST_SUITE_P(Engine, AnyPrice,
                         ::testing::Values(PriceCase{"0.0001", "99800.39"},
                                           PriceCase{"0.1", "99.80"}, PriceCase{"20", "0.49"},
                                           PriceCase{"500", "0.01"}),
                         [](const auto& info) {
                           std::string name = "Price" + info.param.price;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

using EngineAccount = EngineScenario;

// A placement found absent that the exchange booked after all: the first buy's reply is
// lost, it fills at once and its report comes only after the lookup gave up (the
// account not showing it). That late report is the first placement's order, the run's:
// its tokens are sold and no second buy stands beside them. It is never taken for a
// later placement.
TEST_F(EngineAccount, ALateReportOfAnAbsentPlacementIsThatPlacementsOrder) {
  build();
  push_price("0.1");
  fill_orders_after(1);
  exchange->place.once.push_back([this](const PlaceCall& call) {
    Json r = report("77", "FILLED", "BUY", call.quantity.to_string(), call.quantity.to_string(),
                    (call.quantity * call.price).to_string());
    r["p"] = call.price.to_string();
    at(6, [this, r] { push_report(r); });
    return PlaceOrderResult{};
  });
  exchange->balance.then(std::nullopt);  // the lookup: nothing yet
  exchange->balance.always(balance_entry("ALPHA_1", "99.80", "99.80"));
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_TRUE(trace.contains("结果未知的BUY单稍后出现在成交回报中: 77")) << trace.dump();
  EXPECT_FALSE(trace.contains("已在交易所找到: 77")) << trace.dump();
  EXPECT_THAT(pick(trace, {"> place_order"}),
              ElementsAre("[0] > place_order BUY ALPHA_1 USDT 99.80 0.10020000",
                          "[7.5] > place_order SELL ALPHA_1 USDT 99.80 0.1"))
      << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS) << trace.dump();
}

// An open order carries only "orderId" and "baseAsset" for sure: one that appeared while
// the placement's outcome was unknown may be that placement or an order the user placed
// meanwhile; which one cannot be told, so it is named and never cancelled, and nothing
// more is placed beside it.
TEST_F(EngineAccount, AnOpenOrderWithOnlyThePromisedFieldsIsNamedNeverTaken) {
  build();
  push_price("0.1");
  fill_orders_after(1);
  exchange->place.then(PlaceOrderResult{});
  exchange->open_orders.always(std::vector<Json>{Json{{"orderId", 66}, {"baseAsset", "ALPHA_1"}}});
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_FALSE(trace.contains("已在交易所找到: 66")) << trace.dump();
  EXPECT_EQ(trace.count("> place_order"), 1u) << trace.dump();
  EXPECT_FALSE(trace.contains("> cancel_order 66")) << trace.dump();
  EXPECT_TRUE(trace.contains("可能属于本次运行（下单结果未知），未撤销，请手动核对: 66"))
      << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_FATAL_ERROR);
}

TEST_F(EngineAccount, TwoOpenOrdersThatMayBeTheLostPlacementStopTheRun) {
  build();
  push_price("0.1");
  fill_orders_after(1);
  exchange->place.then(PlaceOrderResult{});
  exchange->open_orders.always(std::vector<Json>{Json{{"orderId", 66}, {"baseAsset", "ALPHA_1"}},
                                                 Json{{"orderId", 67}, {"baseAsset", "ALPHA_1"}}});
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_EQ(trace.count("> place_order"), 1u) << trace.dump();
  EXPECT_FALSE(trace.contains("> cancel_order 66")) << trace.dump();
  EXPECT_FALSE(trace.contains("> cancel_order 67")) << trace.dump();
  EXPECT_FALSE(trace.contains("账户已清理干净")) << trace.dump();
  EXPECT_TRUE(trace.contains("可能属于本次运行（下单结果未知），未撤销，请手动核对: 66, 67"))
      << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_FATAL_ERROR);
}

// A sell that part-filled and was then cancelled: what it sold counts in the profit.
TEST_F(EngineAccount, APartFilledCancelledSellCountsInTheProfit) {
  build();
  push_price("0.1");
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    if (id == "2")
      return;  // the first sell rests; its cancel reports a part fill
    const std::string z = call.quantity.to_string();
    const Json r = report(id, "FILLED", call.side, z, z, (call.quantity * call.price).to_string());
    at(1, [this, r] { push_report(r); });
  };
  exchange->cancel.once.push_back([this](const std::string&) {
    at(0.2, [this] { push_report(report("2", "CANCELED", "SELL", "90.00", "99.80", "9.00")); });
    return true;
  });
  ASSERT_TRUE(run_until_logged("本轮利润")) << trace.dump();
  // 9.00 + 0.98 - 9.99996
  EXPECT_THAT(trace.grep("本轮利润"), ElementsAre(HasSubstr("本轮利润: -0.01996000 USDT")));
  EXPECT_THAT(trace.grep("> place_order SELL"),
              ElementsAre(HasSubstr("99.80 0.1"), HasSubstr(" 9.80 0.1")));
}

// Buys refused for the same reason again and again end the run, through the final
// cleanup, with the reason; they do not go on for hours.
TEST_F(EngineAccount, TenBuysRefusedForOneReasonEndTheRun) {
  build();
  push_price("0.1");
  exchange->place.fallback = [](const PlaceCall&) {
    return refused(R"({"code":"1","message":"Insufficient balance","success":false})");
  };
  ASSERT_TRUE(run([] { return false; }, std::chrono::hours(1))) << trace.dump();
  EXPECT_EQ(exchange->placed.size(), 10u);
  EXPECT_THAT(
      trace.grep("SUMMARY 🚨"),
      ElementsAre(HasSubstr("🚨 买单连续 10 次被拒绝（Insufficient balance），机器人停止。")));
  EXPECT_TRUE(trace.contains("SUMMARY 程序准备退出，启动最终清扫流程..."));
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_FATAL_ERROR);
}

// A wallet answer without the token's entry holds none of it: Start, then Stop, ends in
// success, not in the fatal dialog.
TEST_F(EngineAccount, AWalletWithoutTheTokensEntryHoldsNone) {
  build();
  exchange->balance.always(std::nullopt);  // answered, no entry
  at(3, [this] { bot->stop(); });
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_TRUE(trace.contains("SUMMARY ✅ 最终清扫完成，账户已清理干净。")) << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
}

// The final cleanup's last line counts its own last sell, still open, among what may be
// left.
TEST_F(EngineAccount, TheFinalCleanupsFailureLineCountsItsOwnLastSell) {
  build();
  push_price("0.1");
  exchange->balance.always(balance_entry("ALPHA_1", "50", "50", "0"));
  run_holds("50");
  // Its sell stays open and will not be cancelled.
  exchange->open_orders.fallback = [this]() -> std::optional<std::vector<Json>> {
    if (exchange->placed.empty())
      return std::vector<Json>{};
    return std::vector<Json>{open_order("1", "ALPHA_1")};
  };
  exchange->cancel.always(false);
  bot->current_state = TradingState::FINAL_CLEANUP;
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_THAT(
      trace.grep("账户中可能仍有"),
      ElementsAre(HasSubstr(
          "⚠️ 账户中可能仍有: ALPHA_1 可用 50，冻结 0，未撤销挂单 1 个")));
}

// A run that cannot note what the account holds places nothing.
TEST_F(EngineAccount, NoOrderBeforeTheAccountIsNoted) {
  exchange->start_queries_fail = true;
  build();
  push_price("0.1");
  ASSERT_TRUE(run_until_logged("交易状态机已启动。")) << trace.dump();
  EXPECT_THAT(
      trace.from("SUMMARY ✅ USDT余额充足", 6),
      ElementsAre("[+0] SUMMARY ✅ USDT余额充足: 100.00 (最低要求 12.00 USDT)",
                  "[+0] > query_balance ALPHA_1",
                  "[+0] ERROR ❌ 状态机遇到网络异常 (第 1/5 次): 代币余额或挂单查询失败",
                  "[+0] SUMMARY 🤖 尝试从网络错误中恢复，将在5秒后重试...",
                  "[+5] > query_balance ALPHA_1", "[+5] > get_open_orders"));
}

}  // namespace
}  // namespace alpha::test
