// The body of the bot thread: the engine's run on its own loop, the run's own result and
// the final balance after a successful run, shutdown, and what the window is told at the
// end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/journal/sqlite_journal.h"
#include "gui/logic/bot_run.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

// Flattens each signal it records into one string in a single list, so one comparison checks the
// content and the order across different signals. A log entry with level SUMMARY becomes "SUMMARY
// text", and a result of -1.2 becomes "finished -1.2". A log signal with several entries adds one
// string for each.
class RecordingSink : public EventSink {
 public:
  void log_signal(const LogEntries& entries) override {
    for (const auto& [level, text] : entries)
      events.push_back(level + " " + text);
  }
  void cycle_summary_signal(const CycleSummary&) override { events.push_back("summary"); }
  void bot_finished_signal(const Decimal& result) override {
    events.push_back("finished " + result.to_string());
  }
  void network_error_signal() override { events.push_back("network_error"); }
  void proxy_test_finished_signal() override { events.push_back("proxy_test_finished"); }
  // Leaves no trace in the list, so a proxy update would not disturb the expected events.
  void update_proxy_ui_signal(const std::string&, const std::string&) override {}
  void play_sound_signal(const std::string& name) override { events.push_back("sound " + name); }
  std::vector<std::string> events;
};

// The defaults describe a good run: 100 USDT before and 98.5 after give an account change of -1.5,
// while the run's own fills give -1.2. The two figures differ on purpose of the checks, so a
// mix-up shows. The tests set fields by designated initializers, which must follow the declaration
// order; moving a field can stop them compiling.
struct Script {
  RunEnd end = RunEnd::Success;
  bool start_throws = false;
  bool shutdown_throws = false;
  Decimal initial{100};
  // Empty means the final balance could not be read.
  std::optional<Decimal> final{Decimal("98.5")};
  std::string reason;  // as the engine gives it
  // What the run's own fills realised; an estimate unless `own_exact`.
  std::optional<Decimal> own{Decimal("-1.2")};
  // When false, own_fill_result() returns nothing while own_fill_estimate() still returns `own`,
  // which is how a run with missing fill reports looks to the caller.
  bool own_exact = true;
  bool volume_estimated = false;
};

// Plays the engine from a Script and notes the calls that matter for order. The list is held by
// reference, so it must outlive the engine; the tests declare it before the BotRun that owns the
// engine.
class ScriptedEngine : public EngineHandle {
 public:
  ScriptedEngine(Script script, std::vector<std::string>& calls)
      : script_(std::move(script)), calls_(calls) {}

  boost::asio::awaitable<void> start() override {
    calls_.push_back("start");
    // A task left parked on the loop, like the engine's stream tasks: the run must not
    // wait for it.
    auto executor = co_await boost::asio::this_coro::executor;
    // A pending wait counts as work for the loop. A run that ended only when its loop had nothing
    // left to do would hang here for an hour.
    parked_ = std::make_unique<boost::asio::steady_timer>(executor, std::chrono::hours(1));
    parked_->async_wait([](auto) {});
    // Thrown after the timer is armed, so a failed start also leaves a task parked on the loop.
    if (script_.start_throws)
      throw std::runtime_error("boom");
    co_return;
  }
  boost::asio::awaitable<void> shutdown() override {
    calls_.push_back("shutdown");
    // parked_ is set in start(), so shutdown() must not be called before it. Cancelling completes
    // the wait with an error code, which the empty handler ignores.
    parked_->cancel();
    // The call is already noted and the timer cancelled, so the failure affects only what the run
    // does after shutdown.
    if (script_.shutdown_throws)
      throw std::runtime_error("shutdown failed");
    co_return;
  }
  void pause() override {}
  void resume() override {}
  void stop() override {}
  RunEnd run_end() const override { return script_.end; }
  Decimal initial_usdt_balance() const override { return script_.initial; }
  // Noted with its value, as "final 98.5", so the tests see both that the balance was passed on
  // and which balance it was.
  void set_final_usdt_balance(const Decimal& balance) override {
    calls_.push_back("final " + balance.to_string());
  }
  std::optional<Decimal> get_funding_wallet_usdt_balance() override {
    calls_.push_back("balance");
    return script_.final;
  }
  // The run id is part of the note, which lets the journal test match this call to the stored run.
  void attach_journal(std::shared_ptr<TradeJournal> journal, JournalId run_id) override {
    calls_.push_back(journal ? "journal " + std::to_string(run_id) : "no journal");
  }
  int completed_cycles() const override { return 2; }
  std::string stop_reason() const override { return script_.reason; }
  Decimal traded_volume() const override { return Decimal("100.50"); }
  // Only an exact result is given here. With own_exact false the caller has to turn to the
  // estimate below and mark it as one.
  std::optional<Decimal> own_fill_result() const override {
    return script_.own_exact ? script_.own : std::nullopt;
  }
  std::optional<Decimal> own_fill_estimate() const override { return script_.own; }
  bool volume_estimated() const override { return script_.volume_estimated; }

