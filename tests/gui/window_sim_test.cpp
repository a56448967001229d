// The whole window against the simulator over TLS: the stored session validated at
// start-up, the token list downloaded, a token found by search, and runs of the real
// engine from Start to the end-of-run result.

#include <QAction>
#include <QSignalSpy>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "sim_harness.h"
#include "window_test_support.h"

namespace alpha::testing {
namespace {

using ::testing::HasSubstr;

class WindowSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_console_output_enabled(false);
    BotConfig& config = bot_config();
    config.set_session({}, {});
    config.set_token({}, {}, {});
    config.set_TOTP_SECRET({});
    config.set_proxy("none", {});
    sim::SimOptions options;
    options.tick_interval = std::chrono::milliseconds(50);
    harness_ = std::make_unique<SimHarness>(options);
    ASSERT_EQ(harness_->error(), "");
    GuiOptions gui = harness_->gui_options();
    gui.resource_dir = ALPHA_RESOURCE_DIR;
    window_ = std::make_unique<BotGUI>(std::move(gui));
    window_->show_and_start();
    // The token list arrives from its own thread.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window_->token_list_loading(); }, 30000));
  }

  void TearDown() override {
    if (window_) {
      EXPECT_TRUE(QTest::qWaitFor([this] { return !window_->bot_running(); }, 60000));
      EXPECT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(30)));
      QCoreApplication::processEvents();
      window_.reset();
    }
    harness_.reset();
    set_console_output_enabled(true);
  }

  template <class W>
  W* child(const char* name) const {
    return window_->findChild<W*>(name);
  }
  QString log_text() const { return child<QTextEdit>("log_output")->toPlainText(); }
  QString info(const char* name) const { return child<QLabel>(name)->text(); }

  // The start-up loading has validated the stored session; the token is chosen by an
  // exact search; the run's fields are filled.
  void prepare_run(const char* cycles, const char* delay) {
    ASSERT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(30)));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log_text().contains("✅ 请求头验证完成，KEY 有效。"); }, 10000))
        << log_text().toStdString();
    EXPECT_EQ(bot_config().LISTEN_KEY(), harness_->sim().listen_key());

    auto* combo = child<QComboBox>("token_combo");
    ASSERT_EQ(combo->count(), 4);  // placeholder and the simulator's three tokens
    const auto cached = read_token_cache(harness_->program_dir() / kTokenCacheFileName);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->size(), 3u);
    child<QLineEdit>("token_search_input")->setText("simb");
    ASSERT_EQ(bot_config().SYMBOL(), "SIMB");
    EXPECT_EQ(info("info_symbol"), "SIMB");

    child<QLineEdit>("trade_count_input")->setText(cycles);
    child<QLineEdit>("trade_amount_input")->setText("10");
    child<QLineEdit>("trade_delay_input")->setText(delay);
    child<QCheckBox>("random_delay_checkbox")->setChecked(false);
    child<QCheckBox>("amount_float_checkbox")->setChecked(false);
  }

  void confirm_start() {
    SeenBox confirm;
    answer_next_box(confirm, "确认 (继续执行)");
    child<QPushButton>("btn_start")->click();
    EXPECT_EQ(confirm.title, "确认交易任务");
    ASSERT_TRUE(window_->bot_running());
  }

  std::unique_ptr<SimHarness> harness_;
  std::unique_ptr<BotGUI> window_;
};

