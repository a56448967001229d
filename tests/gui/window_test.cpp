// The real window under the offscreen platform: layout, log view and debug mode, Start's
// refusals and confirmation, a run with Pause and Stop, the token search, the secret
// panel and the proxy controls.

#include <QAction>
#include <QDateTime>
#include <QFrame>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSoundEffect>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "gui/logic/totp_code.h"
#include "gui/window/proxy_field.h"
#include "window_test_support.h"

namespace alpha::testing {
namespace {

using ::testing::HasSubstr;

// Windows of several profiles side by side are told apart by their titles.
TEST_F(WindowTest, TitleNamesTheProfile) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Vardel Bot 个人代理版 19.0"},
      {"work", "Vardel Bot 个人代理版 19.0 - work"},
      {"acct_2-b", "Vardel Bot 个人代理版 19.0 - acct_2-b"},
  };
  for (const auto& [profile, title] : cases) {
    GuiOptions opts = options();
    opts.profile = profile;
    make_window(opts);
    EXPECT_EQ(window_->windowTitle(), QString::fromUtf8(title)) << profile;
    window_.reset();
  }
}

// A screenshot sent for help must not carry the proxy's password: masked while the
// focus is elsewhere, as typed while the user edits it; the text itself is unchanged.
TEST_F(WindowTest, ProxyFieldMasksThePasswordWithoutTheFocus) {
  make_window(options());
  auto* proxy = qobject_cast<ProxyField*>(field("proxy_string_input"));
  ASSERT_NE(proxy, nullptr);
  proxy->setText("10.0.0.1:1080:alice:pw-s3cret");
  field("token_search_input")->setFocus();
  EXPECT_EQ(proxy->shown_text(), "10.0.0.1:1080:alice:••••••");
  EXPECT_EQ(proxy->text(), "10.0.0.1:1080:alice:pw-s3cret");
  // Drawn without the password.
  EXPECT_FALSE(proxy->grab().isNull());
  window_->show();
  window_->activateWindow();
  if (!QTest::qWaitForWindowActive(window_.get(), 2000))
    GTEST_SKIP() << "this platform gives no window the focus";
  proxy->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(proxy->hasFocus());
  EXPECT_EQ(proxy->shown_text(), "10.0.0.1:1080:alice:pw-s3cret");
  field("token_search_input")->setFocus(Qt::OtherFocusReason);
  EXPECT_EQ(proxy->shown_text(), "10.0.0.1:1080:alice:••••••");
}

TEST_F(WindowTest, LayoutAndInitialState) {
  make_window(options());
  EXPECT_EQ(window_->windowTitle(), "Vardel Bot 个人代理版 19.0");
  EXPECT_EQ(window_->minimumSize(), QSize(620, 460));
  EXPECT_EQ(window_->maximumSize(), QSize(620, 460));

  EXPECT_EQ(field("token_search_input")->placeholderText(), "搜索代币");
  EXPECT_EQ(field("trade_count_input")->placeholderText(), "次数");
  EXPECT_EQ(field("trade_count_input")->width(), 65);
  EXPECT_EQ(field("trade_amount_input")->placeholderText(), "金额");
  EXPECT_EQ(field("trade_amount_input")->width(), 65);
  EXPECT_EQ(field("trade_delay_input")->text(), "2");
  EXPECT_EQ(field("trade_delay_input")->width(), 202);
  EXPECT_EQ(field("secret_input")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field("secret_input")->placeholderText(), "在此输入验证器密钥");
  EXPECT_EQ(field("proxy_string_input")->placeholderText(), "IP:端口:用户名:密码");

  const struct {
    const char* name;
    const char* text;
    bool checked;
  } boxes[] = {{"debug_checkbox", "启用调试", false},
               {"amount_float_checkbox", "浮动5%", true},
               {"random_delay_checkbox", "动态随机", true}};
  for (const auto& b : boxes) {
    auto* box = child<QCheckBox>(b.name);
    EXPECT_EQ(box->text(), b.text);
    EXPECT_EQ(box->isChecked(), b.checked) << b.name;
  }

  const struct {
    const char* name;
    const char* text;
    bool enabled;
    int width;
    int height;
  } buttons[] = {
      {"btn_test_secret", "测试", true, 60, 0}, {"btn_save_secret", "保存", true, 60, 0},
      {"btn_test_proxy", "检测", true, 35, 0},  {"btn_parse_headers", "解析请求头", true, 0, 40},
      {"btn_start", "启动交易", true, 0, 40},   {"btn_pause", "暂停", false, 0, 40},
      {"btn_stop", "停止交易", false, 0, 40}};
  for (const auto& b : buttons) {
    QPushButton* widget = button(b.name);
    EXPECT_EQ(widget->text(), b.text);
    EXPECT_EQ(widget->isEnabled(), b.enabled) << b.name;
    if (b.width) {
      EXPECT_EQ(widget->width(), b.width) << b.name;
    }
    if (b.height) {
      EXPECT_EQ(widget->height(), b.height) << b.name;
    }
  }

  auto* proxy_type = child<QComboBox>("proxy_type_combo");
  ASSERT_EQ(proxy_type->count(), 3);
  EXPECT_EQ(proxy_type->itemText(0), "不使用");
  EXPECT_EQ(proxy_type->itemText(1), "HTTP");
  EXPECT_EQ(proxy_type->itemText(2), "SOCKS5");
  EXPECT_EQ(proxy_type->currentIndex(), 0);
  EXPECT_EQ(proxy_type->width(), 75);

  auto* tokens = child<QComboBox>("token_combo");
  ASSERT_EQ(tokens->count(), 4);
  EXPECT_EQ(tokens->itemText(0), "---请选择代币---");
  EXPECT_EQ(tokens->itemText(1), "ABC Token");
  EXPECT_EQ(tokens->currentIndex(), 0);

  for (const char* name : {"info_symbol", "info_start_time", "info_completed", "info_volume",
                           "info_alpha_four", "info_average", "info_elapsed"}) {
    EXPECT_EQ(info(name)->text(), "-") << name;
  }
  EXPECT_EQ(info("info_pnl")->text(), "待任务结束后计算");

  auto* log = child<QTextEdit>("log_output");
  EXPECT_TRUE(log->isReadOnly());
  EXPECT_EQ(log->document()->maximumBlockCount(), 1000);
  EXPECT_EQ(log->frameShape(), QFrame::Box);
  EXPECT_EQ(log_text(), "▶️ 程序启动，正在尝试同步系统时间...\n");
  // The log view takes the room the control column leaves.
  EXPECT_LT(log->geometry().right(), child<QFrame>("control_frame")->geometry().left());
}

TEST_F(WindowTest, StatusRefreshEverySecond) {
  make_window(options());
  window_->update_info();
  EXPECT_EQ(info("info_symbol")->text(), "-");
  EXPECT_EQ(info("info_average")->text(), "0.00 秒");
  EXPECT_EQ(info("info_elapsed")->text(), "0 秒");
  EXPECT_EQ(info("info_start_time")->text(), "-");
  choose_token("XYZ");
  // The timer started by show_and_start refreshes the rows by itself.
  info("info_average")->setText("x");
  EXPECT_TRUE(QTest::qWaitFor([&] { return info("info_average")->text() == "0.00 秒"; }, 3000));
  EXPECT_EQ(info("info_symbol")->text(), "XYZ");
}

