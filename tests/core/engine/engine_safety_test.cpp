// Order safety: orders of unknown outcome, partly filled buys, the sweep and the final
// cleanup working from the account, Stop in every wait, and network outages.

#include <gmock/gmock.h>

#include "engine_harness.h"

namespace alpha::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::string kBuy = "> place_order BUY ALPHA_1 USDT 99.80 0.10020000";
const std::string kFinalLine = "SUMMARY 程序准备退出，启动最终清扫流程...";
const std::string kSell = "> place_order SELL ALPHA_1 USDT 99.80 0.1";

// A report as the private stream sends it, with the order's price.
Json stream_report(const std::string& id, const std::string& status, const std::string& side,
                   const std::string& z, const std::string& q, const std::string& Z,
                   const std::string& p) {
  Json r = report(id, status, side, z, q, Z);
  r["p"] = p;
  r["s"] = "ALPHA_1USDT";
  return r;
}

// --- an order whose outcome is unknown is looked for before anything is placed ---

enum class Lost { FoundByItsReport, FoundInOpenOrders, Absent, FoundAfterAFailedQuery };

struct UnknownCase {
  std::string name;
  std::string side;
  PlaceOrderResult answer;  // what the client hands back for the lost order
  Lost lost;
  std::vector<std::string> expected;

  friend std::ostream& operator<<(std::ostream& os, const UnknownCase& c) { return os << c.name; }
};

class UnknownOutcome : public EngineScenario, public ::testing::WithParamInterface<UnknownCase> {
 protected:
  // The exchange books the order (or not), but its reply does not come back.
  void lose_reply(const UnknownCase& c) {
    exchange->place.once.push_back([this, c](const PlaceCall& call) {
      if (c.lost == Lost::Absent)
        return c.answer;
      const std::string id = std::to_string(exchange->next_id++);
      const std::string q = call.quantity.to_string();
      const std::string p = call.price.to_string();
      const std::string Z = (call.quantity * call.price).to_string();
      Json open{{"orderId", std::stoll(id)},
                {"baseAsset", "ALPHA_1"},
                {"side", call.side},
                {"price", p},
                {"origQty", q}};
      switch (c.lost) {
        case Lost::FoundByItsReport:
          at(0.3, [=, this] { push_report(stream_report(id, "NEW", call.side, "0", q, "0", p)); });
          at(1, [=, this] { push_report(stream_report(id, "FILLED", call.side, q, q, Z, p)); });
          break;
        case Lost::FoundInOpenOrders:
          exchange->open_orders.then(std::vector<Json>{open_order("3", "OTHER"), open});
          at(6, [=, this] { push_report(stream_report(id, "FILLED", call.side, q, q, Z, p)); });
          break;
        case Lost::FoundAfterAFailedQuery:
          exchange->open_orders.then(std::nullopt);
          exchange->open_orders.then(std::vector<Json>{open});
          at(13, [=, this] { push_report(stream_report(id, "FILLED", call.side, q, q, Z, p)); });
          break;
        case Lost::Absent:
          break;
      }
      return c.answer;
    });
  }
};

TEST_P(UnknownOutcome, IsLookedForAndTrackedOrPlacedAgainOnlyWhenAbsent) {
  const UnknownCase& c = GetParam();
  build();
  push_price("0.1");
  fill_orders_after(1);
  if (c.side == "SELL")
    exchange->place.then_fallback();  // the buy
  lose_reply(c);
  ASSERT_TRUE(run_until_logged("轮完成")) << trace.dump();
  EXPECT_THAT(pick(trace, {"> place_order", "🔎", "⚠️", "> get_open_orders", "单失败", "跟踪",
                           "完全成交"}),
              ElementsAreArray(c.expected))
      << trace.dump();
}

const PlaceOrderResult kNoReply{};

