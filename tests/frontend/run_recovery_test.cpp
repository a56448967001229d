// What the journal knows of a run that did not end, and what the exchange shows of it.

#include "frontend/run_recovery.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace alpha {
namespace {

using ::testing::ElementsAre;

// A journal held in memory; `unreadable` makes every read fail.
class MemoryJournal : public JournalSource {
 public:
  // An empty optional means the read failed; an empty vector means it worked and there is no run.
  // The tests rely on what_the_journal_knows keeping these two apart.
  std::optional<std::vector<JournalRun>> runs() override {
    if (unreadable)
      return std::nullopt;
    return run_list;
  }
  std::optional<std::vector<JournalOrder>> orders_of_run(JournalId run_id) override {
    if (unreadable)
      return std::nullopt;
    // For a run with no entry, operator[] inserts an empty list, so a test that sets up no orders
    // gets a successful read of zero orders, not a failure.
    return orders[run_id];
  }
  std::optional<std::vector<JournalFill>> fills_of_run(JournalId run_id) override {
    // fills_unreadable fails this read alone, so a test can let the run list and orders load and
    // then break the last piece.
    if (unreadable || fills_unreadable)
      return std::nullopt;
    return fills[run_id];
  }

  bool unreadable = false;
  bool fills_unreadable = false;
  std::vector<JournalRun> run_list;  // newest first
  std::map<JournalId, std::vector<JournalOrder>> orders;
  std::map<JournalId, std::vector<JournalFill>> fills;
};

// Builds a journal run with a fixed start time. Leaving `end` unset is what makes the run count as
// unfinished.
JournalRun run(JournalId id, bool ended, std::string token = "KOGE") {
  JournalRun r;
  r.id = id;
  r.start.token = std::move(token);
  r.start.started_at_ms = 1'700'000'000'000;
  if (ended)
    r.end = JournalRunEnd{1'700'000'100'000, "STOPPED_SUCCESS", 1, Decimal(10), Decimal(0)};
  return r;
}

// Price and quantity are the same for each order built here, so expected lines can spell them out.
// Pass std::nullopt as order_id for an order whose exchange number was never learned.
JournalOrder order(JournalId id, std::string side, std::string outcome, std::string status,
                   std::optional<std::string> order_id = "100") {
  JournalOrder o;
  o.id = id;
  o.side = std::move(side);
  o.outcome = std::move(outcome);
  o.status = std::move(status);
  o.order_id = std::move(order_id);
  o.price = Decimal("0.05");
  // Decimal keeps the scale of its text: "200.00" comes back as 200.00 in the printed order line,
  // which the line tests compare exactly.
  o.quantity = Decimal("200.00");
  return o;
}

// The default commission is zero and in USDT, so a plain fill changes the holding by exactly its
// quantity.
JournalFill fill(std::string side, std::string quantity, std::string commission = "0",
                 std::string asset = "USDT") {
  JournalFill f;
  f.side = std::move(side);
  f.quantity = Decimal(quantity);
  f.commission = Decimal(commission);
  f.commission_asset = std::move(asset);
  return f;
}

// Runs are listed newest first, and the first one without an end is picked. In the last row run 3
// ended, while 2 and 1 did not, so 2 is expected.
TEST(RunRecovery, WhichRunIsUnfinished) {
  struct Case {
    const char* name;
    std::vector<JournalRun> runs;
    std::optional<JournalId> expected;
  };
  const Case cases[] = {
      {"no run at all", {}, std::nullopt},
      {"the newest ended", {run(2, true), run(1, true)}, std::nullopt},
      {"the newest did not end", {run(2, false), run(1, true)}, 2},
      // An older run that never ended is still offered, newest first.
      {"an older one did not end", {run(3, true), run(2, false), run(1, false)}, 2},
  };
  for (const Case& c : cases) {
    MemoryJournal journal;
    journal.run_list = c.runs;
    const JournalKnowledge knowledge = what_the_journal_knows(journal);
    // An empty journal is still a readable one: the first row has no runs, yet only `unfinished`
    // may be empty there.
    EXPECT_TRUE(knowledge.readable) << c.name;
    // ASSERT leaves the test on a mismatch, so the dereference below is reached only when a run
    // was really found.
    ASSERT_EQ(knowledge.unfinished.has_value(), c.expected.has_value()) << c.name;
    if (c.expected) {
      EXPECT_EQ(knowledge.unfinished->run.id, *c.expected) << c.name;
    }
  }
}

// Checks the rule twice: first on may_be_open directly, then through the journal, where it decides
// which orders land in maybe_open.
TEST(RunRecovery, WhichOrdersMayBeOpen) {
  struct Case {
    std::string outcome;
    std::string status;
    bool may_be_open;
  };
  // An order is ruled out by a final status (FILLED, CANCELED, EXPIRED, REJECTED) or by an outcome
  // of refused or absent. The other combinations here count as possibly open, since wrongly
  // dropping a live order is the worse mistake. Keep the open rows first: the id list at the end
  // of the test depends on their position.
  const Case cases[] = {
      {"placed", "", true},
      {"placed", "NEW", true},
      {"placed", "PARTIALLY_FILLED", true},
      {"unknown", "", true},
      {"found", "NEW", true},
      {"", "", true},  // the program died between the intent and its outcome
      {"placed", "FILLED", false},
      {"placed", "CANCELED", false},
      {"placed", "EXPIRED", false},
      {"found", "REJECTED", false},
      {"refused", "", false},
      {"absent", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_be_open(order(1, "BUY", c.outcome, c.status)), c.may_be_open)
        << c.outcome << "/" << c.status;
  }

  MemoryJournal journal;
  journal.run_list = {run(7, false)};
  // Raised before each use, so the row position is the order id: the six open rows get 1 to 6 and
  // the closed ones 7 to 12.
  JournalId id = 0;
  for (const Case& c : cases)
    journal.orders[7].push_back(order(++id, "BUY", c.outcome, c.status));
  const JournalKnowledge knowledge = what_the_journal_knows(journal);
  ASSERT_TRUE(knowledge.unfinished);
  std::vector<JournalId> open_ids;
  for (const JournalOrder& o : knowledge.unfinished->maybe_open)
    open_ids.push_back(o.id);
  EXPECT_THAT(open_ids, ElementsAre(1, 2, 3, 4, 5, 6));
}

// Tokens left are the buys, minus the sells, minus commissions charged in the run's own token. In
// the last row 200 - 0.2 - 100 gives 99.8, and the 0.01 USDT commission plays no part.
TEST(RunRecovery, TokensBoughtAndNotSold) {
  struct Case {
    const char* name;
    std::vector<JournalFill> fills;
    // Compared as text, so the scale counts too: 200.00 - 200.00 must print "0.00", and 150.5 +
    // 49.5 - 120 must print "80.0".
    const char* expected;
  };
  const Case cases[] = {
      {"nothing filled", {}, "0"},
      {"a buy filled, nothing sold", {fill("BUY", "200.00")}, "200.00"},
      {"bought and sold", {fill("BUY", "200.00"), fill("SELL", "200.00")}, "0.00"},
      {"partly sold in two fills",
       {fill("BUY", "150.5"), fill("BUY", "49.5"), fill("SELL", "120")},
       "80.0"},
      // A commission in the token is gone from the holding; one in USDT is not.
      {"commission in the token",
       {fill("BUY", "200", "0.2", "KOGE"), fill("SELL", "100", "0.01", "USDT")},
       "99.8"},
  };
  for (const Case& c : cases) {
    MemoryJournal journal;
    // The run's token has to equal the commission asset "KOGE" used in the last row, or that
    // commission would not come off the holding.
    journal.run_list = {run(4, false, "KOGE")};
    journal.fills[4] = c.fills;
    const JournalKnowledge knowledge = what_the_journal_knows(journal);
    ASSERT_TRUE(knowledge.unfinished) << c.name;
    EXPECT_EQ(knowledge.unfinished->tokens_left.to_string(), c.expected) << c.name;
  }
}

// One failed read is enough to make the whole answer unreadable, because a partial answer could
// hide open orders or tokens still held.
TEST(RunRecovery, AnUnreadableJournalIsSaidSoNotTakenForClean) {
  for (const bool only_fills : {false, true}) {
    MemoryJournal journal;
    journal.run_list = {run(1, false)};
    // The first pass fails every read. The second fails only the fills, after the run list has
    // already shown run 1 as unfinished; even then `unfinished` must stay empty and the warning
    // must be the only line.
    journal.unreadable = !only_fills;
    journal.fills_unreadable = only_fills;
    const JournalKnowledge knowledge = what_the_journal_knows(journal);
    EXPECT_FALSE(knowledge.readable);
    EXPECT_FALSE(knowledge.unfinished);
    EXPECT_THAT(
        unfinished_run_lines(knowledge),
        ElementsAre(
            "⚠️ 交易记录无法读取，无法检查上次运行是否正常结束。"));
  }
}

TEST(RunRecovery, LinesNameTheOrdersAndTheTokens) {
  MemoryJournal journal;
  journal.run_list = {run(3, false, "KOGE")};
  // The second order has neither an exchange number nor a status, so its line shows 未知 for the
  // number and falls back to the outcome, "unknown", for the state.
  journal.orders[3] = {order(1, "BUY", "placed", "NEW", "555"),
                       order(2, "SELL", "unknown", "", std::nullopt)};
  journal.fills[3] = {fill("BUY", "10.5")};
  const auto lines = unfinished_run_lines(what_the_journal_knows(journal));
  // Must be an ASSERT: the checks below index up to lines[6], which would read past the end of a
  // shorter list.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "⚠️ 上次运行没有正常结束（可能是程序崩溃或断电）。");
  // Only the end of this line is pinned; the text in front of it is left unchecked.
  EXPECT_THAT(lines[1], ::testing::EndsWith("开始，代币 KOGE"));
  EXPECT_EQ(lines[2], "可能仍在挂单的订单: 2 个");
  EXPECT_EQ(lines[3], "   · BUY 200.00 @ 0.05，订单号 555，状态 NEW");
  EXPECT_EQ(lines[4], "   · SELL 200.00 @ 0.05，订单号 未知，状态 unknown");
  EXPECT_EQ(lines[5], "已买入未卖出的代币: 10.5 KOGE");
  EXPECT_EQ(lines[6], "请求头验证成功后将到交易所核对挂单和余额。");

  // A journal whose runs all ended yields no lines at all, not a reassuring message.
  MemoryJournal clean;
  clean.run_list = {run(1, true)};
  EXPECT_TRUE(unfinished_run_lines(what_the_journal_knows(clean)).empty());
}

// Answers the two queries of the check.
class CheckApi : public ExchangeApi {
 public:
  // The check may only read from the exchange. ADD_FAILURE marks the test as failed but does not
  // stop it, so a value is still returned.
  PlaceOrderResult place_order(const std::string&, const std::string&, const std::string&,
                               const Decimal&, const Decimal&) override {
    ADD_FAILURE() << "the check places nothing";
    return {};
  }
  bool cancel_order(const std::string&, const std::string&) override {
    ADD_FAILURE() << "the check cancels nothing";
    return false;
  }
  // Hands back the orders of every token, so picking out those of the wanted token is left to
  // check_against_exchange.
  std::optional<std::vector<Json>> get_open_orders() override { return orders; }
  std::optional<std::string> get_new_listen_key() override { return std::nullopt; }
  // An empty result has two meanings, told apart by `failed`: the query broke, or the account has
  // no entry for the token, which counts as a zero balance.
  std::optional<Json> query_balance(const std::string& token, bool* failed) override {
    queried = token;
    if (failed)
      *failed = balance_fails;
    return balance;
  }
  std::optional<Decimal> get_funding_wallet_usdt_balance() override { return std::nullopt; }
  bool submit_verification_code(const std::string&, const std::string&) override { return false; }

