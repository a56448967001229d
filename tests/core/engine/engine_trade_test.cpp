// Buy and sell phases, risk-challenge recovery and cycle completion.

#include <limits>

#include <algorithm>

#include <gmock/gmock.h>

#include "common/console_log.h"
#include "engine_harness.h"

namespace alpha::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using EngineTrade = EngineScenario;

std::string body(const std::string& message) {
  return R"({"code":"345","message":")" + message + R"(","success":false})";
}

// --- amount, price and quantity of a buy ---

struct BuyCase {
  std::string name;
  std::string trade_amount;
  bool amount_float;
  double gauss;
  double uniform_fraction;
  std::string price;
  std::string expected_quantity;
  std::string expected_price;

  friend std::ostream& operator<<(std::ostream& os, const BuyCase& c) { return os << c.name; }
};

class BuyOrder : public EngineScenario, public ::testing::WithParamInterface<BuyCase> {};

TEST_P(BuyOrder, AmountPriceAndQuantity) {
  const BuyCase& c = GetParam();
  config.set_TRADE_AMOUNT_USDT(Decimal(c.trade_amount));
  config.set_AMOUNT_FLOAT_ENABLED(c.amount_float);
  random->gauss_value = c.gauss;
  random->uniform_fraction = c.uniform_fraction;
  push_price(c.price);
  ASSERT_TRUE(run_until_logged("> place_order BUY"));
  ASSERT_FALSE(exchange->placed.empty());
  const PlaceCall& call = exchange->placed[0];
  EXPECT_EQ(call.side, "BUY");
  EXPECT_EQ(call.base, "ALPHA_1");
  EXPECT_EQ(call.quote, "USDT");
  EXPECT_EQ(call.quantity.to_string(), c.expected_quantity);
  EXPECT_EQ(call.price.to_string(), c.expected_price);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, BuyOrder,
    ::testing::Values(
        // 0.00123456 x 1.002 = 0.00123702912 rounds down; 10 / it = 8083.94...
        BuyCase{"RoundsPriceAndQuantityDown", "10", false, 1, 0.5, "0.00123456", "8083.94",
                "0.00123702"},
        // Without randomisation the amount is spent as it is: 10.555 / 0.1002.
        BuyCase{"ExactAmountWithoutRandomisation", "10.555", false, 1, 0.5, "0.1", "105.33",
                "0.10020000"},
        // Factor clamped to 1.1, no noise: 11.00.
        BuyCase{"FactorClampedAbove", "10", true, 1.5, 0.5, "0.1", "109.78", "0.10020000"},
        // Factor clamped to 0.9, noise -0.05: 8.95.
        BuyCase{"FactorClampedBelowWithNoise", "10", true, 0.5, 0.0, "0.1", "89.32", "0.10020000"},
        // 0.009 - 0.05 is not positive: 0.01 x 0.95 = 0.0095 rounds to 0.01.
        BuyCase{"FallbackWhenNotPositive", "0.01", true, 0.5, 0.0, "0.1", "0.09", "0.10020000"}),
    [](const auto& info) { return info.param.name; });

// --- refusals ---

TEST_F(EngineTrade, BuyBalanceRefusalsTwiceWithAnotherBetweenLeadToTheSweep) {
  push_price("0.1");
  exchange->place.then(refused(body("Insufficient balance")));
  exchange->place.then(refused(body("System busy")));
  exchange->place.then(refused(body("账户余额不足")));
  ASSERT_TRUE(run_until_logged("启动最终诊断与清扫程序"));
  const std::string buy = "> place_order BUY ALPHA_1 USDT 99.80 0.10020000";
  EXPECT_THAT(trace.from(buy, 10),
              ElementsAreArray({
                  "[+0] " + buy,
                  std::string("[+0] WARNING 买单失败: Insufficient balance"),
                  "[+2] " + buy,
                  std::string("[+2] WARNING 买单失败: System busy"),
                  std::string("[+2] INFO 遇到未知买单错误，2秒后重试: System busy"),
                  "[+4] " + buy,
                  std::string("[+4] WARNING 买单失败: 账户余额不足"),
                  std::string("[+4] INFO 连续买单失败，启动安全检查..."),
                  std::string("[+4] DEBUG 状态转换: ATTEMPTING_BUY -> CHECK_AND_CLEANUP"),
                  std::string("[+4] ERROR 启动最终诊断与清扫程序..."),
              }));
  EXPECT_EQ(bot->buy_fail_count, 0);
}