INSTANTIATE_TEST_SUITE_P(
    Engine, UnknownOutcome,
    ::testing::Values(
        UnknownCase{"BuyFoundByItsReport",
                    "BUY",
                    kNoReply,
                    Lost::FoundByItsReport,
                    {"[0] " + kBuy, "[0.3] INFO 🔎 结果未知的BUY单已在交易所找到: 1，按已下单处理。",
                     "[0.3] INFO 跟踪买单 1 (超时5秒)...", "[1] INFO 买单 1 完全成交。",
                     "[1.5] " + kSell, "[1.5] INFO 跟踪卖单 2 (超时5秒)..."}},
        // A server error may have placed the order: it is looked for all the same.
        UnknownCase{"BuyWithAServerErrorFoundByItsReport",
                    "BUY",
                    refused(R"({"success":false,"message":"busy"})", 503),
                    Lost::FoundByItsReport,
                    {"[0] " + kBuy, "[0.3] INFO 🔎 结果未知的BUY单已在交易所找到: 1，按已下单处理。",
                     "[0.3] INFO 跟踪买单 1 (超时5秒)...", "[1] INFO 买单 1 完全成交。",
                     "[1.5] " + kSell, "[1.5] INFO 跟踪卖单 2 (超时5秒)..."}},
        UnknownCase{"BuyFoundInOpenOrders",
                    "BUY",
                    kNoReply,
                    Lost::FoundInOpenOrders,
                    {"[0] " + kBuy, "[5] > get_open_orders",
                     "[5] INFO 🔎 结果未知的BUY单已在交易所找到: 1，按已下单处理。",
                     "[5] INFO 跟踪买单 1 (超时5秒)...", "[6] INFO 买单 1 完全成交。",
                     "[6.5] " + kSell, "[6.5] INFO 跟踪卖单 2 (超时5秒)..."}},
        UnknownCase{"BuyShownAbsentIsPlacedAgain",
                    "BUY",
                    kNoReply,
                    Lost::Absent,
                    {"[0] " + kBuy, "[5] > get_open_orders",
                     "[5] INFO 🔎 结果未知的BUY单不在交易所，确认未下单。",
                     "[5] WARNING 买单失败: 网络请求失败或无响应", "[7] " + kBuy,
                     "[7] INFO 跟踪买单 1 (超时5秒)...", "[8] INFO 买单 1 完全成交。",
                     "[8.5] " + kSell, "[8.5] INFO 跟踪卖单 2 (超时5秒)..."}},
        // While the order can be neither found nor shown absent, nothing is placed.
        UnknownCase{"BuyNotPlacedAgainWhileItCannotBeLookedFor",
                    "BUY",
                    kNoReply,
                    Lost::FoundAfterAFailedQuery,
                    {"[0] " + kBuy, "[5] > get_open_orders",
                     "[5] WARNING ⚠️ "
                     "结果未知的BUY单暂时无法确认（查询挂单失败），不重新下单。",
                     "[5] WARNING 买单失败: 网络请求失败或无响应", "[12] > get_open_orders",
                     "[12] INFO 🔎 结果未知的BUY单已在交易所找到: 1，按已下单处理。",
                     "[12] INFO 跟踪买单 1 (超时5秒)...", "[13] INFO 买单 1 完全成交。",
                     "[13.5] " + kSell, "[13.5] INFO 跟踪卖单 2 (超时5秒)..."}},
        UnknownCase{
            "SellFoundByItsReport",
            "SELL",
            kNoReply,
            Lost::FoundByItsReport,
            {"[0] " + kBuy, "[0] INFO 跟踪买单 1 (超时5秒)...", "[1] INFO 买单 1 完全成交。",
             "[1.5] " + kSell, "[1.8] INFO 🔎 结果未知的SELL单已在交易所找到: 2，按已下单处理。",
             "[1.8] INFO 跟踪卖单 2 (超时5秒)..."}},
        UnknownCase{"SellFoundInOpenOrders",
                    "SELL",
                    kNoReply,
                    Lost::FoundInOpenOrders,
                    {"[0] " + kBuy, "[0] INFO 跟踪买单 1 (超时5秒)...",
                     "[1] INFO 买单 1 完全成交。", "[1.5] " + kSell, "[6.5] > get_open_orders",
                     "[6.5] INFO 🔎 结果未知的SELL单已在交易所找到: 2，按已下单处理。",
                     "[6.5] INFO 跟踪卖单 2 (超时5秒)..."}}),
    [](const auto& info) { return info.param.name; });

// --- a lost buy that filled at once: not open, no report, only the account moved ---

struct UnseenFillCase {
  std::string name;
  // Answers of the token balance queries in order (none: the query failed); the last
  // one stays.
  std::vector<std::optional<std::string>> holdings;
  std::vector<std::string> orders;  // every order placed in the cycle

  friend std::ostream& operator<<(std::ostream& os, const UnseenFillCase& c) {
    return os << c.name;
  }
};

class UnseenBuyFill : public EngineScenario,
                      public ::testing::WithParamInterface<UnseenFillCase> {};

TEST_P(UnseenBuyFill, IsNeverSoldFromTheAccountNorBoughtAgain) {
  const UnseenFillCase& c = GetParam();
  build();
  push_price("0.1");
  fill_orders_after(1);
  exchange->balance_query_fails = true;
  const auto entry = [](const std::optional<std::string>& held) -> std::optional<Json> {
    if (!held)
      return std::nullopt;
    return balance_entry("ALPHA_1", *held, *held);
  };
  for (std::size_t i = 0; i + 1 < c.holdings.size(); ++i)
    exchange->balance.then(entry(c.holdings[i]));
  exchange->balance.always(entry(c.holdings.back()));
  // The exchange fills the buy at once, but its reply is lost and the stream is silent.
  exchange->place.then(kNoReply);
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_THAT(trace.grep("> place_order"), ElementsAreArray(c.orders)) << trace.dump();
}

// The account's gain proves no fill of the run's (the user may have bought): the buy
// stays unknown, nothing is sold from the account, nothing is bought beside it, and the
// most it may have bought is named.
INSTANTIATE_TEST_SUITE_P(
    Engine, UnseenBuyFill,
    ::testing::Values(UnseenFillCase{"AccountGainedTheBuy", {"99.8"}, {"[0] " + kBuy}},
                      // While the account cannot be read, the buy is not placed again.
                      UnseenFillCase{
                          "AccountUnreadableAtFirst", {std::nullopt, "99.8"}, {"[0] " + kBuy}},
                      // A leftover below the dust threshold is no fill: the buy was not booked.
                      UnseenFillCase{"LeftoverIsNoFill",
                                     {"0.5"},
                                     {"[0] " + kBuy, "[7] " + kBuy,
                                      "[8.5] > place_order SELL ALPHA_1 USDT 99.80 0.1"}}),
    [](const auto& info) { return info.param.name; });

// A lost buy that neither the open orders nor the account can settle is looked for
// three times, then the sweep takes over and the run ends with its bounded attempts.
using UnconfirmedBuy = EngineScenario;

TEST_F(UnconfirmedBuy, EndsInTheSweepInsteadOfALoop) {
  build();
  push_price("0.1");
  exchange->balance_query_fails = true;  // every balance query fails
  exchange->place.then(kNoReply);
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_EQ(trace.count("> place_order"), 1U) << trace.dump();
  EXPECT_THAT(
      pick(trace, {"多次无法确认", "状态转换: ATTEMPTING_BUY -> CHECK"}),
      ElementsAre(
          "[19] WARNING ⚠️ 结果未知的BUY单多次无法确认，启动安全检查...",
          "[19] DEBUG 状态转换: ATTEMPTING_BUY -> CHECK_AND_CLEANUP"))
      << trace.dump();
  // The sweep's failed balance queries are the fifth in a row: a network stop.
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_NETWORK_ERROR);
}