  // Starts as an empty list, meaning a query that worked and found nothing; std::nullopt would
  // mean it failed.
  std::optional<std::vector<Json>> orders = std::vector<Json>{};
  std::optional<Json> balance;
  bool balance_fails = false;
  std::string queried;
};

TEST(RunRecovery, CheckAgainstTheExchange) {
  // The exchange gives orderId as a number while the journal keeps it as text, so 555 here has to
  // match "555" there.
  const Json koge_buy = {{"orderId", 555},
                         {"baseAsset", "KOGE"},
                         {"side", "BUY"},
                         {"origQty", "200.00"},
                         {"price", "0.05"}};
  const Json other = {{"orderId", 9}, {"baseAsset", "OTHER"}, {"side", "BUY"}};
  struct Case {
    const char* name;
    std::optional<std::vector<Json>> orders;
    std::optional<Json> balance;
    bool balance_fails;
    std::vector<std::string> lines;
    bool needs_cleanup;
  };
  const std::string head = "🔎 上次运行的交易所核对（KOGE）:";
  const std::string offer =
      "可以清理上次运行：撤销上次运行的挂单，卖出上次运行剩余的代币（超过粉尘的部分），"
      "账户原有的代币和挂单不会动。";
  // All rows share one journal record, so only the exchange's answers differ. An order of the run
  // still resting, or tokens still held, is enough for the offer. In the third row the journal
  // says 120.5 are left, but the exchange shows no order and no balance, so there is nothing to
  // clean up.
  const Case cases[] = {
      {"a resting buy of the token, another token's order left out",
       std::vector<Json>{koge_buy, other},
       Json{{"free", "0"}, {"locked", "0"}},
       false,
       {head, "挂单: 1 个", "   · BUY 200.00 @ 0.05，订单号 555", "余额: 可用 0，冻结 0 KOGE",
        offer},
       true},
      {"tokens left, no order",
       std::vector<Json>{other},
       Json{{"free", "120.5"}, {"locked", "0"}},
       false,
       {head, "挂单: 0 个", "余额: 可用 120.5，冻结 0 KOGE", offer},
       true},
      {"nothing at all (no entry for the token)",
       std::vector<Json>{},
       std::nullopt,
       false,
       {head, "挂单: 0 个", "余额: 可用 0，冻结 0 KOGE",
        "✅ 交易所没有上次运行的挂单或代币（账户原有的不算），将只记录上次运行已结束。"},
       false},
      // A failed query is no clean account.
      {"both queries failed",
       std::nullopt,
       std::nullopt,
       true,
       {head, "挂单: 查询失败", "余额: 查询失败", offer},
       true},
  };
  // The crashed run's buy 555 may rest, and its fills left it holding 120.5.
  UnfinishedRun unfinished;
  unfinished.run = run(1, false, "KOGE");
  unfinished.maybe_open = {order(1, "BUY", "placed", "NEW", "555")};
  unfinished.tokens_left = Decimal("120.5");
  for (const Case& c : cases) {
    CheckApi api;
    api.orders = c.orders;
    api.balance = c.balance;
    api.balance_fails = c.balance_fails;
    const ExchangeCheck check = check_against_exchange(api, "KOGE");
    EXPECT_EQ(api.queried, "KOGE") << c.name;
    EXPECT_EQ(needs_cleanup(unfinished, check), c.needs_cleanup) << c.name;
    EXPECT_EQ(exchange_check_lines(unfinished, check), c.lines) << c.name;
  }
}

// The account held 500 KOGE and the user's SELL 42 before the crashed run began. Clean-up
// is offered for what that run left (its orders, what it still held), never for the
// user's; and it never promises to cancel every order of the token.
TEST(RunRecovery, TheOfferIsForTheCrashedRunsOwnNotTheUsers) {
  const Json user_sell = {
      {"orderId", 42}, {"baseAsset", "KOGE"}, {"side", "SELL"}, {"origQty", "100"}, {"price", "9"}};
  const Json run_buy = {{"orderId", 555},
                        {"baseAsset", "KOGE"},
                        {"side", "BUY"},
                        {"origQty", "200.00"},
                        {"price", "0.05"}};
  struct Case {
    const char* name;
    std::vector<JournalOrder> maybe_open;
    const char* tokens_left;
    std::vector<Json> orders;
    Json balance;
    bool offered;
  };
  // Only the run's own leftovers count. In the third row 520 free + 100 locked is 620, which is
  // the 500 held before plus the run's 120, so clean-up is offered. In the last row the total is
  // just the original 500, and the offer rests on order 555 alone.
  const Case cases[] = {
      {"only the user's holding", {}, "0", {}, Json{{"free", "500"}, {"locked", "0"}}, false},
      {"the user's holding and order",
       {},
       "0",
       {user_sell},
       Json{{"free", "400"}, {"locked", "100"}},
       false},
      {"the crashed run still held 120",
       {},
       "120",
       {user_sell},
       Json{{"free", "520"}, {"locked", "100"}},
       true},
      {"the crashed run's buy rests",
       {order(1, "BUY", "placed", "NEW", "555")},
       "0",
       {user_sell, run_buy},
       Json{{"free", "400"}, {"locked", "100"}},
       true},
  };
  for (const Case& c : cases) {
    UnfinishedRun unfinished;
    unfinished.run = run(1, false, "KOGE");
    // What the account had before the run: 500 tokens and open order 42. This is what lets the
    // check set the user's property apart from the run's.
    unfinished.run.baseline = JournalBaseline{Decimal(500), {"42"}};
    unfinished.maybe_open = c.maybe_open;
    unfinished.tokens_left = Decimal(c.tokens_left);
    CheckApi api;
    api.orders = c.orders;
    api.balance = c.balance;
    const auto lines = exchange_check_lines(unfinished, check_against_exchange(api, "KOGE"));
    bool offered = false;
    std::string shown;
    for (const std::string& line : lines) {
      // Once one line matches, `offered` stays true for the remaining lines.
      offered = offered || line.starts_with("可以清理上次运行");
      EXPECT_EQ(line.find("撤销该代币的挂单"), std::string::npos) << c.name << ": " << line;
      // Gathers the full output so that a failed expectation prints what was really shown.
      shown += line + "\n";
    }
    EXPECT_EQ(offered, c.offered) << c.name << "\n" << shown;
  }
}

TEST(RunRecovery, TheCleanupRunTradesTheEarlierToken) {
  BotConfig config;
  // Starts on a different token, so the expectations below can pass only if the recovery token
  // replaced every derived name.
  config.set_token("OTHER", "OTHER", "OTHERUSDT");
  config.set_session({{"cookie", "x"}}, "key");
  // Only the base asset is passed in; the trading pair and the lower-case stream name must follow
  // from it, as KOGEUSDT and kogeusdt@aggTrade.
  apply_recovery_token(config, "KOGE");
  EXPECT_EQ(config.BASE_ASSET(), "KOGE");
  EXPECT_EQ(config.CANCEL_ID(), "KOGEUSDT");
  EXPECT_EQ(config.PUBLIC_STREAM_NAME(), "kogeusdt@aggTrade");
  EXPECT_EQ(config.LISTEN_KEY(), "key");  // the session stays
}

}  // namespace
}  // namespace alpha