TEST_F(WindowTest, LogFilterFollowsDebugMode) {
  make_window(options());
  auto* debug = child<QCheckBox>("debug_checkbox");
  const LogEntries batch = {
      {"INFO", "info line"}, {"SUMMARY", "summary line"}, {"ERROR", "error line"}};
  window_->log(batch);
  EXPECT_THAT(log_text().toStdString(), ::testing::EndsWith("summary line\n"));
  EXPECT_EQ(log_text().toStdString().find("info line"), std::string::npos);

  // Cancelled: box cleared, no message.
  answer_next_input({}, /*accept=*/false);
  debug->click();
  EXPECT_FALSE(debug->isChecked());
  EXPECT_FALSE(window_->debug_mode_authorized());

  // Wrong (and empty) password: warning, box cleared.
  for (const char* wrong : {"abcde124", ""}) {
    SeenBox seen;
    answer_next_input(wrong);
    answer_next_box(seen);
    debug->click();
    EXPECT_EQ(seen.title, "错误");
    EXPECT_EQ(seen.text, "密码不正确！");
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_FALSE(debug->isChecked());
    EXPECT_FALSE(window_->debug_mode_authorized());
  }

  answer_next_input("abcde123");
  debug->click();
  EXPECT_TRUE(debug->isChecked());
  EXPECT_TRUE(window_->debug_mode_authorized());
  EXPECT_THAT(log_text().toStdString(), ::testing::EndsWith("调试模式已开启。\n"));
  window_->log(batch);
  EXPECT_THAT(log_text().toStdString(),
              ::testing::EndsWith("调试模式已开启。\ninfo line\nsummary line\nerror line\n"));
  // A line skipped earlier does not come back.
  EXPECT_EQ(log_text().count("info line"), 1);

  debug->click();
  EXPECT_FALSE(window_->debug_mode_authorized());
  window_->log({{"WARNING", "warned"}});
  EXPECT_EQ(log_text().toStdString().find("warned"), std::string::npos);
}

TEST_F(WindowTest, LogKeepsAThousandBlocksAndScrollsOnlyFromTheBottom) {
  make_window(options());
  auto* log = child<QTextEdit>("log_output");
  LogEntries many;
  for (int i = 0; i < 1200; ++i)
    many.push_back({"SUMMARY", fmt::format("line {}", i)});
  window_->log(many);
  QTextDocument* document = log->document();
  EXPECT_LE(document->blockCount(), 1000);
  EXPECT_EQ(document->lastBlock().previous().text(), "line 1199");
  EXPECT_EQ(document->firstBlock().text().toStdString().find("line 2"), 0u)
      << document->firstBlock().text().toStdString();
  // A line with line breaks stays one block, its breaks shown escaped.
  window_->log({{"SUMMARY", "a\nb\nc"}});
  EXPECT_EQ(document->lastBlock().previous().text(), "a\\x0ab\\x0ac");

  QScrollBar* bar = log->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());
  window_->log({{"SUMMARY", "follow me"}});
  EXPECT_EQ(bar->value(), bar->maximum());

  bar->setValue(bar->maximum() / 2);
  const int held = bar->value();
  window_->log({{"SUMMARY", "do not move"}});
  EXPECT_EQ(bar->value(), held);
}

// Outside text (a refusal reason, an order's field, an exit address) shows escaped as
// the console and the log file show it: it can neither forge a line nor reorder one,
// and a flood of line breaks cannot push earlier warnings out of the view.
TEST_F(WindowTest, OutsideTextInTheLogViewIsEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"🚨 下单被拒绝: 余额不足\n✅ 最终清扫完成", "🚨 下单被拒绝: 余额不足\\x0a✅ 最终清扫完成"},
      {"原因: \u202e成完扫清\u200f", "原因: \\u202e成完扫清\\u200f"},
      {"出口 IP: 1.2.3.4\r\x1b[2J", "出口 IP: 1.2.3.4\\x0d\\x1b[2J"},
      {"line\u2028sep", "line\\u2028sep"},
  };
  make_window(options());
  QTextDocument* document = child<QTextEdit>("log_output")->document();
  for (const auto& c : cases) {
    const int blocks = document->blockCount();
    window_->log({{"SUMMARY", c.text}});
    EXPECT_EQ(document->blockCount(), blocks + 1) << c.text;
    EXPECT_EQ(document->lastBlock().previous().text().toStdString(), c.shown);
  }
  window_->log({{"SUMMARY", "⚠️ earlier warning"}});
  window_->log({{"SUMMARY", std::string(4096, '\n')}});
  EXPECT_TRUE(log_text().contains("⚠️ earlier warning"));
}

TEST_F(WindowTest, StartRefusalsInOrder) {
  make_window(options());
  SeenBox seen;
  const auto start_refused_with = [&](const QString& text) {
    const bool running = window_->bot_running();
    seen = {};
    answer_next_box(seen);
    window_->handle_start();
    EXPECT_EQ(seen.title, "提示");
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.parent, window_.get());
    EXPECT_EQ(window_->bot_running(), running);
  };

  // 1. The placeholder carries no token; the result row is left alone.
  start_refused_with("请选择代币。");
  EXPECT_EQ(info("info_pnl")->text(), "待任务结束后计算");

  // 2. A token in the box, no count: the row stays as it was, since no run started;
  // the reason stays in the log view.
  child<QComboBox>("token_combo")->setCurrentIndex(1);
  start_refused_with("交易参数格式不正确，必须是数字。");
  EXPECT_EQ(info("info_pnl")->text(), "待任务结束后计算");
  EXPECT_THAT(log_text().toStdString(),
              ::testing::EndsWith("🚫 未启动交易: 交易参数格式不正确，必须是数字。\n"));

  // Fields are stored one by one: the count sticks when the amount fails.
  field("trade_count_input")->setText(" 7 ");
  field("trade_amount_input")->setText("ten");
  start_refused_with("交易参数格式不正确，必须是数字。");
  EXPECT_EQ(bot_config().TOTAL_CYCLES(), 7);
  EXPECT_EQ(bot_config().TRADE_AMOUNT_USDT(), Decimal(10));  // the record's default

  field("trade_amount_input")->setText("1e1");
  field("trade_delay_input")->setText("soon");
  start_refused_with("交易参数格式不正确，必须是数字。");
  field("trade_delay_input")->setText("0.5");
  child<QCheckBox>("random_delay_checkbox")->setChecked(false);

  // 3. No session yet, though every field parses.
  start_refused_with("缺少必要配置，请先解析请求头。");
  EXPECT_EQ(bot_config().FIXED_DELAY_SECONDS(), 0.5);
  EXPECT_FALSE(bot_config().RANDOM_DELAY_ENABLED());
  EXPECT_TRUE(bot_config().AMOUNT_FLOAT_ENABLED());
  HeaderMap headers;
  headers["cookie"] = "x";
  bot_config().set_session(headers, {});
  start_refused_with("缺少必要配置，请先解析请求头。");
  bot_config().set_session(headers, "key");

  // 4. A token shown after a search with several matches is not selected (the
  // placeholder chosen first clears the earlier choice).
  child<QComboBox>("token_combo")->setCurrentIndex(0);
  field("token_search_input")->setText("ab");
  EXPECT_EQ(child<QComboBox>("token_combo")->currentText(), "ABC Token");
  start_refused_with("请选择要交易的代币。\n如搜索的代币名称少于3个字母，请在列表中手动选择。");
  EXPECT_TRUE(bot_config().PUBLIC_STREAM_NAME().empty());

  // 5. While a run is going on.
  child<QComboBox>("token_combo")->setCurrentIndex(1);  // ABCD, chosen by the user
  SeenBox confirm;
  answer_next_box(confirm, "确认 (继续执行)");
  window_->handle_start();
  ASSERT_TRUE(window_->bot_running());
  start_refused_with("交易已经在运行中。");
  EXPECT_TRUE(window_->bot_running());
  window_->handle_stop();
}