// --- a buy that bought part of its amount before it ended ---

enum class BuyEnd { PartlyFilledThenCancelled, FilledWhileItsCancelWasAccepted, RestTooSmall };

struct PartialCase {
  std::string name;
  BuyEnd end;
  std::vector<std::string> orders;  // every order placed in the cycle
  std::string bought;               // the cycle's buy value in the summary

  friend std::ostream& operator<<(std::ostream& os, const PartialCase& c) { return os << c.name; }
};

class PartlyFilledBuy : public EngineScenario, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartlyFilledBuy, WhatItBoughtIsSoldAndNotBoughtAgain) {
  const PartialCase& c = GetParam();
  build();
  push_price("0.1");
  // The first buy never fills by itself; every later order fills after 1 s.
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    if (id == "1")
      return;
    const std::string z = call.quantity.to_string();
    const Json r = report(id, "FILLED", call.side, z, z, (call.quantity * call.price).to_string());
    at(1, [this, r] { push_report(r); });
  };
  exchange->cancel.once.push_back([this, end = c.end](const std::string& id) {
    Json r;
    switch (end) {
      case BuyEnd::PartlyFilledThenCancelled:
        r = report(id, "CANCELED", "BUY", "40", "99.80", "4.008");
        break;
      case BuyEnd::FilledWhileItsCancelWasAccepted:
        r = report(id, "FILLED", "BUY", "99.80", "99.80", "9.99996");
        break;
      case BuyEnd::RestTooSmall:
        r = report(id, "CANCELED", "BUY", "99.50", "99.80", "9.9699");
        break;
    }
    at(0.2, [this, r] { push_report(r); });
    return true;
  });
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_THAT(trace.grep("> place_order"), ElementsAreArray(c.orders)) << trace.dump();
  EXPECT_TRUE(trace.contains("SUMMARY    本轮买入: " + c.bought + " USDT")) << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, PartlyFilledBuy,
    ::testing::Values(
        // What the partial fill bought is sold before any other buy; the cycle counts
        // what it bought.
        PartialCase{"PartlyFilledThenCancelled",
                    BuyEnd::PartlyFilledThenCancelled,
                    {"[0] " + kBuy, "[5.7] > place_order SELL ALPHA_1 USDT 40.00 0.1"},
                    "4.01"},
        PartialCase{"FilledWhileItsCancelWasAccepted",
                    BuyEnd::FilledWhileItsCancelWasAccepted,
                    {"[0] " + kBuy, "[5.7] " + kSell},
                    "10.00"},
        // 0.0301 USDT buys less than one token: what was bought is sold.
        PartialCase{"RestTooSmallToBuy",
                    BuyEnd::RestTooSmall,
                    {"[0] " + kBuy, "[5.7] > place_order SELL ALPHA_1 USDT 99.50 0.1"},
                    "9.97"}),
    [](const auto& info) { return info.param.name; });

// The stream is silent: the buy bought part of its amount, its cancel goes through and
// no final report comes. The account's 40 may be the buy's or the user's: nothing is
// sold from the account, nothing more is bought, and the most the run may hold is named.
using SilentStream = EngineScenario;

TEST_F(SilentStream, APartialFillWithoutAReportIsNamedNeverSoldFromTheAccount) {
  build();
  push_price("0.1");
  exchange->balance.always(balance_entry("ALPHA_1", "40", "40"));
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_THAT(pick(trace, {"> place_order", "> cancel_order", "可能还持有最多"}),
              ElementsAre("[0] " + kBuy, "[5] > cancel_order 1 ALPHA_1USDT",
                          ::testing::HasSubstr("本次运行可能还持有最多 99.80 ALPHA_1")))
      << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_NETWORK_ERROR);
}

// --- the sweep sells the cycle's tokens from the account ---

using EngineSafety = EngineScenario;

// The sell does not fill and its cancel is refused: the sweep finds the tokens locked
// in that sell, cancels it and sells what the account holds, instead of buying again.
TEST_F(EngineSafety, SweepSellsTheTokensOfTheCyclesOwnSellInsteadOfBuyingAgain) {
  build();
  cancel_reports = true;
  push_price("0.1");
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    if (call.side == "BUY")
      at(1, [this, id] { push_report(report(id, "FILLED", "BUY", "99.80", "99.80", "10")); });
  };
  exchange->cancel.then(false);  // the sell phase's cancel
  exchange->balance.then(balance_entry("ALPHA_1", "99.8", "0", "99.8"));
  exchange->balance.always(balance_entry("ALPHA_1", "99.8", "99.8", "0"));
  exchange->open_orders.always(std::vector<Json>{
      Json{{"orderId", 2}, {"baseAsset", "ALPHA_1"}, {"side", "SELL"}, {"origQty", "99.80"}}});
  ASSERT_TRUE(run_until_logged("轮完成")) << trace.dump();
  EXPECT_THAT(pick(trace, {"> place_order", "> cancel_order", "状态转换: CHECK"}),
              ElementsAre("[0] " + kBuy, "[1.5] " + kSell, "[6.5] > cancel_order 2 ALPHA_1USDT",
                          "[6.5] > cancel_order 2 ALPHA_1USDT", "[8.5] " + kSell,
                          "[11.5] DEBUG 状态转换: CHECK_AND_CLEANUP -> CYCLE_COMPLETE"));
  EXPECT_TRUE(trace.contains("SUMMARY    本轮买入: 10.00 USDT"));
}

