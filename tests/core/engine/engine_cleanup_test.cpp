// The diagnostic sweep and the final cleanup, each ending in turn.

#include <gmock/gmock.h>

#include "engine_harness.h"

namespace alpha::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Balances = std::vector<std::optional<Json>>;

// One scripted account and the log it should lead to. The name becomes part of the generated test
// name, so it must be unique within its suite and hold only letters, digits and underscores.
struct CleanupCase {
  std::string name;
  std::string price;
  // Needs at least one entry, because script() takes both front() and back(). An empty optional
  // stands for a query that gave no balance.
  Balances balances;  // one per query; the last one repeats
  std::vector<Json> open_orders;
  // Its length also sets how many trace lines are compared, so a case may list just the beginning
  // of the log and leave the rest to the check on ends_in.
  std::vector<std::string> expected;  // from the state's first line
  TradingState ends_in;

  // gtest prints the parameter when a test fails; this makes it print the case name instead of the
  // raw bytes of the struct.
  friend std::ostream& operator<<(std::ostream& os, const CleanupCase& c) { return os << c.name; }
};

// Common base of both suites. Each suite derives its own empty class from it, since gtest ties a
// set of cases to the fixture name and the two suites need different cases from the same script().
class CleanupScenario : public EngineScenario, public ::testing::WithParamInterface<CleanupCase> {
 protected:
  // The token's orders in the case are the run's own; a missing balance entry is a
  // failed query.
  void script(const CleanupCase& c) {
    // Set before any balance is scripted, so that an empty entry in the case counts as a failed
    // query, as NoBalanceFiveTimes needs for its network stop.
    exchange->balance_query_fails = true;
    cancel_reports = true;
    // What the account holds (the run started with none) was bought by the run.
    if (const std::optional<Json>& first = c.balances.front()) {
      // Only the first balance feeds the ledger. Later entries are what the account shows
      // afterwards, so a case can let tokens appear that no fill of the run explains: with 0 first
      // and 5 second, the ledger stays empty.
      const std::string amount = first->value("amount", "0");
      // A zero holding gets no ledger entry, just like a failed first query. Otherwise a buy of
      // the full amount at the case price is booked, for example 100 tokens at 0.1.
      if (Decimal(amount) > Decimal(0))
        put_in_ledger(*bot, {{"BUY", amount, c.price, amount, "1"}});
    }
    // Orders of the case's token are registered with the bot as its own, keyed by the numeric
    // orderId turned into text. Orders of OTHER are left out here and reach the bot just through
    // get_open_orders below, which is how a case tells the two kinds apart.
    for (const Json& order : c.open_orders) {
      if (order.value("baseAsset", "") == "ALPHA_1")
        bot->take_as_own(std::to_string(order.at("orderId").get<long long>()),
                         order.value("side", "BUY") == "BUY", Decimal(1), Decimal(c.price));
    }
    // The bot values the holdings at this price, so together with the balances it decides between
    // selling and dust.
    push_price(c.price);
    // Queues every entry but the last for one query each. With the balances {100, 0} the first
    // query reads 100 and all later ones read 0; with a single entry the loop does nothing.
    // Writing i + 1 on the left keeps the unsigned size from being decremented.
    for (std::size_t i = 0; i + 1 < c.balances.size(); ++i)
      exchange->balance.then(c.balances[i]);
    exchange->balance.always(c.balances.back());
    exchange->open_orders.always(c.open_orders);
  }
};

// --- diagnostic sweep ---

class Sweep : public CleanupScenario {};

// Starts the run directly in the sweep. build() must come first because script() writes to the
// bot's ledger and orders, and the state is set last, just before the run.
TEST_P(Sweep, Endings) {
  const CleanupCase& c = GetParam();
  build();
  script(c);
  bot->current_state = TradingState::CHECK_AND_CLEANUP;
  // Stops at the first transition out of the sweep. Ends such as ATTEMPTING_BUY or CYCLE_COMPLETE
  // are no final states, and without this condition the run would carry on trading.
  run([&] { return trace.contains("状态转换: CHECK_AND_CLEANUP"); });
  // The stamps count from the line that is searched for, so the expected lines don't depend on
  // when the sweep began. The match is exact and in order: one extra query or log line between
  // them fails the case.
  EXPECT_THAT(trace.from("ERROR 启动最终诊断与清扫程序...", c.expected.size()),
              ElementsAreArray(c.expected))
      << trace.dump();
  // Reads the end state from the log and not from current_state, since the bot may already have
  // moved on to the next state when the run stops.
  EXPECT_TRUE(trace.contains(std::string("状态转换: CHECK_AND_CLEANUP -> ") +
                             std::string(trading_state_name(c.ends_in))));
}