TEST_F(EngineTrade, ARefusalAsLongAsTheReplyCapIsCutAlikeInConsoleAndLogView) {
  const std::string message = "System busy " + std::string(8 << 20, 'x');
  std::vector<std::string> console;
  ScopedLogObserver observer([&](LogLevel, const std::string& line) {
    if (line.starts_with("买单失败"))
      console.push_back(line);
  });
  push_price("0.1");
  exchange->place.then(refused(body(message)));
  ASSERT_TRUE(run([&] { return trace.count("> place_order BUY") == 2; }));
  const std::string cut = clip_log_message("买单失败: " + message);
  ASSERT_LE(cut.size(), kMaxLogMessageBytes);
  EXPECT_THAT(
      trace.from("WARNING 买单失败", 2),
      ElementsAre("[+0] WARNING " + cut,
                  "[+0] INFO " + clip_log_message("遇到未知买单错误，2秒后重试: " + message)));
  EXPECT_THAT(console, ElementsAre(cut));
}

TEST_F(EngineTrade, BuyWithoutAnyReplyIsRetriedEveryTwoSeconds) {
  push_price("0.1");
  exchange->place.then(PlaceOrderResult{});
  ASSERT_TRUE(run([&] { return trace.count("> place_order BUY") == 2; }));
  EXPECT_THAT(trace.from("WARNING 买单失败", 3),
              ElementsAre("[+0] WARNING 买单失败: 网络请求失败或无响应",
                          "[+0] INFO 遇到未知买单错误，2秒后重试: 网络请求失败或无响应",
                          "[+2] > place_order BUY ALPHA_1 USDT 99.80 0.10020000"));
}

TEST_F(EngineTrade, SellBalanceRefusalsUseThreeLightRetriesThenTheSweep) {
  push_price("0.1");
  fill_orders_after(1);
  exchange->place.then_fallback();  // the buy
  for (int i = 0; i < 4; ++i)
    exchange->place.then(refused(body("insufficient balance")));
  ASSERT_TRUE(run_until_logged("启动最终诊断与清扫程序"));
  const std::string offer = "INFO 准备使用最新市价 0.1 挂出卖单 99.80...";
  const std::string sell = "> place_order SELL ALPHA_1 USDT 99.80 0.1";
  EXPECT_THAT(
      trace.from(offer, 18),
      ElementsAreArray({
          "[+0] " + offer,
          "[+0] " + sell,
          std::string("[+0] WARNING 卖单失败: insufficient balance"),
          std::string("[+0] INFO 轻量重试 1/3..."),
          "[+1] " + offer,
          "[+1] " + sell,
          std::string("[+1] WARNING 卖单失败: insufficient balance"),
          std::string("[+1] INFO 轻量重试 2/3..."),
          "[+2] " + offer,
          "[+2] " + sell,
          std::string("[+2] WARNING 卖单失败: insufficient balance"),
          std::string("[+2] INFO 轻量重试 3/3..."),
          "[+3] " + offer,
          "[+3] " + sell,
          std::string("[+3] WARNING 卖单失败: insufficient balance"),
          std::string("[+3] ERROR 遇到未知卖单错误或重试耗尽，放弃交易: insufficient balance"),
          std::string("[+3] DEBUG 状态转换: ATTEMPTING_SELL -> CHECK_AND_CLEANUP"),
          std::string("[+3] ERROR 启动最终诊断与清扫程序..."),
      }));
}

TEST_F(EngineTrade, AnyOtherSellRefusalGoesStraightToTheSweep) {
  push_price("0.1");
  fill_orders_after(1);
  exchange->place.then_fallback();
  exchange->place.then(refused(body("Order would immediately match")));
  ASSERT_TRUE(run_until_logged("启动最终诊断与清扫程序"));
  EXPECT_THAT(
      trace.from("WARNING 卖单失败", 4),
      ElementsAre("[+0] WARNING 卖单失败: Order would immediately match",
                  "[+0] ERROR 遇到未知卖单错误或重试耗尽，放弃交易: Order would immediately match",
                  "[+0] DEBUG 状态转换: ATTEMPTING_SELL -> CHECK_AND_CLEANUP",
                  "[+0] ERROR 启动最终诊断与清扫程序..."));
}