// A resting buy whose cancel is refused holds no token yet: the sweep does not take
// the account for clean while the buy is open, and no buy is placed beside it until a
// cancel of it goes through.
TEST_F(EngineSafety, NoBuyIsPlacedWhileABuyWhoseCancelWasRefusedIsOpen) {
  build();
  cancel_reports = true;
  push_price("0.1");
  auto first_open = std::make_shared<bool>(true);
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    if (id == "1")
      return;  // rests
    const std::string z = call.quantity.to_string();
    const Json r = report(id, "FILLED", call.side, z, z, (call.quantity * call.price).to_string());
    at(1, [this, r] { push_report(r); });
  };
  exchange->cancel.then(false);  // the buy phase's cancel
  exchange->cancel.then(false);  // the sweep's first one
  exchange->cancel.once.push_back([first_open](const std::string&) {
    *first_open = false;
    return true;
  });
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  exchange->open_orders.fallback = [first_open]() -> std::optional<std::vector<Json>> {
    if (!*first_open)
      return std::vector<Json>{};
    return std::vector<Json>{Json{{"orderId", 1}, {"baseAsset", "ALPHA_1"}, {"side", "BUY"}}};
  };
  ASSERT_TRUE(run_until_logged("轮完成")) << trace.dump();
  EXPECT_THAT(pick(trace, {"> place_order", "> cancel_order", "撤单被拒绝"}),
              ElementsAre("[0] " + kBuy, "[5] > cancel_order 1 ALPHA_1USDT",
                          "[5] > cancel_order 1 ALPHA_1USDT",
                          "[5] WARNING [清扫诊断 1/5] 撤单被拒绝，挂单可能仍在，3秒后重试...",
                          "[8] > cancel_order 1 ALPHA_1USDT", "[10] " + kBuy, "[11.5] " + kSell))
      << trace.dump();
}

// The cycle's first fill record is a synthetic one (no "z"): nothing is sent as a sell
// of 0.00; the sweep looks at the account instead.
TEST_F(EngineSafety, ASellOfNothingIsNeverSent) {
  build();
  push_price("0.1");
  bot->current_state = TradingState::ATTEMPTING_SELL;
  bot->is_new_cycle = false;
  // A buy that bought less than the smallest step.
  put_in_ledger(*bot, {{"BUY", "0.004", "0.1", "0.004", "0.0004"}});
  exchange->balance.always(balance_entry("ALPHA_1", "0.004", "0.004"));
  ASSERT_TRUE(run_until_logged("状态转换: CHECK_AND_CLEANUP")) << trace.dump();
  EXPECT_FALSE(trace.contains("> place_order SELL")) << trace.dump();
  EXPECT_THAT(trace.from("交易状态机已启动", 4),
              ElementsAre("[+0] INFO 交易状态机已启动。",
                          "[+0.5] INFO 剩余 0.004 不足最小卖出数量，交由诊断程序按账户余额处理。",
                          "[+0.5] DEBUG 状态转换: ATTEMPTING_SELL -> CHECK_AND_CLEANUP",
                          "[+0.5] ERROR 启动最终诊断与清扫程序..."));
}

// Open orders that could not be read are not "none": the sweep does not take the
// account for clean while the cycle's sell may still be open.
TEST_F(EngineSafety, SweepDoesNotReadAFailedOpenOrderQueryAsNone) {
  build();
  push_price("0.1");
  bot->current_state = TradingState::CHECK_AND_CLEANUP;
  exchange->balance.then(balance_entry("ALPHA_1", "10", "0", "10"));
  exchange->balance.then(balance_entry("ALPHA_1", "10", "0", "10"));
  exchange->balance.always(balance_entry("ALPHA_1", "10", "10", "0"));
  exchange->open_orders.then(std::nullopt);
  exchange->open_orders.always(
      std::vector<Json>{Json{{"orderId", 2}, {"baseAsset", "ALPHA_1"}, {"side", "SELL"}}});
  // The cycle bought 10 and offers them in its sell 2; the sell's cancel is answered with
  // its final report.
  put_in_ledger(*bot, {{"BUY", "10", "0.1", "10", "1"}});
  bot->take_as_own("2", false, Decimal(10), Decimal("0.1"));
  exchange->cancel.fallback = [this](const std::string& id) {
    push_report(report(id, "CANCELED", "SELL", "0", "10", "0"));
    return true;
  };
  ASSERT_TRUE(run_until_logged("状态转换: CHECK_AND_CLEANUP")) << trace.dump();
  EXPECT_THAT(pick(trace, {"清扫诊断", "> cancel_order", "> place_order", "状态转换: CHECK"}),
              ElementsAre("[0] WARNING [清扫诊断 1/5] 查询挂单失败，3秒后重试...",
                          "[3] DEBUG [清扫诊断 2/5] amount=10, locked=10, free=0, 挂单数量=1",
                          "[3] > cancel_order 2 ALPHA_1USDT",
                          "[5] > place_order SELL ALPHA_1 USDT 10.00 0.1",
                          "[8] DEBUG 状态转换: CHECK_AND_CLEANUP -> CYCLE_COMPLETE"));
}

// --- the final cleanup confirms a clean account or says what may be left ---

struct FinalCase {
  std::string name;
  std::string price;
  std::function<void(FakeExchange&)> script;
  std::vector<std::string> expected;  // lines with any of the picked texts
  TradingState ends_in;
  std::vector<LedgerFill> ledger;  // the run's orders so far

  friend std::ostream& operator<<(std::ostream& os, const FinalCase& c) { return os << c.name; }
};

class FinalCleanupConfirms : public EngineScenario,
                             public ::testing::WithParamInterface<FinalCase> {};

TEST_P(FinalCleanupConfirms, OnlyWhatTheAccountShows) {
  const FinalCase& c = GetParam();
  build();
  push_price(c.price);
  fill_orders_after(1);
  c.script(*exchange);
  cancel_reports = true;
  put_in_ledger(*bot, c.ledger);
  bot->current_state = TradingState::FINAL_CLEANUP;
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_THAT(
      pick(trace,
           {"> get_open_orders", "> cancel_order", "> place_order", "清扫", "剩余余额", "⚠️"},
           kFinalLine),
      ElementsAreArray(c.expected))
      << trace.dump();
  EXPECT_EQ(bot->current_state, c.ends_in);
}

