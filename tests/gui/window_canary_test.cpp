// Secrets never leave memory except to the exchange and the proxy: one whole session in
// the window against the simulator, through an authenticating HTTP proxy, with canary
// values in the session headers, the authenticator secret and the proxy password, and
// the listen keys the simulator hands out. Afterwards none of them may appear on the
// console (every line, DEBUG included), in the log view (debug mode on) or in any file
// the program wrote besides config.json, which holds the session by design.

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "core/base/proxy_parser.h"
#include "frontend/config_file.h"
#include "sim_harness.h"
#include "support/proxy_servers.h"
#include "window_test_support.h"

namespace alpha::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kCookie = "p20t=CANARY-cookie-7f3a91";
constexpr const char* kCsrf = "CANARY-csrf-0b62d4";
constexpr const char* kSecret = "KANARYSECRETKEYQ7777";  // base32: A-Z and 2-7
constexpr const char* kProxyUser = "canaryuser";
constexpr const char* kProxyPassword = "CANARY-proxy-pw-5e1d";

template <class W>
W* find(BotGUI& window, const char* name) {
  return window.findChild<W*>(name);
}

// What a failing assertion may print: the text with every secret blanked out.
std::string redacted(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty())
      continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "<secret>");
  }
  return text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WindowCanaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_console_output_enabled(true);
    BotConfig& config = bot_config();
    config.set_session({}, {});
    config.set_token({}, {}, {});
    config.set_TOTP_SECRET({});
    config.set_proxy("none", {});
  }
  void TearDown() override { set_console_output_enabled(true); }
};

