// Engine core: a full cycle, the funds check, construction, the order wait, the run
// loop's failure handling, and Pause/Resume/Stop.

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "common/console_log.h"
#include "engine_harness.h"

namespace alpha::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using EngineCore = EngineScenario;

// Pins the complete log of a one-cycle run, so any added, lost or reordered line shows up here.
// With an amount of 10 USDT and a price of 0.1, the bot bids 0.1002 for 99.80 tokens, which costs
// 9.99996. The fee of 0.1 token leaves 99.70 to sell, bringing 9.97, so the profit is 9.97 -
// 9.99996 = -0.02996.
TEST_F(EngineCore, OneFullCycleFromFundsCheckToFinalCleanup) {
  push_price("0.1");
  fill_orders_after(1, "0.1", "ALPHA_1");  // buy commission taken in the token
  // The same balance answers the query before the first order and those of the final cleanup, so
  // it counts as the user's from the start and is not sold.
  exchange->balance.always(balance_entry("ALPHA_1", "0.05", "0.05"));
  ASSERT_TRUE(run()) << trace.dump();

  // These stamps are absolute seconds of the virtual clock: 1 for the buy to fill, 0.5 before the
  // sell, 1 for the sell to fill, then the 2 second delay, which is kept even after the last
  // cycle.
  EXPECT_THAT(trace.lines(),
              ElementsAreArray({
                  "[0] INFO 机器人正在启动...",
                  "[0] > get_funding_wallet_usdt_balance",
                  "[0] SUMMARY ✅ 记录到初始USDT余额: 100.00",
                  "[0] SUMMARY ✅ USDT余额充足: 100.00 (最低要求 12.00 USDT)",
                  // What the account holds before any order: never the run's.
                  "[0] > query_balance ALPHA_1",
                  "[0] > get_open_orders",
                  "[0] INFO 交易状态机已启动。",
                  "[0] > place_order BUY ALPHA_1 USDT 99.80 0.10020000",
                  "[0] DEBUG 状态转换: ATTEMPTING_BUY -> TRACKING_BUY",
                  "[0] INFO 跟踪买单 1 (超时5秒)...",
                  "[1] INFO 买单 1 完全成交。",
                  "[1] DEBUG 状态转换: TRACKING_BUY -> ATTEMPTING_SELL",
                  "[1.5] INFO 准备使用最新市价 0.1 挂出卖单 99.70...",
                  "[1.5] > place_order SELL ALPHA_1 USDT 99.70 0.1",
                  "[1.5] DEBUG 状态转换: ATTEMPTING_SELL -> TRACKING_SELL",
                  "[1.5] INFO 跟踪卖单 2 (超时5秒)...",
                  "[2.5] INFO 全部持仓已卖出。",
                  "[2.5] DEBUG 状态转换: TRACKING_SELL -> CYCLE_COMPLETE",
                  "[2.5] SUMMARY ───────────────────",
                  "[2.5] SUMMARY     🌀 第 1/1 轮完成 🌀",
                  "[2.5] SUMMARY    本轮买入: 10.00 USDT",
                  "[2.5] SUMMARY    买入价格: 0.10020000 USDT",
                  "[2.5] SUMMARY    卖出价格: 0.10000000 USDT",
                  "[2.5] SUMMARY    本轮利润: -0.02996000 USDT",
                  "[2.5] SUMMARY    累计交易: 10.00 USDT",
                  "[2.5] SUMMARY    ALPHA*4: 40.00 USDT",
                  "[2.5] INFO 等待延迟 2.00 秒后开始下一轮...",
                  "[4.5] SUMMARY 已达到总轮次，准备执行最终清扫...",
                  "[4.5] DEBUG 状态转换: CYCLE_COMPLETE -> FINAL_CLEANUP",
                  "[4.5] SUMMARY 程序准备退出，启动最终清扫流程...",
                  "[4.5] > get_open_orders",
                  // The 0.05 above the start is not the run's: its fills sold all they bought.
                  "[4.5] > query_balance ALPHA_1",
                  "[4.5] > query_balance ALPHA_1",
                  "[4.5] SUMMARY ✅ 最终清扫完成，账户已清理干净。",
                  "[4.5] DEBUG 状态转换: FINAL_CLEANUP -> STOPPED_SUCCESS",
                  "[4.5] SUMMARY ✅ 已完成所有任务并成功停止。",
              }));
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
  EXPECT_EQ(bot->completed_cycles, 1);
  // The volume is kept unrounded, though the log shows 10.00, and it counts the buy alone; the
  // 9.97 from the sell is not added.
  EXPECT_EQ(bot->total_trade_usdt, Decimal("9.99996"));
  // One cycle gives one summary signal, and it carries the same unrounded volume.
  ASSERT_EQ(sink.summaries.size(), 1u);
  EXPECT_EQ(sink.summaries[0].completed_cycles, 1);
  EXPECT_EQ(sink.summaries[0].total_cycles, 1);
  EXPECT_EQ(sink.summaries[0].total_trade_volume, Decimal("9.99996"));

  // The run ends in a stopped state, but the streams are checked after finish(), which takes the
  // bot through its shutdown. The closing line comes 0.1 seconds after the last state.
  finish();
  EXPECT_TRUE(streams->stopped);
  EXPECT_EQ(trace.lines().back(), "[4.6] INFO 机器人已完全关闭。");
}

