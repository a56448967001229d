// The start-up loading, the header import and the proxy check against the simulator
// over loopback TLS, with real proxies (tinyproxy, microsocks) in between.

#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/console_log.h"
#include "common/file_locations.h"
#include "frontend/config_file.h"
#include "frontend/session_import.h"
#include "net/http/http_client.h"
#include "recording_sink.h"
#include "sim/alpha_sim.h"
#include "support/proxy_servers.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

using alpha::test::read_file;
using alpha::test::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using testing_support::RecordingSink;

// Made-up session that the simulator is told to require.
constexpr const char* kCookie = "p20t=web.SECRETSESSION; lang=zh-CN";
constexpr const char* kCsrf = "SECRETCSRF";

HeaderMap session_headers() {
  HeaderMap h;
  h["accept"] = "*/*";
  h["clienttype"] = "web";
  h["cookie"] = kCookie;
  h["csrftoken"] = kCsrf;
  return h;
}

class StartupAgainstSim : public testing::Test {
 protected:
  static sim::SimOptions sim_options() {
    sim::SimOptions options;
    options.session_headers = {{"cookie", kCookie}, {"csrftoken", kCsrf}};
    options.tick_interval = std::chrono::milliseconds(0);
    return options;
  }

  StartupAgainstSim() : sim_(sim_options()) {
    set_console_output_enabled(false);
    std::string error;
    if (!sim_.start(&error))
      throw std::runtime_error("simulator did not start: " + error);
    HttpClientOptions options;
    options.extra_ca_file = sim_.ca_file().string();
    http_.emplace(options);
    ctx_.emplace(SessionContext{config_, sink_, *http_, dir_.path() / kConfigFileName, sim_.host(),
                                sim_.host()});
  }
  ~StartupAgainstSim() override { set_console_output_enabled(true); }

  const SessionContext& ctx() const { return *ctx_; }

  void write_config(const std::string& proxy_type, const std::string& proxy_string) {
    LocalConfig file;
    file.request_headers = session_headers();
    file.listen_key = "stale-key";
    file.proxy_type = proxy_type;
    file.proxy_string = proxy_string;
    ASSERT_EQ(write_config_file(ctx().config_path, file), std::nullopt);
  }

  std::size_t listen_key_requests() const { return sim_.requests(sim::Endpoint::ListenKey).size(); }

  void expect_no_secret_in_lines() const {
    for (const auto& [level, text] : sink_.lines()) {
      EXPECT_THAT(text, Not(HasSubstr("SECRET"))) << text;
      EXPECT_THAT(text, Not(HasSubstr(sim_.listen_key()))) << text;
    }
  }

  TempDir dir_;
  sim::Simulator sim_;
  std::optional<HttpClient> http_;
  BotConfig config_;
  RecordingSink sink_;
  std::optional<SessionContext> ctx_;
};

TEST_F(StartupAgainstSim, NoFile) {
  load_and_validate_config_sequence(ctx());
  // The first start says what to paste where.
  ASSERT_EQ(sink_.texts().size(), 1u);
  EXPECT_THAT(sink_.texts()[0], StartsWith("▶️ 未找到本地配置文件。首次使用："));
  EXPECT_THAT(sink_.texts()[0], HasSubstr("请求头，然后点击“解析请求头”并粘贴。"));
  EXPECT_EQ(config_.PROXY_TYPE(), "none");
  EXPECT_THAT(sim_.requests(), IsEmpty());
}