// --- cancels ---

// The buy's cancel is refused: the sweep reads the open orders, cancels it again and
// sells what its reports prove, never the account's gain. The user bought 20 by hand
// meanwhile, with no report the run could see.
TEST_F(EngineTrade, RefusedBuyCancelGoesToTheSweepWhichSellsOnlyWhatReportsProve) {
  push_price("0.1");
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    if (call.side == "BUY")
      at(1, [this, id] { push_report(report(id, "PARTIALLY_FILLED", "BUY", "30", "99.80", "3")); });
  };
  exchange->cancel.then(false);
  exchange->cancel.fallback = [this](const std::string& id) {
    push_report(report(id, "CANCELED", "BUY", "30", "99.80", "3"));
    return true;
  };
  exchange->open_orders.then(std::vector<Json>{open_order("1", "ALPHA_1")});
  exchange->balance.always(balance_entry("ALPHA_1", "50", "50"));
  ASSERT_TRUE(run_until_logged("清扫卖单已挂出"));
  EXPECT_THAT(
      pick(trace,
           {"撤销买单API失败", "> cancel_order", "> place_order", "状态转换: CANCELLING_BUY"}),
      ElementsAre("[0] > place_order BUY ALPHA_1 USDT 99.80 0.10020000",
                  "[5] > cancel_order 1 ALPHA_1USDT", "[5] ERROR 撤销买单API失败，启动安全检查...",
                  "[5] DEBUG 状态转换: CANCELLING_BUY -> CHECK_AND_CLEANUP",
                  "[5] > cancel_order 1 ALPHA_1USDT",
                  "[7] > place_order SELL ALPHA_1 USDT 30.00 0.1"))
      << trace.dump();
}

TEST_F(EngineTrade, AcceptedBuyCancelWaitsForTheFinalReportAndBuysAgain) {
  push_price("0.1");
  exchange->cancel.once.push_back([this](const std::string& id) {
    at(0.5, [this, id] { push_report(report(id, "CANCELED", "BUY", "0", "99.80", "0")); });
    return true;
  });
  ASSERT_TRUE(run([&] { return trace.count("> place_order BUY") == 2; }));
  EXPECT_THAT(trace.from("INFO 正在撤销买单 1", 5),
              ElementsAre("[+0] INFO 正在撤销买单 1...", "[+0] > cancel_order 1 ALPHA_1USDT",
                          "[+0.5] INFO 买单撤销成功，重新尝试。",
                          "[+0.5] DEBUG 状态转换: CANCELLING_BUY -> ATTEMPTING_BUY",
                          "[+0.5] > place_order BUY ALPHA_1 USDT 99.80 0.10020000"));
  // A cancelled buy that filled nothing counts for nothing.
  EXPECT_EQ(bot->ledger.cycle(1).bought.least, Decimal(0));
}

TEST_F(EngineTrade, RefusedSellCancelGoesToTheSweep) {
  push_price("0.1");
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    if (call.side == "BUY") {
      at(1, [this, id] { push_report(report(id, "FILLED", "BUY", "99.80", "99.80", "10")); });
    }
  };
  exchange->cancel.then(false);
  ASSERT_TRUE(run_until_logged("启动最终诊断与清扫程序"));
  EXPECT_THAT(trace.from("跟踪卖单 2", 7),
              ElementsAre("[+0] INFO 跟踪卖单 2 (超时5秒)...",
                          "[+5] INFO 卖单超时，剩余 99.80 未成交，准备撤销重挂。",
                          "[+5] DEBUG 状态转换: TRACKING_SELL -> CANCELLING_SELL",
                          "[+5] INFO 正在撤销卖单 2...", "[+5] > cancel_order 2 ALPHA_1USDT",
                          "[+5] ERROR 撤销卖单API失败，启动安全检查。",
                          "[+5] DEBUG 状态转换: CANCELLING_SELL -> CHECK_AND_CLEANUP"));
}

// --- what a sell attempt sold: the final report's cumulative "z" ---