Json own_sell(int id) {
  return Json{{"orderId", id}, {"baseAsset", "ALPHA_1"}, {"side", "SELL"}};
}

INSTANTIATE_TEST_SUITE_P(
    Engine, FinalCleanupConfirms,
    ::testing::Values(
        // The first query fails: the sell holding 50 tokens is found at the next
        // attempt, cancelled, and its tokens sold.
        FinalCase{
            "FailedOpenOrderQueryIsNotNone",
            "0.1",
            [](FakeExchange& ex) {
              ex.open_orders.then(std::nullopt);
              ex.open_orders.then(std::vector<Json>{own_sell(9)});
              ex.balance.then(balance_entry("ALPHA_1", "50", "50", "0"));
              ex.balance.always(balance_entry("ALPHA_1", "0", "0", "0"));
            },
            {"[0] " + kFinalLine, "[0] > get_open_orders",
             "[0] WARNING 🚨 清扫时无法获取挂单，正在重试...", "[5] > get_open_orders",
             "[5] INFO 清扫发现 1 个未成交挂单，正在取消...", "[5] > cancel_order 9 ALPHA_1USDT",
             "[7] INFO 清扫：正在挂出最终卖单，数量=50.00...",
             "[7] > place_order SELL ALPHA_1 USDT 50.00 0.1", "[7] INFO 清扫卖单 1 已挂出。",
             "[8] SUMMARY ✅ 最终清扫完成，账户已清理干净。"},
            TradingState::STOPPED_SUCCESS,
            {{"BUY", "50", "0.1", "50", "5"}, {"SELL", "50", "0.1", "0", "0", false, "9"}}},
        // Tokens locked in an order that will not cancel: never clean.
        FinalCase{"TokensLockedInAnOrderAreNotClean",
                  "0.1",
                  [](FakeExchange& ex) {
                    ex.open_orders.always(std::vector<Json>{own_sell(9)});
                    ex.cancel.always(false);
                    ex.balance.always(balance_entry("ALPHA_1", "50", "0", "50"));
                  },
                  [] {
                    std::vector<std::string> lines{"[0] " + kFinalLine};
                    for (int n = 1; n <= 10; ++n) {
                      const std::string t = "[" + std::to_string(7 * (n - 1)) + "] ";
                      const std::string t2 = "[" + std::to_string(7 * (n - 1) + 2) + "] ";
                      lines.push_back(t + "> get_open_orders");
                      lines.push_back(t + "INFO 清扫发现 1 个未成交挂单，正在取消...");
                      lines.push_back(t + "> cancel_order 9 ALPHA_1USDT");
                      lines.push_back(t2 + "INFO 清扫：第 " + std::to_string(n) +
                                      " 次尝试未完全清理，正在等待重试...");
                    }
                    lines.push_back(
                        "[70] ERROR 🚨 最终清扫失败，机器人将停止。请手动处理剩余持仓。");
                    lines.push_back(
                        "[70] SUMMARY ⚠️ 账户中可能仍有: ALPHA_1 可用 0，冻结 "
                        "50，未撤销挂单 "
                        "1 "
                        "个");
                    return lines;
                  }(),
                  TradingState::STOPPED_FATAL_ERROR,
                  {{"BUY", "50", "0.1", "50", "5"}, {"SELL", "50", "0.1", "0", "0", false, "9"}}},
        // The final sell is still open (part of it locked) after its wait: cancelled and
        // the rest sold at the next attempt.
        FinalCase{
            "SellStillOpenAfterItsWaitIsNotClean",
            "0.1",
            [](FakeExchange& ex) {
              ex.on_placed = nullptr;  // neither sell fills
              ex.place.then(PlaceOrderResult{"7", std::nullopt, PlaceOutcome::Placed});
              ex.open_orders.then(std::vector<Json>{});
              ex.open_orders.then(std::vector<Json>{own_sell(7)});
              ex.balance.then(balance_entry("ALPHA_1", "100", "100", "0"));
              ex.balance.then(balance_entry("ALPHA_1", "60", "0", "60"));
              ex.balance.then(balance_entry("ALPHA_1", "60", "60", "0"));
              ex.balance.always(balance_entry("ALPHA_1", "0", "0", "0"));
            },
            {"[0] " + kFinalLine, "[0] > get_open_orders",
             "[0] INFO 清扫：正在挂出最终卖单，数量=100.00...",
             "[0] > place_order SELL ALPHA_1 USDT 100.00 0.1", "[0] INFO 清扫卖单 7 已挂出。",
             "[5] INFO 清扫：第 1 次尝试未完全清理，正在等待重试...", "[10] > get_open_orders",
             "[10] INFO 清扫发现 1 个未成交挂单，正在取消...", "[10] > cancel_order 7 ALPHA_1USDT",
             "[12] INFO 清扫：正在挂出最终卖单，数量=60.00...",
             "[12] > place_order SELL ALPHA_1 USDT 60.00 0.1", "[12] INFO 清扫卖单 1 已挂出。",
             // The second sell leaves the open orders without a report: whether it sold
             // cannot be told, and the most the run may still hold is named.
             "[17] INFO 清扫：第 2 次尝试未完全清理，正在等待重试...", "[22] > get_open_orders",
             "[22] SUMMARY ⚠️ 成交回报不全：本次运行可能还持有最多 60.00 "
             "ALPHA_1，"
             "无法与账户原有的代币区分，未卖出，请核对。",
             "[22] ERROR 🚨 最终清扫失败，机器人将停止。请手动处理剩余持仓。",
             "[22] SUMMARY ⚠️ 账户中可能仍有: ALPHA_1 可用 100，冻结 "
             "0，未撤销挂单 "
             "0 "
             "个"},
            TradingState::STOPPED_NETWORK_ERROR,
            {{"BUY", "100", "0.1", "100", "10"}}},
        // Worth more than the dust value but less than the smallest quantity that can
        // be sold: left over, no sell of 0.00.
        FinalCase{"RestBelowTheSmallestStepIsLeftOver",
                  "100",
                  [](FakeExchange& ex) {
                    ex.balance.always(balance_entry("ALPHA_1", "0.005", "0.005", "0"));
                  },
                  {"[0] " + kFinalLine, "[0] > get_open_orders",
                   "[0] SUMMARY ✅ 剩余余额 0.005 ALPHA_1 低于最小卖出数量 0.01，无法卖出，"
                   "已留在账户中。"},
                  TradingState::STOPPED_SUCCESS,
                  {{"BUY", "0.005", "100", "0.005", "0.5"}}}),
    [](const auto& info) { return info.param.name; });

