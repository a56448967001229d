// The alert settings in the window: an http:// address is refused with a box, an https://
// one is kept in config.json, and "测试通知" reaches a local HTTPS receiver (test
// certificate authority) and says so in the log view.

#include "common/bot_config.h"
#include "common/json_util.h"
#include "frontend/alert_sender.h"
#include "frontend/config_file.h"
#include "net/http/http_client.h"
#include "support/test_pki.h"
#include "support/tls_test_server.h"
#include "window_test_support.h"

namespace alpha::testing {
namespace {

using ::testing::HasSubstr;

// The whole dialog session runs inside one modal handler: a refused save, then a test send with a
// good address, then close. The checks after it compare the three places a saved address must
// reach: the live settings, config.json and the receiver.
TEST_F(WindowTest, AlertSettingsRefuseHttpKeepHttpsAndSendATest) {
  test::TestCertificateAuthority authority;
  authority.write_certificate(dir_ / "ca.pem");
  // The receiver's certificate is issued by the test authority, so the client is given that
  // authority's file to accept it.
  HttpClient http(HttpClientOptions{.extra_ca_file = (dir_ / "ca.pem").string()});
  test::TlsTestServer receiver(authority.issue({"localhost"}, {"127.0.0.1"}),
                               [](const test::TestRequest&) {
                                 return test::TestResponse{200, {}, R"({"errcode":0})"};
                               });
  AlertSenderOptions sender_options;
  // The target is a callback, read when it is asked for. The address is typed only later in the
  // dialog, so a value copied here would miss it.
  sender_options.target = [] { return alert_target_of(bot_config()); };
  sender_options.transport = &http;
  auto sender = std::make_shared<AlertSender>(std::move(sender_options));

  GuiOptions gui = options();
  gui.alerts = sender;
  make_window(gui);
  window_->log({{"SUMMARY", "-"}});  // the log view shows SUMMARY lines only
  const QString https = QString("https://127.0.0.1:%1/hook?key=k").arg(receiver.port());

  SeenBox refused;
  // Set before the link is activated, because the dialog is opened and closed within that call.
  on_next_modal([&](QWidget* modal) {
    EXPECT_EQ(modal->objectName(), "alert_dialog");
    EXPECT_EQ(modal->windowTitle(), "通知设置");
    auto* url = modal->findChild<QLineEdit*>("alert_url_input");
    auto* format = modal->findChild<QComboBox*>("alert_format_combo");
    ASSERT_TRUE(url && format);
    url->setText("http://127.0.0.1:1/hook");
    // The answer is prepared before the click, since the refusal box opens during it.
    answer_next_box(refused);
    modal->findChild<QPushButton*>("btn_save_alert")->click();
    url->setText(https);
    format->setCurrentIndex(1);                                 // JSON
    modal->findChild<QPushButton*>("btn_test_alert")->click();  // saves, then sends
    modal->findChild<QPushButton*>("btn_close_alert")->click();
  });
  emit child<QLabel>("alert_link")->linkActivated("alerts");

  EXPECT_EQ(refused.title, "通知地址无效");
  EXPECT_THAT(refused.text.toStdString(), HasSubstr("https://"));
  EXPECT_EQ(bot_config().ALERT_URL(), https.toStdString());
  EXPECT_EQ(bot_config().ALERT_FORMAT(), "json");
  const ConfigFileRead stored = read_config_file(dir_ / "config.json");
  ASSERT_EQ(stored.status, ConfigFileRead::Status::Loaded);
  EXPECT_EQ(stored.config.alert_url, https.toStdString());
  EXPECT_EQ(stored.config.alert_format, "json");

  // The send is waited for first. Its log line can come later through the event loop, which
  // qWaitFor keeps running while it polls.
  ASSERT_TRUE(sender->wait_idle(std::chrono::seconds(10)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().contains("✅ 测试通知已发送。"); }, 5000))
      << log_text().toStdString();
  EXPECT_TRUE(log_text().contains("✅ 通知地址已保存。"));
  EXPECT_FALSE(log_text().contains(https));  // the address may hold a webhook key
  const auto requests = receiver.requests();
  // Exactly one request: saving the address posts nothing by itself, and the test button sends
  // once.
  ASSERT_EQ(requests.size(), 1u);
  const auto body = parse_json(requests[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["event"], "test");
}

TEST_F(WindowTest, StoredAlertAddressIsInForceFromTheStart) {
  // Written before the window exists, so the values checked below can only come from the window
  // loading the file.
  ASSERT_FALSE(save_alert_settings(dir_ / "config.json", "https://127.0.0.1:9/x", "json"));
  make_window(options());
  EXPECT_EQ(bot_config().ALERT_URL(), "https://127.0.0.1:9/x");
  EXPECT_EQ(bot_config().ALERT_FORMAT(), "json");
}

TEST_F(WindowTest, UnfinishedRunAtStartIsAlerted) {
  struct Recorder final : AlertSink {
    std::vector<AlertEvent> events;
    // The completion callback is dropped, so this sink suits only tests that do not wait for
    // delivery.
    void alert(AlertEvent event, AlertDone) override { events.push_back(std::move(event)); }
  };
  auto recorder = std::make_shared<Recorder>();
  GuiOptions gui = options();
  gui.alerts = recorder;
  // Stands in for the journal: one run with a start and 99.9 tokens left over, which is the figure
  // the alert text must repeat.
  gui.recovery.read_journal = [] {
    JournalKnowledge knowledge;
    UnfinishedRun unfinished;
    unfinished.run.id = 7;
    unfinished.run.start.token = "ALPHA_ABC";
    unfinished.run.start.started_at_ms = 1'700'000'000'000;
    unfinished.tokens_left = Decimal("99.9");
    knowledge.unfinished = unfinished;
    return knowledge;
  };
  SeenBox notice;
  // The notice appears while the window is being made, so its answer has to be ready beforehand.
  answer_next_box(notice);
  make_window(gui);
  EXPECT_EQ(notice.title, "上次运行未正常结束");
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0].kind, AlertKind::RecoveryNeeded);
  EXPECT_EQ(recorder->events[0].token, "ALPHA_ABC");
  // The run never recorded an end, so the alert leaves the result empty and does not claim 0.
  EXPECT_EQ(recorder->events[0].result, std::nullopt);
  EXPECT_THAT(recorder->events[0].detail, HasSubstr("99.9"));
}

}  // namespace
}  // namespace alpha::testing