// Checks that cycles follow each other at a fixed distance and that the volume adds up without
// rounding: 9.99996, 19.99992, 29.99988.
TEST_F(EngineCore, ThreeCyclesPauseAfterEachAndAddUpTheVolume) {
  // Set before the run, which creates the bot itself here because the test never calls build().
  config.set_TOTAL_CYCLES(3);
  push_price("0.1");
  fill_orders_after(0.25);
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
  ASSERT_EQ(sink.summaries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.summaries[i].completed_cycles, i + 1);
    EXPECT_EQ(sink.summaries[i].total_cycles, 3);
    EXPECT_EQ(sink.summaries[i].total_trade_volume, Decimal("9.99996") * Decimal(i + 1));
  }
  // Each cycle: 0.25 s buy fill, 0.5 s before the sell, 0.25 s sell fill, 2 s pause.
  EXPECT_THAT(trace.grep("轮完成"),
              ElementsAre("[1] SUMMARY     🌀 第 1/3 轮完成 🌀", "[4] SUMMARY     🌀 第 2/3 轮完成 🌀",
                          "[7] SUMMARY     🌀 第 3/3 轮完成 🌀"));
  // The last cycle ends at 7 and still takes its 2 second pause, so the total is checked at 9.
  EXPECT_THAT(trace.grep("已达到总轮次"),
              ElementsAre("[9] SUMMARY 已达到总轮次，准备执行最终清扫..."));
}

// A funding balance that is too low and the lines the refusal should log. The two lines common to
// all cases are added by the test.
struct FundsCase {
  std::string name;
  Decimal balance;
  std::vector<std::string> lines;  // after the balance query

  // Shows the case name in gtest's failure output.
  friend std::ostream& operator<<(std::ostream& os, const FundsCase& c) { return os << c.name; }
};

class FundsCheck : public EngineScenario, public ::testing::WithParamInterface<FundsCase> {};

// The refusal has to come before anything else is touched: no account query, no stream and no
// order.
TEST_P(FundsCheck, RefusesARunBelowOnePointTwoTimesTheAmount) {
  exchange->funding.always(GetParam().balance);
  ASSERT_TRUE(run());
  // The whole log is compared, so the case's lines must also be the last ones; a query after the
  // refusal would fail the test.
  std::vector<std::string> expected{"[0] INFO 机器人正在启动...",
                                    "[0] > get_funding_wallet_usdt_balance"};
  expected.insert(expected.end(), GetParam().lines.begin(), GetParam().lines.end());
  EXPECT_THAT(trace.lines(), ElementsAreArray(expected));
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_AWAITING_FUNDS);
  // The balance that was read is kept even though the run is refused, and unrounded: 11.995, not
  // the 12.00 of the log.
  EXPECT_EQ(bot->initial_usdt_balance, GetParam().balance);
  // The streams are opened after the funds check has passed, so a refused run leaves nothing to
  // close.
  EXPECT_FALSE(streams->started);
  EXPECT_FALSE(bot->running);
}

// The check compares exact values while the log rounds to two places. 11.995 is below 12 and is
// refused, although it is shown as 12.00: half-even moves the odd 9 up, while in 0.005 the 0 is
// already even and stays.
INSTANTIATE_TEST_SUITE_P(
    Engine, FundsCheck,
    ::testing::Values(
        // Half-even: 11.995 shows as 12.00, the shortfall 0.005 as 0.00.
        FundsCase{"JustBelowShownRounded",
                  Decimal("11.995"),
                  {"[0] SUMMARY ✅ 记录到初始USDT余额: 12.00",
                   "[0] SUMMARY ⚠️ USDT余额不满足最低启动金额: 12.00",
                   "[0] SUMMARY 🚨 最低要求: 12.00 USDT (建议补充至 15.00 USDT)",
                   "[0] SUMMARY 🚨 请至少再转入 0.00 USDT 到资金账户"}},
        // A funding account without USDT reads as 0 (a failed query is retried).
        FundsCase{"NoUsdtInTheAccount",
                  Decimal(0),
                  {"[0] SUMMARY ✅ 记录到初始USDT余额: 0.00",
                   "[0] SUMMARY ⚠️ USDT余额不满足最低启动金额: 0.00",
                   "[0] SUMMARY 🚨 最低要求: 12.00 USDT (建议补充至 15.00 USDT)",
                   "[0] SUMMARY 🚨 请至少再转入 12.00 USDT 到资金账户"}}),
    [](const auto& info) { return info.param.name; });