// --- Stop ends every wait of the run and leads to the final cleanup ---

enum class Wait {
  SellTracking,
  RiskChallenge,
  Sweep,
  PauseBetweenCycles,
  BalanceSweep,
  UnknownOrderLookup
};

struct StopCase {
  std::string name;
  Wait wait;
  double stop_at;
  std::string transition;  // the transition at the moment of the Stop

  friend std::ostream& operator<<(std::ostream& os, const StopCase& c) { return os << c.name; }
};

class StopInAWait : public EngineScenario, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopInAWait, LeadsToTheFinalCleanupAtOnce) {
  const StopCase& c = GetParam();
  if (c.wait == Wait::RiskChallenge)
    build(std::deque<bool>{});
  if (c.wait == Wait::PauseBetweenCycles) {
    config.set_TOTAL_CYCLES(2);
    config.set_FIXED_DELAY_SECONDS(100);
  }
  if (!bot)
    build();
  push_price("0.1");
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  switch (c.wait) {
    case Wait::SellTracking:  // the buy fills, the sell rests until it is cancelled
      exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
        if (call.side == "BUY")
          at(1, [this, id] { push_report(report(id, "FILLED", "BUY", "99.80", "99.80", "10")); });
        if (call.side == "SELL" && id != "2")
          push_report(report(id, "FILLED", "SELL", "99.80", "99.80", "9.98"));
      };
      exchange->open_orders.always(std::vector<Json>{open_order("2", "ALPHA_1")});
      cancel_reports = true;
      break;
    case Wait::RiskChallenge:
      exchange->place.then(challenge(std::nullopt));
      break;
    case Wait::Sweep:
      bot->current_state = TradingState::CHECK_AND_CLEANUP;
      exchange->balance_query_fails = true;
      exchange->balance.then(std::nullopt);
      exchange->balance.then(std::nullopt);
      break;
    case Wait::PauseBetweenCycles:
      fill_orders_after(1);
      break;
    case Wait::UnknownOrderLookup:  // the buy's reply is lost; the order is not booked
      exchange->place.then(PlaceOrderResult{});
      break;
    case Wait::BalanceSweep:  // the buy rests, its first cancel is refused
      exchange->cancel.then(false);
      cancel_reports = true;
      exchange->open_orders.always(std::vector<Json>{open_order("1", "ALPHA_1")});
      exchange->balance_query_fails = true;
      exchange->balance.then(std::nullopt);
      exchange->balance.then(std::nullopt);
      break;
  }
  at(c.stop_at, [this] { bot->stop(); });
  ASSERT_TRUE(run()) << trace.dump();
  const std::string at_stop = "[" + seconds_text(c.stop_at) + "] ";
  EXPECT_THAT(trace.grep("收到停止请求"), ElementsAre(at_stop + "SUMMARY 收到停止请求..."));
  ASSERT_FALSE(trace.grep(c.transition).empty()) << trace.dump();
  EXPECT_EQ(trace.grep(c.transition).front(), at_stop + c.transition) << trace.dump();
  ASSERT_FALSE(trace.grep(kFinalLine).empty());
  EXPECT_EQ(trace.grep(kFinalLine).front(), at_stop + kFinalLine);
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, StopInAWait,
    ::testing::Values(StopCase{"SellTracking", Wait::SellTracking, 3,
                               "DEBUG 状态转换: TRACKING_SELL -> FINAL_CLEANUP"},
                      StopCase{"RiskChallengeWait", Wait::RiskChallenge, 10,
                               "DEBUG 状态转换: ATTEMPTING_BUY -> FINAL_CLEANUP"},
                      StopCase{"SweepWait", Wait::Sweep, 4,
                               "DEBUG 状态转换: CHECK_AND_CLEANUP -> FINAL_CLEANUP"},
                      StopCase{"PauseBetweenCycles", Wait::PauseBetweenCycles, 10,
                               "DEBUG 状态转换: CYCLE_COMPLETE -> ATTEMPTING_BUY"},
                      StopCase{"SweepAfterARefusedBuyCancel", Wait::BalanceSweep, 6,
                               "DEBUG 状态转换: CHECK_AND_CLEANUP -> FINAL_CLEANUP"},
                      StopCase{"LookupOfAnOrderOfUnknownOutcome", Wait::UnknownOrderLookup, 3,
                               "DEBUG 状态转换: ATTEMPTING_BUY -> FINAL_CLEANUP"}),
    [](const auto& info) { return info.param.name; });

// --- a run that cannot reach the exchange ends as a network error ---

enum class Outage { AtTheBuy, AtTheSell, InTheFinalCleanup, AtTheStart };

struct OutageCase {
  std::string name;
  Outage outage;
  std::vector<std::string> tail;  // from the first line about too many failures

  friend std::ostream& operator<<(std::ostream& os, const OutageCase& c) { return os << c.name; }
};