// Carries its stamp because it is the first line of each expected list. The two constants below
// have none, since the same call shows up at different times and each case puts its own stamp in
// front.
const std::string kSweep = "[+0] ERROR 启动最终诊断与清扫程序...";
const std::string kQuery = "> query_balance ALPHA_1";
const std::string kOrders = "> get_open_orders";

INSTANTIATE_TEST_SUITE_P(
    Engine, Sweep,
    ::testing::Values(
        // A resting buy holds USDT, not the token: it is no clean account but an order
        // that would stand beside the next buy, so it is cancelled first.
        CleanupCase{
            "AmountBelowDustWithAnOpenBuy",
            "0.1",
            {balance_entry("ALPHA_1", "0.5", "0.5")},
            {open_order("31", "ALPHA_1")},
            {kSweep, "[+0] " + kQuery, "[+0] " + kOrders,
             "[+0] DEBUG [清扫诊断 1/5] amount=0.5, locked=0, free=0.5, 挂单数量=1",
             "[+0] > cancel_order 31 ALPHA_1USDT", "[+2] INFO 发现未成交挂单，已撤单，准备重挂...",
             "[+2] DEBUG 状态转换: CHECK_AND_CLEANUP -> ATTEMPTING_BUY"},
            TradingState::ATTEMPTING_BUY},
        // Orders of other tokens do not count.
        CleanupCase{"NoOwnOrderAndLittleFree",
                    "0.1",
                    {balance_entry("ALPHA_1", "5", "0.3", "4.7")},
                    {open_order("41", "OTHER"), open_order("42", "OTHER")},
                    {kSweep, "[+0] " + kQuery, "[+0] " + kOrders,
                     "[+0] DEBUG [清扫诊断 1/5] amount=5, locked=4.7, free=0.3, 挂单数量=0",
                     "[+0] INFO 清扫发现可用余额 0.3 ALPHA_1 (价值 0.0300 USDT) "
                     "低于最低下单金额，视为粉尘。",
                     "[+0] DEBUG 状态转换: CHECK_AND_CLEANUP -> CYCLE_COMPLETE"},
                    TradingState::CYCLE_COMPLETE},
        // Tokens locked in the token's order: it is cancelled and what it held is
        // sold from the account, not bought again.
        CleanupCase{
            "OwnOrderIsCancelledAndItsTokensSold",
            "0.1",
            {balance_entry("ALPHA_1", "5", "0", "5"), balance_entry("ALPHA_1", "5", "5", "0")},
            {open_order("77", "ALPHA_1"), open_order("78", "OTHER")},
            {kSweep, "[+0] " + kQuery, "[+0] " + kOrders,
             "[+0] DEBUG [清扫诊断 1/5] amount=5, locked=5, free=0, 挂单数量=1",
             "[+0] > cancel_order 77 ALPHA_1USDT",
             "[+2] INFO 发现本轮持仓仍在挂单中，已撤单，改为按本次运行的成交清扫卖出...",
             "[+2] " + kQuery, "[+2] > place_order SELL ALPHA_1 USDT 5.00 0.1",
             "[+2] INFO 清扫卖单已挂出 5.00 ALPHA_1",
             "[+5] DEBUG 状态转换: CHECK_AND_CLEANUP -> CYCLE_COMPLETE"},
            TradingState::CYCLE_COMPLETE},
        // Only a buy of the token is open and nothing of it is held: cancel and buy
        // again.
        CleanupCase{
            "OwnBuyIsCancelledAndTheCycleBuysAgain",
            "0.1",
            {balance_entry("ALPHA_1", "1.2", "0.6", "0.6")},
            {open_order("77", "ALPHA_1"), open_order("78", "OTHER")},
            {kSweep, "[+0] " + kQuery, "[+0] " + kOrders,
             "[+0] DEBUG [清扫诊断 1/5] amount=1.2, locked=0.6, free=0.6, 挂单数量=1",
             "[+0] > cancel_order 77 ALPHA_1USDT", "[+2] INFO 发现未成交挂单，已撤单，准备重挂...",
             "[+2] DEBUG 状态转换: CHECK_AND_CLEANUP -> ATTEMPTING_BUY"},
            TradingState::ATTEMPTING_BUY},
        CleanupCase{"SellsTheFreeHolding",
                    "0.05",
                    {balance_entry("ALPHA_1", "10", "10")},
                    {},
                    {kSweep, "[+0] " + kQuery, "[+0] " + kOrders,
                     "[+0] DEBUG [清扫诊断 1/5] amount=10, locked=0, free=10, 挂单数量=0",
                     "[+0] > place_order SELL ALPHA_1 USDT 10.00 0.05",
                     "[+0] INFO 清扫卖单已挂出 10.00 ALPHA_1",
                     "[+3] DEBUG 状态转换: CHECK_AND_CLEANUP -> CYCLE_COMPLETE"},
                    TradingState::CYCLE_COMPLETE},
        CleanupCase{"FreeHoldingWorthLessThanAnOrderIsDust",
                    "0.01",
                    {balance_entry("ALPHA_1", "10", "10")},
                    {},
                    {kSweep, "[+0] " + kQuery, "[+0] " + kOrders,
                     "[+0] DEBUG [清扫诊断 1/5] amount=10, locked=0, free=10, 挂单数量=0",
                     "[+0] INFO 清扫发现可用余额 10 ALPHA_1 (价值 0.1000 USDT) "
                     "低于最低下单金额，视为粉尘。",
                     "[+0] DEBUG 状态转换: CHECK_AND_CLEANUP -> CYCLE_COMPLETE"},
                    TradingState::CYCLE_COMPLETE},
        CleanupCase{"NoBalanceFiveTimes",
                    "0.1",
                    {std::nullopt},
                    {},
                    {kSweep, "[+0] " + kQuery, "[+3] " + kQuery, "[+6] " + kQuery, "[+9] " + kQuery,
                     "[+12] " + kQuery,
                     "[+15] ERROR 诊断程序多次尝试后仍未清扫干净，机器人停止。最后状态: None",
                     // Five failed queries in a row are an outage.
                     "[+15] ERROR 🚨 连续网络请求失败次数过多，机器人将停止。",
                     "[+15] DEBUG 状态转换: CHECK_AND_CLEANUP -> STOPPED_NETWORK_ERROR",
                     "[+15] SUMMARY ❌ 机器人因网络连接问题已停止。"},
                    TradingState::STOPPED_NETWORK_ERROR},
        // A zero read as 0.00000000 is written 0E-8.
        CleanupCase{"ZeroWrittenAsRead",
                    "0.1",
                    {balance_entry("ALPHA_1", "0.00000000", "0.00000000", "0.00000000")},
                    {},
                    {kSweep, "[+0] " + kQuery, "[+0] " + kOrders,
                     "[+0] DEBUG [清扫诊断 1/5] amount=0E-8, locked=0E-8, free=0E-8, 挂单数量=0",
                     "[+0] INFO 诊断程序确认账户清理完毕或无操作价值。",
                     "[+0] DEBUG 状态转换: CHECK_AND_CLEANUP -> CYCLE_COMPLETE"},
                    TradingState::CYCLE_COMPLETE}),
    [](const auto& info) { return info.param.name; });