TEST_F(StartupAgainstSim, BadJson) {
  std::ofstream(ctx().config_path) << "{\"request_headers\": {\"cookie\": \"SECRET";
  // Owner-only, as the program writes it: a looser file would add the line that tightens it.
  std::filesystem::permissions(
      ctx().config_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  load_and_validate_config_sequence(ctx());
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_THAT(sink_.lines()[0].second, StartsWith("🚨 加载本地配置失败: "));
  EXPECT_THAT(sink_.proxy_ui(), IsEmpty());
  EXPECT_TRUE(config_.REQUEST_HEADERS().empty());
  EXPECT_THAT(sim_.requests(), IsEmpty());
  expect_no_secret_in_lines();
}

TEST_F(StartupAgainstSim, ValidHeadersFetchAFreshKey) {
  write_config("none", "");
  load_and_validate_config_sequence(ctx());
  EXPECT_THAT(sink_.texts(), ElementsAre("▶️ 未配置代理，直接加载请求头...",
                                         "✅ 请求头验证完成，KEY 有效。"));
  EXPECT_THAT(sink_.proxy_ui(), ElementsAre(std::pair<std::string, std::string>{"none", ""}));
  EXPECT_EQ(config_.LISTEN_KEY(), sim_.listen_key());
  EXPECT_NE(config_.LISTEN_KEY(), "stale-key");
  EXPECT_EQ(config_.REQUEST_HEADERS().size(), 4u);

  // The stored headers went out as they are, with the empty JSON body.
  auto requests = sim_.requests(sim::Endpoint::ListenKey);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("cookie"), kCookie);
  EXPECT_EQ(requests[0].header("csrftoken"), kCsrf);
  EXPECT_EQ(requests[0].header("clienttype"), "web");
  expect_no_secret_in_lines();
}

TEST_F(StartupAgainstSim, LapsedLoginClearsTheSessionAndKeepsTheFile) {
  write_config("none", "");
  const std::string before = read_file(ctx().config_path);
  sim_.set_session_valid(false);
  load_and_validate_config_sequence(ctx());
  EXPECT_THAT(sink_.texts(), ElementsAre("▶️ 未配置代理，直接加载请求头...",
                                         "🚨 请求头授权已过期，请在网站扫码登录后抓取。"));
  EXPECT_TRUE(config_.REQUEST_HEADERS().empty());
  EXPECT_EQ(config_.LISTEN_KEY(), "");
  EXPECT_EQ(read_file(ctx().config_path), before);
  EXPECT_EQ(listen_key_requests(), 1u);
  expect_no_secret_in_lines();
}

// Through real proxies with a password, the way the traffic will use them.
TEST_F(StartupAgainstSim, ProxyGoodThroughTinyproxy) {
  test::ProxyCredentials credentials;  // tinyproxy takes only [-a-z0-9._] in BasicAuth
  test::TinyProxy proxy({sim_.port()}, credentials);
  const std::string proxy_string = "127.0.0.1:" + std::to_string(proxy.port()) + ":" +
                                   credentials.user + ":" + credentials.password;
  write_config("http", proxy_string);
  load_and_validate_config_sequence(ctx());
  EXPECT_THAT(sink_.texts(), ElementsAre("▶️ 正在加载并检测 HTTP 代理...",
                                         "✅ 代理可用。出口 IP: 127.0.0.1",
                                         "▶️ 代理验证成功，开始加载请求头...",
                                         "✅ 请求头验证完成，KEY 有效。"));
  EXPECT_EQ(config_.proxy(), (std::pair<std::string, std::string>{"http", proxy_string}));
  EXPECT_EQ(config_.LISTEN_KEY(), sim_.listen_key());
}

// A password holding "@": the check encodes it as the traffic does, so both the check
// and the header request pass.
TEST_F(StartupAgainstSim, ProxyGoodThroughMicrosocks) {
  test::ProxyCredentials credentials{"tester", "p@ss-word"};
  test::MicroSocks proxy(credentials);
  const std::string proxy_string =
      "127.0.0.1:" + std::to_string(proxy.port()) + ":tester:p@ss-word";
  write_config("socks5", proxy_string);
  load_and_validate_config_sequence(ctx());
  EXPECT_THAT(sink_.texts(), ElementsAre("▶️ 正在加载并检测 SOCKS5 代理...",
                                         "✅ 代理可用。出口 IP: 127.0.0.1",
                                         "▶️ 代理验证成功，开始加载请求头...",
                                         "✅ 请求头验证完成，KEY 有效。"));
  EXPECT_EQ(config_.LISTEN_KEY(), sim_.listen_key());
}