 private:
  Script script_;
  std::vector<std::string>& calls_;
  // Held by pointer because the timer needs the loop's executor, which is known only once start()
  // runs.
  std::unique_ptr<boost::asio::steady_timer> parked_;
};

struct Outcome {
  std::vector<std::string> calls;
  std::vector<std::string> events;
  std::optional<RunOutcome> recorded;  // what the window reads at the end
};

// Runs one script to its end and returns copies of what was seen, since the sink and the BotRun
// die with this function. Journal and config are optional; left out, they stay null in the BotRun.
Outcome run(Script script, std::shared_ptr<TradeJournal> journal = nullptr,
            std::shared_ptr<BotConfig> config = nullptr) {
  Outcome outcome;
  RecordingSink sink;
  BotRun bot_run;
  bot_run.journal = std::move(journal);
  bot_run.config = std::move(config);
  // The engine writes straight into outcome.calls. `outcome` is declared before `bot_run`, so the
  // list is still there when the engine is destroyed.
  bot_run.engine = std::make_unique<ScriptedEngine>(std::move(script), outcome.calls);
  // The zero delay replaces the pause before the balance query. The log line still speaks of 10
  // seconds, because its text does not follow this value.
  run_bot_async(bot_run, sink, std::chrono::milliseconds(0));
  outcome.events = sink.events;
  outcome.recorded = bot_run.outcome();
  return outcome;
}

using Strings = std::vector<std::string>;

// The run's own result and, apart, the account's change with the user's other trades.
const char* const kOwnLine = "SUMMARY 本次运行盈亏（仅本次运行的成交）: -1.2000 USDT";
// 98.5 - 100 = -1.5, printed with four decimals.
const char* const kAccountLine = "SUMMARY 账户资金变化（含运行期间的其他交易）: -1.5000 USDT";

TEST(BotThread, SuccessWaitsReadsTheBalanceAndReportsItsOwnResult) {
  const Outcome o = run({});
  EXPECT_EQ(o.calls, (Strings{"start", "balance", "final 98.5", "shutdown"}));
  // The finished signal carries the run's own -1.2, not the account's -1.5, which also holds the
  // user's other trades.
  EXPECT_EQ(o.events, (Strings{"SUMMARY 等待10秒查询最终余额。", kOwnLine, kAccountLine,
                               "sound success", "finished -1.2"}));
}

// Differs from a success only in the sound: the balance is still read and both result lines are
// logged.
TEST(BotThread, LossLimitStopReadsTheBalanceWithTheErrorSound) {
  const Outcome o = run({.end = RunEnd::LossLimit});
  EXPECT_EQ(o.calls, (Strings{"start", "balance", "final 98.5", "shutdown"}));
  EXPECT_EQ(o.events, (Strings{"SUMMARY 等待10秒查询最终余额。", kOwnLine, kAccountLine,
                               "sound error", "finished -1.2"}));
  ASSERT_TRUE(o.recorded);
  EXPECT_EQ(o.recorded->end, RunEnd::LossLimit);
}

TEST(BotThread, NetworkStopShowsTheDialogBeforeTheSoundAndReportsZero) {
  const Outcome o = run({.end = RunEnd::NetworkError});
  // No "balance" between the two calls: after a network stop the final balance is not asked for,
  // and the 0 reported below is a placeholder, not a measured result.
  EXPECT_EQ(o.calls, (Strings{"start", "shutdown"}));
  EXPECT_EQ(o.events, (Strings{"network_error", "sound error", "finished 0"}));
}