TEST_F(WindowSimTest, WholeRunFromStartToTheResult) {
  prepare_run("2", "0");
  QSignalSpy sounds(window_.get(), &BotGUI::sound_requested);
  const Decimal funding_before = harness_->sim().ledger(false).usdt.amount();
  confirm_start();
  EXPECT_EQ(sounds.value(0).value(0).toString(), "gogo");

  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 60000))
      << log_text().toStdString();
  const std::string log = log_text().toStdString();
  EXPECT_THAT(log, HasSubstr("✅ 已完成所有任务并成功停止。\n"));
  EXPECT_THAT(log, HasSubstr("等待10秒查询最终余额。\n"));
  EXPECT_THAT(log, ::testing::EndsWith("✅ 交易任务已完全结束。\n"));
  EXPECT_EQ(sounds.last().value(0).toString(), "success");

  EXPECT_TRUE(child<QPushButton>("btn_start")->isEnabled());
  EXPECT_FALSE(child<QPushButton>("btn_pause")->isEnabled());
  EXPECT_FALSE(child<QPushButton>("btn_stop")->isEnabled());
  EXPECT_EQ(child<QPushButton>("btn_stop")->text(), "停止交易");

  EXPECT_EQ(info("info_completed"), "2/2");
  // The volume is what the two buys cost, as the exchange booked them.
  Decimal bought;
  int buys = 0;
  for (const auto& order : harness_->sim().ledger().orders) {
    if (order.side == "BUY" && order.status == "FILLED") {
      bought += order.quote;
      ++buys;
    }
  }
  EXPECT_EQ(buys, 2);
  EXPECT_EQ(info("info_volume").toStdString(), bought.to_fixed(2));
  EXPECT_EQ(info("info_alpha_four").toStdString(),
            (bought * Decimal(4)).to_fixed(2) + " （详见APP数据）");

  // The result row: the run's own fills, signed, coloured by its sign; with nobody else
  // trading they moved the funding balance by as much.
  const Decimal result = harness_->sim().ledger(false).usdt.amount() - funding_before;
  const std::string expected = result.to_fixed(4, /*always_sign=*/true);
  EXPECT_EQ(info("info_pnl").toStdString(), expected);
  EXPECT_EQ(child<QLabel>("info_pnl")->styleSheet(),
            result.is_negative() ? "color: red;" : "color: green;");
  EXPECT_TRUE(harness_->sim().open_orders().empty());
}

TEST_F(WindowSimTest, TokenListFailuresFallBackToTheCache) {
  ASSERT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(30)));
  auto* combo = child<QComboBox>("token_combo");
  auto* search = child<QLineEdit>("token_search_input");
  ASSERT_EQ(combo->count(), 4);

  sim::Fault error_page;
  error_page.status = 502;
  error_page.body = "<html>bad gateway</html>";
  sim::Fault not_json;
  not_json.body = "<html>maintenance</html>";
  harness_->sim().inject_fault(sim::Endpoint::TokenList, error_page);
  harness_->sim().inject_fault(sim::Endpoint::TokenList, not_json);
  for (const char* reason :
       {"服务器暂时无法处理（HTTP 502），请稍后再试", "代币列表不是有效的 JSON"}) {
    search->setText("s");
    // Only the explicit refresh downloads the list again.
    combo->findChild<QAction*>("refresh_tokens_action")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window_->token_list_loading(); }, 30000));
    EXPECT_THAT(log_text().toStdString(),
                HasSubstr(std::string("⚠️ 下载代币列表失败: ") + reason +
                          "，尝试加载本地缓存\n"));
    EXPECT_EQ(combo->count(), 4);  // from the cache
    EXPECT_EQ(combo->itemText(2), "Sim Beta");
  }
  EXPECT_EQ(harness_->sim().requests(sim::Endpoint::TokenList).size(), 3u);
}

TEST_F(WindowSimTest, PauseThenStop) {
  prepare_run("100", "1");
  QSignalSpy sounds(window_.get(), &BotGUI::sound_requested);
  confirm_start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return info("info_completed").startsWith("1/"); }, 30000))
      << log_text().toStdString();

  auto* pause = child<QPushButton>("btn_pause");
  auto* stop = child<QPushButton>("btn_stop");
  pause->click();
  EXPECT_EQ(pause->text(), "继续");
  EXPECT_THAT(log_text().toStdString(), HasSubstr("收到暂停请求...\n"));
  // The engine pauses at its next buy attempt.
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().contains("机器人已暂停...\n"); }, 30000));
  const QString completed_while_paused = info("info_completed");

  stop->click();
  EXPECT_EQ(stop->text(), "正在停止...");
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_FALSE(pause->isEnabled());
  EXPECT_EQ(pause->text(), "继续");

  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 60000))
      << log_text().toStdString();
  const std::string log = log_text().toStdString();
  EXPECT_THAT(log, HasSubstr("收到停止请求...\n"));
  EXPECT_THAT(log, HasSubstr("机器人已恢复。\n"));
  EXPECT_THAT(log, ::testing::EndsWith("✅ 交易任务已完全结束。\n"));
  EXPECT_EQ(info("info_completed"), completed_while_paused);  // no cycle after the pause
  EXPECT_EQ(pause->text(), "暂停");
  EXPECT_EQ(stop->text(), "停止交易");
  EXPECT_TRUE(child<QPushButton>("btn_start")->isEnabled());
  EXPECT_EQ(sounds.last().value(0).toString(), "success");
  EXPECT_TRUE(harness_->sim().open_orders().empty());
}