// The sweep's other way to run out of tries: the balance is readable every time but the sell is
// refused. That ends in STOPPED_FATAL_ERROR, while five failed queries end in
// STOPPED_NETWORK_ERROR.
TEST_F(EngineScenario, SweepSellRefusedFiveTimesStopsWithTheLastState) {
  build();
  run_holds("10");
  push_price("0.1");
  bot->current_state = TradingState::CHECK_AND_CLEANUP;
  exchange->balance.always(balance_entry("ALPHA_1", "10", "10"));
  // The order belongs to another token, so the diagnosis counts 0 open orders, yet the closing
  // line still prints it, because that line shows the account's orders unfiltered.
  exchange->open_orders.always(std::vector<Json>{open_order("5", "OTHER")});
  // Set as the fallback and not queued once, so that each of the five attempts meets the same
  // refusal.
  exchange->place.fallback = [](const PlaceCall&) {
    return refused(R"({"code":"1","message":"system busy","success":false})");
  };
  ASSERT_TRUE(run());
  // Looks at the fifth attempt alone. The 3 second pause follows it as well, although no sixth
  // attempt comes, which is why the error is stamped +3.
  EXPECT_THAT(trace.from("[清扫诊断 5/5]", 6),
              ElementsAre("[+0] DEBUG [清扫诊断 5/5] amount=10, locked=0, free=10, 挂单数量=0",
                          "[+0] > place_order SELL ALPHA_1 USDT 10.00 0.1",
                          "[+0] WARNING 清扫卖单挂单失败: system busy",
                          "[+0] INFO 清扫时遇到未知错误，3秒后重试...",
                          "[+3] ERROR 诊断程序多次尝试后仍未清扫干净，机器人停止。最后状态: "
                          "amount=10, locked=0, free=10, open_orders=[{\"orderId\": 5, "
                          "\"baseAsset\": \"OTHER\", \"side\": \"BUY\"}]",
                          "[+3] DEBUG 状态转换: CHECK_AND_CLEANUP -> STOPPED_FATAL_ERROR"));
  // One such line per attempt: five tries were made and the sweep did not start over.
  EXPECT_EQ(trace.count("清扫时遇到未知错误"), 5u);
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_FATAL_ERROR);
}