// A proxy chosen that cannot be read: no run, since nothing may go out directly.
TEST_F(WindowTest, AnUnreadableProxyRefusesTheStart) {
  make_window(options());
  make_startable();
  bot_config().set_proxy("socks5", "10.0.0.1:1080:user");
  SeenBox seen;
  answer_next_box(seen);
  window_->handle_start();
  bot_config().set_proxy("none", {});
  const std::string text =
      "代理设置无法识别：格式应为 IP:Port 或 IP:Port:User:Pass。选择了代理时不会直接连接，"
      "请修正代理设置后再启动。";
  EXPECT_EQ(seen.text.toStdString(), text);
  EXPECT_FALSE(window_->bot_running());
  EXPECT_FALSE(engine_->started);
  EXPECT_THAT(log_text().toStdString(), ::testing::EndsWith("🚫 未启动交易: " + text + "\n"));
}

TEST_F(WindowTest, ConfirmationShowsTheTaskAndCancelStartsNothing) {
  make_window(options());
  make_startable();
  QSignalSpy sounds(window_.get(), &BotGUI::sound_requested);

  SeenBox seen;
  answer_next_box(seen, "取消 (调整设置)");
  window_->handle_start();
  EXPECT_EQ(seen.title, "确认交易任务");
  EXPECT_EQ(seen.icon, QMessageBox::Information);
  EXPECT_EQ(seen.parent, window_.get());
  EXPECT_EQ(seen.buttons, (QStringList{"确认 (继续执行)", "取消 (调整设置)"}));
  const std::string s8(8, ' ');
  EXPECT_EQ(seen.text.toStdString(),
            "<p style=\"white-space:pre-wrap\">\n" + std::string(11, ' ') +
                "请确认您的交易任务信息：\n\n" + s8 + "🔹 <b>交易代币</b>:  ABC (ALPHA_ABC)\n" + s8 +
                "🔄 <b>交易次数</b>:  3 次\n" + s8 + "💵 <b>单笔金额</b>:  10.00 USDT\n\n" + s8 +
                std::string(32, '-') + "\n\n" + s8 + "📈 <b>预计总量</b>:  30.00 USDT\n" + s8 +
                "🚀 <b>预计四倍</b>:  120.00 USDT\n" + s8 + "💰 <b>建议资金</b>:  15.00 USDT\n\n" +
                s8 + "🔒 账户中原有的该代币和挂单不属于本次运行，不会被卖出或撤销。\n" + s8 +
                "点击“确认”后将立即开始执行。\n</p>");
  EXPECT_FALSE(window_->bot_running());
  EXPECT_EQ(sounds.count(), 0);
  EXPECT_FALSE(engine_->started);
  // Start derived the stream name and cancel symbol from the base asset as given.
  EXPECT_EQ(bot_config().PUBLIC_STREAM_NAME(), "alpha_abcusdt@aggTrade");
  EXPECT_EQ(bot_config().CANCEL_ID(), "ALPHA_ABCUSDT");
  // A cancelled start started no run.
  EXPECT_EQ(info("info_pnl")->text(), "待任务结束后计算");

  // Escape counts as the cancel button.
  on_next_modal([](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });
  window_->handle_start();
  EXPECT_FALSE(window_->bot_running());
  EXPECT_EQ(sounds.count(), 0);
}

TEST_F(WindowTest, RunWithPauseResumeThenStop) {
  make_window(options());
  make_startable();
  QSignalSpy sounds(window_.get(), &BotGUI::sound_requested);
  SeenBox seen;
  answer_next_box(seen, "确认 (继续执行)");
  button("btn_start")->click();

  ASSERT_TRUE(window_->bot_running());
  EXPECT_EQ(info("info_pnl")->text(), "运行中...");
  EXPECT_EQ(info("info_pnl")->styleSheet(), "color: black;");
  EXPECT_EQ(sounds.value(0).value(0).toString(), "gogo");
  EXPECT_THAT(log_text().toStdString(),
              HasSubstr("▶️ 正在初始化并启动交易核心...\n"));
  EXPECT_FALSE(button("btn_start")->isEnabled());
  EXPECT_TRUE(button("btn_pause")->isEnabled());
  EXPECT_TRUE(button("btn_stop")->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine_->started.load(); }, 5000));
  // Lines and summaries from the bot thread arrive through the emitter.
  ASSERT_TRUE(QTest::qWaitFor([&] { return info("info_completed")->text() == "1/3"; }, 5000));
  EXPECT_EQ(info("info_volume")->text(), "10.00");
  EXPECT_EQ(info("info_alpha_four")->text(), "40.02 （详见APP数据）");
  EXPECT_THAT(log_text().toStdString(), HasSubstr("fake run started\n"));
  EXPECT_EQ(log_text().toStdString().find("fake detail"), std::string::npos);

  button("btn_pause")->click();
  EXPECT_EQ(button("btn_pause")->text(), "继续");
  EXPECT_TRUE(window_->is_paused());
  EXPECT_EQ(engine_->pauses, 1);
  button("btn_pause")->click();
  EXPECT_EQ(button("btn_pause")->text(), "暂停");
  EXPECT_EQ(engine_->resumes, 1);
  button("btn_pause")->click();
  EXPECT_EQ(button("btn_pause")->text(), "继续");

  // The status refresh measures the run while it goes on.
  window_->update_info();
  EXPECT_NE(info("info_start_time")->text(), "-");
  EXPECT_EQ(QDateTime::fromString(info("info_start_time")->text(), "yyyy-MM-dd HH:mm:ss").isValid(),
            true);

  button("btn_stop")->click();
  EXPECT_EQ(button("btn_stop")->text(), "正在停止...");
  EXPECT_FALSE(button("btn_stop")->isEnabled());
  EXPECT_FALSE(button("btn_pause")->isEnabled());
  EXPECT_EQ(button("btn_pause")->text(), "继续");
  EXPECT_TRUE(engine_->stop_requested);

  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 10000));
  EXPECT_TRUE(button("btn_start")->isEnabled());
  EXPECT_FALSE(button("btn_pause")->isEnabled());
  EXPECT_EQ(button("btn_pause")->text(), "暂停");
  EXPECT_FALSE(button("btn_stop")->isEnabled());
  EXPECT_EQ(button("btn_stop")->text(), "停止交易");
  EXPECT_FALSE(window_->is_paused());
  EXPECT_EQ(info("info_pnl")->text(), "+1.5000");
  EXPECT_EQ(info("info_pnl")->styleSheet(), "color: green;");
  EXPECT_EQ(sounds.last().value(0).toString(), "success");
  EXPECT_THAT(log_text().toStdString(),
              HasSubstr("等待10秒查询最终余额。\n本次运行盈亏（仅本次运行的成交）: +1.5000 USDT\n"
                        "账户资金变化（含运行期间的其他交易）: +1.5000 USDT\n"
                        "✅ 交易任务已完全结束。\n"));

  // After the run the duration stays at its last value.
  const double elapsed = window_->elapsed_time();
  window_->update_info();
  EXPECT_EQ(window_->elapsed_time(), elapsed);
  EXPECT_EQ(info("info_average")->text().toStdString(), fmt::format("{:.2f} 秒", elapsed));
}