TEST_F(StartupAgainstSim, ProxyRefusedStopsBeforeTheHeaders) {
  const std::string proxy_string = "127.0.0.1:" + std::to_string(test::ephemeral_port());
  write_config("http", proxy_string);
  load_and_validate_config_sequence(ctx());
  auto texts = sink_.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "▶️ 正在加载并检测 HTTP 代理...");
  EXPECT_THAT(texts[1], StartsWith("🚨 代理连接失败: "));
  EXPECT_EQ(texts[2],
            "🚨 代理验证失败，已停止加载请求头。请修正代理设置后点击“检测”，检测成功后将自动"
            "加载保存的请求头。");
  EXPECT_TRUE(config_.REQUEST_HEADERS().empty());  // not loaded
  EXPECT_EQ(config_.proxy(), (std::pair<std::string, std::string>{"http", proxy_string}));
  EXPECT_EQ(listen_key_requests(), 0u);
}

// The proxy fixed and checked with "检测": the stored session loads through it.
TEST_F(StartupAgainstSim, AProxyFixedAfterAFailedStartLoadsTheSession) {
  std::atomic<bool> waits{false};
  SessionContext retry = ctx();
  retry.session_waits_for_proxy = &waits;
  write_config("http", "127.0.0.1:" + std::to_string(test::ephemeral_port()));
  load_and_validate_config_sequence(retry);
  ASSERT_TRUE(waits);
  ASSERT_TRUE(config_.REQUEST_HEADERS().empty());

  test::TinyProxy proxy({sim_.port()});
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  // Without its password the proxy refuses: said in Chinese, and the session still waits.
  sink_.clear();
  run_proxy_check_for_button(retry, address, "HTTP");
  ASSERT_EQ(sink_.texts().size(), 1u);
  EXPECT_EQ(sink_.texts()[0], "🚨 代理连接失败: 代理要求身份验证，请检查代理的用户名和密码");
  EXPECT_TRUE(waits);
  EXPECT_EQ(listen_key_requests(), 0u);

  sink_.clear();
  run_proxy_check_for_button(retry, address + ":tester:s3cret-pass", "HTTP");
  const auto texts = sink_.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_THAT(texts[0], StartsWith("✅ 代理可用。出口 IP: "));
  EXPECT_EQ(texts[1], "▶️ 连接已恢复，开始加载保存的请求头...");
  EXPECT_EQ(texts[2], "✅ 请求头验证完成，KEY 有效。");
  EXPECT_EQ(config_.LISTEN_KEY(), sim_.listen_key());
  EXPECT_EQ(config_.REQUEST_HEADERS().size(), 4u);
  EXPECT_EQ(listen_key_requests(), 1u);
  EXPECT_FALSE(waits);
  expect_no_secret_in_lines();
}

TEST_F(StartupAgainstSim, ProxyWithWrongPasswordFailsTheCheck) {
  test::TinyProxy proxy({sim_.port()});
  const std::string proxy_string = "127.0.0.1:" + std::to_string(proxy.port()) + ":tester:wrong";
  auto [ok, message] = _test_proxy_logic(ctx(), proxy_string, "HTTP");
  EXPECT_FALSE(ok);
  EXPECT_THAT(message, StartsWith("🚨 代理连接失败: "));
  EXPECT_THAT(message, Not(HasSubstr("wrong")));
}

