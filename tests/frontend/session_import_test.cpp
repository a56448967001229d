#include "frontend/session_import.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/console_log.h"
#include "fake_transport.h"
#include "frontend/config_file.h"
#include "frontend/header_parser.h"
#include "recording_sink.h"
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
using testing_support::FakeTransport;
using testing_support::RecordingSink;

constexpr const char* kListenKeyUrl =
    "https://web.example.test:8443/bapi/defi/v1/private/alpha-trade/get-listen-key";
constexpr const char* kEchoUrl = "https://echo.example.test/";

// Values that must never reach a log line.
constexpr const char* kCookie = "p20t=web.1.SECRETCOOKIE; lang=zh-CN";
constexpr const char* kCsrf = "SECRETCSRF0123";
constexpr const char* kKey = "SECRETLISTENKEY";

const char* const kKept = "ℹ️ 之前导入的请求头保持不变，仍在使用。";
const char* const kFirstStartLine =
    "▶️ "
    "未找到本地配置文件。首次使用：请在浏览器中登录交易所，打开开发者工具的“网络”面板，"
    "复制已登录页面发往 /bapi/ 的一个请求的请求头，然后点击“解析请求头”并粘贴。";
const char* const kProxyStopped =
    "🚨 代理验证失败，已停止加载请求头。请修正代理设置后点击“检测”，检测成功后将自动加载保存的"
    "请求头。";

const std::string kPasted = std::string(":authority: web.example.test\n:method: POST\n") +
                            "cookie: " + kCookie + "\ncsrftoken: " + kCsrf + "\nclienttype: web\n";

HeaderMap stored_headers() {
  HeaderMap h;
  h["cookie"] = kCookie;
  h["csrftoken"] = kCsrf;
  return h;
}

class Session : public testing::Test {
 protected:
  Session() {
    set_console_output_enabled(false);
    ctx_.emplace(SessionContext{config_, sink_, http_, dir_.path() / kConfigFileName,
                                "web.example.test:8443", "echo.example.test"});
  }
  ~Session() override { set_console_output_enabled(true); }

  const SessionContext& ctx() const { return *ctx_; }

  // Owner-only, as the program writes it: a looser file adds the line that tightens it.
  void write_config(const std::string& text) {
    std::ofstream(ctx().config_path, std::ios::binary) << text;
    std::filesystem::permissions(ctx().config_path, std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
  }

  // No line names a header value or the key.
  void expect_no_secret_in_lines() const {
    for (const auto& [level, text] : sink_.lines()) {
      EXPECT_THAT(text, Not(HasSubstr("SECRET"))) << text;
    }
  }

  TempDir dir_;
  BotConfig config_;
  RecordingSink sink_;
  FakeTransport http_;
  std::optional<SessionContext> ctx_;
};

// ---- header import -------------------------------------------------------------------

TEST_F(Session, ImportSucceeds) {
  http_.set_handler([](const HttpRequest&) {
    return FakeTransport::reply(200,
                                std::string("{\"code\":\"000000\",\"data\":\"") + kKey + "\"}");
  });
  parse_headers_task(ctx(), kPasted, "SOCKS5", "127.0.0.1:1080:us er:p@ss#1");

  EXPECT_THAT(sink_.texts(), ElementsAre("▶️ 正在后台解析请求头...", "✅ KEY 获取完成",
                                         "✅ 当前配置已自动保存。"));
  for (const auto& [level, text] : sink_.lines())
    EXPECT_EQ(level, "SUMMARY");
  expect_no_secret_in_lines();

  // One validation request: the parsed headers as they are, "{}", 10 s, the proxy in the
  // traffic's form.
  auto requests = http_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, HttpMethod::Post);
  EXPECT_EQ(r.url, kListenKeyUrl);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.timeout, std::chrono::seconds(10));
  EXPECT_EQ(r.headers.at("cookie"), kCookie);
  EXPECT_EQ(r.headers.at("csrftoken"), kCsrf);
  EXPECT_EQ(r.headers.size(), 3u);  // the client adds the body's type, not us
  EXPECT_EQ(r.proxy, "socks5h://us%20er:p%40ss%231@127.0.0.1:1080");

  EXPECT_EQ(config_.PROXY_TYPE(), "socks5");
  EXPECT_EQ(config_.PROXY_STRING(), "127.0.0.1:1080:us er:p@ss#1");
  EXPECT_EQ(config_.LISTEN_KEY(), kKey);
  EXPECT_EQ(config_.REQUEST_HEADERS().size(), 3u);

  LocalConfig expected;
  expected.request_headers = _internal_parse_headers(kPasted);
  expected.listen_key = kKey;
  expected.proxy_type = "socks5";
  expected.proxy_string = "127.0.0.1:1080:us er:p@ss#1";
  EXPECT_EQ(read_file(ctx().config_path), config_file_text(expected));
}