class NetworkOutage : public EngineScenario, public ::testing::WithParamInterface<OutageCase> {
 protected:
  // From now on nothing reaches the exchange.
  void cut(FakeExchange& ex) {
    ex.place.once.clear();
    ex.place.fallback = [](const PlaceCall&) { return PlaceOrderResult{}; };
    ex.cancel.always(false);
    ex.open_orders.always(std::nullopt);
    ex.balance.always(std::nullopt);
    ex.balance_query_fails = true;
    ex.funding.always(std::nullopt);
  }
};

TEST_P(NetworkOutage, EndsAsANetworkErrorInsteadOfLooping) {
  const OutageCase& c = GetParam();
  build();
  push_price("0.1");
  switch (c.outage) {
    case Outage::AtTheBuy:
    case Outage::AtTheStart:
      cut(*exchange);
      if (c.outage == Outage::AtTheBuy)
        exchange->funding.always(Decimal(100));
      break;
    case Outage::AtTheSell:
      exchange->on_placed = [this](const PlaceCall&, const std::string& id) {
        at(1, [this, id] {
          push_report(report(id, "FILLED", "BUY", "99.80", "99.80", "10"));
          cut(*exchange);
        });
      };
      break;
    case Outage::InTheFinalCleanup:
      cut(*exchange);
      bot->current_state = TradingState::FINAL_CLEANUP;
      exchange->funding.always(Decimal(100));
      break;
  }
  ASSERT_TRUE(run(nullptr, std::chrono::hours(1))) << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_NETWORK_ERROR) << trace.dump();
  EXPECT_THAT(trace.from("🚨 连续网络请求失败次数过多", c.tail.size()), ElementsAreArray(c.tail))
      << trace.dump();
  // Once an order was placed the user is told what may be left.
  EXPECT_EQ(
      trace.contains(
          "⚠️ 账户中可能仍有: ALPHA_1 可用 未知，冻结 未知，未撤销挂单 "
          "未知 "
          "个"),
      c.outage != Outage::AtTheStart)
      << trace.dump();
}

const std::string kTooMany = "ERROR 🚨 连续网络请求失败次数过多，机器人将停止。";
const std::string kNetworkStop = "SUMMARY ❌ 机器人因网络连接问题已停止。";

INSTANTIATE_TEST_SUITE_P(
    Engine, NetworkOutage,
    ::testing::Values(
        OutageCase{"AtTheBuy",
                   Outage::AtTheBuy,
                   // The unconfirmed buy goes to the sweep, whose failing query is the last; the
                   // buy may stand, so the final cleanup looks once more before the run ends.
                   {"[+0] " + kTooMany, "[+0] DEBUG 状态转换: CHECK_AND_CLEANUP -> FINAL_CLEANUP",
                    "[+0] SUMMARY 程序准备退出，启动最终清扫流程..."}},
        OutageCase{"AtTheSell",
                   Outage::AtTheSell,
                   {"[+0] " + kTooMany, "[+0] DEBUG 状态转换: CHECK_AND_CLEANUP -> FINAL_CLEANUP",
                    "[+0] SUMMARY 程序准备退出，启动最终清扫流程..."}},
        OutageCase{
            "InTheFinalCleanup",
            Outage::InTheFinalCleanup,
            {"[+0] " + kTooMany, "[+0] DEBUG 状态转换: FINAL_CLEANUP -> STOPPED_NETWORK_ERROR",
             "[+0] " + kNetworkStop}},
        // The funding balance cannot be read: no funds messages, a network error.
        OutageCase{"AtTheStart",
                   Outage::AtTheStart,
                   {"[+0] " + kTooMany,
                    "[+0] SUMMARY 🚨 启动时连续 5 次查询失败（资金账户余额查询失败），"
                    "机器人停止，未下任何订单。",
                    "[+0] " + kNetworkStop}}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineSafety, AFailedFundingQueryIsRetriedAndIsNoEmptyAccount) {
  exchange->funding.then(std::nullopt);
  exchange->funding.always(Decimal(100));
  ASSERT_TRUE(run_until_logged("交易状态机已启动。"));
  EXPECT_THAT(
      trace.lines(),
      ElementsAre(
          "[0] INFO 机器人正在启动...", "[0] > get_funding_wallet_usdt_balance",
          "[0] ERROR ❌ 状态机遇到网络异常 (第 1/5 次): 资金账户余额查询失败",
          "[0] SUMMARY 🤖 尝试从网络错误中恢复，将在5秒后重试...",
          "[5] > get_funding_wallet_usdt_balance", "[5] SUMMARY ✅ 记录到初始USDT余额: 100.00",
          "[5] SUMMARY ✅ USDT余额充足: 100.00 (最低要求 12.00 USDT)", "[5] > query_balance ALPHA_1",
          "[5] > get_open_orders", "[5] INFO 交易状态机已启动。"));
}

// The sweep gives up while the cycle's sell stands (its cancels refused): stopping there
// would leave the order and the tokens locked in it. The final cleanup still cancels and
// sells; the run keeps its fatal ending.
TEST_F(EngineSafety, ASweepThatGivesUpBesideAnOpenOrderStillCleansUp) {
  build();
  cancel_reports = true;
  push_price("0.1");
  bot->current_state = TradingState::CHECK_AND_CLEANUP;
  auto sell_open = std::make_shared<bool>(true);
  auto sold = std::make_shared<bool>(false);
  for (int i = 0; i < 5; ++i)
    exchange->cancel.then(false);
  exchange->cancel.fallback = [sell_open](const std::string&) {
    *sell_open = false;
    return true;
  };
  exchange->open_orders.fallback = [sell_open]() -> std::optional<std::vector<Json>> {
    if (!*sell_open)
      return std::vector<Json>{};
    return std::vector<Json>{Json{{"orderId", 5}, {"baseAsset", "ALPHA_1"}, {"side", "SELL"}}};
  };
  exchange->balance.fallback = [sell_open, sold](const std::string&) -> std::optional<Json> {
    if (*sold)
      return balance_entry("ALPHA_1", "0", "0");
    return *sell_open ? balance_entry("ALPHA_1", "10", "0", "10")
                      : balance_entry("ALPHA_1", "10", "10");
  };
  exchange->on_placed = [this, sold](const PlaceCall& call, const std::string& id) {
    *sold = true;
    push_report(report(id, "FILLED", call.side, "10", "10", "1"));
  };
  run_holds("10");
  bot->take_as_own("5", false, Decimal(10), Decimal("0.1"));  // the cycle's sell
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_EQ(trace.count("撤单被拒绝"), 5u);
  EXPECT_THAT(pick(trace, {"> place_order", "> cancel_order 5", "清扫完成", "状态转换"}),
              ElementsAre("[0] > cancel_order 5 ALPHA_1USDT", "[3] > cancel_order 5 ALPHA_1USDT",
                          "[6] > cancel_order 5 ALPHA_1USDT", "[9] > cancel_order 5 ALPHA_1USDT",
                          "[12] > cancel_order 5 ALPHA_1USDT",
                          "[15] DEBUG 状态转换: CHECK_AND_CLEANUP -> FINAL_CLEANUP",
                          "[15] > cancel_order 5 ALPHA_1USDT",
                          "[17] > place_order SELL ALPHA_1 USDT 10.00 0.1",
                          "[17] SUMMARY ✅ 最终清扫完成，账户已清理干净。",
                          "[17] DEBUG 状态转换: FINAL_CLEANUP -> STOPPED_FATAL_ERROR"))
      << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_FATAL_ERROR);
}