// The limit itself is allowed: 1.2 times 10 is 12, and a balance of exactly 12.0 starts the run.
TEST_F(EngineCore, ExactlyOnePointTwoTimesTheAmountPasses) {
  exchange->funding.always(Decimal("12.0"));
  ASSERT_TRUE(run_until_logged("交易状态机已启动。"));
  // No price was pushed, so after the start the bot waits and no order line follows. The account
  // is read before the state machine starts, which lets the bot tell earlier holdings from its
  // own.
  EXPECT_THAT(trace.lines(),
              ElementsAre("[0] INFO 机器人正在启动...", "[0] > get_funding_wallet_usdt_balance",
                          "[0] SUMMARY ✅ 记录到初始USDT余额: 12.00",
                          "[0] SUMMARY ✅ USDT余额充足: 12.00 (最低要求 12.00 USDT)",
                          "[0] > query_balance ALPHA_1", "[0] > get_open_orders",
                          "[0] INFO 交易状态机已启动。"));
  EXPECT_TRUE(streams->started);
}

// --- construction ---

TEST_F(EngineCore, VerificationHandlerIsBuiltOnlyWithASecret) {
  // The empty list asks for a handler without any scripted answers, which is enough here since
  // nothing is verified. The log line comes from the construction, before any run.
  build(std::deque<bool>{});
  EXPECT_THAT(trace.lines(), ElementsAre("[0] INFO ✅ 验证码处理器已成功初始化。"));
  EXPECT_NE(bot->verification_handler, nullptr);
}

// Counterpart of the test above: a missing secret is a normal setup, so it is not worth a log
// line.
TEST_F(EngineCore, NoSecretMeansNoHandlerAndNoLine) {
  build();
  EXPECT_THAT(trace.lines(), IsEmpty());
  EXPECT_EQ(bot->verification_handler, nullptr);
}

// Builds the bot by hand, because the test needs a handler factory that throws. The constructor
// must turn the exception into a log line and leave a usable bot without a handler.
TEST(EngineConstruction, AHandlerThatCannotBeBuiltIsLoggedAndLeftOut) {
  // The objects the bot is given pointers to are declared before it, so they are destroyed after
  // it.
  asio::io_context ctx;
  VirtualClock clock;
  Trace trace(clock);
  RecordingSink sink(trace);
  BotConfig config;
  // Some secret has to be set, or the factory would not be asked for a handler. The exception
  // comes from the lambda below and not from this text.
  config.set_TOTP_SECRET("NOT-BASE32");
  TradingBotParts parts;
  parts.api_client = std::make_unique<FakeExchange>(trace);
  parts.make_verification_handler = [](const std::string&,
                                       ExchangeApi&) -> std::unique_ptr<Verifier> {
    throw std::invalid_argument("invalid base32 secret");
  };
  parts.executor = std::make_shared<InlineExecutor>();
  parts.config = &config;
  TradingBot bot(&sink, std::move(parts));
  EXPECT_THAT(trace.lines(),
              ElementsAre("[0] ERROR 🚨 初始化验证码处理器失败: invalid base32 secret"));
  EXPECT_EQ(bot.verification_handler, nullptr);
  // The failed handler doesn't affect the rest of the construction: the bot still begins in the
  // buy state with its table of handlers filled.
  EXPECT_EQ(bot.current_state, TradingState::ATTEMPTING_BUY);
  // A fixed count, so whoever adds or removes a state handler has to change this number too.
  EXPECT_EQ(bot.state_handlers.size(), 16u);
}

// The names are part of the log lines that other tests compare word for word, and the numeric
// values are pinned as well. A new state belongs at the end of the enum, since one put in the
// middle would shift the numbers after it.
TEST(EngineStates, NamesAsShownInTheTransitionLine) {
  EXPECT_EQ(trading_state_name(TradingState::ATTEMPTING_BUY), "ATTEMPTING_BUY");
  EXPECT_EQ(trading_state_name(TradingState::STOPPED_AWAITING_FUNDS), "STOPPED_AWAITING_FUNDS");
  EXPECT_EQ(trading_state_name(TradingState::FINAL_CLEANUP), "FINAL_CLEANUP");
  EXPECT_EQ(trading_state_name(TradingState::STOPPED_LOGIN_EXPIRED), "STOPPED_LOGIN_EXPIRED");
  // Added last: the values stored before it keep their meaning.
  EXPECT_EQ(static_cast<int>(TradingState::STOPPED_LOGIN_EXPIRED),
            static_cast<int>(TradingState::STOPPED_LOSS_LIMIT) + 1);
  // Ties the order to a fixed number; the check above compares two neighbours and would not notice
  // if both were shifted.
  EXPECT_EQ(static_cast<int>(TradingState::FINAL_CLEANUP), 13);
  EXPECT_EQ(trading_state_name(TradingState::STOPPED_LOSS_LIMIT), "STOPPED_LOSS_LIMIT");
}

// --- error text ---

struct ErrorTextCase {
  // Empty means there was no reply at all, which is not the same as a reply with an empty body.
  std::optional<std::string> body;
  std::string expected;
};

// The message is used when the body is a JSON object with a text under that key. In every other
// case the whole body is returned unchanged: no such key, a null message, a JSON array, or HTML
// that doesn't parse. None of these may throw, because the text is needed while another failure is
// being reported.
TEST(EngineErrorText, FromMessageOrWholeBody) {
  const std::vector<ErrorTextCase> cases{
      {std::nullopt, "网络请求失败或无响应"},
      {R"({"code":"x","message":"余额不足","success":false})", "余额不足"},
      {R"({"code":"x","success":false})", R"({"code":"x","success":false})"},
      {"<html>busy</html>", "<html>busy</html>"},
      {R"({"message":null})", R"({"message":null})"},
      {R"(["not","an","object"])", R"(["not","an","object"])"},
  };
  // The function is static, so no bot is built. The status is 200 throughout, which leaves the
  // body as the one thing that varies.
  for (const auto& c : cases) {
    std::optional<HttpReply> reply;
    if (c.body)
      reply = HttpReply{200, {}, *c.body};
    EXPECT_EQ(TradingBot::_get_error_message_from_response(reply), c.expected)
        << c.body.value_or("(none)");
  }
}