TEST_F(WindowCanaryTest, NoSecretReachesConsoleLogViewOrFiles) {
  std::vector<std::string> console_lines;
  std::mutex console_mutex;
  ScopedLogObserver observer([&](LogLevel, const std::string& line) {
    std::lock_guard lock(console_mutex);
    console_lines.push_back(line);
  });
  ::testing::internal::CaptureStderr();

  sim::SimOptions options;
  options.tick_interval = std::chrono::milliseconds(50);
  options.totp_secret = kSecret;
  auto harness = std::make_unique<SimHarness>(options);
  ASSERT_EQ(harness->error(), "");
  sim::Simulator& sim = harness->sim();
  sim.set_session_headers({{"cookie", kCookie}, {"csrftoken", kCsrf}});
  test::TinyProxy proxy({sim.port()}, {kProxyUser, kProxyPassword});
  const std::string proxy_string =
      fmt::format("127.0.0.1:{}:{}:{}", proxy.port(), kProxyUser, kProxyPassword);

  // The start-up check: the stored session and proxy of config.json.
  LocalConfig stored;
  stored.request_headers["accept"] = "*/*";
  stored.request_headers["cookie"] = kCookie;
  stored.request_headers["csrftoken"] = kCsrf;
  stored.proxy_type = "http";
  stored.proxy_string = proxy_string;
  const auto config_path = harness->program_dir() / kConfigFileName;
  ASSERT_FALSE(write_config_file(config_path, stored));

  GuiOptions gui = harness->gui_options();
  gui.resource_dir = ALPHA_RESOURCE_DIR;
  auto window = std::make_unique<BotGUI>(std::move(gui));
  auto log_text = [&] { return find<QTextEdit>(*window, "log_output")->toPlainText(); };
  auto secrets = [&] {
    std::vector<std::string> all{"CANARY-cookie-7f3a91",
                                 kCsrf,
                                 kSecret,
                                 kProxyPassword,
                                 percent_encode_userinfo(kProxyPassword),
                                 sim.listen_key(),
                                 bot_config().LISTEN_KEY()};
    return all;
  };
  auto shown = [&] { return redacted(log_text().toStdString(), secrets()); };
  window->show_and_start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->token_list_loading(); }, 30000));
  auto* debug = find<QCheckBox>(*window, "debug_checkbox");
  answer_next_input("abcde123");
  debug->click();
  ASSERT_TRUE(debug->isChecked());
  ASSERT_TRUE(window->wait_for_background_tasks(std::chrono::seconds(30)));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return log_text().contains("✅ 请求头验证完成，KEY 有效。"); }, 20000))
      << shown();
  EXPECT_THAT(log_text().toStdString(), HasSubstr("✅ 代理可用。出口 IP"));

  // A header import through the proxy: a pasted block with the canaries.
  answer_next_input(QString::fromStdString(fmt::format(
      ":authority: {}\naccept: */*\ncookie: {}\ncsrftoken: {}\n", sim.host(), kCookie, kCsrf)));
  find<QPushButton>(*window, "btn_parse_headers")->click();
  ASSERT_TRUE(window->wait_for_background_tasks(std::chrono::seconds(30)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().contains("✅ KEY 获取完成"); }, 20000))
      << shown();

  // A proxy check with the button.
  find<QPushButton>(*window, "btn_test_proxy")->click();
  ASSERT_TRUE(window->wait_for_background_tasks(std::chrono::seconds(30)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().count("✅ 代理可用。出口 IP") >= 2; }, 20000))
      << shown();

  // The authenticator secret, then a run whose first order meets a risk challenge.
  find<QLineEdit>(*window, "secret_input")->setText(kSecret);
  SeenBox saved;
  answer_next_box(saved);
  find<QPushButton>(*window, "btn_save_secret")->click();
  ASSERT_EQ(bot_config().TOTP_SECRET(), kSecret);
  sim.challenge_orders(sim::RiskChallenge{}, 1);

  find<QLineEdit>(*window, "token_search_input")->setText("simb");
  ASSERT_EQ(bot_config().SYMBOL(), "SIMB");
  find<QLineEdit>(*window, "trade_count_input")->setText("1");
  find<QLineEdit>(*window, "trade_amount_input")->setText("10");
  find<QLineEdit>(*window, "trade_delay_input")->setText("0");
  SeenBox confirm;
  answer_next_box(confirm, "确认 (继续执行)");
  find<QPushButton>(*window, "btn_start")->click();
  ASSERT_TRUE(window->bot_running());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->bot_running(); }, 90000)) << shown();
  const std::string view = log_text().toStdString();
  EXPECT_THAT(view, HasSubstr("✅ 交易任务已完全结束。"));
  EXPECT_GE(sim.requests(sim::Endpoint::Verify).size(), 1u) << shown();
  EXPECT_TRUE(sim.open_orders().empty());

  const std::set<std::string> listen_keys{sim.listen_key(), bot_config().LISTEN_KEY()};
  ASSERT_TRUE(window->wait_for_background_tasks(std::chrono::seconds(30)));
  window.reset();

  // Every file the program wrote, config.json aside.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(harness->program_dir())) {
    if (entry.is_regular_file() && entry.path().filename() != kConfigFileName)
      files.emplace_back(entry.path().filename().string(), read_file(entry.path()));
  }
  EXPECT_FALSE(files.empty());  // the token cache at least
  // config.json does hold the session (and only there is it allowed).
  EXPECT_THAT(read_file(config_path), HasSubstr(kCsrf));

  const std::string console = ::testing::internal::GetCapturedStderr();
  std::string observed;
  {
    std::lock_guard lock(console_mutex);
    for (const auto& line : console_lines)
      observed += line + "\n";
  }
  std::vector<std::string> canaries{"CANARY-cookie-7f3a91", kCsrf, kSecret, kProxyPassword,
                                    percent_encode_userinfo(kProxyPassword)};
  for (const auto& key : listen_keys) {
    ASSERT_GE(key.size(), 16u);
    canaries.push_back(key);
  }
  std::vector<std::pair<std::string, const std::string*>> places{
      {"console", &console}, {"console lines", &observed}, {"log view", &view}};
  for (const auto& [name, content] : files)
    places.emplace_back(name, &content);
  for (const auto& [place, content] : places) {
    for (const auto& canary : canaries) {
      // The canary's position only: the content around it may hold other secrets.
      EXPECT_EQ(content->find(canary), std::string::npos)
          << "a secret of " << canary.size() << " characters in " << place;
    }
  }
  // The scan saw the run's console lines (a bare truth value: the text is not printed).
  EXPECT_TRUE(observed.find("机器人正在启动...") != std::string::npos);
  harness.reset();
}

}  // namespace
}  // namespace alpha::testing