TEST_F(EngineTrade, SellFilledInSeveralExecutionsSubtractsTheWholeFill) {
  push_price("0.1");
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    if (call.side == "BUY") {
      at(1, [this, id] { push_report(report(id, "FILLED", "BUY", "99.80", "99.80", "10")); });
      return;
    }
    Json partial = report(id, "PARTIALLY_FILLED", "SELL", "30", "99.80", "3");
    Json filled = report(id, "FILLED", "SELL", "99.80", "99.80", "9.98");
    filled["l"] = "69.80";  // the last execution only
    at(1, [this, partial] { push_report(partial); });
    at(2, [this, filled] { push_report(filled); });
  };
  ASSERT_TRUE(run_until_logged("轮完成"));
  EXPECT_THAT(trace.from("跟踪卖单 2", 3),
              ElementsAre("[+0] INFO 跟踪卖单 2 (超时5秒)...", "[+2] INFO 全部持仓已卖出。",
                          "[+2] DEBUG 状态转换: TRACKING_SELL -> CYCLE_COMPLETE"));
}

TEST_F(EngineTrade, SellPartlyFilledThenCancelledOffersOnlyTheRest) {
  push_price("0.1");
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    if (call.side == "BUY") {
      at(1, [this, id] { push_report(report(id, "FILLED", "BUY", "99.80", "99.80", "10")); });
    } else if (id == "2") {
      at(1,
         [this, id] { push_report(report(id, "PARTIALLY_FILLED", "SELL", "40", "99.80", "4")); });
    }
  };
  exchange->cancel.once.push_back([this](const std::string& id) {
    at(0.2, [this, id] { push_report(report(id, "CANCELED", "SELL", "40", "99.80", "4")); });
    return true;
  });
  ASSERT_TRUE(run([&] { return trace.count("> place_order SELL") == 2; }));
  EXPECT_THAT(trace.from("跟踪卖单 2", 10),
              ElementsAre("[+0] INFO 跟踪卖单 2 (超时5秒)...",
                          "[+5] INFO 卖单超时，剩余 59.80 未成交，准备撤销重挂。",
                          "[+5] DEBUG 状态转换: TRACKING_SELL -> CANCELLING_SELL",
                          "[+5] INFO 正在撤销卖单 2...", "[+5] > cancel_order 2 ALPHA_1USDT",
                          "[+5.2] INFO 卖单撤销成功，重新尝试。",
                          "[+5.2] DEBUG 状态转换: CANCELLING_SELL -> ATTEMPTING_SELL",
                          "[+5.2] INFO 准备使用最新市价 0.1 挂出卖单 59.80...",
                          "[+5.2] > place_order SELL ALPHA_1 USDT 59.80 0.1",
                          "[+5.2] DEBUG 状态转换: ATTEMPTING_SELL -> TRACKING_SELL"));
}

// The rest left by rounding down is below the dust threshold and ends the selling.
TEST_F(EngineTrade, RoundingRestBelowDustCompletesTheCycle) {
  push_price("0.1");
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    const std::string z = call.side == "BUY" ? "100.567" : call.quantity.to_string();
    at(1, [this, id, call, z] { push_report(report(id, "FILLED", call.side, z, z, "10")); });
  };
  ASSERT_TRUE(run_until_logged("轮完成"));
  EXPECT_THAT(trace.grep("挂出卖单"),
              ElementsAre("[1.5] INFO 准备使用最新市价 0.1 挂出卖单 100.56..."));
  // The 0.007 left over stays with the account, the run's: dust, never sold on its own.
  EXPECT_EQ(bot->ledger.holding().least, Decimal("0.007"));
  EXPECT_EQ(bot->ledger.holding().most, Decimal("0.007"));
}

// --- risk-challenge recovery at its three sites ---

enum class Site { Buy, Sell, Sweep };
enum class Outcome { SecondCodeAccepted, ThreeCodesRefused, NoBusinessNumber };

struct ChallengeCase {
  std::string name;
  Site site;
  Outcome outcome;

  friend std::ostream& operator<<(std::ostream& os, const ChallengeCase& c) { return os << c.name; }
};