TEST_F(Session, ImportWithoutProxySendsHeadersAsPasted) {
  http_.set_handler(
      [](const HttpRequest&) { return FakeTransport::reply(200, R"({"data":"k"})"); });
  parse_headers_task(ctx(), "Content-Type: application/json;charset=UTF-8\ncookie: a=b", "不使用",
                     "");
  auto requests = http_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_FALSE(requests[0].proxy.has_value());
  EXPECT_EQ(config_.PROXY_TYPE(), "none");
}

// A paste without headers says what to copy, not the network; the working session stays.
TEST_F(Session, ImportWithNoHeadersSendsNothing) {
  config_.set_session(stored_headers(), "old-key");
  write_config("previous file");
  parse_headers_task(ctx(), "nothing here", "HTTP", "10.0.0.1:3128");
  EXPECT_THAT(sink_.texts(),
              ElementsAre("▶️ 正在后台解析请求头...",
                          "🚨 粘贴的内容中没有请求头：请在浏览器开发者工具的“网络”面板中选中一个"
                          "发往 /bapi/ 的请求，复制它完整的请求头，再点击“解析请求头”粘贴。",
                          kKept));
  EXPECT_THAT(http_.requests(), IsEmpty());
  EXPECT_EQ(config_.REQUEST_HEADERS(), stored_headers());
  EXPECT_EQ(config_.LISTEN_KEY(), "old-key");
  EXPECT_EQ(config_.PROXY_TYPE(), "http");  // the proxy stays stored
  EXPECT_EQ(read_file(ctx().config_path), "previous file");
}

// A proxy chosen whose string cannot be read: the import sends nothing at all (never
// directly), says what is wrong without quoting the string, and keeps what was in force.
struct UnreadableProxyCase {
  const char* proxy_string;
  const char* problem;
};

void PrintTo(const UnreadableProxyCase& c, std::ostream* os) {
  *os << c.proxy_string;
}

class UnreadableProxy : public Session, public testing::WithParamInterface<UnreadableProxyCase> {};

TEST_P(UnreadableProxy, ImportSendsNothing) {
  const auto& c = GetParam();
  config_.set_session(stored_headers(), "old-key");
  write_config("previous file");
  http_.set_handler(
      [](const HttpRequest&) { return FakeTransport::reply(200, R"({"data":"k"})"); });
  parse_headers_task(ctx(), kPasted, "SOCKS5", c.proxy_string);
  EXPECT_THAT(http_.requests(), IsEmpty());
  EXPECT_THAT(sink_.texts(),
              ElementsAre("▶️ 正在后台解析请求头...",
                          fmt::format("🚨 代理设置无法识别：{}。选择了代理时不会直接连接，"
                                      "请修正代理设置后重新解析请求头。",
                                      c.problem),
                          kKept));
  for (const auto& [level, text] : sink_.lines())
    EXPECT_THAT(text, Not(HasSubstr("pw-secret")));
  EXPECT_EQ(config_.LISTEN_KEY(), "old-key");
  EXPECT_EQ(read_file(ctx().config_path), "previous file");
}

// Stored like any choice, the same string stops the check of the stored session too.
TEST_P(UnreadableProxy, StoredHeaderCheckSendsNothing) {
  config_.set_proxy("http", GetParam().proxy_string);
  config_.set_session(stored_headers(), "");
  _validate_headers_task(ctx());
  EXPECT_THAT(http_.requests(), IsEmpty());
  ASSERT_EQ(sink_.texts().size(), 1u);
  EXPECT_THAT(sink_.texts()[0], StartsWith("🚨 代理设置无法识别："));
  EXPECT_THAT(sink_.texts()[0], HasSubstr(GetParam().problem));
  EXPECT_EQ(config_.REQUEST_HEADERS(), stored_headers());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableProxy,
    testing::Values(UnreadableProxyCase{"10.0.0.1:1080:user",
                                        "格式应为 IP:Port 或 IP:Port:User:Pass"},
                    UnreadableProxyCase{"10.0.0.1", "格式应为 IP:Port 或 IP:Port:User:Pass"},
                    UnreadableProxyCase{"2001:db8::1:1080:u:pw-secret",
                                        "端口应为 1 到 65535 之间的数字（IPv6 "
                                        "地址请写在方括号中，如 [2001:db8::1]:1080）"},
                    UnreadableProxyCase{"10.0.0.1:1080::pw-secret", "用户名为空"}));