// --- _log ---

TEST_F(EngineCore, LogGoesToTheConsoleAsDebugOrInfoAndToTheWindowAsGiven) {
  // The bot is built before the observer is installed, so lines from the construction can't get
  // into the list.
  build();
  std::vector<std::pair<LogLevel, std::string>> console;
  ScopedLogObserver observer(
      [&](LogLevel level, const std::string& text) { console.emplace_back(level, text); });
  // Four calls cover the mapping. The console gets Debug for debug lines and Info for everything
  // else, even for an error, while the window gets the level in capitals, with INFO when none is
  // given.
  bot->_log("a", "debug");
  bot->_log("b");
  bot->_log("c", "SUMMARY");
  bot->_log("d", "error");
  EXPECT_THAT(console, ElementsAre(std::pair{LogLevel::Debug, std::string("a")},
                                   std::pair{LogLevel::Info, std::string("b")},
                                   std::pair{LogLevel::Info, std::string("c")},
                                   std::pair{LogLevel::Info, std::string("d")}));
  EXPECT_THAT(trace.lines(),
              ElementsAre("[0] DEBUG a", "[0] INFO b", "[0] SUMMARY c", "[0] ERROR d"));
}

// --- the order wait ---

class OrderWait : public EngineScenario {
 protected:
  // Runs the bot's wait coroutine by itself on the test's loop and virtual clock, and returns what
  // it delivers: the report, or nothing when the time runs out.
  std::optional<ExecutionReport> wait(const std::string& id, int timeout) {
    // Builds a bot just when the test has none yet. The tests put reports into an existing bot
    // first, and a new one would lose them.
    if (!bot)
      build();
    std::optional<ExecutionReport> result;
    // A separate flag is needed because an empty result is a valid outcome, so the result alone
    // can't tell whether the wait is over.
    bool done = false;
    asio::co_spawn(ctx, bot->_wait_for_order_update(id, timeout),
                   [&](std::exception_ptr, std::optional<ExecutionReport> r) {
                     result = std::move(r);
                     done = true;
                   });
    // Drives loop and clock until the handler has run. That must happen before this function
    // returns, because the handler writes to its local variables.
    EXPECT_TRUE(clock->run(ctx, [&] { return done; }));
    return result;
  }
};

// The report may arrive before the bot starts to wait. It must then be found in the map at once,
// with no virtual time passing and no wait for a new signal.
TEST_F(OrderWait, FinalReportAlreadyThereIsReturnedAtTheFirstLook) {
  build();
  bot->order_reports["5"] = report("5", "FILLED", "BUY", "1", "1", "1");
  bot->order_reports["6"] = report("6", "NEW", "BUY", "0", "1", "0");
  auto r = wait("5", 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(clock->elapsed(), Clock::duration::zero());
  // A report that was handed out is removed, so it can't be taken a second time.
  EXPECT_FALSE(bot->order_reports.contains("5"));
  EXPECT_TRUE(bot->order_reports.contains("6"));  // other orders are left alone
}

// A cancelled order gets no more reports, so the wait has to end here as well, even with 0.5 of 1
// filled. The caller tells the two endings apart by the status in the report.
TEST_F(OrderWait, CanceledIsFinalButNoFillRecord) {
  build();
  bot->order_reports["5"] = report("5", "CANCELED", "BUY", "0.5", "1", "0.05");
  auto r = wait("5", 5);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["X"], "CANCELED");
}

// A partial fill does not end the wait. It is taken out of the map and the wait runs on for its
// full 5 seconds, after which nothing is returned.
TEST_F(OrderWait, PartialReportIsDroppedAndTheWaitRunsOut) {
  build();
  bot->order_reports["5"] = report("5", "PARTIALLY_FILLED", "BUY", "0.5", "1", "0.05");
  EXPECT_FALSE(wait("5", 5));
  EXPECT_EQ(clock->elapsed(), std::chrono::seconds(5));
  EXPECT_FALSE(bot->order_reports.contains("5"));
}

// Waking on arrival instead of polling: the report is taken when it comes.
TEST_F(EngineCore, TheOrderWaitWakesWhenTheReportArrives) {
  push_price("0.1");
  // Both reports are timed from the moment the order is placed. The id is captured by value,
  // because the callbacks run after this function has returned.
  exchange->on_placed = [this](const PlaceCall&, const std::string& id) {
    at(0.7, [this, id] { push_report(report(id, "PARTIALLY_FILLED", "BUY", "50", "99.80", "5")); });
    at(1.3, [this, id] { push_report(report(id, "FILLED", "BUY", "99.80", "99.80", "10")); });
  };
  ASSERT_TRUE(run_until_logged("完全成交"));
  // The stamp 1.3 is the exact arrival time, so the partial report at 0.7 neither ended the wait
  // nor caused the later one to be missed.
  EXPECT_THAT(trace.grep("买单 1"),
              ElementsAre("[0] INFO 跟踪买单 1 (超时5秒)...", "[1.3] INFO 买单 1 完全成交。"));
}