// The network is lost while the cycle's sell rests: the run ends as a network error, but
// only after the final cleanup has looked again; here the outage has passed by then and
// the sell is cancelled and its tokens sold.
TEST_F(EngineSafety, ANetworkStopBesideAnOpenSellStillCleansUp) {
  build();
  cancel_reports = true;
  push_price("0.1");
  auto sell_open = std::make_shared<bool>(false);
  auto sold = std::make_shared<bool>(false);
  const auto accept = exchange->place.fallback;
  exchange->on_placed = [this, sell_open](const PlaceCall& call, const std::string& id) {
    if (call.side == "BUY") {
      at(1, [this, id] { push_report(report(id, "FILLED", "BUY", "99.80", "99.80", "10")); });
      return;
    }
    *sell_open = true;  // rests; from now on nothing reaches the exchange
    exchange->place.fallback = [](const PlaceCall&) { return PlaceOrderResult{}; };
    exchange->cancel.always(false);
    exchange->open_orders.always(std::nullopt);
    exchange->balance.always(std::nullopt);
    exchange->balance_query_fails = true;
  };
  ASSERT_TRUE(run_until_logged("-> FINAL_CLEANUP")) << trace.dump();
  EXPECT_TRUE(trace.contains(kTooMany)) << trace.dump();

  // The outage is over.
  exchange->place.fallback = accept;
  exchange->on_placed = [this, sold](const PlaceCall& call, const std::string& id) {
    *sold = true;
    push_report(report(id, "FILLED", call.side, "99.80", "99.80", "9.98"));
  };
  exchange->balance_query_fails = false;
  exchange->cancel.fallback = [sell_open](const std::string&) {
    *sell_open = false;
    return true;
  };
  exchange->open_orders.fallback = [sell_open]() -> std::optional<std::vector<Json>> {
    if (!*sell_open)
      return std::vector<Json>{};
    return std::vector<Json>{Json{{"orderId", 2}, {"baseAsset", "ALPHA_1"}, {"side", "SELL"}}};
  };
  exchange->balance.fallback = [sell_open, sold](const std::string&) -> std::optional<Json> {
    if (*sold)
      return balance_entry("ALPHA_1", "0", "0");
    return *sell_open ? balance_entry("ALPHA_1", "99.8", "0", "99.8")
                      : balance_entry("ALPHA_1", "99.8", "99.8");
  };
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_THAT(pick(trace, {"> cancel_order", "> place_order", "清扫完成", "状态转换"},
                   "程序准备退出，启动最终清扫流程..."),
              ElementsAre(HasSubstr("> cancel_order 2 ALPHA_1USDT"),
                          HasSubstr("> place_order SELL ALPHA_1 USDT 99.80 0.1"),
                          HasSubstr("SUMMARY ✅ 最终清扫完成，账户已清理干净。"),
                          HasSubstr("DEBUG 状态转换: FINAL_CLEANUP -> STOPPED_NETWORK_ERROR")))
      << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_NETWORK_ERROR);
}

// Every placement's reply is lost, but every order is booked and reported: the exchange
// is plainly reached, so the run trades on instead of ending as a network error after
// five placements.
TEST_F(EngineSafety, RepliesLostToOrdersThatAreFoundAreNoOutage) {
  config.set_TOTAL_CYCLES(3);
  build();
  push_price("0.1");
  exchange->place.fallback = [this](const PlaceCall& call) {
    const std::string id = std::to_string(exchange->next_id++);
    const std::string q = call.quantity.to_string();
    const std::string p = call.price.to_string();
    const std::string Z = (call.quantity * call.price).to_string();
    at(1, [=, this] { push_report(stream_report(id, "FILLED", call.side, q, q, Z, p)); });
    return PlaceOrderResult{};
  };
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_EQ(trace.count("🔎 结果未知的"), 6u) << trace.dump();
  EXPECT_FALSE(trace.contains("连续网络请求失败次数过多")) << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS) << trace.dump();
}

}  // namespace
}  // namespace alpha::test