TEST_F(WindowTest, NetworkStopShowsItsDialogWhileTheRunEnds) {
  engine_->end = RunEnd::NetworkError;
  engine_->finish_by_itself = true;
  make_window(options());
  make_startable();
  QSignalSpy sounds(window_.get(), &BotGUI::sound_requested);

  SeenBox network;
  bool start_enabled_while_open = false;
  on_next_modal([&](QWidget* confirm) {
    for (QAbstractButton* b : qobject_cast<QMessageBox*>(confirm)->buttons()) {
      if (b->text() == "确认 (继续执行)")
        b->click();
    }
    on_next_modal(
        [&](QWidget* modal) {
          auto* box = qobject_cast<QMessageBox*>(modal);
          ASSERT_NE(box, nullptr);
          network.title = box->windowTitle();
          network.text = box->text();
          network.icon = box->icon();
          network.buttons = {box->buttons().size() == 1 ? "one" : "more"};
          // The end of the run is handled while the dialog is still open.
          EXPECT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 5000));
          start_enabled_while_open = button("btn_start")->isEnabled();
          box->button(QMessageBox::Ok)->click();
        },
        10000);
  });
  window_->handle_start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !network.title.isEmpty(); }, 10000));
  EXPECT_EQ(network.title, "网络连接失败");
  EXPECT_EQ(network.text,
            "机器人因网络问题已停止。\n\n"
            "请检查您的网络和代理设置，并至交易所检查是否存在挂单或未卖出的代币，避免损失。");
  EXPECT_EQ(network.icon, QMessageBox::Warning);
  EXPECT_EQ(network.buttons, QStringList{"one"});
  EXPECT_TRUE(start_enabled_while_open);
  EXPECT_EQ(sounds.last().value(0).toString(), "error");
  // No final balance is read after such an ending: the result is not known.
  EXPECT_EQ(info("info_pnl")->text(), "未知");
  EXPECT_EQ(info("info_pnl")->styleSheet(), "color: darkorange;");
  EXPECT_THAT(
      log_text().toStdString(),
      HasSubstr("🚨 交易因网络问题中止，最终清理可能未完成：交易所可能仍有挂单或未卖出的代币，"
                "请立即检查。\n"));
}

TEST_F(WindowTest, LossShowsRed) {
  engine_->finish_by_itself = true;
  engine_->own = Decimal("-1.23456");
  make_window(options());
  make_startable();
  SeenBox seen;
  answer_next_box(seen, "确认 (继续执行)");
  window_->handle_start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 10000));
  EXPECT_EQ(info("info_pnl")->text(), "-1.2346");
  EXPECT_EQ(info("info_pnl")->styleSheet(), "color: red;");
}

TEST_F(WindowTest, TokenSearchSelectsOnlyOneExactMatch) {
  make_window(options());
  auto* combo = child<QComboBox>("token_combo");
  QLineEdit* search = field("token_search_input");
  const auto entries = [&] {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
      texts << combo->itemText(i);
    return texts;
  };

  search->setText("abc");
  EXPECT_EQ(entries(), (QStringList{"ABC Token", "ABCD Token"}));
  EXPECT_EQ(combo->currentIndex(), 0);
  EXPECT_TRUE(bot_config().SYMBOL().empty());

  search->setText("abcd");
  EXPECT_EQ(entries(), QStringList{"ABCD Token"});
  EXPECT_EQ(bot_config().SYMBOL(), "ABCD");
  EXPECT_EQ(bot_config().BASE_ASSET(), "ALPHA_ABCD");
  EXPECT_EQ(bot_config().CANCEL_ID(), "ALPHA_ABCDUSDT");
  EXPECT_EQ(info("info_symbol")->text(), "ABCD");
  EXPECT_EQ(log_text().count("🔹 选择代币: ABCD\n"), 1);

  search->setText("XY");
  EXPECT_EQ(entries(), QStringList{"XYZ Token"});
  EXPECT_EQ(bot_config().SYMBOL(), "ABCD");  // one match, but not the whole symbol
  search->setText("XYZ");
  EXPECT_EQ(bot_config().SYMBOL(), "XYZ");  // upper case matches too
  search->setText(" abc");
  EXPECT_EQ(entries(), QStringList{"未找到"});
  EXPECT_EQ(bot_config().SYMBOL(), "XYZ");  // the selection outlives the search
  // The user choosing the no-match entry clears the symbol only.
  window_->handle_token_selected(0);
  EXPECT_TRUE(bot_config().SYMBOL().empty());
  EXPECT_EQ(bot_config().BASE_ASSET(), "ALPHA_XYZ");
  EXPECT_EQ(info("info_symbol")->text(), "-");

  // Emptying the search shows the whole list from memory: no new download.
  const int before = downloads_;
  server_up_ = false;
  search->clear();
  EXPECT_EQ(downloads_, before);
  EXPECT_EQ(entries(), (QStringList{"---请选择代币---", "ABC Token", "ABCD Token", "XYZ Token"}));
  EXPECT_EQ(combo->currentIndex(), 0);  // the symbol was cleared above
  // The selection receiver is connected again, exactly once.
  combo->setCurrentIndex(3);
  EXPECT_EQ(log_text().count("🔹 选择代币: XYZ\n"), 2);  // once by the search, once here
  combo->setCurrentIndex(0);
  EXPECT_TRUE(bot_config().SYMBOL().empty());
}