// During a run the token, the proxy and the session in the process-wide settings change
// (a search with one exact match, a proxy that leads nowhere, a wiped session): the
// engine keeps trading the confirmed token over the confirmed connection.
TEST_F(WindowSimTest, ChangesDuringARunDoNotReachTheEngine) {
  prepare_run("3", "0.3");
  confirm_start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return info("info_completed").startsWith("1/"); }, 30000))
      << log_text().toStdString();

  for (const char* name : {"token_combo", "token_search_input", "proxy_type_combo",
                           "proxy_string_input", "btn_parse_headers", "btn_test_proxy"}) {
    EXPECT_FALSE(child<QWidget>(name)->isEnabled()) << name;
  }
  // A disabled field still takes text set by code, and the search still selects.
  child<QLineEdit>("token_search_input")->setText("sima");
  EXPECT_EQ(bot_config().SYMBOL(), "SIMA");
  bot_config().set_proxy("http", "127.0.0.1:9");
  bot_config().set_session({}, {});

  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 60000))
      << log_text().toStdString();
  EXPECT_EQ(info("info_completed"), "3/3");
  EXPECT_THAT(log_text().toStdString(), HasSubstr("✅ 已完成所有任务并成功停止。\n"));
  const auto orders = harness_->sim().ledger().orders;
  ASSERT_FALSE(orders.empty());
  int filled_buys = 0;
  for (const auto& order : orders) {
    EXPECT_EQ(order.base_asset, "ALPHA_102") << order.id;  // SIMB
    filled_buys += order.side == "BUY" && order.status == "FILLED";
  }
  EXPECT_EQ(filled_buys, 3);
  EXPECT_TRUE(harness_->sim().open_orders().empty());
  EXPECT_TRUE(child<QComboBox>("token_combo")->isEnabled());
  EXPECT_TRUE(child<QPushButton>("btn_parse_headers")->isEnabled());
}