// --- run loop failures ---

TEST_F(EngineCore, FiveRequestErrorsInARowStopTheRun) {
  // An exception from a request is retried in the same state after 5 seconds. The fifth in a row
  // stops the run at once, so there are four waits and the last error comes at +20.
  push_price("0.1");
  for (int i = 0; i < 5; ++i)
    exchange->place.then_throw("connect timeout");
  ASSERT_TRUE(run());
  const std::string buy = "> place_order BUY ALPHA_1 USDT 99.80 0.10020000";
  // Asks for far more lines than are left, so the list has to match the log to its very end. No
  // transition line is among them, unlike the stop that comes out of the sweep.
  EXPECT_THAT(
      trace.from(buy, 100),
      ElementsAreArray({
          "[+0] " + buy,
          std::string("[+0] ERROR ❌ 状态机遇到网络异常 (第 1/5 次): connect timeout"),
          std::string("[+0] SUMMARY 🤖 尝试从网络错误中恢复，将在5秒后重试..."),
          "[+5] " + buy,
          std::string("[+5] ERROR ❌ 状态机遇到网络异常 (第 2/5 次): connect timeout"),
          std::string("[+5] SUMMARY 🤖 尝试从网络错误中恢复，将在5秒后重试..."),
          "[+10] " + buy,
          std::string("[+10] ERROR ❌ 状态机遇到网络异常 (第 3/5 次): connect timeout"),
          std::string("[+10] SUMMARY 🤖 尝试从网络错误中恢复，将在5秒后重试..."),
          "[+15] " + buy,
          std::string("[+15] ERROR ❌ 状态机遇到网络异常 (第 4/5 次): connect timeout"),
          std::string("[+15] SUMMARY 🤖 尝试从网络错误中恢复，将在5秒后重试..."),
          "[+20] " + buy,
          std::string("[+20] ERROR ❌ 状态机遇到网络异常 (第 5/5 次): connect timeout"),
          std::string("[+20] ERROR 🚨 连续网络请求失败次数过多，机器人将停止。"),
          std::string("[+20] SUMMARY ❌ 机器人因网络连接问题已停止。"),
      }));
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_NETWORK_ERROR);
  // The window shows why: the last failure, not the line that announced the stop.
  EXPECT_EQ(bot->stop_reason, "❌ 状态机遇到网络异常 (第 5/5 次): connect timeout");
}

// Only errors in a row count. Four failed orders are followed by one that goes through, and that
// normal return resets the counter, so the next four failures reach 4 again and not 8.
TEST_F(EngineCore, ANormalReturnBetweenFourErrorsStartsTheCountAgain) {
  push_price("0.1");
  // The order is not filled, so the wait for it times out and the bot moves on to cancelling. The
  // successful cancel after the four errors needs its report to finish.
  cancel_reports = true;
  for (int i = 0; i < 4; ++i)
    exchange->place.then_throw("connect timeout");
  for (int i = 0; i < 4; ++i)
    exchange->cancel.then_throw("read timeout");
  ASSERT_TRUE(run_until_logged("买单撤销成功，重新尝试。")) << trace.dump();
  // Each series of failures reaches its fourth error, and neither reaches the fifth.
  EXPECT_EQ(trace.count("(第 4/5 次)"), 2u);
  EXPECT_EQ(trace.count("(第 5/5 次)"), 0u);
  EXPECT_NE(bot->current_state, TradingState::STOPPED_NETWORK_ERROR);
  // The same handler runs again from its beginning after each error.
  EXPECT_EQ(trace.count("INFO 正在撤销买单 1..."), 5u);
}

// An input that makes a handler fail with something other than a request error. The report value
// is Json so that it can also hold text that is no number.
struct FatalCase {
  std::string name;
  std::string price;
  Json buy_report_z;

  // Names the case in gtest's output.
  friend std::ostream& operator<<(std::ostream& os, const FatalCase& c) { return os << c.name; }
};

class FatalError : public EngineScenario, public ::testing::WithParamInterface<FatalCase> {};