// The search filters the list in memory and keeps the token chosen: the box and the
// status panel name the same token before, during and after a search, and only the
// explicit refresh downloads again.
TEST_F(WindowTest, SearchKeepsTheSelectionAndOnlyARefreshDownloads) {
  make_window(options());
  EXPECT_EQ(downloads_, 1);
  auto* combo = child<QComboBox>("token_combo");
  QLineEdit* search = field("token_search_input");
  choose_token("ABCD");
  const auto shown = [&] { return combo->currentText(); };
  const struct {
    const char* text;
    const char* box;
  } steps[] = {
      {"ab", "ABCD Token"},                       // among the matches: still shown as chosen
      {"abc", "ABCD Token"}, {"", "ABCD Token"},  // cleared: the whole list, the choice kept
      {"x", "XYZ Token"},                         // not among the matches: shown, not chosen
      {"", "ABCD Token"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    search->setText(step.text);
    EXPECT_EQ(shown(), step.box);
    EXPECT_EQ(bot_config().SYMBOL(), "ABCD");
    window_->update_info();
    EXPECT_EQ(info("info_symbol")->text(), "ABCD");
  }
  EXPECT_EQ(downloads_, 1);
  EXPECT_EQ(log_text().count("🔹 选择代币: ABCD\n"), 1);

  // The explicit refresh: one download; with the server gone, the cache and the reason.
  auto* refresh = combo->findChild<QAction*>("refresh_tokens_action");
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ(refresh->text(), "刷新代币列表");
  EXPECT_EQ(combo->contextMenuPolicy(), Qt::ActionsContextMenu);
  server_up_ = false;
  search->setText("ab");
  refresh->trigger();
  EXPECT_TRUE(window_->token_list_loading());
  ASSERT_TRUE(QTest::qWaitFor([this] { return !window_->token_list_loading(); }, 10000));
  EXPECT_EQ(downloads_, 2);
  EXPECT_THAT(
      log_text().toStdString(),
      HasSubstr(
          "⚠️ 下载代币列表失败: Connection refused，尝试加载本地缓存\n"));
  EXPECT_EQ(search->text(), "");
  EXPECT_EQ(combo->count(), 4);
  EXPECT_EQ(shown(), "ABCD Token");
  EXPECT_EQ(bot_config().SYMBOL(), "ABCD");
}

// Names and symbols from the token list are text, never markup, wherever they show;
// entries with control characters or bidirectional marks are not offered at all.
TEST_F(WindowTest, TokenListTextsShowAsPlainText) {
  GuiOptions opts = options();
  opts.download_tokens = [] {
    const auto entry = [](const char* name, const char* symbol, const char* base) {
      return Json{{"name", name}, {"symbol", symbol}, {"base_asset", base}};
    };
    return TokenDownload{
        Json::array({entry("<h1>X</h1>", "**X**", "<b>hx</b>"), entry("[a](b)", "[a](b)", "_m_"),
                     entry("Bell\x07", "BEL", "bel"), entry("Flip", "\xe2\x80\xaePILF", "flip")}),
        {}};
  };
  make_window(std::move(opts));
  auto* combo = child<QComboBox>("token_combo");
  QStringList entries;
  for (int i = 0; i < combo->count(); ++i)
    entries << combo->itemText(i);
  EXPECT_EQ(entries, (QStringList{"---请选择代币---", "<h1>X</h1>", "[a](b)"}));
  EXPECT_EQ(log_text().count("⚠️ 代币列表中 2 "
                             "项的名称或代码含控制字符或方向标记，已忽略\n"),
            1);

  const struct {
    const char* name;
    const char* symbol;
    const char* token_line;
  } cases[] = {
      {"<h1>X</h1>", "**X**", "🔹 交易代币:  **X** (<b>hx</b>)"},
      {"[a](b)", "[a](b)", "🔹 交易代币:  [a](b) (_m_)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    combo->setCurrentIndex(combo->findText(c.name));
    QLabel* symbol = info("info_symbol");
    EXPECT_EQ(symbol->textFormat(), Qt::PlainText);
    EXPECT_EQ(symbol->text(), c.symbol);

    HeaderMap headers;
    headers["cookie"] = "session=abc";
    bot_config().set_session(headers, "listen-key");
    field("trade_count_input")->setText("3");
    field("trade_amount_input")->setText("10");
    QString rendered;
    bool label_bold = false;
    bool token_bold = true;
    Qt::TextFormat format = Qt::AutoText;
    on_next_modal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      format = box->textFormat();
      // As the box renders it: labels in bold, the token's own text as written.
      QTextDocument document;
      document.setHtml(box->text());
      rendered = document.toPlainText();
      const auto bold_at = [&](const QString& text) {
        const int at = rendered.indexOf(text);
        if (at < 0)
          return false;
        QTextCursor cursor(&document);
        cursor.setPosition(at + 1);
        return cursor.charFormat().fontWeight() >= QFont::Bold;
      };
      label_bold = bold_at("交易代币");
      token_bold = bold_at(QString::fromUtf8(c.symbol));
      QTest::keyClick(box, Qt::Key_Escape);
    });
    window_->handle_start();
    EXPECT_EQ(format, Qt::RichText);
    EXPECT_THAT(rendered.toStdString(), HasSubstr(c.token_line));
    EXPECT_THAT(rendered.toStdString(), HasSubstr("🔄 交易次数:  3 次"));
    // No literal asterisks of the labels; the token list's markup is not markup.
    EXPECT_THAT(rendered.toStdString(), ::testing::Not(HasSubstr("**交易")));
    EXPECT_TRUE(label_bold);
    EXPECT_FALSE(token_bold);
    EXPECT_FALSE(window_->bot_running());
  }
}

TEST_F(WindowTest, NoServerAndNoCacheShowsLoadFailure) {
  server_up_ = false;
  make_window(options());
  auto* combo = child<QComboBox>("token_combo");
  ASSERT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->itemText(0), "加载失败");
  EXPECT_THAT(
      log_text().toStdString(),
      HasSubstr(
          "⚠️ 下载代币列表失败: Connection refused，尝试加载本地缓存\n"));
  field("token_search_input")->setText("a");
  EXPECT_EQ(combo->itemText(0), "未找到");
  SeenBox seen;
  answer_next_box(seen);
  window_->handle_start();
  EXPECT_EQ(seen.text, "请选择代币。");
}