// A verification that succeeds in the last attempt does not earn another one. The attempt is used
// up, so the sweep ends with the holding unsold and a fatal stop.
TEST_F(EngineScenario, SweepChallengePassedInTheFifthAttemptStillEndsTheSweep) {
  exchange->balance_query_fails = true;
  // Builds the bot with a verification handler whose single scripted answer is a success.
  build(std::deque<bool>{true});
  run_holds("10");
  push_price("0.1");
  bot->current_state = TradingState::CHECK_AND_CLEANUP;
  // Four failed queries use up four attempts, so the first readable balance comes in the fifth.
  // The fifth query succeeds, and the stop is therefore not counted as a network outage.
  for (int i = 0; i < 4; ++i)
    exchange->balance.then(std::nullopt);
  exchange->balance.always(balance_entry("ALPHA_1", "10", "10"));
  // Queued for one call, which is enough as the first sell is placed in the fifth attempt. The id
  // given here has to come back in the submit line below.
  exchange->place.then(challenge(std::string("biz-9")));
  ASSERT_TRUE(run());
  // The log promises a retry after 5 seconds and the wait does take place, but at +5 the loop has
  // no attempts left and reports the last state it read.
  EXPECT_THAT(trace.from("[清扫诊断 5/5]", 11),
              ElementsAre("[+0] DEBUG [清扫诊断 5/5] amount=10, locked=0, free=10, 挂单数量=0",
                          "[+0] > place_order SELL ALPHA_1 USDT 10.00 0.1",
                          "[+0] WARNING 清扫卖单挂单失败: 补充认证失败",
                          "[+0] SUMMARY 清扫时检测到认证需求或风控事件，准备处理...",
                          "[+0] INFO 开始第 1/3 次验证...", "[+0] > submit_google_auth_code biz-9",
                          "[+0] SUMMARY 验证成功，5秒后重试清扫...",
                          "[+5] ERROR 诊断程序多次尝试后仍未清扫干净，机器人停止。最后状态: "
                          "amount=10, locked=0, free=10, open_orders=[]",
                          "[+5] DEBUG 状态转换: CHECK_AND_CLEANUP -> STOPPED_FATAL_ERROR",
                          "[+5] SUMMARY ❌ 机器人因发生严重错误已停止。"));
  // The absolute stamp shows what the four failures cost: 4 times 3 seconds puts the fifth attempt
  // at 12.
  EXPECT_EQ(trace.grep("[清扫诊断 5/5]").front(),
            "[12] DEBUG [清扫诊断 5/5] amount=10, locked=0, free=10, 挂单数量=0");
}

// --- final cleanup ---

class FinalCleanup : public CleanupScenario {};