// Such failures are not retried: the first one ends the run in STOPPED_FATAL_ERROR, since the same
// input would fail again.
TEST_P(FatalError, AnyOtherFailureOfAHandlerStopsTheRun) {
  push_price(GetParam().price);
  exchange->on_placed = [this](const PlaceCall&, const std::string& id) {
    Json r = report(id, "FILLED", "BUY", "1", "1", "1");
    // Overwrites one field of an otherwise valid report, so that this field alone is the cause. In
    // the case with the tiny price no order is placed and the report is never sent.
    r["z"] = GetParam().buy_report_z;
    at(1, [this, r] { push_report(r); });
  };
  std::vector<std::string> console_errors;
  // Collects just the lines of level Error. The bot's ordinary log lines reach the console as
  // Info, so they don't get mixed in.
  ScopedLogObserver observer([&](LogLevel level, const std::string& text) {
    if (level == LogLevel::Error)
      console_errors.push_back(text);
  });
  ASSERT_TRUE(run());
  // Three lines are requested and two expected, which shows that nothing follows the stop message.
  // The window line ends at the colon; the details go to the console.
  const auto tail = trace.from("ERROR ❌ 状态机遇到严重错误:", 3);
  EXPECT_THAT(tail, ElementsAre("[+0] ERROR ❌ 状态机遇到严重错误:",
                                "[+0] SUMMARY ❌ 机器人因发生严重错误已停止。"));
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_FATAL_ERROR);
  ASSERT_FALSE(console_errors.empty());  // the failure's details on the console
  EXPECT_FALSE(console_errors.back().empty());
  // The reason the window shows is the failure's kind and message from those details.
  ASSERT_FALSE(bot->stop_reason.empty());
  // The end is compared and not the whole text, because the console line may carry more in front
  // of the reason.
  EXPECT_THAT(console_errors.back(), ::testing::EndsWith(bot->stop_reason));
}

// Each case fails at a different point: the first when the fill is read after the buy, the second
// before any order exists. There 0.000000001 becomes 0 at the 8 decimal places of the buy price,
// and the quantity is the amount divided by that price.
INSTANTIATE_TEST_SUITE_P(
    Engine, FatalError,
    ::testing::Values(
        // A fill quantity that is no number.
        FatalCase{"UnreadableNumber", "0.1", Json("abc")},
        // A price so small that the buy price rounds down to 0: division by zero.
        FatalCase{"BuyPriceRoundsToZero", "0.000000001", Json("1")}),
    [](const auto& info) { return info.param.name; });

// --- Pause, Resume, Stop ---

TEST_F(EngineCore, PauseAndResumeBeforeTheBuyStateNeverPause) {
  // Built here and not by the run, because Pause is pressed on a bot that has not started yet.
  build();
  bot->pause();
  bot->resume();
  push_price("0.1");
  fill_orders_after(1);
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  ASSERT_TRUE(run());
  // The request was withdrawn before the buy state looked at it, so no trace of a pause may
  // remain.
  EXPECT_FALSE(trace.contains("机器人已暂停"));
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
}

// The pause is looked at in the buy state, so no position is left open while the bot is paused.
TEST_F(EngineCore, PauseTakesEffectAtTheNextBuyAndResumeGoesOn) {
  config.set_TOTAL_CYCLES(2);
  build();
  push_price("0.1");
  fill_orders_after(1);
  // At 1.2 the buy is filled and the sell not yet placed, as that happens at 1.5.
  at(1.2, [this] { bot->pause(); });  // mid-cycle: the cycle is finished first
  at(100, [this] { bot->resume(); });
  // First run to the end of cycle one, then on to the second buy. A condition on the buy alone has
  // to count two, since the first is already in the log.
  ASSERT_TRUE(run_until_logged("轮完成 🌀"));
  ASSERT_TRUE(run([&] { return trace.count("> place_order BUY") == 2; })) << trace.dump();
  // Requested mid-cycle: the cycle is sold and completed first.
  EXPECT_THAT(trace.grep("收到暂停请求"), ElementsAre("[1.2] SUMMARY 收到暂停请求..."));
  EXPECT_THAT(trace.grep("轮完成"), ElementsAre("[2.5] SUMMARY     🌀 第 1/2 轮完成 🌀"));
  // The stamps count from 2.5, when the cycle ended. The 2 second delay leads to the pause at 4.5,
  // and the resume at 100 is then 97.5 seconds after the first line.
  EXPECT_THAT(trace.from("等待延迟", 8),
              ElementsAre("[+0] INFO 等待延迟 2.00 秒后开始下一轮...",
                          "[+2] DEBUG 状态转换: CYCLE_COMPLETE -> ATTEMPTING_BUY",
                          "[+2] DEBUG 状态转换: ATTEMPTING_BUY -> PAUSED",
                          "[+2] SUMMARY 机器人已暂停...", "[+97.5] SUMMARY 机器人已恢复。",
                          "[+97.5] DEBUG 状态转换: PAUSED -> ATTEMPTING_BUY",
                          "[+97.5] > place_order BUY ALPHA_1 USDT 99.80 0.10020000",
                          "[+97.5] DEBUG 状态转换: ATTEMPTING_BUY -> TRACKING_BUY"));
}

// Covers the gap between announcing the pause and waiting for its end. A Resume in that gap must
// be remembered; if it only woke a waiter, the bot would stay paused for good.
TEST_F(EngineCore, ResumeWhileEnteringThePauseEndsItAtOnce) {
  build();
  push_price("0.1");
  bot->pause();
  // The hook is called while the pause line is being logged, which places the Resume exactly
  // inside the gap.
  sink.on_log = [this](const std::string&, const std::string& text) {
    if (text == "机器人已暂停...")
      bot->resume();  // after the buy state saw the request
  };
  ASSERT_TRUE(run_until_logged("> place_order BUY"));
  EXPECT_THAT(trace.from("机器人已暂停", 4),
              ElementsAre("[+0] SUMMARY 机器人已暂停...", "[+0] SUMMARY 机器人已恢复。",
                          "[+0] DEBUG 状态转换: PAUSED -> ATTEMPTING_BUY",
                          "[+0] > place_order BUY ALPHA_1 USDT 99.80 0.10020000"));
}