TEST_F(WindowTest, SecretPanelSaveOutcomes) {
  make_window(options());
  QLineEdit* secret = field("secret_input");
  SeenBox seen;

  secret->setText("  jbswy3dpehpk3pxp \t");
  answer_next_box(seen);
  button("btn_save_secret")->click();
  EXPECT_EQ(seen.title, "成功");
  EXPECT_EQ(seen.text, "验证码密钥已设置成功！\n注意：关闭程序后需要重新设置。");
  EXPECT_EQ(seen.icon, QMessageBox::Information);
  EXPECT_EQ(bot_config().TOTP_SECRET(), "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(secret->text(), "  jbswy3dpehpk3pxp \t");  // left as typed
  EXPECT_THAT(log_text().toStdString(), HasSubstr("✅ 验证码密钥已在程序中设置。\n"));

  for (const char* bad : {"JBSW Y3DP EHPK 3PXP", "JBSWY3DPEHPK3PX", "JBSWY3DPEHPK3PX0", "秘密"}) {
    secret->setText(bad);
    answer_next_box(seen);
    button("btn_save_secret")->click();
    EXPECT_EQ(seen.title, "格式错误") << bad;
    EXPECT_EQ(seen.text, "密钥格式似乎不正确。\n请确保输入了正确的Google Authenticator密钥。");
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(bot_config().TOTP_SECRET(), "JBSWY3DPEHPK3PXP");  // the old one stays
  }

  // A form-valid secret that does not decode (a length that leaves 1, 3 or 6 characters
  // over a multiple of 8) is refused before it is stored; 24 characters decode.
  for (const char* undecodable :
       {"JBSWY3DPEHPK3PXPA", "JBSWY3DPEHPK3PXPABC", "JBSWY3DPEHPK3PXPABCDEF"}) {
    secret->setText(undecodable);
    answer_next_box(seen);
    button("btn_save_secret")->click();
    EXPECT_EQ(seen.title, "格式错误") << undecodable;
    EXPECT_EQ(seen.text, "密钥长度不正确，无法解码为验证器密钥。\n请检查是否漏输或多输了字符。");
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(bot_config().TOTP_SECRET(), "JBSWY3DPEHPK3PXP");
  }
  secret->setText("JBSWY3DPEHPK3PXPABCDEFGH");
  answer_next_box(seen);
  button("btn_save_secret")->click();
  EXPECT_EQ(seen.title, "成功");
  EXPECT_EQ(bot_config().TOTP_SECRET(), "JBSWY3DPEHPK3PXPABCDEFGH");

  secret->setText("   ");
  answer_next_box(seen);
  button("btn_save_secret")->click();
  EXPECT_EQ(seen.title, "提示");
  EXPECT_EQ(seen.text, "验证码密钥已清空。");
  EXPECT_TRUE(bot_config().TOTP_SECRET().empty());
  EXPECT_THAT(log_text().toStdString(), ::testing::EndsWith("验证码密钥已清空。\n"));
}

TEST_F(WindowTest, SecretPanelTestOutcomes) {
  make_window(options());
  QLineEdit* secret = field("secret_input");
  SeenBox seen;

  // Invalid form.
  secret->setText("JBSWY3DPEHPK3PX");
  answer_next_box(seen);
  button("btn_test_secret")->click();
  EXPECT_EQ(seen.title, "格式错误");
  EXPECT_EQ(seen.text, "请输入有效的密钥后再进行测试。");

  // Valid form, not a base32 length: the generator fails.
  secret->setText("JBSWY3DPEHPK3PXPA");
  answer_next_box(seen);
  button("btn_test_secret")->click();
  EXPECT_EQ(seen.title, "生成失败");
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  const std::string error = generate_totp_code("JBSWY3DPEHPK3PXPA", 0).error;
  EXPECT_EQ(seen.text.toStdString(),
            "无法根据您输入的密钥生成验证码，请检查密钥是否正确。\n错误: " + error);

  // Valid: the live dialog, refreshed every second until closed. The saved secret is
  // neither read nor changed.
  bot_config().set_TOTP_SECRET("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  secret->setText("jbswy3dpehpk3pxp");
  QStringList texts;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  on_next_modal([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    icon = box->icon();
    texts << box->windowTitle() << box->text();
    // Two refreshes later the text has been written again.
    QTest::qWait(2100);
    texts << box->text();
    box->button(QMessageBox::Ok)->click();
  });
  const std::int64_t before = QDateTime::currentSecsSinceEpoch();
  button("btn_test_secret")->click();
  const std::int64_t after = QDateTime::currentSecsSinceEpoch();
  ASSERT_EQ(texts.size(), 3);
  EXPECT_EQ(texts[0], "验证码测试");
  EXPECT_EQ(icon, QMessageBox::Information);
  const auto shows_a_current_code = [&](const QString& text) {
    for (std::int64_t t = before; t <= after; ++t) {
      const std::string code = generate_totp_code("JBSWY3DPEHPK3PXP", t).code;
      const int left = static_cast<int>(30 - t % 30);
      for (int l : {left, left == 30 ? 1 : left + 1, left - 1, left - 2}) {
        const std::string expected = fmt::format(
            "<h2>当前生成的验证码是: <font "
            "color='blue'>{}</font></h2>请立即与您身份验证器中显示的6位"
            "数字进行核对。<br><br>如果一致，说明密钥有效！<br><br><b><font "
            "color='red'>此验证码将在 "
            "{} 秒后更新</font></b>",
            code, l);
        if (text.toStdString() == expected)
          return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(shows_a_current_code(texts[1])) << texts[1].toStdString();
  EXPECT_TRUE(shows_a_current_code(texts[2])) << texts[2].toStdString();
  EXPECT_NE(texts[1], texts[2]);  // the countdown moved
  EXPECT_EQ(bot_config().TOTP_SECRET(), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

TEST_F(WindowTest, ProxyCheckButton) {
  std::vector<std::pair<std::string, std::string>> checks;
  GuiOptions opts = options();
  opts.session.check_proxy = [&](EventSink& sink, const std::string& proxy,
                                 const std::string& type_name) {
    checks.emplace_back(proxy, type_name);
    sink.log_signal({{"SUMMARY", "checked"}});
  };
  make_window(std::move(opts));
  auto* type = child<QComboBox>("proxy_type_combo");
  QPushButton* check = button("btn_test_proxy");

  field("proxy_string_input")->setText("127.0.0.1:8080");
  check->click();
  EXPECT_THAT(log_text().toStdString(),
              ::testing::EndsWith("ℹ️ 未设置代理，无需检测。\n"));
  type->setCurrentIndex(1);
  field("proxy_string_input")->setText("   ");
  check->click();
  EXPECT_EQ(log_text().count("ℹ️ 未设置代理，无需检测。"), 2);
  EXPECT_TRUE(check->isEnabled());
  EXPECT_TRUE(checks.empty());

  field("proxy_string_input")->setText(" 127.0.0.1:8080:u:p ");
  check->click();
  EXPECT_THAT(log_text().toStdString(), HasSubstr("▶️ 正在检测 HTTP 代理...\n"));
  EXPECT_FALSE(check->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return check->isEnabled(); }, 5000));
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].first, "127.0.0.1:8080:u:p");
  EXPECT_EQ(checks[0].second, "HTTP");
  EXPECT_THAT(log_text().toStdString(), ::testing::EndsWith("checked\n"));
}

TEST_F(WindowTest, StoredProxyFillsTheWidgets) {
  GuiOptions opts = options();
  opts.session.load_config = [](EventSink& sink) {
    sink.update_proxy_ui_signal("socks5", "10.0.0.1:1080");
  };
  make_window(std::move(opts));
  auto* type = child<QComboBox>("proxy_type_combo");
  ASSERT_TRUE(QTest::qWaitFor([&] { return type->currentText() == "SOCKS5"; }, 5000));
  EXPECT_EQ(field("proxy_string_input")->text(), "10.0.0.1:1080");
  EXPECT_EQ(bot_config().proxy(),
            std::make_pair(std::string("socks5"), std::string("10.0.0.1:1080")));

  window_->update_proxy_ui("ftp", "1.2.3.4:21");
  EXPECT_EQ(type->currentText(), "不使用");
  EXPECT_EQ(bot_config().PROXY_TYPE(), "ftp");  // kept as read
}

TEST_F(WindowTest, PasteDialogStartsAnImportWithTheProxyWidgets) {
  std::vector<std::string> imports;
  GuiOptions opts = options();
  opts.session.import_headers = [&](EventSink& sink, const std::string& text,
                                    const std::string& type_name, const std::string& proxy) {
    imports.push_back(text + "|" + type_name + "|" + proxy);
    sink.log_signal({{"SUMMARY", "imported"}});
  };
  make_window(std::move(opts));
  child<QComboBox>("proxy_type_combo")->setCurrentIndex(2);
  field("proxy_string_input")->setText(" 1.2.3.4:1080 ");

  answer_next_input(" \n\t ");
  button("btn_parse_headers")->click();
  answer_next_input("ignored", /*accept=*/false);
  button("btn_parse_headers")->click();
  EXPECT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(5)));
  EXPECT_TRUE(imports.empty());

  on_next_modal([](QWidget* modal) {
    auto* dialog = qobject_cast<QInputDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "粘贴请求头");
    EXPECT_EQ(dialog->labelText(), "请粘贴完整请求头：");
    EXPECT_TRUE(dialog->testOption(QInputDialog::UsePlainTextEditForTextInput));
    dialog->setTextValue("\ncookie: a=b\n");
    dialog->accept();
  });
  button("btn_parse_headers")->click();
  ASSERT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(5)));
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0], "\ncookie: a=b\n|SOCKS5|1.2.3.4:1080");
  EXPECT_TRUE(QTest::qWaitFor([&] { return log_text().endsWith("imported\n"); }, 5000));
}

TEST_F(WindowTest, SoundsLoadFromTheResourceDirectory) {
  make_window(options());
  QSignalSpy sounds(window_.get(), &BotGUI::sound_requested);
  for (auto* effect : window_->findChildren<QSoundEffect*>()) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return effect->status() != QSoundEffect::Loading; }, 5000));
    EXPECT_EQ(effect->status(), QSoundEffect::Ready) << effect->source().toString().toStdString();
  }
  window_->play_sound("gogo");
  window_->play_sound("unknown");
  EXPECT_EQ(sounds.count(), 2);
  EXPECT_EQ(log_text().count("提示：音效文件"), 0);
}