// Like the sweep test, but this state leads to a final one, so the run goes to its end and
// current_state can be checked directly.
TEST_P(FinalCleanup, Endings) {
  const CleanupCase& c = GetParam();
  build();
  script(c);
  // Lets a placed sell fill one second later. In CancelsOwnOrderSellsAndIsClean the order goes out
  // at +2 and the next balance query follows at +3.
  fill_orders_after(1);
  bot->current_state = TradingState::FINAL_CLEANUP;
  ASSERT_TRUE(run());
  EXPECT_THAT(trace.from("SUMMARY 程序准备退出，启动最终清扫流程...", c.expected.size()),
              ElementsAreArray(c.expected))
      << trace.dump();
  EXPECT_EQ(bot->current_state, c.ends_in);
}

// Again the opening line is stamped and the closing one is not, because cases reach the end at +0
// or +3.
const std::string kFinal = "[+0] SUMMARY 程序准备退出，启动最终清扫流程...";
const std::string kDone = "SUMMARY ✅ 已完成所有任务并成功停止。";

// A free balance worth too little ends the cleanup after one query: 3 tokens at 0.05 are 0.15, and
// 500 at a price of 0 are 0. With nothing free, a second query serves as the recheck, so those
// cases show the query twice. 100 tokens at 0.1 are worth 10 and are sold; there the second
// scripted balance, 0, answers the recheck. Cases that stop before the transition line rely on the
// test's check of current_state for the ending.
INSTANTIATE_TEST_SUITE_P(
    Engine, FinalCleanup,
    ::testing::Values(
        CleanupCase{
            "FreeWorthLessThanDustEndsAtOnce",
            "0.05",
            {balance_entry("ALPHA_1", "3", "3")},
            {},
            {kFinal, "[+0] " + kOrders, "[+0] " + kQuery,
             "[+0] SUMMARY ✅ 剩余余额 3 ALPHA_1 (价值 0.1500 USDT) 低于粉尘阈值，清扫完成。",
             "[+0] DEBUG 状态转换: FINAL_CLEANUP -> STOPPED_SUCCESS", "[+0] " + kDone},
            TradingState::STOPPED_SUCCESS},
        CleanupCase{"NothingFreeIsCleanAtTheRecheck",
                    "0.1",
                    {balance_entry("ALPHA_1", "0", "0")},
                    {},
                    {kFinal, "[+0] " + kOrders, "[+0] " + kQuery, "[+0] " + kQuery,
                     "[+0] SUMMARY ✅ 最终清扫完成，账户已清理干净。",
                     "[+0] DEBUG 状态转换: FINAL_CLEANUP -> STOPPED_SUCCESS", "[+0] " + kDone},
                    TradingState::STOPPED_SUCCESS},
        // Only the token's own order is cancelled; the other token's stays.
        CleanupCase{
            "CancelsOwnOrderSellsAndIsClean",
            "0.1",
            {balance_entry("ALPHA_1", "100", "100"), balance_entry("ALPHA_1", "0", "0")},
            {open_order("9", "ALPHA_1"), open_order("10", "OTHER")},
            {kFinal, "[+0] " + kOrders, "[+0] INFO 清扫发现 1 个未成交挂单，正在取消...",
             "[+0] > cancel_order 9 ALPHA_1USDT", "[+2] " + kQuery,
             "[+2] INFO 清扫：正在挂出最终卖单，数量=100.00...",
             "[+2] > place_order SELL ALPHA_1 USDT 100.00 0.1", "[+2] INFO 清扫卖单 1 已挂出。",
             "[+3] " + kQuery, "[+3] SUMMARY ✅ 最终清扫完成，账户已清理干净。",
             "[+3] DEBUG 状态转换: FINAL_CLEANUP -> STOPPED_SUCCESS", "[+3] " + kDone},
            TradingState::STOPPED_SUCCESS},
        CleanupCase{"OtherTokensOrdersAreLeftAlone",
                    "0.1",
                    {balance_entry("ALPHA_1", "0", "0")},
                    {open_order("10", "OTHER"), open_order("11", "OTHER")},
                    {kFinal, "[+0] " + kOrders, "[+0] " + kQuery, "[+0] " + kQuery,
                     "[+0] SUMMARY ✅ 最终清扫完成，账户已清理干净。"},
                    TradingState::STOPPED_SUCCESS},
        // The account is read as it is: 5 tokens that no order of the run bought are the
        // user's, and the run, holding nothing, is clean at once.
        CleanupCase{"TokensTheRunNeverBoughtAreNotItsToClean",
                    "0.1",
                    {balance_entry("ALPHA_1", "0", "0"), balance_entry("ALPHA_1", "5", "5")},
                    {},
                    {kFinal, "[+0] " + kOrders, "[+0] " + kQuery, "[+0] " + kQuery,
                     "[+0] SUMMARY ✅ 最终清扫完成，账户已清理干净。"},
                    TradingState::STOPPED_SUCCESS},
        // Before the first price every holding is worth 0.
        CleanupCase{
            "NoPriceYetMeansDust",
            "0",
            {balance_entry("ALPHA_1", "500", "500")},
            {},
            {kFinal, "[+0] " + kOrders, "[+0] " + kQuery,
             "[+0] SUMMARY ✅ 剩余余额 500 ALPHA_1 (价值 0.0000 USDT) 低于粉尘阈值，清扫完成。"},
            TradingState::STOPPED_SUCCESS}),
    [](const auto& info) { return info.param.name; });