// Stop has to end the pause by itself. The bot goes back to the buy state, which sees the stop
// request before it buys and moves on to the cleanup, so no order is placed.
TEST_F(EngineCore, StopWhilePausedResumesIntoTheFinalCleanup) {
  build();
  push_price("0.1");
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  bot->pause();
  at(10, [this] { bot->stop(); });
  ASSERT_TRUE(run());
  EXPECT_THAT(
      trace.from("机器人已暂停", 6),
      ElementsAre("[+0] SUMMARY 机器人已暂停...", "[+10] SUMMARY 收到停止请求...",
                  "[+10] SUMMARY 机器人已恢复。", "[+10] DEBUG 状态转换: PAUSED -> ATTEMPTING_BUY",
                  "[+10] DEBUG 状态转换: ATTEMPTING_BUY -> FINAL_CLEANUP",
                  "[+10] SUMMARY 程序准备退出，启动最终清扫流程..."));
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
  EXPECT_TRUE(exchange->placed.empty());
}

// A price stream that never delivers: Stop ends the wait for the first price.
TEST_F(EngineCore, StopDuringTheWaitForTheFirstPriceLeadsToTheFinalCleanup) {
  // No price is pushed, so the buy state is held up waiting for one when Stop arrives at 30.
  build();
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  at(30, [this] { bot->stop(); });
  ASSERT_TRUE(run());
  EXPECT_THAT(trace.from("交易状态机已启动", 4),
              ElementsAre("[+0] INFO 交易状态机已启动。", "[+30] SUMMARY 收到停止请求...",
                          "[+30] DEBUG 状态转换: ATTEMPTING_BUY -> FINAL_CLEANUP",
                          "[+30] SUMMARY 程序准备退出，启动最终清扫流程..."));
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
  EXPECT_TRUE(exchange->placed.empty());
}

// Stop pressed before start ran on the bot thread is kept, and it wins over the
// all-cycles-done test.
TEST_F(EngineCore, StopBeforeStartAndAllCyclesDoneStopWinsSilently) {
  // Zero cycles make both reasons to end true at the same moment. The missing message shows that
  // the stop request is looked at first.
  config.set_TOTAL_CYCLES(0);
  build();
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  bot->stop();
  ASSERT_TRUE(run());
  EXPECT_FALSE(trace.contains("所有交易轮次已完成。"));
  EXPECT_TRUE(trace.contains("状态转换: ATTEMPTING_BUY -> FINAL_CLEANUP"));
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
}

// With a pause request and no cycles left, the pause comes first, and the end of the cycles is
// noticed when the buy state runs again after the Resume at 5.
TEST_F(EngineCore, PauseAndAllCyclesDonePausesFirst) {
  config.set_TOTAL_CYCLES(0);
  build();
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  bot->pause();
  at(5, [this] { bot->resume(); });
  ASSERT_TRUE(run());
  // Checks that these lines are present and ignores the others and their order; the stamps 0 and 5
  // fix the sequence.
  EXPECT_THAT(trace.grep("SUMMARY"),
              ::testing::IsSupersetOf({"[0] SUMMARY 机器人已暂停...", "[5] SUMMARY 机器人已恢复。",
                                       "[5] SUMMARY 所有交易轮次已完成。"}));
}

// Without stop or pause, a total of 0 is reached before the first buy. No price is needed, since
// the count is looked at before the wait for one.
TEST_F(EngineCore, ZeroCyclesGoStraightToTheFinalCleanup) {
  config.set_TOTAL_CYCLES(0);
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  ASSERT_TRUE(run());
  EXPECT_THAT(trace.from("交易状态机已启动", 4),
              ElementsAre("[+0] INFO 交易状态机已启动。", "[+0] SUMMARY 所有交易轮次已完成。",
                          "[+0] DEBUG 状态转换: ATTEMPTING_BUY -> FINAL_CLEANUP",
                          "[+0] SUMMARY 程序准备退出，启动最终清扫流程..."));
}

// --- real threads ---