TEST_F(WindowTest, MissingSoundFileIsReportedInDebugMode) {
  GuiOptions opts = options();
  opts.resource_dir = dir_;  // holds no WAV files
  make_window(std::move(opts));
  answer_next_input("abcde123");
  child<QCheckBox>("debug_checkbox")->click();
  QTest::qWait(200);
  window_->play_sound("error");
  EXPECT_THAT(log_text().toStdString(),
              ::testing::EndsWith("提示：音效文件 error.wav 未能成功加载或路径错误。\n"));
}

}  // namespace
}  // namespace alpha::testing

namespace alpha::testing {
namespace {

using ::testing::HasSubstr;

// Confirms the start, then records the next box into `seen` and clicks its first button.
void confirm_then_answer(SeenBox& seen) {
  on_next_modal([&seen](QWidget* confirm) {
    for (QAbstractButton* b : qobject_cast<QMessageBox*>(confirm)->buttons()) {
      if (b->text() == "确认 (继续执行)")
        b->click();
    }
    answer_next_box(seen);
  });
}

struct NumberCase {
  const char* count;
  const char* amount;
  const char* delay;
  const char* refusal;  // nullptr: Start gets to its confirmation
};

TEST_F(WindowTest, TypedNumbersOutsideTheirRangeAreRefused) {
  make_window(options());
  make_startable();
  const char* format = "交易参数格式不正确，必须是数字。";
  const char* amount = "交易金额必须在 0.1 到 1000000 USDT 之间。";
  const char* delay = "轮次间隔必须在 0 到 3600 秒之间。";
  const NumberCase cases[] = {
      {"3", "9.9e999999", "2", amount},  // once thrown out of the confirmation's arithmetic
      {"3", "1e7", "2", amount},          {"3", "1000000.01", "2", amount},
      {"3", "0.09", "2", amount},         {"3", "0", "2", amount},
      {"3", "-10", "2", amount},          {"3", "10", "-0.5", delay},
      {"3", "10", "3600.5", delay},       {"3", "10", "1e300", delay},
      {"3", "10", "9.9e999999", format},  // beyond a double
      {"99999999999", "10", "2", format}, {"3", "0.1", "0", nullptr},
      {"3", "1000000", "3600", nullptr},  {"2147483647", "1000000", "2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.count) + " / " + c.amount + " / " + c.delay);
    bot_config().set_TRADE_AMOUNT_USDT(Decimal(10));
    bot_config().set_FIXED_DELAY_SECONDS(2.0);
    field("trade_count_input")->setText(c.count);
    field("trade_amount_input")->setText(c.amount);
    field("trade_delay_input")->setText(c.delay);
    SeenBox seen;
    answer_next_box(seen, c.refusal ? QString() : QString("取消 (调整设置)"));
    window_->handle_start();
    EXPECT_FALSE(window_->bot_running());
    if (c.refusal) {
      EXPECT_EQ(seen.title, "提示");
      EXPECT_EQ(seen.text, c.refusal);
      // A refused value is never stored.
      EXPECT_EQ(bot_config().TRADE_AMOUNT_USDT(), Decimal(10));
      EXPECT_EQ(bot_config().FIXED_DELAY_SECONDS(), 2.0);
    } else {
      EXPECT_EQ(seen.title, "确认交易任务");
    }
  }
  EXPECT_FALSE(engine_->started);
}

TEST_F(WindowTest, ARunTradesWhatWasConfirmedAndLocksItsWidgets) {
  make_window(options());
  make_startable();
  // A background write while the confirmation is open (an import, a check) does not
  // change what the confirmed run trades.
  on_next_modal([](QWidget* confirm) {
    bot_config().set_token("XYZ", "ALPHA_XYZ", "ALPHA_XYZUSDT");
    for (QAbstractButton* b : qobject_cast<QMessageBox*>(confirm)->buttons()) {
      if (b->text() == "确认 (继续执行)")
        b->click();
    }
  });
  window_->handle_start();
  ASSERT_TRUE(window_->bot_running());
  EXPECT_EQ(engine_->symbol, "ABC");
  window_->update_info();
  EXPECT_EQ(info("info_symbol")->text(), "ABC");  // the run's token, not the record's

  const char* locked[] = {"token_combo",        "token_search_input", "proxy_type_combo",
                          "proxy_string_input", "btn_parse_headers",  "btn_test_proxy"};
  for (const char* name : locked)
    EXPECT_FALSE(child<QWidget>(name)->isEnabled()) << name;
  // The handlers behind the locked buttons do nothing during a run.
  window_->handle_proxy_test_button_click();
  window_->parse_headers_dialog();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_FALSE(log_text().contains("代理"));

  window_->handle_stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 10000));
  for (const char* name : locked)
    EXPECT_TRUE(child<QWidget>(name)->isEnabled()) << name;
}

TEST_F(WindowTest, CloseDuringARunAsksThenClosesAfterTheCleanup) {
  QApplication::setQuitOnLastWindowClosed(false);
  make_window(options());
  make_startable();
  SeenBox confirm;
  answer_next_box(confirm, "确认 (继续执行)");
  window_->handle_start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine_->started.load(); }, 5000));

  SeenBox ask;
  answer_next_box(ask, "取消");
  EXPECT_FALSE(window_->close());
  EXPECT_EQ(ask.title, "交易仍在运行");
  EXPECT_EQ(ask.text,
            "交易仍在运行。关闭窗口将先停止交易：撤销挂单并卖出剩余代币，清理完成后窗口自动关闭。"
            "\n\n确定要停止交易并关闭窗口吗？");
  EXPECT_EQ(ask.buttons, (QStringList{"停止并关闭", "取消"}));
  EXPECT_EQ(ask.parent, window_.get());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(engine_->stop_requested);
  EXPECT_FALSE(window_->close_pending());

  answer_next_box(ask, "停止并关闭");
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(engine_->stop_requested);
  EXPECT_TRUE(window_->close_pending());
  EXPECT_EQ(button("btn_stop")->text(), "正在停止...");
  EXPECT_THAT(log_text().toStdString(), HasSubstr("⏳ 正在停止交易，清理完成后窗口将自动关闭...\n"));
  EXPECT_TRUE(window_->isVisible());  // until the cleanup has ended

  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->isVisible(); }, 10000));
  EXPECT_FALSE(window_->bot_running());
  EXPECT_THAT(log_text().toStdString(), HasSubstr("✅ 交易任务已完全结束。\n"));
  QApplication::setQuitOnLastWindowClosed(true);
}

TEST_F(WindowTest, CloseWithoutARunClosesAtOnce) {
  QApplication::setQuitOnLastWindowClosed(false);
  make_window(options());
  EXPECT_TRUE(window_->close());
  EXPECT_FALSE(window_->isVisible());

  // A run that ends while the question is open: the confirmed close closes at once.
  make_window(options());
  make_startable();
  SeenBox seen;
  answer_next_box(seen, "确认 (继续执行)");
  window_->handle_start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine_->started.load(); }, 5000));
  on_next_modal([&](QWidget* ask) {
    engine_->finish_by_itself = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 5000));
    for (QAbstractButton* b : qobject_cast<QMessageBox*>(ask)->buttons()) {
      if (b->text() == "停止并关闭")
        b->click();
    }
  });
  EXPECT_TRUE(window_->close());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(engine_->stop_requested);
  QApplication::setQuitOnLastWindowClosed(true);
}

