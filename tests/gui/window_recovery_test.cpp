// Recovery at start in the window: the notice before anything else, the exchange check
// once the session is valid, and the clean-up run started from its dialog.

#include "window_test_support.h"

namespace alpha::testing {
namespace {

// One interrupted run whose buy of 200.00 was only partly filled, leaving 99.9 tokens unsold. The
// test looks for these same figures in the notice, so a change here must be repeated in the
// expected texts.
JournalKnowledge unfinished_knowledge() {
  JournalKnowledge knowledge;
  UnfinishedRun unfinished;
  unfinished.run.id = 7;
  unfinished.run.start.token = "ALPHA_ABC";
  unfinished.run.start.started_at_ms = 1'700'000'000'000;
  JournalOrder buy;
  buy.side = "BUY";
  buy.outcome = "placed";
  buy.status = "PARTIALLY_FILLED";
  buy.order_id = "555";
  buy.price = Decimal("0.05");
  buy.quantity = Decimal("200.00");
  unfinished.maybe_open = {buy};
  unfinished.tokens_left = Decimal("99.9");
  knowledge.unfinished = unfinished;
  return knowledge;
}

// The name becomes the test's suffix and the button is the label pressed in the offer.
// cleanup_succeeds matters only where a clean-up is started; the "Later" case returns before it
// counts.
struct RecoveryChoice {
  const char* name;
  const char* button;
  bool cleanup_succeeds;
};

class WindowRecovery : public WindowTest, public ::testing::WithParamInterface<RecoveryChoice> {};

TEST_P(WindowRecovery, NoticeThenCheckThenChoice) {
  const RecoveryChoice& choice = GetParam();
  HeaderMap headers;
  headers["cookie"] = "session=abc";
  bot_config().set_session(headers, "listen-key");
  // Nothing in this test presses stop, so the wait for bot_running() to turn false depends on the
  // engine ending its own run.
  engine_->finish_by_itself = true;
  engine_->cleanup_succeeded = choice.cleanup_succeeds;

  GuiOptions opts = options();
  opts.recovery.read_journal = [] { return unfinished_knowledge(); };
  std::atomic<int> checks{0};
  std::string checked_token;
  opts.recovery.check_exchange = [&](const std::string& token) {
    ++checks;
    checked_token = token;
    // The exchange confirms the journal: order 555 is still open and the 99.9 tokens are free. The
    // frozen balance is left at its default, which the log shows as 0.
    ExchangeCheck check;
    check.orders_read = check.balance_read = true;
    check.token_orders = {Json{{"orderId", 555},
                               {"baseAsset", "ALPHA_ABC"},
                               {"side", "BUY"},
                               {"origQty", "200.00"},
                               {"price", "0.05"}}};
    check.free = Decimal("99.9");
    return check;
  };
  // Stays empty until the factory below is called, which is how the "Later" case shows that no
  // engine was made.
  std::optional<CleanupOnlyRun> cleanup;
  // Records which clean-up was asked for, then hands over to the fake factory, which takes no such
  // argument.
  opts.recovery.make_engine = [&, make = fake_engine_factory(engine_)](
                                  EventSink& sink, boost::asio::any_io_executor loop,
                                  BotConfig& config, const CleanupOnlyRun& given) {
    cleanup = given;
    return make(sink, std::move(loop), config);
  };
  // The start-up check of the stored headers succeeds.
  opts.session.load_config = [](EventSink& sink) { sink.session_validated_signal(); };

  SeenBox notice;
  // Armed before make_window, because the notice already appears while the window is being made.
  answer_next_box(notice);
  make_window(opts);
  // The check comes once the session is valid, after the notice has closed.
  SeenBox offer;
  // Armed only now, so that the notice cannot use up the answer meant for the offer.
  answer_next_box(offer, choice.button);

  EXPECT_EQ(notice.title, "上次运行未正常结束");
  EXPECT_EQ(notice.icon, QMessageBox::Warning);
  EXPECT_TRUE(notice.text.startsWith(
      "⚠️ 上次运行没有正常结束（可能是程序崩溃或断电）。\n"));
  EXPECT_TRUE(notice.text.contains("   · BUY 200.00 @ 0.05，订单号 555，状态 PARTIALLY_FILLED"));
  EXPECT_TRUE(notice.text.contains("已买入未卖出的代币: 99.9 ALPHA_ABC"));
  // startsWith fixes the order: the warning must directly follow the start line, with nothing
  // logged between them.
  EXPECT_TRUE(
      log_text().startsWith("▶️ 程序启动，正在尝试同步系统时间...\n⚠️ "
                            "上次运行没有正常结束"))
      << log_text().toStdString();

  // The title stays empty until the offer has been seen. Waiting for it also means the check has
  // returned, so checked_token, a plain string, can be read.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !offer.title.isEmpty(); }, 10000));
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(checked_token, "ALPHA_ABC");
  EXPECT_EQ(offer.title, "清理上次运行");
  EXPECT_EQ(offer.buttons, (QStringList{"清理上次运行", "稍后处理"}));
  EXPECT_TRUE(offer.text.contains("挂单: 1 个\n   · BUY 200.00 @ 0.05，订单号 555"));
  EXPECT_TRUE(log_text().contains("余额: 可用 99.9，冻结 0 ALPHA_ABC"));

  // Postponing starts nothing and keeps the recovery pending, so the next validation checks again.
  if (std::string(choice.button) == "稍后处理") {
    EXPECT_FALSE(cleanup);
    EXPECT_FALSE(window_->bot_running());
    EXPECT_TRUE(window_->recovery_pending());
    EXPECT_TRUE(log_text().contains(
        "ℹ️ 上次运行暂不清理，下次验证请求头后将再次核对。"));
    return;
  }
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(cleanup->earlier_run, 7);
  // The exchange gave the id as the number 555, the journal as text; the run receives text.
  EXPECT_EQ(cleanup->order_ids, std::vector<std::string>{"555"});
  EXPECT_EQ(engine_->symbol, "ALPHA_ABC");  // the earlier run's token, not the chosen one
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine_->started.load(); }, 5000));
  EXPECT_TRUE(log_text().contains("▶️ 正在启动上次运行的清理 (ALPHA_ABC)..."));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 10000));
  EXPECT_TRUE(log_text().contains("✅ 交易任务已完全结束。"));
  EXPECT_TRUE(button("btn_start")->isEnabled());
  // Offered again at the next validation only when the clean-up failed.
  EXPECT_EQ(window_->recovery_pending(), !choice.cleanup_succeeds);
}

// Three outcomes: postponed, cleaned up, and a clean-up that fails and so stays pending. The names
// become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Window, WindowRecovery,
                         ::testing::Values(RecoveryChoice{"Later", "稍后处理", false},
                                           RecoveryChoice{"CleanedUp", "清理上次运行", true},
                                           RecoveryChoice{"CleanupFailed", "清理上次运行", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first pass leaves read_journal as options() set it, the second returns knowledge without an
// unfinished run. The log is compared whole, so one extra line fails either pass.
TEST_F(WindowTest, NoJournalOrACleanOneShowsNothing) {
  for (const bool has_journal : {false, true}) {
    GuiOptions opts = options();
    if (has_journal)
      opts.recovery.read_journal = [] { return JournalKnowledge{}; };
    make_window(opts);
    EXPECT_EQ(log_text(), "▶️ 程序启动，正在尝试同步系统时间...\n");
    EXPECT_FALSE(window_->recovery_pending());
    window_.reset();
  }
}

}  // namespace
}  // namespace alpha::testing