TEST_F(StartupAgainstSim, ImportSavesTheSession) {
  const std::string pasted = std::string(":authority: ") + sim_.host() +
                             "\n:method: POST\naccept: */*\nclienttype: web\ncookie: " + kCookie +
                             "\ncsrftoken: " + kCsrf + "\n";
  parse_headers_task(ctx(), pasted, "不使用", "");
  EXPECT_THAT(sink_.texts(), ElementsAre("▶️ 正在后台解析请求头...", "✅ KEY 获取完成",
                                         "✅ 当前配置已自动保存。"));
  LocalConfig expected;
  expected.request_headers = session_headers();
  expected.listen_key = sim_.listen_key();
  EXPECT_EQ(read_file(ctx().config_path), config_file_text(expected));
  EXPECT_EQ(config_.LISTEN_KEY(), sim_.listen_key());
  expect_no_secret_in_lines();

  // The saved file brings the session back at the next start.
  BotConfig next;
  RecordingSink next_sink;
  SessionContext next_ctx{next, next_sink, *http_, ctx().config_path, sim_.host(), sim_.host()};
  load_and_validate_config_sequence(next_ctx);
  EXPECT_THAT(next_sink.texts(), ElementsAre("▶️ 未配置代理，直接加载请求头...",
                                             "✅ 请求头验证完成，KEY 有效。"));
  EXPECT_EQ(next.REQUEST_HEADERS().size(), 4u);
}

// An installed program: its directory is not writable, so the import saves the session
// in the per-user data directory, which only the user may enter.
TEST_F(StartupAgainstSim, ImportOfAnInstalledProgramSavesInThePerUserDirectory) {
  LocationInputs in;
  in.program_dir = dir_.path() / "usr/bin";
  in.user_data_dir = dir_.path() / "home/.local/share/alpha-bot";
  in.install_bin_dir = in.program_dir;
  std::filesystem::create_directories(in.program_dir);
  const FileLocations files = locate_files(in);
  ASSERT_FALSE(files.beside_program);
  ASSERT_EQ(ensure_private_directory(files.data_dir), std::nullopt);
  const FileLocations before = file_locations();
  install_file_locations(files);

  SessionContext installed{config_, sink_, *http_, _get_config_path(), sim_.host(), sim_.host()};
  parse_headers_task(installed, std::string("cookie: ") + kCookie + "\ncsrftoken: " + kCsrf,
                     "不使用", "");
  install_file_locations(before);

  EXPECT_THAT(sink_.texts(), ElementsAre("▶️ 正在后台解析请求头...", "✅ KEY 获取完成",
                                         "✅ 当前配置已自动保存。"));
  const auto saved = in.user_data_dir / kConfigFileName;
  ASSERT_TRUE(std::filesystem::exists(saved));
  EXPECT_EQ(std::filesystem::status(saved).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(in.user_data_dir).permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_empty(in.program_dir));
}

TEST_F(StartupAgainstSim, ImportWithWrongSessionIsALapsedLogin) {
  parse_headers_task(ctx(), "cookie: p20t=web.SECRETOTHER\ncsrftoken: x\n", "不使用", "");
  EXPECT_THAT(sink_.texts(), ElementsAre("▶️ 正在后台解析请求头...",
                                         "🚨 请求头授权已过期，请在网站扫码登录后抓取。"));
  EXPECT_FALSE(std::filesystem::exists(ctx().config_path));
  EXPECT_TRUE(config_.REQUEST_HEADERS().empty());
}

// A rejected import after a working one: the working session stays in force and on disk.
TEST_F(StartupAgainstSim, AFailedImportKeepsTheWorkingSession) {
  write_config("none", "");
  load_and_validate_config_sequence(ctx());
  ASSERT_EQ(config_.LISTEN_KEY(), sim_.listen_key());
  const auto working = config_.REQUEST_HEADERS();
  const std::string file = read_file(ctx().config_path);
  sink_.clear();
  parse_headers_task(ctx(), "cookie: p20t=web.SECRETOTHER\ncsrftoken: x\n", "不使用", "");
  EXPECT_THAT(sink_.texts(),
              ElementsAre("▶️ 正在后台解析请求头...",
                          "🚨 请求头授权已过期，请在网站扫码登录后抓取。",
                          "ℹ️ 之前导入的请求头保持不变，仍在使用。"));
  EXPECT_EQ(config_.REQUEST_HEADERS(), working);
  EXPECT_EQ(config_.LISTEN_KEY(), sim_.listen_key());
  EXPECT_EQ(read_file(ctx().config_path), file);
  expect_no_secret_in_lines();
}

}  // namespace
}  // namespace alpha