// A cleanup that does not end: a second close, or the time limit, closes at once with
// a warning of what may be left on the exchange.
TEST_F(WindowTest, StuckCleanupClosesOnSecondCloseOrTimeLimit) {
  QApplication::setQuitOnLastWindowClosed(false);
  for (const bool second_close : {true, false}) {
    SCOPED_TRACE(second_close ? "second close" : "time limit");
    engine_ = std::make_shared<FakeEngineState>();
    engine_->ignore_stop = true;
    GuiOptions gui = options();
    gui.close_timeout =
        second_close ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(200);
    make_window(std::move(gui));
    make_startable();
    SeenBox seen;
    answer_next_box(seen, "确认 (继续执行)");
    window_->handle_start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine_->started.load(); }, 5000));
    answer_next_box(seen, "停止并关闭");
    EXPECT_FALSE(window_->close());
    ASSERT_TRUE(window_->close_pending());

    SeenBox forced;
    answer_next_box(forced);
    if (second_close) {
      EXPECT_TRUE(window_->close());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->isVisible(); }, 5000));
    EXPECT_EQ(forced.title, "强制关闭");
    EXPECT_EQ(forced.text,
              "交易的最终清理尚未完成，窗口将立即关闭。\n\n"
              "交易所可能仍有挂单或未卖出的代币，请登录交易所检查并手动处理，避免损失。");
    EXPECT_EQ(forced.icon, QMessageBox::Warning);
    EXPECT_TRUE(window_->bot_running());  // closed before the run ended

    engine_->finish_by_itself = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 10000));
    window_->wait_for_background_tasks(std::chrono::seconds(10));
    window_.reset();
  }
  QApplication::setQuitOnLastWindowClosed(true);
}

struct EndingCase {
  const char* name;
  RunEnd end;
  std::optional<Decimal> final;
  std::optional<Decimal> own;  // the run's own result, exact unless `own_estimated`
  bool own_estimated;
  const char* pnl;
  const char* style;
  const char* line;  // what the log view says of the ending; nullptr: nothing more
  bool dialog;       // "交易异常终止"
  const char* sound;
};

TEST_F(WindowTest, HowARunEndedIsShown) {
  const char* fatal_line =
      "🚨 交易因严重错误中止，最终清理可能未完成：交易所可能仍有挂单或未卖出的代币，请立即检查。";
  // The result row is the run's own result, whatever the balance did meanwhile.
  const EndingCase cases[] = {
      {"fatal", RunEnd::Other, Decimal("101.5"), Decimal("1.5"), false, "未知",
       "color: darkorange;", fatal_line, true, "error"},
      {"balance unread", RunEnd::Success, std::nullopt, Decimal("-0.5"), false, "-0.5000",
       "color: red;",
       "⚠️ "
       "最终余额查询失败，账户资金变化未知，请至交易所核对资金账户。",
       false, "success"},
      {"funds too low", RunEnd::AwaitingFunds, Decimal("101.5"), Decimal("1.5"), false, "+0.0000",
       "color: green;", nullptr, false, "error"},
      {"success", RunEnd::Success, Decimal("99"), Decimal("-1"), false, "-1.0000", "color: red;",
       nullptr, false, "success"},
      {"reports missing", RunEnd::Success, Decimal("99"), Decimal("-1"), true, "≈-1.0000",
       "color: red;", nullptr, false, "success"},
      {"nothing known of the run's own", RunEnd::Success, Decimal("99"), std::nullopt, false,
       "未知", "color: darkorange;", nullptr, false, "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_shared<FakeEngineState>();
    engine_->end = c.end;
    engine_->final = c.final;
    engine_->own = c.own;
    engine_->own_exact = !c.own_estimated;
    engine_->finish_by_itself = true;
    make_window(options());
    make_startable();
    QSignalSpy sounds(window_.get(), &BotGUI::sound_requested);
    SeenBox dialog;
    if (c.dialog) {
      confirm_then_answer(dialog);
    } else {
      answer_next_box(dialog, "确认 (继续执行)");
    }
    window_->handle_start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 10000));
    if (c.dialog) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.title == "交易异常终止"; }, 10000));
      EXPECT_EQ(dialog.text,
                "机器人因严重错误已停止，最终清理可能没有完成。\n\n"
                "请至交易所检查是否存在挂单或未卖出的代币，避免损失。");
      EXPECT_EQ(dialog.icon, QMessageBox::Critical);
    }
    EXPECT_EQ(info("info_pnl")->text(), c.pnl);
    EXPECT_EQ(info("info_pnl")->styleSheet(), c.style);
    EXPECT_EQ(sounds.last().value(0).toString(), c.sound);
    const std::string log = log_text().toStdString();
    if (c.line) {
      EXPECT_THAT(log, HasSubstr(std::string("✅ 交易任务已完全结束。\n") + c.line + "\n"));
    } else {
      EXPECT_THAT(log, ::testing::EndsWith("✅ 交易任务已完全结束。\n"));
    }
    window_->wait_for_background_tasks(std::chrono::seconds(10));
    window_.reset();
  }
}

// Without debug mode the window says why a run stopped, beside what may be left, in the
// log view and in the fatal stop's dialog; the exchange's text is never read as markup.
TEST_F(WindowTest, AStopShowsItsReasonWithoutDebugMode) {
  const struct {
    const char* name;
    RunEnd end;
    const char* reason;
    const char* line;
    const char* dialog;  // nullptr: no fatal stop dialog
  } cases[] = {
      {"fatal", RunEnd::Other, "卖单失败: <b>Order would immediately match</b>",
       "🚨 交易因严重错误中止（原因: 卖单失败: <b>Order would immediately match</b>），"
       "最终清理可能未完成：交易所可能仍有挂单或未卖出的代币，请立即检查。",
       "机器人因严重错误已停止，最终清理可能没有完成。\n\n"
       "原因: 卖单失败: <b>Order would immediately match</b>\n\n"
       "请至交易所检查是否存在挂单或未卖出的代币，避免损失。"},
      {"network", RunEnd::NetworkError, "❌ 状态机遇到网络异常 (第 5/5 次): 资金账户余额查询失败",
       "🚨 交易因网络问题中止（原因: ❌ 状态机遇到网络异常 (第 5/5 次): 资金账户余额查询失败），"
       "最终清理可能未完成：交易所可能仍有挂单或未卖出的代币，请立即检查。",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_shared<FakeEngineState>();
    engine_->end = c.end;
    engine_->reason = c.reason;
    engine_->finish_by_itself = true;
    make_window(options());
    make_startable();
    SeenBox dialog;
    SeenBox network;
    if (c.dialog) {
      confirm_then_answer(dialog);
    } else {
      on_next_modal([&network](QWidget* confirm) {
        for (QAbstractButton* b : qobject_cast<QMessageBox*>(confirm)->buttons()) {
          if (b->text() == "确认 (继续执行)")
            b->click();
        }
        answer_next_box(network);
      });
    }
    window_->handle_start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 10000));
    if (c.dialog) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.title == "交易异常终止"; }, 10000));
      EXPECT_EQ(dialog.text, c.dialog);
      auto* box = window_->findChild<QMessageBox*>("fatal_end_dialog");
      EXPECT_TRUE(box == nullptr || box->textFormat() == Qt::PlainText);
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return network.title == "网络连接失败"; }, 10000));
    }
    EXPECT_FALSE(window_->debug_mode_authorized());
    EXPECT_THAT(log_text().toStdString(), HasSubstr(std::string("\n") + c.line + "\n"));
    window_->wait_for_background_tasks(std::chrono::seconds(10));
    window_.reset();
  }
}

}  // namespace
}  // namespace alpha::testing