class RiskChallenge : public EngineScenario, public ::testing::WithParamInterface<ChallengeCase> {
 protected:
  struct SiteText {
    std::string refusal, detected, success, state, retry;
  };
  SiteText text() const {
    switch (GetParam().site) {
      case Site::Buy:
        return {"WARNING 买单失败: 补充认证失败", "SUMMARY 检测到认证需求或风控事件，准备处理...",
                "SUMMARY 验证成功，5秒后重试下单...", "ATTEMPTING_BUY",
                "> place_order BUY ALPHA_1 USDT 99.80 0.10020000"};
      case Site::Sell:
        return {"WARNING 卖单失败: 补充认证失败",
                "SUMMARY 卖单时检测到认证需求或风控事件，准备处理...",
                "SUMMARY 验证成功，5秒后重试下单...", "ATTEMPTING_SELL",
                "INFO 准备使用最新市价 0.1 挂出卖单 99.80..."};
      case Site::Sweep:
        return {"WARNING 清扫卖单挂单失败: 补充认证失败",
                "SUMMARY 清扫时检测到认证需求或风控事件，准备处理...",
                "SUMMARY 验证成功，5秒后重试清扫...", "CHECK_AND_CLEANUP",
                "> query_balance ALPHA_1"};
    }
    return {};
  }
};