// What used to be unreadable: a password with ":" and an IPv6 literal in brackets.
TEST_F(Session, ImportReadsColonPasswordsAndIpv6) {
  http_.set_handler(
      [](const HttpRequest&) { return FakeTransport::reply(200, R"({"data":"k"})"); });
  parse_headers_task(ctx(), kPasted, "SOCKS5", "10.0.0.1:1080:u:pa:ss");
  parse_headers_task(ctx(), kPasted, "HTTP", "[2001:db8::1]:3128:a%3Ab:p");
  const auto requests = http_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].proxy, "socks5h://u:pa%3Ass@10.0.0.1:1080");
  EXPECT_EQ(requests[1].proxy, "http://a%3Ab:p@[2001:db8::1]:3128");
}

struct FailureCase {
  const char* name;
  std::function<HttpResult()> outcome;
  const char* import_line;
  const char* check_line;
  const char* console;  // console ERROR line of the start-up check, or nullptr
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

const char* const kLapsed = "🚨 请求头授权已过期，请在网站扫码登录后抓取。";
const char* const kRejectedImport =
    "🚨 交易所未接受这些请求头（交易所的回复中没有 KEY）：请确认浏览器中已登录，复制一个发往 "
    "/bapi/ 的请求的完整请求头后重新解析。";
const char* const kRejectedCheck =
    "🚨 保存的请求头已被交易所拒绝（交易所的回复中没有 KEY）：请重新复制请求头后点击“解析请求头”。";
const char* const kUnreachedCheck =
    "🚨 无法连接交易所验证保存的请求头（无法连接到服务器，请检查网络或代理）：请检查网络后重启"
    "程序，或设置代理后点击“检测”。";

class SessionFailure : public Session, public testing::WithParamInterface<FailureCase> {};

// A failed import keeps the session in force and the file, and says why in Chinese.
TEST_P(SessionFailure, Import) {
  config_.set_session(stored_headers(), "old-key");
  write_config("previous file");
  auto outcome = GetParam().outcome;
  http_.set_handler([outcome](const HttpRequest&) { return outcome(); });
  parse_headers_task(ctx(), kPasted, "不使用", "");
  EXPECT_THAT(sink_.texts(),
              ElementsAre("▶️ 正在后台解析请求头...", GetParam().import_line, kKept));
  EXPECT_EQ(config_.REQUEST_HEADERS(), stored_headers());
  EXPECT_EQ(config_.LISTEN_KEY(), "old-key");
  EXPECT_EQ(read_file(ctx().config_path), "previous file");
  expect_no_secret_in_lines();
}

// The start-up check: same outcomes, its own wording, and never a file.
TEST_P(SessionFailure, StoredHeaderCheck) {
  config_.set_session(stored_headers(), "old-key");
  auto outcome = GetParam().outcome;
  http_.set_handler([outcome](const HttpRequest&) { return outcome(); });
  std::vector<std::string> console;
  {
    ScopedLogObserver observer([&](LogLevel level, const std::string& line) {
      if (level == LogLevel::Error)
        console.push_back(line);
    });
    _validate_headers_task(ctx());
  }
  EXPECT_THAT(sink_.texts(), ElementsAre(GetParam().check_line));
  EXPECT_TRUE(config_.REQUEST_HEADERS().empty());
  EXPECT_EQ(config_.LISTEN_KEY(), "");
  EXPECT_FALSE(std::filesystem::exists(ctx().config_path));
  if (GetParam().console) {
    EXPECT_THAT(console, ElementsAre(GetParam().console));
  } else {
    EXPECT_THAT(console, IsEmpty());
  }
  for (const auto& line : console)
    EXPECT_THAT(line, Not(HasSubstr("SECRET")));
  expect_no_secret_in_lines();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionFailure,
    testing::Values(
        FailureCase{"status_401", [] { return FakeTransport::reply(401, "{}"); }, kLapsed, kLapsed,
                    "验证本地请求头失败: HTTP 401"},
        FailureCase{"status_403", [] { return FakeTransport::reply(403, "{}"); },
                    "🚨 交易所未接受这些请求头（访问被拒绝（HTTP 403））：请确认浏览器中已登录，"
                    "复制一个发往 /bapi/ 的请求的完整请求头后重新解析。",
                    "🚨 保存的请求头已被交易所拒绝（访问被拒绝（HTTP 403））：请重新复制请求头后"
                    "点击“解析请求头”。",
                    "验证本地请求头失败: HTTP 403"},
        FailureCase{"status_500", [] { return FakeTransport::reply(500, "oops"); },
                    "🚨 交易所暂时无法处理（服务器暂时无法处理（HTTP 500），请稍后再试）：请稍后"
                    "重新解析请求头。",
                    "🚨 交易所暂时无法验证保存的请求头（服务器暂时无法处理（HTTP 500），请稍后"
                    "再试）：请稍后重启程序或重新解析请求头。",
                    "验证本地请求头失败: HTTP 500"},
        FailureCase{"empty_key", [] { return FakeTransport::reply(200, R"({"data":""})"); },
                    kRejectedImport, kRejectedCheck, "验证本地请求头失败: 获取 KEY 失败。"},
        FailureCase{"missing_key", [] { return FakeTransport::reply(200, R"({"code":"0"})"); },
                    kRejectedImport, kRejectedCheck, "验证本地请求头失败: 获取 KEY 失败。"},
        FailureCase{"null_key", [] { return FakeTransport::reply(200, R"({"data":null})"); },
                    kRejectedImport, kRejectedCheck, "验证本地请求头失败: 获取 KEY 失败。"},
        FailureCase{"not_json", [] { return FakeTransport::reply(200, "<html>"); }, kRejectedImport,
                    kRejectedCheck, "验证本地请求头失败: 响应不是 JSON"},
        FailureCase{"json_array", [] { return FakeTransport::reply(200, "[]"); }, kRejectedImport,
                    kRejectedCheck, "验证本地请求头失败: 响应不是 JSON 对象"},
        FailureCase{
            "no_connection", [] { return FakeTransport::failure("Could not connect to server"); },
            "🚨 无法连接交易所（无法连接到服务器，请检查网络或代理）：请检查网络和代理设置后重新"
            "解析请求头。",
            kUnreachedCheck, "验证本地请求头失败: Could not connect to server"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, StoredHeaderCheckSucceeds) {
  config_.set_proxy("http", "10.0.0.1:3128");
  config_.set_session(stored_headers(), "");
  http_.set_handler(
      [](const HttpRequest&) { return FakeTransport::reply(200, R"({"data":"fresh"})"); });
  _validate_headers_task(ctx());
  EXPECT_THAT(sink_.texts(), ElementsAre("✅ 请求头验证完成，KEY 有效。"));
  EXPECT_EQ(config_.LISTEN_KEY(), "fresh");
  auto requests = http_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].proxy, "http://10.0.0.1:3128");
  EXPECT_FALSE(std::filesystem::exists(ctx().config_path));
}

TEST_F(Session, StoredHeaderCheckWithoutHeaders) {
  _validate_headers_task(ctx());
  EXPECT_THAT(sink_.texts(), ElementsAre("🚨 本地请求头为空，请重新解析。"));
  EXPECT_THAT(http_.requests(), IsEmpty());
}

// ---- proxy check ---------------------------------------------------------------------

struct ProxyCheckCase {
  const char* name;
  const char* proxy_string;
  const char* type_name;
  const char* proxy_url;  // nullptr: no request
  std::function<HttpResult()> outcome;
  bool ok;
  const char* message;
};

void PrintTo(const ProxyCheckCase& c, std::ostream* os) {
  *os << c.name;
}

class ProxyCheck : public Session, public testing::WithParamInterface<ProxyCheckCase> {};

TEST_P(ProxyCheck, Result) {
  const auto& c = GetParam();
  auto outcome = c.outcome;
  http_.set_handler([outcome](const HttpRequest&) { return outcome(); });
  auto [ok, message] = _test_proxy_logic(ctx(), c.proxy_string, c.type_name);
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(message, c.message);
  auto requests = http_.requests();
  if (c.proxy_url == nullptr) {
    EXPECT_THAT(requests, IsEmpty());
  } else {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, HttpMethod::Get);
    EXPECT_EQ(requests[0].url, kEchoUrl);
    EXPECT_EQ(requests[0].timeout, std::chrono::seconds(10));
    EXPECT_THAT(requests[0].headers, IsEmpty());
    EXPECT_EQ(requests[0].query,
              (std::vector<std::pair<std::string, std::string>>{{"format", "json"}}));
    EXPECT_EQ(requests[0].proxy, c.proxy_url);
  }
  // The check neither reads nor writes the settings.
  EXPECT_EQ(config_.PROXY_TYPE(), "none");
  EXPECT_THAT(sink_.lines(), IsEmpty());
}