// The start-up check of the stored headers answers late (with a key of the old login);
// meanwhile the user imports fresh headers. The imported headers keep their own key.
TEST_F(WindowSimTest, HeaderImportRacingTheStartUpCheckKeepsItsSession) {
  ASSERT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(30)));
  window_.reset();
  bot_config().set_session({}, {});
  sim::Fault late;
  late.delay = std::chrono::milliseconds(1500);
  late.body = R"({"code":"000000","data":"OLD-LOGIN-KEY","success":true})";
  harness_->sim().inject_fault(sim::Endpoint::ListenKey, late);
  GuiOptions gui = harness_->gui_options();
  gui.resource_dir = ALPHA_RESOURCE_DIR;
  window_ = std::make_unique<BotGUI>(std::move(gui));
  window_->show_and_start();
  // The start-up loading is about to send its check.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return log_text().contains("▶️ 未配置代理，直接加载请求头..."); },
      10000));

  const std::string cookie = std::string(SimHarness::kCookie) + "; fresh=1";
  answer_next_input(QString::fromStdString("cookie: " + cookie + "\naccept: */*\n"));
  child<QPushButton>("btn_parse_headers")->click();
  ASSERT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(30)));
  QCoreApplication::processEvents();

  const BotConfig::Session session = bot_config().session();
  EXPECT_EQ(session.headers.at("cookie"), cookie);
  EXPECT_EQ(session.listen_key, harness_->sim().listen_key());
  const std::string log = log_text().toStdString();
  EXPECT_THAT(log, HasSubstr("✅ KEY 获取完成\n"));
  EXPECT_THAT(log, HasSubstr("ℹ️ "
                             "请求头已在检查期间重新导入，启动检查的结果不再使用。\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("✅ 请求头验证完成，KEY 有效。")));
}

// In the window as the program wires it: a paste without headers and then headers the
// exchange refuses are each said for what they are, and the working session stays.
TEST_F(WindowSimTest, AWrongPasteAndARefusedSessionKeepTheWorkingOne) {
  ASSERT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(30)));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return log_text().contains("✅ 请求头验证完成，KEY 有效。"); }, 10000));
  const BotConfig::Session working = bot_config().session();
  ASSERT_FALSE(working.listen_key.empty());

  const struct {
    const char* name;
    const char* pasted;
    const char* line;
  } cases[] = {
      {"no headers", "copied the wrong thing",
       "🚨 粘贴的内容中没有请求头：请在浏览器开发者工具的“网络”面板中选中一个发往 /bapi/ "
       "的请求，复制它完整的请求头，再点击“解析请求头”粘贴。\n"
       "ℹ️ 之前导入的请求头保持不变，仍在使用。\n"},
      {"refused session", "cookie: p20t=web.other-login\ncsrftoken: x\n",
       "🚨 请求头授权已过期，请在网站扫码登录后抓取。\n"
       "ℹ️ 之前导入的请求头保持不变，仍在使用。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_next_input(QString::fromUtf8(c.pasted));
    child<QPushButton>("btn_parse_headers")->click();
    ASSERT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(30)));
    QCoreApplication::processEvents();
    const std::string log = log_text().toStdString();
    EXPECT_THAT(log, ::testing::EndsWith(c.line));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("网络情况")));
    const BotConfig::Session now = bot_config().session();
    EXPECT_EQ(now.headers.at("cookie"), working.headers.at("cookie"));
    EXPECT_EQ(now.listen_key, working.listen_key);
  }
}

// The login lapses while the first buy rests: the run ends with its own sentence in the
// log view (no debug mode), names what may be left, and the header import has the focus.
TEST_F(WindowSimTest, ALapsedLoginIsSaidAsSuchAndOffersTheHeaderImport) {
  prepare_run("3", "0");
  ASSERT_FALSE(child<QCheckBox>("debug_checkbox")->isChecked());
  // Buys rest until cancelled: the run has an order open when the login lapses.
  sim::FillBehaviour rest;
  rest.never_fill = true;
  harness_->sim().set_fill_behaviour(rest);
  confirm_start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !harness_->sim().open_orders().empty(); }, 30000))
      << log_text().toStdString();
  harness_->sim().set_session_valid(false);

  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 60000))
      << log_text().toStdString();
  const std::string log = log_text().toStdString();
  EXPECT_THAT(log, HasSubstr("🚨 请求头授权已过期，请在网站扫码登录后抓取。\n"));
  const std::string open_id = std::to_string(harness_->sim().open_orders().at(0).id);
  // The buy's report may still come: at most its whole quantity is the run's.
  EXPECT_THAT(log, HasSubstr("⚠️ 账户中可能仍有: 本次运行持有的最多 ")) << log;
  EXPECT_THAT(log, HasSubstr(" ALPHA_102，可能未撤销的挂单: ")) << log;
  EXPECT_THAT(log, HasSubstr("可能未撤销的挂单: " + open_id + "\n")) << log;
  EXPECT_THAT(log, HasSubstr("🔑 登录已失效，交易已停止"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("网络连接问题")));
  auto* import = child<QPushButton>("btn_parse_headers");
  EXPECT_EQ(window_->focusWidget(), import);
  EXPECT_THAT(import->toolTip().toStdString(), HasSubstr("登录已失效"));
  EXPECT_TRUE(import->isEnabled());
  // Nothing was placed once the exchange answered 401.
  for (const auto& r : harness_->sim().requests(sim::Endpoint::PlaceOrder))
    EXPECT_NE(r.status, 401);
}

}  // namespace
}  // namespace alpha::testing