TEST_P(RiskChallenge, AnswersWithCodesAndWaits) {
  const ChallengeCase& c = GetParam();
  const SiteText t = text();
  std::deque<bool> answers;
  if (c.outcome == Outcome::SecondCodeAccepted)
    answers = {false, true};
  if (c.outcome == Outcome::ThreeCodesRefused)
    answers = {false, false, false};
  build(answers);
  push_price("0.1");
  const PlaceOrderResult refusal = challenge(
      c.outcome == Outcome::NoBusinessNumber ? std::nullopt : std::optional<std::string>("biz-7"));
  switch (c.site) {
    case Site::Buy:
      exchange->place.then(refusal);
      break;
    case Site::Sell:
      fill_orders_after(1);
      exchange->place.then_fallback();
      exchange->place.then(refusal);
      break;
    case Site::Sweep:
      bot->current_state = TradingState::CHECK_AND_CLEANUP;
      run_holds("10");
      exchange->balance.always(balance_entry("ALPHA_1", "10", "10"));
      exchange->place.then(refusal);
      break;
  }
  // Until the retry after the refusal, or the end of the run.
  run([&] {
    const auto after = trace.from(t.refusal, 1000);
    return std::any_of(after.begin(), after.end(), [&](const std::string& line) {
      return line.find(t.retry) != std::string::npos;
    });
  });

  std::vector<std::string> expected{"[+0] " + t.refusal, "[+0] " + t.detected};
  switch (c.outcome) {
    case Outcome::SecondCodeAccepted:
      expected.insert(expected.end(),
                      {"[+0] INFO 开始第 1/3 次验证...", "[+0] > submit_google_auth_code biz-7",
                       "[+0] WARNING 第 1 次验证失败。", "[+30] INFO 开始第 2/3 次验证...",
                       "[+30] > submit_google_auth_code biz-7", "[+30] " + t.success});
      expected.push_back("[+35] " + t.retry);
      break;
    case Outcome::ThreeCodesRefused:
      expected.insert(
          expected.end(),
          {"[+0] INFO 开始第 1/3 次验证...", "[+0] > submit_google_auth_code biz-7",
           "[+0] WARNING 第 1 次验证失败。", "[+30] INFO 开始第 2/3 次验证...",
           "[+30] > submit_google_auth_code biz-7", "[+30] WARNING 第 2 次验证失败。",
           "[+60] INFO 开始第 3/3 次验证...", "[+60] > submit_google_auth_code biz-7",
           "[+60] WARNING 第 3 次验证失败。", "[+60] ERROR 连续 3 次验证失败，机器人将停止。",
           "[+60] DEBUG 状态转换: " + t.state + " -> STOPPED_FATAL_ERROR",
           "[+60] SUMMARY ❌ 机器人因发生严重错误已停止。"});
      break;
    case Outcome::NoBusinessNumber:
      expected.push_back("[+0] INFO 遇到风控但未获取到 biz_no，执行 30 秒长等待并重试...");
      expected.push_back("[+30] " + t.retry);
      break;
  }
  // A retry returns the same state, so no transition line comes before it.
  EXPECT_THAT(trace.from(t.refusal, expected.size()), ElementsAreArray(expected)) << trace.dump();
  if (c.outcome == Outcome::ThreeCodesRefused) {
    EXPECT_TRUE(finished());
    EXPECT_EQ(bot->current_state, TradingState::STOPPED_FATAL_ERROR);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, RiskChallenge,
    ::testing::Values(ChallengeCase{"BuyPassed", Site::Buy, Outcome::SecondCodeAccepted},
                      ChallengeCase{"BuyRefused", Site::Buy, Outcome::ThreeCodesRefused},
                      ChallengeCase{"BuyNoBizNo", Site::Buy, Outcome::NoBusinessNumber},
                      ChallengeCase{"SellPassed", Site::Sell, Outcome::SecondCodeAccepted},
                      ChallengeCase{"SellRefused", Site::Sell, Outcome::ThreeCodesRefused},
                      ChallengeCase{"SellNoBizNo", Site::Sell, Outcome::NoBusinessNumber},
                      ChallengeCase{"SweepPassed", Site::Sweep, Outcome::SecondCodeAccepted},
                      ChallengeCase{"SweepRefused", Site::Sweep, Outcome::ThreeCodesRefused},
                      ChallengeCase{"SweepNoBizNo", Site::Sweep, Outcome::NoBusinessNumber}),
    [](const auto& info) { return info.param.name; });

// When the trigger does not match, or there is no business number to answer.
struct TriggerCase {
  std::string name;
  PlaceOrderResult refusal;
  bool with_handler;
  std::vector<std::string> expected;  // from the refusal line

  friend std::ostream& operator<<(std::ostream& os, const TriggerCase& c) { return os << c.name; }
};

class ChallengeTrigger : public EngineScenario,
                         public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(ChallengeTrigger, DecidesBetweenRecoveryAndOrdinaryHandling) {
  const TriggerCase& c = GetParam();
  if (c.with_handler)
    build(std::deque<bool>{true});
  push_price("0.1");
  exchange->place.then(c.refusal);
  ASSERT_TRUE(run([&] { return trace.count("> place_order BUY") == 2; }));
  EXPECT_THAT(trace.from("WARNING 买单失败", c.expected.size()), ElementsAreArray(c.expected));
  EXPECT_FALSE(trace.contains("> submit_google_auth_code"));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ChallengeTrigger,
    ::testing::Values(TriggerCase{"EmptyBusinessNumber",
                                  challenge(std::string("")),
                                  true,
                                  {"[+0] WARNING 买单失败: 补充认证失败",
                                   "[+0] SUMMARY 检测到认证需求或风控事件，准备处理...",
                                   "[+0] INFO 遇到风控但未获取到 biz_no，执行 30 秒长等待并重试...",
                                   "[+30] > place_order BUY ALPHA_1 USDT 99.80 0.10020000"}},
                      TriggerCase{"ErrorStatusHasNoBusinessNumber",
                                  challenge(std::string("biz-7"), "需要安全认证", 403),
                                  true,
                                  {"[+0] WARNING 买单失败: 需要安全认证",
                                   "[+0] SUMMARY 检测到认证需求或风控事件，准备处理...",
                                   "[+0] INFO 遇到风控但未获取到 biz_no，执行 30 秒长等待并重试...",
                                   "[+30] > place_order BUY ALPHA_1 USDT 99.80 0.10020000"}},
                      TriggerCase{"EnglishTextIsNotATrigger",
                                  challenge(std::string("biz-7"), "Verification required"),
                                  true,
                                  {"[+0] WARNING 买单失败: Verification required",
                                   "[+0] INFO 遇到未知买单错误，2秒后重试: Verification required",
                                   "[+2] > place_order BUY ALPHA_1 USDT 99.80 0.10020000"}},
                      TriggerCase{"NoHandlerWithoutASecret",
                                  challenge(std::string("biz-7")),
                                  false,
                                  {"[+0] WARNING 买单失败: 补充认证失败",
                                   "[+0] INFO 遇到未知买单错误，2秒后重试: 补充认证失败",
                                   "[+2] > place_order BUY ALPHA_1 USDT 99.80 0.10020000"}}),
    [](const auto& info) { return info.param.name; });

// --- cycle completion ---

struct CycleCase {
  std::string name;
  bool counts;
  std::vector<LedgerFill> fills;
  int completed_before;
  int total_cycles;
  std::vector<std::string> expected;  // from the first line of the state

  friend std::ostream& operator<<(std::ostream& os, const CycleCase& c) { return os << c.name; }
};

class CycleComplete : public EngineScenario, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(CycleComplete, CountsReportsAndPauses) {
  const CycleCase& c = GetParam();
  config.set_TOTAL_CYCLES(c.total_cycles);
  build();
  push_price("0.1");
  bot->current_state = TradingState::CYCLE_COMPLETE;
  bot->is_new_cycle = false;
  bot->completed_cycles = c.completed_before;
  put_in_ledger(*bot, c.fills);
  bot->total_trade_usdt = Decimal("5.00");
  bot->sell_retry_count = 2;
  ASSERT_TRUE(run_until_logged("状态转换: CYCLE_COMPLETE"));
  EXPECT_THAT(trace.from("交易状态机已启动。", c.expected.size() + 1), ElementsAreArray([&] {
                std::vector<std::string> all{"[+0] INFO 交易状态机已启动。"};
                all.insert(all.end(), c.expected.begin(), c.expected.end());
                return all;
              }()));
  EXPECT_EQ(bot->sell_retry_count, 0);
  EXPECT_EQ(sink.summaries.size(), c.counts ? 1u : 0u);
}

const std::string kRule = "SUMMARY ───────────────────";

INSTANTIATE_TEST_SUITE_P(
    Engine, CycleComplete,
    ::testing::Values(
        CycleCase{
            "BuyAndTwoSells",
            true,
            {{"BUY", "100", "0.1002", "100", "10.02"},
             {"SELL", "40", "0.1", "40", "4.01"},
             {"SELL", "60", "0.1", "60", "6.00"}},
            0,
            100,
            {"[+0] " + kRule, "[+0] SUMMARY     🌀 第 1/100 轮完成 🌀",
             "[+0] SUMMARY    本轮买入: 10.02 USDT", "[+0] SUMMARY    买入价格: 0.10020000 USDT",
             "[+0] SUMMARY    卖出价格: 0.10010000 USDT",
             "[+0] SUMMARY    本轮利润: -0.01000000 USDT", "[+0] SUMMARY    累计交易: 15.02 USDT",
             "[+0] SUMMARY    ALPHA*4: 60.08 USDT", "[+0] INFO 等待延迟 2.00 秒后开始下一轮...",
             "[+2] DEBUG 状态转换: CYCLE_COMPLETE -> ATTEMPTING_BUY"}},
        // The buy ended without its final report: it bought at least its last "z", and
        // every figure of the cycle is an estimate, marked as one.
        CycleCase{
            "AnOpenSpanIsAnEstimate",
            true,
            {{"BUY", "100", "0.1002", "50", "5.01", false}, {"SELL", "50", "0.1", "50", "5.00"}},
            4,
            100,
            {"[+0] " + kRule, "[+0] SUMMARY     🌀 第 5/100 轮完成 🌀",
             "[+0] SUMMARY    本轮买入: ≈5.01 USDT",
             "[+0] SUMMARY    买入价格: 0.10020000 USDT（估算）",
             "[+0] SUMMARY    卖出价格: 0.10000000 USDT（估算）",
             "[+0] SUMMARY    本轮利润: 未知（成交回报不全）",
             "[+0] SUMMARY    累计交易: ≈10.01 USDT", "[+0] SUMMARY    ALPHA*4: ≈40.04 USDT",
             "[+0] INFO 等待延迟 2.00 秒后开始下一轮...",
             "[+2] DEBUG 状态转换: CYCLE_COMPLETE -> ATTEMPTING_BUY"}},
        CycleCase{
            "LastCycleGoesToTheFinalCleanupAfterThePause",
            true,
            {{"BUY", "100", "0.1", "100", "10"}},
            1,
            2,
            {"[+0] " + kRule, "[+0] SUMMARY     🌀 第 2/2 轮完成 🌀",
             "[+0] SUMMARY    本轮买入: 10.00 USDT", "[+0] SUMMARY    买入价格: 0.10000000 USDT",
             "[+0] SUMMARY    卖出价格: 未知（无成交回报）",
             "[+0] SUMMARY    本轮利润: 未知（成交回报不全）",
             "[+0] SUMMARY    累计交易: 15.00 USDT", "[+0] SUMMARY    ALPHA*4: 60.00 USDT",
             "[+0] INFO 等待延迟 2.00 秒后开始下一轮...",
             "[+2] SUMMARY 已达到总轮次，准备执行最终清扫...",
             "[+2] DEBUG 状态转换: CYCLE_COMPLETE -> FINAL_CLEANUP"}},
        CycleCase{"NotCountedWithoutABuy",
                  false,
                  {{"SELL", "10", "0.1", "10", "1"}},
                  0,
                  3,
                  {"[+0] INFO 本轮没有买单成功，跳过计数。",
                   "[+0] DEBUG 状态转换: CYCLE_COMPLETE -> ATTEMPTING_BUY"}},
        // A buy without any report may have bought all or nothing: no proof, no cycle.
        CycleCase{"NotCountedWhileTheBuyIsUnproven",
                  false,
                  {{"BUY", "100", "0.1002", "0", "0", false}},
                  0,
                  3,
                  {"[+0] INFO 本轮没有买单成功，跳过计数。",
                   "[+0] DEBUG 状态转换: CYCLE_COMPLETE -> ATTEMPTING_BUY"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTrade, CycleSummarySignalCarriesCountsAndVolume) {
  config.set_TOTAL_CYCLES(100);
  build();
  push_price("0.1");
  bot->current_state = TradingState::CYCLE_COMPLETE;
  put_in_ledger(*bot, {{"BUY", "100", "0.1002", "100", "10.02"}});
  ASSERT_TRUE(run_until_logged("状态转换: CYCLE_COMPLETE"));
  ASSERT_EQ(sink.summaries.size(), 1u);
  EXPECT_EQ(sink.summaries[0].completed_cycles, 1);
  EXPECT_EQ(sink.summaries[0].total_cycles, 100);
  EXPECT_EQ(sink.summaries[0].total_trade_volume.to_string(), "10.02");
  EXPECT_FALSE(sink.summaries[0].volume_estimated);
}

struct DelayCase {
  std::string name;
  bool random_delay;
  double fixed;
  double uniform_fraction;
  std::string shown;
  double waited;

  friend std::ostream& operator<<(std::ostream& os, const DelayCase& c) { return os << c.name; }
};

class CycleDelay : public EngineScenario, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(CycleDelay, PauseBetweenCycles) {
  const DelayCase& c = GetParam();
  config.set_TOTAL_CYCLES(100);
  config.set_RANDOM_DELAY_ENABLED(c.random_delay);
  config.set_FIXED_DELAY_SECONDS(c.fixed);
  random->uniform_fraction = c.uniform_fraction;
  build();
  push_price("0.1");
  bot->current_state = TradingState::CYCLE_COMPLETE;
  put_in_ledger(*bot, {{"BUY", "100", "0.1002", "100", "10.02"}});
  ASSERT_TRUE(run([&] { return trace.contains("状态转换: CYCLE_COMPLETE"); },
                  std::chrono::hours(1) + std::chrono::seconds(static_cast<long>(c.waited))));
  EXPECT_THAT(trace.from("INFO 等待延迟", 2),
              ElementsAre("[+0] INFO 等待延迟 " + c.shown + " 秒后开始下一轮...",
                          "[+" + seconds_text(c.waited) +
                              "] DEBUG 状态转换: CYCLE_COMPLETE -> ATTEMPTING_BUY"));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, CycleDelay,
    ::testing::Values(DelayCase{"Fixed", false, 2.0, 0.5, "2.00", 2},
                      // 0.5 x 2 + (3 - 1) x 0.25
                      DelayCase{"Random", true, 2.0, 0.25, "1.50", 1.5},
                      DelayCase{"Zero", false, 0.0, 0.5, "0.00", 0},
                      DelayCase{"Negative", false, -1.0, 0.5, "-1.00", 0},
                      // Beyond what a timer can wait: the longest pause.
                      DelayCase{"Huge", false, 1e300, 0.5, "1000000000.00", 1e9},
                      DelayCase{"HugeRandom", true, 1e300, 0.0, "500000000.00", 5e8},
                      DelayCase{"LargestDoubleRandom", true, std::numeric_limits<double>::max(),
                                1.0, "1000000000.00", 1e9},
                      DelayCase{"LowestDoubleRandom", true, std::numeric_limits<double>::lowest(),
                                1.0, "-1000000000.00", 0},
                      DelayCase{"NotANumber", false, std::numeric_limits<double>::quiet_NaN(), 0.5,
                                "0.00", 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace alpha::test