const auto kEchoOk = [] { return FakeTransport::reply(200, R"({"ip":"203.0.113.7"})"); };

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyCheck,
    testing::Values(
        ProxyCheckCase{"http_two_fields", "10.0.0.1:3128", "HTTP", "http://10.0.0.1:3128", kEchoOk,
                       true, "✅ 代理可用。出口 IP: 203.0.113.7"},
        ProxyCheckCase{"socks5_resolves_at_the_proxy", "10.0.0.1:1080:u:p", "SOCKS5",
                       "socks5h://u:p@10.0.0.1:1080", kEchoOk, true,
                       "✅ 代理可用。出口 IP: 203.0.113.7"},
        // Encoded like the traffic, so a password with "@" or "#" tests the real route.
        ProxyCheckCase{"credentials_percent_encoded", "10.0.0.1:1080:us er:p@ss#/ä", "SOCKS5",
                       "socks5h://us%20er:p%40ss%23/%C3%A4@10.0.0.1:1080", kEchoOk, true,
                       "✅ 代理可用。出口 IP: 203.0.113.7"},
        ProxyCheckCase{"three_fields", "10.0.0.1:1080:u", "HTTP", nullptr, kEchoOk, false,
                       "🚨 代理连接失败: 格式应为 IP:Port 或 IP:Port:User:Pass"},
        ProxyCheckCase{"one_field", "10.0.0.1", "SOCKS5", nullptr, kEchoOk, false,
                       "🚨 代理连接失败: 格式应为 IP:Port 或 IP:Port:User:Pass"},
        ProxyCheckCase{"no_scheme_for_name", "10.0.0.1:80", "不使用", nullptr, kEchoOk, false,
                       "🚨 代理连接失败: 不支持的代理类型"},
        ProxyCheckCase{"refused", "127.0.0.1:9:u:pw-secret", "HTTP",
                       "http://u:pw-secret@127.0.0.1:9",
                       [] {
                         return FakeTransport::failure(
                             "Failed to connect to proxy http://u:pw-secret@127.0.0.1:9");
                       },
                       false, "🚨 代理连接失败: 无法通过代理连接，请检查代理的地址、端口和类型"},
        ProxyCheckCase{"error_status", "10.0.0.1:3128", "HTTP", "http://10.0.0.1:3128",
                       [] { return FakeTransport::reply(502, "bad gateway"); }, false,
                       "🚨 代理连接失败: 服务器暂时无法处理（HTTP 502），请稍后再试"},
        ProxyCheckCase{"not_json", "10.0.0.1:3128", "HTTP", "http://10.0.0.1:3128",
                       [] { return FakeTransport::reply(200, "203.0.113.7"); }, false,
                       "🚨 代理连接失败: 响应不是 JSON"},
        ProxyCheckCase{"no_ip", "10.0.0.1:3128", "HTTP", "http://10.0.0.1:3128",
                       [] { return FakeTransport::reply(200, R"({"addr":"x"})"); }, false,
                       "🚨 代理连接失败: 响应中没有 ip"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, ProxyButtonStoresTheProxyAndAlwaysFinishes) {
  http_.set_handler([](const HttpRequest&) { return FakeTransport::failure("timed out"); });
  run_proxy_check_for_button(ctx(), "10.0.0.1:8080", "HTTP");
  EXPECT_THAT(sink_.texts(), ElementsAre("🚨 代理连接失败: 连接超时，请检查网络或代理"));
  EXPECT_EQ(config_.PROXY_TYPE(), "http");
  EXPECT_EQ(config_.PROXY_STRING(), "10.0.0.1:8080");
  EXPECT_EQ(sink_.proxy_test_finished(), 1);

  // A string of 3 fields is stored too (the traffic is then refused) and reported.
  run_proxy_check_for_button(ctx(), "10.0.0.1:8080:u", "SOCKS5");
  EXPECT_EQ(sink_.texts().back(), "🚨 代理连接失败: 格式应为 IP:Port 或 IP:Port:User:Pass");
  EXPECT_EQ(config_.PROXY_TYPE(), "socks5");
  EXPECT_EQ(config_.PROXY_STRING(), "10.0.0.1:8080:u");
  EXPECT_EQ(sink_.proxy_test_finished(), 2);
  EXPECT_FALSE(std::filesystem::exists(ctx().config_path));
}

TEST(ProxyNames, BothDirections) {
  EXPECT_EQ(proxy_type_from_name("不使用"), "none");
  EXPECT_EQ(proxy_type_from_name("HTTP"), "http");
  EXPECT_EQ(proxy_type_from_name("SOCKS5"), "socks5");
  EXPECT_EQ(proxy_display_name("none"), "不使用");
  EXPECT_EQ(proxy_display_name("http"), "HTTP");
  EXPECT_EQ(proxy_display_name("socks5"), "SOCKS5");
  EXPECT_EQ(proxy_display_name("SOCKS5"), "不使用");
  EXPECT_EQ(proxy_display_name("ftp"), "不使用");
  EXPECT_EQ(proxy_name_for_type("socks4"), std::nullopt);
}

// ---- start-up loading ----------------------------------------------------------------

TEST_F(Session, StartupWithoutFile) {
  load_and_validate_config_sequence(ctx());
  EXPECT_THAT(sink_.texts(), ElementsAre(kFirstStartLine));
  EXPECT_EQ(config_.PROXY_TYPE(), "none");
  EXPECT_THAT(sink_.proxy_ui(), IsEmpty());
  EXPECT_THAT(http_.requests(), IsEmpty());
}

// A config.json that others could read is made owner-only, with one line saying so,
// and then loaded as usual.
TEST_F(Session, StartupTightensALooseFile) {
  write_config("{\"proxy_type\": \"none\"}");
  std::filesystem::permissions(
      ctx().config_path, std::filesystem::perms::group_read | std::filesystem::perms::others_read,
      std::filesystem::perm_options::add);
  load_and_validate_config_sequence(ctx());
  const std::vector<std::string> texts = sink_.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_THAT(texts[0], HasSubstr("已改为 600"));
  EXPECT_EQ(
      std::count_if(texts.begin(), texts.end(),
                    [](const std::string& t) { return t.find("已改为") != std::string::npos; }),
      1);
  EXPECT_EQ(std::filesystem::status(ctx().config_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Session, StartupWithBadFileDoesNothingElse) {
  for (const char* text : {"{not json", "[\"a\"]", "{\"request_headers\": \"x\"}"}) {
    RecordingSink sink;
    SessionContext ctx{config_, sink, http_, ctx_->config_path, "h", "e"};
    config_.set_proxy("http", "1.2.3.4:80");
    write_config(text);
    load_and_validate_config_sequence(ctx);
    ASSERT_EQ(sink.lines().size(), 1u) << text;
    EXPECT_EQ(sink.lines()[0].first, "SUMMARY");
    EXPECT_THAT(sink.lines()[0].second, StartsWith("🚨 加载本地配置失败: ")) << text;
    EXPECT_THAT(sink.proxy_ui(), IsEmpty());
    EXPECT_EQ(config_.PROXY_STRING(), "1.2.3.4:80");
    EXPECT_TRUE(config_.REQUEST_HEADERS().empty());
  }
  EXPECT_THAT(http_.requests(), IsEmpty());
}

std::string config_json(const std::string& type, const std::string& proxy,
                        bool with_headers = true) {
  LocalConfig c;
  if (with_headers)
    c.request_headers = stored_headers();
  c.listen_key = "stale-key";
  c.proxy_type = type;
  c.proxy_string = proxy;
  return config_file_text(c);
}

struct StartupCase {
  const char* name;
  std::string file;
  std::function<HttpResult(const HttpRequest&)> answer;
  std::vector<std::string> lines;
  std::pair<std::string, std::string> ui;
  bool echo_asked;
  bool headers_asked;
  bool session_after;
};

void PrintTo(const StartupCase& c, std::ostream* os) {
  *os << c.name;
}

class Startup : public Session, public testing::WithParamInterface<StartupCase> {};

TEST_P(Startup, Sequence) {
  const auto& c = GetParam();
  write_config(c.file);
  const std::string before = read_file(ctx().config_path);
  http_.set_handler(c.answer);
  load_and_validate_config_sequence(ctx());

  EXPECT_EQ(sink_.texts(), c.lines);
  for (const auto& [level, text] : sink_.lines())
    EXPECT_EQ(level, "SUMMARY");
  EXPECT_THAT(sink_.proxy_ui(), ElementsAre(c.ui));
  EXPECT_EQ(config_.proxy(), c.ui);  // the file's values, as read
  bool echo = false;
  bool listen = false;
  for (const auto& r : http_.requests()) {
    echo = echo || r.url == kEchoUrl;
    listen = listen || r.url == kListenKeyUrl;
  }
  EXPECT_EQ(echo, c.echo_asked);
  EXPECT_EQ(listen, c.headers_asked);
  if (c.session_after) {
    EXPECT_EQ(config_.REQUEST_HEADERS().size(), 2u);
    EXPECT_EQ(config_.LISTEN_KEY(), "fresh-key");  // never the stored one
  } else {
    EXPECT_TRUE(config_.REQUEST_HEADERS().empty());
    EXPECT_EQ(config_.LISTEN_KEY(), "");
  }
  EXPECT_EQ(read_file(ctx().config_path), before);  // the loading never writes
  expect_no_secret_in_lines();
}

HttpResult all_good(const HttpRequest& r) {
  if (r.url == kEchoUrl)
    return FakeTransport::reply(200, R"({"ip":"198.51.100.4"})");
  return FakeTransport::reply(200, R"({"data":"fresh-key"})");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Startup,
    testing::Values(
        StartupCase{
            "no_proxy",
            config_json("none", ""),
            all_good,
            {"▶️ 未配置代理，直接加载请求头...", "✅ 请求头验证完成，KEY 有效。"},
            {"none", ""},
            false,
            true,
            true},
        StartupCase{
            "missing_proxy_members",
            R"({"request_headers": {"cookie": "SECRET-1", "x": "2"}})",
            all_good,
            {"▶️ 未配置代理，直接加载请求头...", "✅ 请求头验证完成，KEY 有效。"},
            {"none", ""},
            false,
            true,
            true},
        StartupCase{
            "http_with_empty_string",
            config_json("http", ""),
            all_good,
            {"▶️ 未配置代理，直接加载请求头...", "✅ 请求头验证完成，KEY 有效。"},
            {"http", ""},
            false,
            true,
            true},
        StartupCase{
            "none_with_a_string",
            config_json("none", "10.0.0.1:80"),
            all_good,
            {"▶️ 未配置代理，直接加载请求头...", "✅ 请求头验证完成，KEY 有效。"},
            {"none", "10.0.0.1:80"},
            false,
            true,
            true},
        StartupCase{
            "socks5_working",
            config_json("socks5", "10.0.0.1:1080:u:p"),
            all_good,
            {"▶️ 正在加载并检测 SOCKS5 代理...", "✅ 代理可用。出口 IP: 198.51.100.4",
             "▶️ 代理验证成功，开始加载请求头...",
             "✅ 请求头验证完成，KEY 有效。"},
            {"socks5", "10.0.0.1:1080:u:p"},
            true,
            true,
            true},
        StartupCase{"http_refused",
                    config_json("http", "127.0.0.1:9"),
                    [](const HttpRequest&) { return FakeTransport::failure("Connection refused"); },
                    {"▶️ 正在加载并检测 HTTP 代理...",
                     "🚨 代理连接失败: 无法连接到服务器，请检查网络或代理", kProxyStopped},
                    {"http", "127.0.0.1:9"},
                    true,
                    false,
                    false},
        StartupCase{"unknown_type",
                    config_json("socks4", "10.0.0.1:1080"),
                    all_good,
                    {"▶️ 正在加载并检测 socks4 代理...",
                     "🚨 代理连接失败: 不支持的代理类型", kProxyStopped},
                    {"socks4", "10.0.0.1:1080"},
                    false,
                    false,
                    false},
        StartupCase{
            "empty_headers",
            config_json("none", "", /*with_headers=*/false),
            all_good,
            {"▶️ 未配置代理，直接加载请求头...", "🚨 本地请求头为空，请重新解析。"},
            {"none", ""},
            false,
            false,
            false},
        StartupCase{"lapsed_login",
                    config_json("none", ""),
                    [](const HttpRequest&) { return FakeTransport::reply(401, "{}"); },
                    {"▶️ 未配置代理，直接加载请求头...", kLapsed},
                    {"none", ""},
                    false,
                    true,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// After the start-up loading stopped for want of a connection, the next successful
// "检测" loads the stored session through the proxy now in force; a failed one does not,
// nor does a check when nothing waits.
TEST_F(Session, ASuccessfulProxyCheckLoadsTheSessionTheStartCouldNotLoad) {
  std::atomic<bool> waits{false};
  SessionContext retry = ctx();
  retry.session_waits_for_proxy = &waits;
  write_config(config_json("http", "127.0.0.1:9"));
  bool proxy_up = false;
  std::vector<std::optional<std::string>> routes;
  http_.set_handler([&](const HttpRequest& r) {
    routes.push_back(r.proxy);
    if (!proxy_up)
      return FakeTransport::failure("Failed to connect to proxy http://127.0.0.1:9");
    return all_good(r);
  });
  load_and_validate_config_sequence(retry);
  EXPECT_EQ(sink_.texts().back(), kProxyStopped);
  EXPECT_TRUE(config_.REQUEST_HEADERS().empty());
  EXPECT_TRUE(waits);

  run_proxy_check_for_button(retry, "127.0.0.1:9", "HTTP");  // still down
  EXPECT_TRUE(config_.REQUEST_HEADERS().empty());
  EXPECT_TRUE(waits);

  proxy_up = true;
  sink_.clear();
  run_proxy_check_for_button(retry, "10.0.0.2:3128", "HTTP");
  EXPECT_THAT(sink_.texts(),
              ElementsAre("✅ 代理可用。出口 IP: 198.51.100.4",
                          "▶️ 连接已恢复，开始加载保存的请求头...",
                          "✅ 请求头验证完成，KEY 有效。"));
  EXPECT_EQ(config_.REQUEST_HEADERS(), stored_headers());
  EXPECT_EQ(config_.LISTEN_KEY(), "fresh-key");
  EXPECT_EQ(routes.back(), "http://10.0.0.2:3128");
  EXPECT_FALSE(waits);
  EXPECT_EQ(sink_.session_validated(), 1);

  // Nothing waits any more: a check is only a check.
  sink_.clear();
  run_proxy_check_for_button(retry, "10.0.0.2:3128", "HTTP");
  EXPECT_THAT(sink_.texts(), ElementsAre("✅ 代理可用。出口 IP: 198.51.100.4"));
  expect_no_secret_in_lines();
}

// No reply to the start-up session check waits for a working connection the same way;
// a refusal does not (the session is gone for good).
TEST_F(Session, AnUnreachedSessionCheckWaitsForTheNextProxyCheck) {
  const struct {
    const char* name;
    std::function<HttpResult()> answer;
    bool waits;
  } cases[] = {
      {"unreached", [] { return FakeTransport::failure("Connection timed out"); }, true},
      {"refused", [] { return FakeTransport::reply(403, "{}"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> waits{false};
    SessionContext retry = ctx();
    retry.session_waits_for_proxy = &waits;
    config_.set_session(stored_headers(), "old-key");
    config_.set_proxy("http", "10.0.0.1:3128");
    http_.set_handler([&](const HttpRequest&) { return c.answer(); });
    _validate_headers_task(retry);
    EXPECT_EQ(waits.load(), c.waits);
    if (c.waits) {
      EXPECT_EQ(sink_.texts().back(),
                "🚨 无法连接交易所验证保存的请求头（连接超时，请检查网络或代理）：请检查网络和代理"
                "设置后点击“检测”，检测成功后将重新加载保存的请求头。");
    }
    sink_.clear();
  }
}

// ---- an import racing the start-up loading ------------------------------------------

// The start-up loading's request (the proxy check or the header check) is held until a
// header import has ended; the import's session must be what is left afterwards.
struct RaceCase {
  const char* name;
  std::string file;
  const char* held_url;                        // the start-up request held open
  std::function<HttpResult()> startup_answer;  // what it then gets
};

void PrintTo(const RaceCase& c, std::ostream* os) {
  *os << c.name;
}

class ImportDuringStartup : public Session, public testing::WithParamInterface<RaceCase> {};

TEST_P(ImportDuringStartup, KeepsTheImportedSession) {
  const auto& c = GetParam();
  write_config(c.file);
  std::promise<void> held;
  std::promise<void> imported;
  std::shared_future<void> import_done = imported.get_future().share();
  http_.set_handler([&](const HttpRequest& r) {
    const auto cookie = r.headers.find("cookie");
    const bool imports = cookie != r.headers.end() && cookie->second == "p20t=the-new-login";
    if (imports)
      return FakeTransport::reply(200, R"({"data":"IMPORTED-KEY"})");
    if (r.url == c.held_url) {
      held.set_value();
      import_done.wait();
      return c.startup_answer();
    }
    return all_good(r);
  });
  std::thread startup([&] { load_and_validate_config_sequence(ctx()); });
  held.get_future().wait();
  parse_headers_task(ctx(), "cookie: p20t=the-new-login\n", "不使用", "");
  imported.set_value();
  startup.join();

  const BotConfig::Session session = config_.session();
  ASSERT_EQ(session.headers.size(), 1u);
  EXPECT_EQ(session.headers.begin()->second, "p20t=the-new-login");
  EXPECT_EQ(session.listen_key, "IMPORTED-KEY");
  const auto texts = sink_.texts();
  EXPECT_THAT(texts, testing::Contains("✅ KEY 获取完成"));
  EXPECT_EQ(
      texts.back(),
      "ℹ️ 请求头已在检查期间重新导入，启动检查的结果不再使用。");
  expect_no_secret_in_lines();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportDuringStartup,
    testing::Values(
        // The header check succeeds late: its key belongs to the old login.
        RaceCase{"check_succeeds", config_json("none", ""), kListenKeyUrl,
                 [] { return FakeTransport::reply(200, R"({"data":"OLD-LOGIN-KEY"})"); }},
        // The header check fails late: it must not wipe the new session.
        RaceCase{"check_lapsed", config_json("none", ""), kListenKeyUrl,
                 [] { return FakeTransport::reply(401, "{}"); }},
        RaceCase{"check_unreachable", config_json("none", ""), kListenKeyUrl,
                 [] { return FakeTransport::failure("Could not connect to server"); }},
        // The import ends during the proxy check: the file's older headers stay unloaded.
        RaceCase{"during_proxy_check", config_json("http", "10.0.0.1:3128"), kEchoUrl,
                 [] { return FakeTransport::reply(200, R"({"ip":"198.51.100.4"})"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace alpha