TEST(BotThread, OtherEndingsReadNoBalance) {
  const Outcome o = run({.end = RunEnd::Other});
  EXPECT_EQ(o.calls, (Strings{"start", "shutdown"}));
  EXPECT_EQ(o.events, (Strings{"sound error", "finished 0"}));
}

// Each ending queues its alert once with the run's figures; its own result and the
// account's change only after an end that had the cleanup run.
TEST(BotThread, EndingsQueueTheirAlert) {
  struct Recorder final : AlertSink {
    std::vector<AlertEvent> events;
    void alert(AlertEvent event, AlertDone) override { events.push_back(std::move(event)); }
  };
  const struct {
    Script script;
    // Empty for an ending that must queue no alert, as when the run is still waiting for funds.
    std::optional<AlertKind> kind;
    std::optional<Decimal> result;
    std::optional<Decimal> account_change;
  } cases[] = {
      {{}, AlertKind::RunSucceeded, Decimal("-1.2"), Decimal("-1.5")},
      {{.final = std::nullopt}, AlertKind::RunSucceeded, Decimal("-1.2"), std::nullopt},
      {{.end = RunEnd::NetworkError}, AlertKind::NetworkStop, std::nullopt, std::nullopt},
      {{.end = RunEnd::Other}, AlertKind::FatalStop, std::nullopt, std::nullopt},
      // The cleanup ran: the balance is read as after a success.
      {{.end = RunEnd::LossLimit}, AlertKind::LossLimitStop, Decimal("-1.2"), Decimal("-1.5")},
      // No balance can be read without the login.
      {{.end = RunEnd::LoginExpired}, AlertKind::LoginExpired, std::nullopt, std::nullopt},
      {{.end = RunEnd::Other, .start_throws = true},
       AlertKind::FatalStop,
       std::nullopt,
       std::nullopt},
      {{.end = RunEnd::AwaitingFunds}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_shared<Recorder>();
    auto config = std::make_shared<BotConfig>();
    // The alert names the token by the first argument here. The journal test below expects the
    // second one in its run record.
    config->set_token("KOGE", "ALPHA_1", "ALPHA_1USDT");
    std::vector<std::string> calls;
    RecordingSink sink;
    BotRun bot_run;
    bot_run.alerts = recorder;
    bot_run.config = config;
    bot_run.engine = std::make_unique<ScriptedEngine>(c.script, calls);
    run_bot_async(bot_run, sink, std::chrono::milliseconds(0));
    // Nothing more to compare without an alert, so the remaining checks are skipped for this row.
    if (!c.kind) {
      EXPECT_TRUE(recorder->events.empty());
      continue;
    }
    ASSERT_EQ(recorder->events.size(), 1u);
    const AlertEvent& event = recorder->events[0];
    EXPECT_EQ(event.kind, *c.kind);
    EXPECT_EQ(event.token, "KOGE");
    EXPECT_EQ(event.cycles, 2);
    // Cycles and volume are the engine's fixed figures. They are expected even when start() threw,
    // so the alert is filled from the engine after a failure too.
    EXPECT_EQ(event.volume, Decimal("100.50"));
    EXPECT_EQ(event.result, c.result);
    // own_exact and volume_estimated keep their defaults in these rows, so neither figure may be
    // marked as an estimate.
    EXPECT_FALSE(event.result_estimated);
    EXPECT_EQ(event.account_change, c.account_change);
    EXPECT_FALSE(event.volume_estimated);
    EXPECT_FALSE(event.detail.empty());
  }
}

// Why a run stopped reaches the window's outcome and the alert; a success has none, and
// an engine that failed says so when it gave no reason of its own.
TEST(BotThread, TheReasonOfAStopReachesTheOutcomeAndTheAlert) {
  struct Recorder final : AlertSink {
    std::vector<AlertEvent> events;
    void alert(AlertEvent event, AlertDone) override { events.push_back(std::move(event)); }
  };
  const struct {
    const char* name;
    Script script;
    // The empty string marks the row that must show no reason. Its script sets "leftover", so the
    // test proves that a success drops the engine's text and does not merely find none.
    const char* reason;
  } cases[] = {
      {"fatal",
       {.end = RunEnd::Other, .reason = "卖单失败: Order rejected"},
       "卖单失败: Order rejected"},
      {"network",
       {.end = RunEnd::NetworkError, .reason = "资金账户余额查询失败"},
       "资金账户余额查询失败"},
      {"engine failed",
       {.end = RunEnd::Other, .start_throws = true},
       "⚠️ 交易线程异常: boom"},
      {"success", {.reason = "leftover"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    std::vector<std::string> calls;
    RecordingSink sink;
    BotRun bot_run;
    bot_run.alerts = recorder;
    bot_run.engine = std::make_unique<ScriptedEngine>(c.script, calls);
    run_bot_async(bot_run, sink, std::chrono::milliseconds(0));
    // Stops the test here if no outcome was recorded, because the next line dereferences it.
    ASSERT_TRUE(bot_run.outcome());
    EXPECT_EQ(bot_run.outcome()->reason, c.reason);
    ASSERT_EQ(recorder->events.size(), 1u);
    // Tests the first character, so it is false only for the empty reason of the success row.
    if (*c.reason) {
      // The reason must be the last line of the alert text; anything appended after it would break
      // this match.
      EXPECT_THAT(recorder->events[0].detail,
                  ::testing::EndsWith(std::string("\n原因: ") + c.reason));
    } else {
      EXPECT_EQ(recorder->events[0].detail.find("原因"), std::string::npos);
    }
  }
}

// The exception skips the balance query and also shutdown(), so "start" is the only call. The
// error is logged, and the sound and the finished signal still follow, since the window relies on
// them to learn that the run is over.
TEST(BotThread, FailedStartSkipsTheRestButStillEndsTheRun) {
  const Outcome o = run({.end = RunEnd::Other, .start_throws = true});
  EXPECT_EQ(o.calls, (Strings{"start"}));
  EXPECT_EQ(o.events,
            (Strings{"INFO ⚠️ 交易线程异常: boom", "sound error", "finished 0"}));
}

TEST(BotThread, FailedShutdownKeepsTheResultComputedSoFar) {
  // The account change is 101.25 - 100 = +1.25, with an explicit plus sign, while the run's own
  // result stays -1.2. The failure is logged after both lines and changes neither the success
  // sound nor the reported result.
  const Outcome o = run({.shutdown_throws = true, .final = Decimal("101.25")});
  EXPECT_EQ(o.events, (Strings{"SUMMARY 等待10秒查询最终余额。", kOwnLine,
                               "SUMMARY 账户资金变化（含运行期间的其他交易）: +1.2500 USDT",
                               "INFO ⚠️ 交易线程异常: shutdown failed", "sound success",
                               "finished -1.2"}));
}

// The ending and the result as the window shows them: the run's own result after an end
// that had the cleanup run, or 0 when it was refused before any order; the account's
// change only when the final balance was read.
TEST(BotThread, RecordsHowTheRunEndedAndWhetherTheResultIsKnown) {
  struct Case {
    const char* name;
    Script script;
    RunEnd end;
    // Empty means not known, which differs from 0: a run refused for low funds placed no order, so
    // its result is a certain 0, while a network stop leaves it open.
    std::optional<Decimal> result;
    std::optional<Decimal> account_change;
    Strings calls;
  };
  const Case cases[] = {
      {"success",
       {},
       RunEnd::Success,
       Decimal("-1.2"),
       Decimal("-1.5"),
       {"start", "balance", "final 98.5", "shutdown"}},
      {"balance unread",
       {.final = std::nullopt},
       RunEnd::Success,
       Decimal("-1.2"),
       std::nullopt,
       {"start", "balance", "shutdown"}},
      {"funds too low",
       {.end = RunEnd::AwaitingFunds},
       RunEnd::AwaitingFunds,
       Decimal(0),
       std::nullopt,
       {"start", "shutdown"}},
      {"network",
       {.end = RunEnd::NetworkError},
       RunEnd::NetworkError,
       std::nullopt,
       std::nullopt,
       {"start", "shutdown"}},
      {"fatal",
       {.end = RunEnd::Other},
       RunEnd::Other,
       std::nullopt,
       std::nullopt,
       {"start", "shutdown"}},
      {"engine failed",
       {.end = RunEnd::Other, .start_throws = true},
       RunEnd::Other,
       std::nullopt,
       std::nullopt,
       {"start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.script);
    // In the "balance unread" row "balance" is called but no "final" follows: an unread balance is
    // not handed to the engine, and the account change stays empty while the run's own result is
    // kept.
    EXPECT_EQ(o.calls, c.calls);
    ASSERT_TRUE(o.recorded);
    EXPECT_EQ(o.recorded->end, c.end);
    EXPECT_EQ(o.recorded->result, c.result);
    EXPECT_FALSE(o.recorded->result_estimated);
    EXPECT_EQ(o.recorded->account_change, c.account_change);
    // The finished signal carries 0 when nothing was measured.
    EXPECT_EQ(o.events.back(), "finished " + c.result.value_or(Decimal(0)).to_string());
  }
}

// Without every report the run's own result is an estimate: said with "≈" and "估算" in
// the log, marked in the outcome and the alert, never a smaller fact; likewise the volume.
TEST(BotThread, AnEstimatedResultOrVolumeIsSaidAsOne) {
  struct Recorder final : AlertSink {
    std::vector<AlertEvent> events;
    void alert(AlertEvent event, AlertDone) override { events.push_back(std::move(event)); }
  };
  // The "none" row has no own figure at all, so both getters return nothing: the result is empty,
  // the log says it is unknown, and the estimate flag stays false because there is no number to
  // qualify.
  const struct {
    const char* name;
    Script script;
    std::optional<Decimal> result;
    bool estimated;
    const char* own_line;
  } cases[] = {
      {"exact", {}, Decimal("-1.2"), false, kOwnLine},
      {"estimated",
       {.own_exact = false},
       Decimal("-1.2"),
       true,
       "SUMMARY 本次运行盈亏（仅本次运行的成交）: ≈-1.2000 USDT（估算：部分成交回报缺失）"},
      {"volume estimated", {.volume_estimated = true}, Decimal("-1.2"), false, kOwnLine},
      {"none",
       {.own = std::nullopt},
       std::nullopt,
       false,
       "SUMMARY 本次运行盈亏（仅本次运行的成交）: 未知"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    std::vector<std::string> calls;
    RecordingSink sink;
    BotRun bot_run;
    bot_run.alerts = recorder;
    bot_run.engine = std::make_unique<ScriptedEngine>(c.script, calls);
    run_bot_async(bot_run, sink, std::chrono::milliseconds(0));
    ASSERT_TRUE(bot_run.outcome());
    // An estimate keeps its value in the outcome; only the flag beside it tells it from an exact
    // result.
    EXPECT_EQ(bot_run.outcome()->result, c.result);
    EXPECT_EQ(bot_run.outcome()->result_estimated, c.estimated);
    // The same in each row, as it comes from the two balances (98.5 - 100) and not from the fills.
    EXPECT_EQ(bot_run.outcome()->account_change, Decimal("-1.5"));
    EXPECT_THAT(sink.events, ::testing::Contains(c.own_line));
    EXPECT_THAT(sink.events, ::testing::Contains(kAccountLine));
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_EQ(recorder->events[0].result, c.result);
    EXPECT_EQ(recorder->events[0].result_estimated, c.estimated);
    // Compared with the script itself, since the table has no column for it. The "volume
    // estimated" row shows that an estimated volume leaves the result exact.
    EXPECT_EQ(recorder->events[0].volume_estimated, c.script.volume_estimated);
  }
}

// The run's start (token, settings) and end (state, cycles, volume, result or none) go
// to the journal around the engine's run, also when the engine fails.
TEST(BotThread, JournalsTheRunsStartAndEnd) {
  struct Case {
    const char* name;
    Script script;
    const char* ending;
    std::optional<Decimal> result;
  };
  const Case cases[] = {
      {"success", {}, "STOPPED_SUCCESS", Decimal("-1.2")},
      {"balance unread", {.final = std::nullopt}, "STOPPED_SUCCESS", Decimal("-1.2")},
      // An estimate is not written: the history estimates from the fills and says so.
      {"own result estimated", {.own_exact = false}, "STOPPED_SUCCESS", std::nullopt},
      {"network", {.end = RunEnd::NetworkError}, "STOPPED_NETWORK_ERROR", std::nullopt},
      {"loss limit", {.end = RunEnd::LossLimit}, "STOPPED_LOSS_LIMIT", Decimal("-1.2")},
      {"login lapsed", {.end = RunEnd::LoginExpired}, "STOPPED_LOGIN_EXPIRED", std::nullopt},
      {"engine failed",
       {.end = RunEnd::Other, .start_throws = true},
       "STOPPED_FATAL_ERROR",
       std::nullopt},
  };
  // Declared before the journal, so the journal handle is released before the directory object is
  // destroyed.
  test::TempDir dir;
  auto opened = open_journal(dir.path() / "journal.db");
  ASSERT_TRUE(opened.journal) << opened.error;
  auto config = std::make_shared<BotConfig>();
  config->set_token("KOGEUSDT", "KOGE", "ALPHA_1");
  // All rows share one journal, so runs pile up in it and each pass looks only at the newest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.script, opened.journal, config);
    // Brings the run's records into the database before runs() reads them back.
    opened.journal->flush();
    const auto runs = opened.journal->runs();
    ASSERT_TRUE(runs);
    ASSERT_FALSE(runs->empty());
    const JournalRun& newest = runs->front();
    // Checks two things: the engine got the id of this very run, and it got it before start(), so
    // the run's start is already in the journal when the engine begins.
    EXPECT_EQ(o.calls.front(), "journal " + std::to_string(newest.id));
    EXPECT_EQ(newest.start.token, "KOGE");
    // The match includes the space after the colon, so it depends on how the settings are written
    // as text.
    EXPECT_NE(newest.start.settings_json.find("\"CANCEL_ID\": \"ALPHA_1\""), std::string::npos);
    EXPECT_FALSE(newest.start.recovery);
    ASSERT_TRUE(newest.end);
    EXPECT_EQ(newest.end->ending, c.ending);
    EXPECT_EQ(newest.end->completed_cycles, 2);
    EXPECT_EQ(newest.end->volume.to_string(), "100.50");
    EXPECT_EQ(newest.end->result, c.result);
    // Equality is allowed because a scripted run can start and end within the same millisecond.
    EXPECT_GE(newest.end->ended_at_ms, newest.start.started_at_ms);
  }
  // Without a journal nothing is attached.
  EXPECT_EQ(run({}).calls.front(), "start");
}

// Only listed trading settings reach the journal: no header, cookie, listen key, secret
// or proxy password, whatever the settings hold.
TEST(JournalSettings, HoldOnlyTheTradingSettings) {
  BotConfig config;
  config.set_token("KOGEUSDT", "KOGE", "ALPHA_1");
  // Each made-up secret is a distinct text that appears nowhere else in the settings, so finding
  // it in the output can only mean that its field was written.
  config.set_session({{"cookie", "p20t=cookie-secret-1"}, {"csrftoken", "csrf-secret-2"}},
                     "listen-key-secret-3");
  config.set_TOTP_SECRET("JBFHX9CSUMMI2IFV");
  config.set_proxy("http", "proxy-user:proxy-pass-4@127.0.0.1:8080");
  const std::string json = journal_settings_json(config);
  // The proxy's user name is searched for as well as its password: of the whole proxy setting only
  // the type may be stored.
  for (const char* secret : {"cookie-secret-1", "csrf-secret-2", "listen-key-secret-3",
                             "JBFHX9CSUMMI2IFV", "proxy-pass-4", "proxy-user"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << "a secret is in the settings";
  }
  // Compared as a whole, so a setting added to the output fails here until it is listed. Apart
  // from the token and the proxy type the values are BotConfig's defaults. Amounts and precisions
  // are written as strings, which keeps their decimal form, such as "1E-8"; counts, delays and
  // switches are plain JSON values.
  EXPECT_EQ(json, R"({"SYMBOL": "KOGEUSDT", "BASE_ASSET": "KOGE", "QUOTE_ASSET": "USDT", )"
                  R"("CANCEL_ID": "ALPHA_1", "TRADE_AMOUNT_USDT": "10", "TOTAL_CYCLES": 100, )"
                  R"("TARGET_VOLUME_USDT": "0", "LOSS_LIMIT_USDT": "0", )"
                  R"("RANDOM_DELAY_ENABLED": true, "FIXED_DELAY_SECONDS": 2.0, )"
                  R"("AMOUNT_FLOAT_ENABLED": true, "PRICE_PRECISION": "1E-8", )"
                  R"("QUANTITY_PRECISION": "0.01", "DUST_THRESHOLD": "1", "PROXY_TYPE": "http"})");
}

}  // namespace
}  // namespace alpha