// A sink the GUI thread and the bot thread may call at once.
class ThreadSafeSink : public EventSink {
 public:
  // Called by whichever thread logs. One call may carry several entries, which are stored under
  // one lock and so stay together.
  void log_signal(const LogEntries& entries) override {
    std::lock_guard lock(mutex);
    for (const auto& [level, text] : entries)
      lines.push_back(level + " " + text);
    changed.notify_all();
  }
  void cycle_summary_signal(const CycleSummary&) override {}
  void bot_finished_signal(const Decimal&) override {}
  void network_error_signal() override {}
  void proxy_test_finished_signal() override {}
  void update_proxy_ui_signal(const std::string&, const std::string&) override {}
  void play_sound_signal(const std::string&) override {}
  // Searches all lines so far, so a line logged before the call counts too and the waiting thread
  // can't miss it. The text must match a whole line with its level. Returns false when the limit
  // passes.
  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(
        lock, limit, [&] { return std::find(lines.begin(), lines.end(), text) != lines.end(); });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

// An exchange whose orders fill at once, its reports handed to the loop's queue.
class InstantExchange : public ExchangeApi {
 public:
  // Runs on a pool thread, while the report queue belongs to the loop. The report is therefore
  // posted to the loop and not pushed from here, and the order id comes from an atomic counter.
  PlaceOrderResult place_order(const std::string& side, const std::string&, const std::string&,
                               const Decimal& quantity, const Decimal& price) override {
    const std::string id = std::to_string(++next_id);
    const std::string z = quantity.to_string();
    Json r = report(id, "FILLED", side, z, z, (quantity * price).to_string());
    // The report is captured by value, because the handler runs after this call has returned.
    asio::post(loop, [this, r] { streams->execution_report_queue().push(r); });
    PlaceOrderResult result;
    result.order_id = id;
    return result;
  }
  bool cancel_order(const std::string&, const std::string&) override { return true; }
  std::optional<std::vector<Json>> get_open_orders() override { return std::vector<Json>{}; }
  std::optional<std::string> get_new_listen_key() override { return std::nullopt; }
  std::optional<Json> query_balance(const std::string& token, bool*) override {
    return balance_entry(token, "0", "0");
  }
  std::optional<Decimal> get_funding_wallet_usdt_balance() override { return Decimal(100); }
  bool submit_verification_code(const std::string&, const std::string&) override { return false; }

  // The loop and the streams pointer must both be set before the first order. The streams are
  // owned by the bot; this is a plain pointer to them.
  asio::any_io_executor loop;
  FakeStreams* streams = nullptr;
  std::atomic<int> next_id{0};
};

// The same controls as above, but with a real clock, a real thread pool and the bot on a thread of
// its own, so the calls cross threads as they do from a window.
TEST(EngineThreads, PauseResumeAndStopFromAnotherThreadEndTheRunCleanly) {
  asio::io_context ctx;
  BotConfig config;
  config.set_token("ALPHA_1", "ALPHA_1", "ALPHA_1USDT");
  // Far more cycles than can finish before Stop, so that it is the stop and not the count that
  // ends the run.
  config.set_TOTAL_CYCLES(1000);
  config.set_RANDOM_DELAY_ENABLED(false);
  // With no delay between cycles, the next buy state, where a pause takes effect, is reached
  // quickly.
  config.set_FIXED_DELAY_SECONDS(0);
  config.set_AMOUNT_FLOAT_ENABLED(false);
  set_console_output_enabled(false);
  ThreadSafeSink sink;
  auto exchange = std::make_unique<InstantExchange>();
  // Keeps a plain pointer, since ownership moves to the bot below and the factory still has to set
  // the streams.
  InstantExchange* ex = exchange.get();
  ex->loop = ctx.get_executor();
  TradingBotParts parts;
  parts.api_client = std::move(exchange);
  parts.make_websocket_manager = [&](ExchangeApi&) {
    auto s = std::make_unique<FakeStreams>(ctx.get_executor());
    ex->streams = s.get();
    // The price is queued before the run starts, so the first buy does not wait for one.
    s->price_queue().push(Decimal("0.1"));
    return s;
  };
  parts.clock = std::make_shared<SteadyClock>();
  parts.executor = std::make_shared<ThreadPoolExecutor>(2);
  parts.config = &config;
  TradingBot bot(&sink, std::move(parts));

  // Start and shutdown run one after the other on this thread, which is the one that drives the
  // loop.
  std::thread bot_thread([&] {
    run_until_complete(ctx, bot.start());
    run_until_complete(ctx, bot.shutdown());
  });
  // Waits for the first sell before pausing. The pause takes effect at the next buy, so that cycle
  // is completed, which the check for at least one cycle below depends on.
  ASSERT_TRUE(sink.wait_for("INFO 全部持仓已卖出。", std::chrono::seconds(30)));
  bot.pause();
  // Each step waits for the log line of the one before, so the bot is really paused when Resume is
  // called.
  ASSERT_TRUE(sink.wait_for("SUMMARY 机器人已暂停...", std::chrono::seconds(30)));
  bot.resume();
  ASSERT_TRUE(sink.wait_for("SUMMARY 机器人已恢复。", std::chrono::seconds(30)));
  bot.stop();
  // The bot's fields are read without a lock below, so its thread must have ended first.
  bot_thread.join();
  bot.stop();  // after the run: only the flag, no wake-up to a loop that has ended
  EXPECT_EQ(bot.current_state, TradingState::STOPPED_SUCCESS);
  EXPECT_GE(bot.completed_cycles, 1);
  EXPECT_LT(bot.completed_cycles, 1000);
  // The lines are read directly here and not through wait_for, so the lock has to be taken by
  // hand.
  std::lock_guard lock(sink.mutex);
  EXPECT_THAT(sink.lines, ::testing::Contains("INFO 机器人已完全关闭。"));
  // The stop after the join still logs its line, and as the bot's thread has ended, nothing can
  // come after it.
  EXPECT_EQ(sink.lines.back(), "SUMMARY 收到停止请求...");
}

}  // namespace
}  // namespace alpha::test