// Ten failed balance queries end the final cleanup in STOPPED_FATAL_ERROR, unlike the sweep, where
// five in a row count as a network stop.
TEST_F(EngineScenario, FinalCleanupWithoutABalanceTenTimesFails) {
  exchange->balance_query_fails = true;
  build();
  push_price("0.1");
  bot->current_state = TradingState::FINAL_CLEANUP;
  ASSERT_TRUE(run());
  std::vector<std::string> warnings;
  // Builds the ten stamps 0, 5, up to 45: one try every 5 seconds, beginning when the run starts
  // at 0.
  for (int i = 0; i < 10; ++i) {
    warnings.push_back("[" + std::to_string(5 * i) + "] WARNING 🚨 清扫时无法获取余额，正在重试...");
  }
  // Compares every WARNING of the run, so an eleventh try or another warning would fail here.
  EXPECT_THAT(trace.grep("WARNING"), ElementsAreArray(warnings));
  // What could not be read is reported as unknown and not as 0, so the message to the user doesn't
  // claim an empty account. The open orders were read, hence the definite count of 0.
  EXPECT_THAT(
      trace.from("ERROR 🚨 最终清扫失败", 4),
      ElementsAre(
          "[+0] ERROR 🚨 最终清扫失败，机器人将停止。请手动处理剩余持仓。",
          "[+0] SUMMARY ⚠️ 账户中可能仍有: ALPHA_1 可用 未知，冻结 未知，"
          "未撤销挂单 0 个",
          "[+0] DEBUG 状态转换: FINAL_CLEANUP -> STOPPED_FATAL_ERROR",
          "[+0] SUMMARY ❌ 机器人因发生严重错误已停止。"));
  // The first four characters are the time stamp. The tenth warning comes at 45 and its 5 second
  // wait still runs, which gives 50.
  EXPECT_EQ(trace.grep("最终清扫失败").front().substr(0, 4), "[50]");
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_FATAL_ERROR);
}

// A refused sell restarts the whole round and not just the order: open orders and balance are read
// again before anything else is decided.
TEST_F(EngineScenario, FinalCleanupRefusedSellWaitsThreeSecondsAndTriesAgain) {
  build();
  run_holds("100");
  push_price("0.1");
  bot->current_state = TradingState::FINAL_CLEANUP;
  // The first round sees 100 tokens and tries to sell them; each later query finds none. The
  // second round therefore has nothing to sell and goes on to the recheck.
  exchange->balance.then(balance_entry("ALPHA_1", "100", "100"));
  exchange->balance.always(balance_entry("ALPHA_1", "0", "0"));
  // One refusal is queued. The second round places no order, so no further answer is needed.
  exchange->place.then(refused(R"({"code":"1","message":"system busy","success":false})"));
  ASSERT_TRUE(run());
  // The two queries at +3 are the second round's reading and its recheck.
  EXPECT_THAT(
      trace.from("INFO 清扫：正在挂出最终卖单", 6),
      ElementsAre("[+0] INFO 清扫：正在挂出最终卖单，数量=100.00...",
                  "[+0] > place_order SELL ALPHA_1 USDT 100.00 0.1",
                  "[+0] WARNING 清扫卖单失败: system busy，正在重试...", "[+3] > get_open_orders",
                  "[+3] > query_balance ALPHA_1", "[+3] > query_balance ALPHA_1"));
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS);
}

}  // namespace
}  // namespace alpha::test
