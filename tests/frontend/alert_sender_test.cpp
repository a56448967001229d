// Alerts to the user's address: the address check, the two body forms, and delivery to a
// local HTTPS receiver (test certificate authority, through an authenticating proxy) with
// the session's canary values in the settings, none of which may reach a body or header.
// A receiver that refuses or hangs costs a few short tries and one WARNING line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "common/json_util.h"
#include "fake_transport.h"
#include "frontend/alert_sender.h"
#include "net/http/http_client.h"
#include "support/proxy_servers.h"
#include "support/temp_files.h"
#include "support/test_pki.h"
#include "support/time_zone.h"
#include "support/tls_test_server.h"

namespace alpha {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The cookie, CSRF token, listen key and secret each carry an upper-case marker, CANARY or KANARY,
// so a test can search for the marker alone and also catch a value that leaked only in part. The
// proxy user and password are lower case and are found only by their whole text.
constexpr const char* kAlertCookie = "p20t=CANARY-cookie-7f3a91";
constexpr const char* kAlertCsrf = "CANARY-csrf-0b62d4";
constexpr const char* kAlertListenKey = "CANARYlistenkey0c1d2e3f";
constexpr const char* kAlertSecret = "KANARYSECRETKEYQ7777";
constexpr const char* kAlertProxyUser = "canaryuser";
constexpr const char* kAlertProxyPassword = "canary-proxy-pw-5e1d";  // tinyproxy: [-a-z0-9._]

// Builds the event most tests send. Only the two kinds that have a final balance get a result; for
// the others it stays unset and the bodies say "unknown". The time is not set here, so a test that
// compares whole bodies must use fixed_event() instead.
AlertEvent event_of(AlertKind kind) {
  AlertEvent event;
  event.kind = kind;
  event.token = "SIM1";
  event.cycles = 3;
  // Four decimals on purpose: the text form prints 30.12 while the JSON form must keep 30.1234, so
  // a mix-up of the two shows.
  event.volume = Decimal("30.1234");
  if (kind == AlertKind::RunSucceeded || kind == AlertKind::LossLimitStop)
    event.result = Decimal("-0.0512");
  event.detail = "说明";
  return event;
}

// What a failing assertion may print: the text with every canary blanked out.
std::string redacted(std::string text) {
  for (const char* secret : {kAlertCookie, kAlertCsrf, kAlertListenKey, kAlertSecret,
                             kAlertProxyPassword, kAlertProxyUser}) {
    const std::string s(secret);
    // The search resumes where the replacement was put. "<secret>" contains none of the canaries,
    // so each pass removes one occurrence and the loop ends.
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at))
      text.replace(at, s.size(), "<secret>");
  }
  return text;
}

TEST(AlertAddress, HttpsOnly) {
  EXPECT_EQ(alert_address_problem(""), std::nullopt);
  EXPECT_EQ(alert_address_problem("https://hooks.example.com/send?key=abc"), std::nullopt);
  // The scheme is matched without regard to case, and a loopback host with a port is accepted; the
  // receiver tests below depend on the latter.
  EXPECT_EQ(alert_address_problem("HTTPS://127.0.0.1:8443/alert"), std::nullopt);
  const auto http = alert_address_problem("http://hooks.example.com/send");
  ASSERT_TRUE(http.has_value());
  EXPECT_THAT(*http, HasSubstr("https://"));
  EXPECT_THAT(*http, HasSubstr("http"));
  // In order: a foreign scheme, no scheme, no host, an empty host before a path, credentials in
  // the address, a space, and a secure scheme that is not HTTPS. Each must yield a problem.
  for (const char* refused :
       {"ftp://example.com/x", "hooks.example.com/send", "https://", "https:///path",
        "https://user:pw@example.com/", "https://example.com/a b", "wss://example.com/"}) {
    EXPECT_TRUE(alert_address_problem(refused).has_value()) << refused;
  }
}

TEST(AlertBody, ChatFormIsTheWebhookTextMessage) {
  const std::string body = alert_body(event_of(AlertKind::RunSucceeded), AlertFormat::Chat);
  const auto parsed = parse_json(body);
  ASSERT_TRUE(parsed && parsed->is_object()) << body;
  // Exactly two top-level members, so an extra field added to this form fails here.
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)["msgtype"], "text");
  const std::string content = (*parsed)["text"]["content"].get<std::string>();
  for (const char* part : {"run_succeeded", "SIM1", "完成次数: 3", "交易量: 30.12 USDT",
                           "盈亏: -0.0512 USDT", "时间: ", "说明"}) {
    EXPECT_THAT(content, HasSubstr(part));
  }
}

TEST(AlertBody, JsonFormCarriesTheFields) {
  const auto parsed = parse_json(alert_body(event_of(AlertKind::NetworkStop), AlertFormat::Json));
  ASSERT_TRUE(parsed && parsed->is_object());
  EXPECT_EQ((*parsed)["event"], "network_stop");
  EXPECT_EQ((*parsed)["token"], "SIM1");
  // The count is a JSON number, while the amounts are strings, which keeps their decimal digits
  // exactly as held.
  EXPECT_EQ((*parsed)["cycles"], 3);
  EXPECT_EQ((*parsed)["volume"], "30.1234");
  EXPECT_EQ((*parsed)["result"], "unknown");  // a stop reads no final balance
  EXPECT_TRUE((*parsed)["local_time"].is_string());
  EXPECT_THAT((*parsed)["text"].get<std::string>(), HasSubstr("未知 (unknown)"));
}

// An estimate is said as one: "≈" in the text; in the JSON form "result" stays a fact
// or "unknown", the estimate in a field of its own. The account's change, with the
// user's other trades, is its own line and field.
TEST(AlertBody, EstimatesAndTheAccountsChangeAreSaidApart) {
  // Each case gives the event's inputs first, then what the text and the JSON body must say. In
  // the last case the result -0.0512 is an estimate: the text marks it with "≈", JSON "result"
  // becomes "unknown" and "result_estimate" holds "-0.0512". The account change of 1 is padded to
  // 1.0000 in the text but stays "1" in JSON.
  const struct {
    const char* name;
    bool volume_estimated;
    std::optional<Decimal> result;
    bool result_estimated;
    std::optional<Decimal> account_change;
    std::vector<std::string> lines;  // in the text
    const char* json_result;
    std::optional<std::string> json_estimate;
    const char* json_account;
  } cases[] = {
      {"exact",
       false,
       Decimal("-0.0512"),
       false,
       Decimal("-3.5"),
       {"交易量: 30.12 USDT\n", "盈亏: -0.0512 USDT\n",
        "账户资金变化（含其他交易）: -3.5000 USDT\n"},
       "-0.0512",
       std::nullopt,
       "-3.5"},
      {"volume estimated",
       true,
       Decimal("-0.0512"),
       false,
       std::nullopt,
       {"交易量: ≈30.12 USDT\n", "盈亏: -0.0512 USDT\n"},
       "-0.0512",
       std::nullopt,
       "unknown"},
      {"result estimated",
       false,
       Decimal("-0.0512"),
       true,
       Decimal("1"),
       {"交易量: 30.12 USDT\n", "盈亏: ≈-0.0512 USDT（估算）\n",
        "账户资金变化（含其他交易）: 1.0000 USDT\n"},
       "unknown",
       std::string("-0.0512"),
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertEvent event = event_of(AlertKind::RunSucceeded);
    event.volume_estimated = c.volume_estimated;
    event.result = c.result;
    event.result_estimated = c.result_estimated;
    event.account_change = c.account_change;
    const std::string text = alert_text(event);
    for (const std::string& line : c.lines)
      EXPECT_THAT(text, HasSubstr(line));
    // The line must be absent, not merely empty, when there is no account change; the "volume
    // estimated" case covers that.
    EXPECT_EQ(text.find("账户资金变化") != std::string::npos, c.account_change.has_value());
    const auto parsed = parse_json(alert_body(event, AlertFormat::Json));
    ASSERT_TRUE(parsed && parsed->is_object());
    EXPECT_EQ((*parsed)["volume"], "30.1234");
    EXPECT_EQ((*parsed)["volume_estimated"], c.volume_estimated);
    EXPECT_EQ((*parsed)["result"], c.json_result);
    // "result_estimate" exists only for an estimated result. A reader can therefore test for the
    // key, without comparing values.
    EXPECT_EQ(parsed->contains("result_estimate"), c.json_estimate.has_value());
    if (c.json_estimate) {
      EXPECT_EQ((*parsed)["result_estimate"], *c.json_estimate);
    }
    // Unlike "result_estimate", this field is present in every case and reads "unknown" when the
    // event has no account change.
    EXPECT_EQ((*parsed)["account_change"], c.json_account);
  }
}

TEST(AlertFormatSetting, ReadsEveryForm) {
  const std::pair<const char*, AlertFormat> forms[] = {
      {"json", AlertFormat::Json},         {"chat", AlertFormat::Chat},
      {"telegram", AlertFormat::Telegram}, {"feishu", AlertFormat::Feishu},
      {"dingtalk", AlertFormat::DingTalk},
  };
  // Checked in both directions, so the name written to the settings reads back as the same format.
  for (const auto& [setting, format] : forms) {
    EXPECT_EQ(alert_format_from_setting(setting), format) << setting;
    EXPECT_EQ(alert_format_setting(format), setting);
  }
  // An unrecognised setting falls back to Chat instead of failing. Matching is case-sensitive, so
  // "Telegram" with a capital also ends up as Chat, although "telegram" is a valid name.
  EXPECT_EQ(alert_format_from_setting("other"), AlertFormat::Chat);
  EXPECT_EQ(alert_format_from_setting("Telegram"), AlertFormat::Chat);
}

// A test event at 2026-12-14 00:00:00 UTC, its time written in UTC.
AlertEvent fixed_event() {
  // The Test kind gets no result from event_of(), which is why the expected text below has "未知
  // (unknown)" for it.
  AlertEvent event = event_of(AlertKind::Test);
  event.when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797206400000));
  return event;
}

// In these raw strings \n is a backslash followed by the letter n, the form a line break takes
// inside a JSON string. The text can thus be pasted straight into an expected body, but it is not
// what alert_text() returns.
constexpr const char* kFixedText =
    R"([Alpha Bot] 测试通知\n事件: 测试（test）\n代币: SIM1\n完成次数: 3\n交易量: 30.12 USDT\n)"
    R"(盈亏: 未知 (unknown)\n时间: 2026-12-14 00:00:00 +0000\n说明)";

TEST(AlertBody, EachChannelsExactBody) {
  // The body prints local time with its offset. Without a fixed zone, the expected "00:00:00
  // +0000" would hold only on machines that run in UTC.
  test::TimeZone utc("UTC");
  const std::string text = kFixedText;
  // All formats carry the same text and differ only in the wrapping. Chat and DingTalk share one
  // shape; Feishu uses "msg_type" and swaps the nesting of "text" and "content"; Telegram adds the
  // chat id. Bodies are compared as strings, so the order of the members counts too.
  const struct {
    AlertFormat format;
    std::string body;
  } cases[] = {
      {AlertFormat::Chat, R"({"msgtype":"text","text":{"content":")" + text + R"("}})"},
      {AlertFormat::DingTalk, R"({"msgtype":"text","text":{"content":")" + text + R"("}})"},
      {AlertFormat::Feishu, R"({"msg_type":"text","content":{"text":")" + text + R"("}})"},
      {AlertFormat::Telegram, R"({"chat_id":"-1001234567","text":")" + text + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(alert_format_setting(c.format));
    // The chat id is passed for every format, yet only the Telegram body may contain it.
    EXPECT_EQ(alert_body(fixed_event(), c.format, "-1001234567"), c.body);
  }
}

// DingTalk's signature as Python computes it:
//   base64.b64encode(hmac.new(secret, f"{ts}\n{secret}", hashlib.sha256).digest()),
//   then urllib.parse.quote_plus.
TEST(AlertDingTalk, SignatureMatchesPythonsHmac) {
  // The expected signatures are already percent-encoded for use in a query: "+" appears as %2B,
  // "/" as %2F and the closing "=" as %3D. The last case has a secret outside ASCII, so the key
  // must be taken as its encoded bytes.
  const struct {
    const char* secret;
    long long timestamp;
    const char* sign;
  } cases[] = {
      {"SEC0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd", 1797206400000,
       "Rv85e8k1kHknS%2BSRdTLEEqPX7CxBZC7%2FIqhk5DCWMHA%3D"},
      {"SECKANARYsecret000000", 1700000000123, "omeocl0SIh0Imf8KH7YFGbt8fddNxehPc4blK8m2NlY%3D"},
      {"密钥", 1, "6dXDYPPDSOcZIIryRviORo2m8hjAtCCHmaE9grXhBw0%3D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    EXPECT_EQ(dingtalk_signature(c.secret, c.timestamp), c.sign);
  }
  // Reuses the second case above, so the address checks below need that case's secret and
  // timestamp. Changing either one there breaks the expected addresses here.
  const std::string sign = std::string("&sign=") + cases[1].sign;
  // The four addresses cover how the parameters are joined: "&" after an existing query, "?" when
  // there is none, nothing extra after a bare "?", and a fragment such as "#x" dropped, since
  // anything appended behind it would not be part of the query.
  const struct {
    const char* url;
    std::string signed_url;
  } urls[] = {
      {"https://oapi.example.com/robot/send?access_token=t1",
       "https://oapi.example.com/robot/send?access_token=t1&timestamp=1700000000123" + sign},
      {"https://oapi.example.com/robot/send",
       "https://oapi.example.com/robot/send?timestamp=1700000000123" + sign},
      {"https://oapi.example.com/robot/send?",
       "https://oapi.example.com/robot/send?timestamp=1700000000123" + sign},
      {"https://oapi.example.com/robot/send?access_token=t1#x",
       "https://oapi.example.com/robot/send?access_token=t1&timestamp=1700000000123" + sign},
  };
  for (const auto& u : urls)
    EXPECT_EQ(dingtalk_signed_url(u.url, cases[1].secret, 1700000000123), u.signed_url) << u.url;
}

TEST(AlertTargets, WhatEachChannelNeeds) {
  // The last three strings of a target are the signing secret, the bot token and the chat id.
  // Telegram needs the token and the chat id but no address; the other formats need an https
  // address. A signing secret does not make up for a plain http address.
  const struct {
    AlertTarget target;
    bool usable;
  } cases[] = {
      {{"", AlertFormat::Chat, {}, "", "", ""}, false},
      {{"https://h/x", AlertFormat::Feishu, {}, "", "", ""}, true},
      {{"http://h/x", AlertFormat::DingTalk, {}, "SEC1", "", ""}, false},
      {{"", AlertFormat::Telegram, {}, "", "123:abc_-X", "42"}, true},
      {{"", AlertFormat::Telegram, {}, "", "123:abc", ""}, false},
      {{"", AlertFormat::Telegram, {}, "", "", "42"}, false},
      // The token is part of the address's path: nothing may move it elsewhere.
      {{"", AlertFormat::Telegram, {}, "", "123:abc/../x", "42"}, false},
      {{"", AlertFormat::Telegram, {}, "", "123:abc?x", "42"}, false},
      {{"", AlertFormat::Telegram, {}, "", "123:abc@h", "42"}, false},
  };
  for (const auto& c : cases) {
    // On failure only the format and the address are printed, not the token or the secret.
    EXPECT_EQ(!alert_target_problem(c.target).has_value(), c.usable)
        << alert_format_setting(c.target.format) << " " << c.target.url;
  }
}

class AlertReceiverTest : public ::testing::Test {
 protected:
  // The issued certificate covers both names by which tests reach the receiver, "localhost" and
  // 127.0.0.1. The initializers use authority_ and temp_, so those two members must stay declared
  // before identity_ and ca_file_.
  AlertReceiverTest()
      : identity_(authority_.issue({"localhost"}, {"127.0.0.1"})),
        ca_file_(temp_.path() / "ca.pem") {
    // The certificate file has to exist before the client is given its path. The client needs this
    // extra authority to accept the local receiver's certificate.
    authority_.write_certificate(ca_file_);
    http_ = std::make_unique<HttpClient>(HttpClientOptions{.extra_ca_file = ca_file_.string()});
  }

  // A sender reading `config` as the program's does, with short tries.
  std::unique_ptr<AlertSender> sender(std::chrono::milliseconds timeout = 2000ms) {
    AlertSenderOptions options;
    // The target is worked out from config_ whenever the sender asks, not when the sender is
    // built. The lambda holds the fixture's pointer, so a sender must not outlive the fixture.
    options.target = [this] { return alert_target_of(config_); };
    options.transport = http_.get();
    options.timeout = timeout;
    options.retry_pause = 10ms;
    // The sender may call this from a thread other than the test's, hence the lock around the
    // list.
    options.warn = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      warnings_.push_back(line);
    };
    return std::make_unique<AlertSender>(std::move(options));
  }

  std::vector<std::string> warnings() {
    // Returns a copy made under the lock, so a test can index the result without holding the
    // mutex.
    std::lock_guard lock(mutex_);
    return warnings_;
  }

  // Members are built in this order and destroyed in reverse: the client goes before the directory
  // that holds its certificate file, and the key pair is issued after its authority exists.
  test::TempDir temp_;
  test::TestCertificateAuthority authority_;
  test::PemPair identity_;
  std::filesystem::path ca_file_;
  std::unique_ptr<HttpClient> http_;
  BotConfig config_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(AlertReceiverTest, EachEventArrivesOnceWithItsFieldsAndNoSecret) {
  test::TlsTestServer receiver(identity_, [](const test::TestRequest&) {
    return test::TestResponse{200, {}, R"({"errcode":0,"errmsg":"ok"})"};
  });
  // Started after the receiver because it is given the receiver's port. Its user and password are
  // canaries as well, so proxy credentials that reach the receiver would be noticed.
  test::TinyProxy proxy({receiver.port()}, {kAlertProxyUser, kAlertProxyPassword});
  // Everything the program holds that must stay private.
  HeaderMap headers;
  headers["cookie"] = kAlertCookie;
  headers["csrftoken"] = kAlertCsrf;
  config_.set_session(headers, kAlertListenKey);
  config_.set_TOTP_SECRET(kAlertSecret);
  // The proxy setting is one string of host, port, user and password separated by colons, so none
  // of these values may contain a colon.
  config_.set_proxy("http", fmt::format("127.0.0.1:{}:{}:{}", proxy.port(), kAlertProxyUser,
                                        kAlertProxyPassword));
  config_.set_ALERT_URL(fmt::format("https://localhost:{}/hook?key=k1", receiver.port()));
  config_.set_ALERT_FORMAT("json");

  const AlertKind kinds[] = {AlertKind::RunSucceeded,
                             AlertKind::FatalStop,
                             AlertKind::NetworkStop,
                             AlertKind::LossLimitStop,
                             AlertKind::RiskChallengeUnanswered,
                             AlertKind::RecoveryNeeded,
                             AlertKind::Test};
  auto alerts = sender();
  // Atomic because the callbacks may run on the sender's thread while this one waits.
  std::atomic<int> delivered{0};
  for (AlertKind kind : kinds)
    alerts->alert(event_of(kind), [&](bool ok, const std::string&) { delivered += ok ? 1 : 0; });
  // Nothing below may be read before the queue is empty; until then the delivered count and the
  // request list can still grow.
  ASSERT_TRUE(alerts->wait_idle(20s));
  EXPECT_EQ(delivered.load(), 7);
  EXPECT_TRUE(warnings().empty());

  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 7u);
  std::vector<std::string> events;
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/hook?key=k1");
    // Body and headers are joined so that one search covers both. The request target is left out
    // because it was compared exactly just above.
    std::string everything = request.body;
    for (const auto& [name, value] : request.headers)
      everything += "\n" + name + ": " + value;
    // The bare markers at the end catch a shortened canary that the full values would miss. The
    // failure message goes through redacted(), so a leak is not repeated in the test log.
    for (const char* secret : {kAlertCookie, kAlertCsrf, kAlertListenKey, kAlertSecret,
                               kAlertProxyPassword, kAlertProxyUser, "CANARY", "KANARY"}) {
      EXPECT_EQ(everything.find(secret), std::string::npos) << redacted(everything);
    }
    const auto body = parse_json(request.body);
    ASSERT_TRUE(body && body->is_object()) << redacted(request.body);
    for (const char* field : {"event", "token", "cycles", "volume", "result", "local_time", "text"})
      EXPECT_TRUE(body->contains(field)) << field;
    events.push_back((*body)["event"].get<std::string>());
    // These are the two kinds for which event_of() sets a result; the others must say "unknown"
    // and not a made-up number such as 0.
    if ((*body)["event"] == "run_succeeded" || (*body)["event"] == "loss_limit_stop") {
      EXPECT_EQ((*body)["result"], "-0.0512");
    } else {
      EXPECT_EQ((*body)["result"], "unknown");
    }
  }
  // Compared without order: the test requires that each kind arrives once, not that they arrive in
  // the order queued.
  EXPECT_THAT(events, ::testing::UnorderedElementsAre(
                          "run_succeeded", "fatal_stop", "network_stop", "loss_limit_stop",
                          "risk_challenge_unanswered", "recovery_needed", "test"));
}

TEST_F(AlertReceiverTest, ChatFormReachesTheReceiverAsTextMessage) {
  test::TlsTestServer receiver(identity_, [](const test::TestRequest&) {
    return test::TestResponse{200, {}, R"({"errcode":0})"};
  });
  // ALERT_FORMAT is not set here, so this test also fixes that a configuration without it sends
  // the chat form.
  config_.set_ALERT_URL(fmt::format("https://127.0.0.1:{}/", receiver.port()));
  auto alerts = sender();
  alerts->alert(event_of(AlertKind::FatalStop));
  ASSERT_TRUE(alerts->wait_idle(10s));
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = parse_json(requests[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["msgtype"], "text");
  EXPECT_THAT((*body)["text"]["content"].get<std::string>(), HasSubstr("fatal_stop"));
}

// Telegram, Feishu and DingTalk against a local HTTPS receiver, through the run's
// proxy: the exact address and body each takes, and the answer each gives of a refusal.
TEST_F(AlertReceiverTest, EachChannelAgainstALocalReceiver) {
  test::TimeZone utc("UTC");
  constexpr const char* kToken = "7000000001:KANARYbotTOKEN_x-1";
  constexpr const char* kDingSecret = "SECKANARYsecret000000";
  // Together with kDingSecret this is the second case of the signature test, so the "sign" value
  // in the expected DingTalk targets is the one proved there.
  constexpr long long kNow = 1700000000123;
  // Guards the reply, which the loop below replaces for each case while the receiver's handler
  // reads it.
  std::mutex reply_mutex;
  test::TestResponse reply;
  test::TlsTestServer receiver(identity_, [&](const test::TestRequest&) {
    std::lock_guard lock(reply_mutex);
    return reply;
  });
  test::TinyProxy proxy({receiver.port()}, {kAlertProxyUser, kAlertProxyPassword});
  config_.set_proxy("http", fmt::format("127.0.0.1:{}:{}:{}", proxy.port(), kAlertProxyUser,
                                        kAlertProxyPassword));
  // The settings of all channels are filled at once and stay for every case, so a channel that
  // picks up another's value is caught. Feishu, for one, must send neither a timestamp nor a
  // signature although ALERT_SECRET is set.
  config_.set_ALERT_TELEGRAM_TOKEN(kToken);
  config_.set_ALERT_TELEGRAM_CHAT("-1001234567");
  config_.set_ALERT_SECRET(kDingSecret);

  const std::string text = kFixedText;
  const std::string hook =
      fmt::format("https://localhost:{}/robot/send?access_token=t1", receiver.port());
  // Telegram cases have no address of their own; theirs is built from telegram_api and the token.
  // Several refusals come with status 200, so the outcome must be read from the body: "ok" for
  // Telegram, "code" for Feishu and "errcode" for DingTalk.
  const struct {
    const char* format;
    std::string url;
    test::TestResponse reply;
    std::string target;
    std::string body;
    std::string failure;  // empty: delivered
  } cases[] = {
      {"telegram",
       "",
       {200, {}, R"({"ok":true,"result":{"message_id":5}})"},
       fmt::format("/bot{}/sendMessage", kToken),
       R"({"chat_id":"-1001234567","text":")" + text + R"("})",
       ""},
      {"telegram",
       "",
       {401, {}, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
       fmt::format("/bot{}/sendMessage", kToken),
       R"({"chat_id":"-1001234567","text":")" + text + R"("})",
       "status 401"},
      {"telegram",
       "",
       {200, {}, R"({"ok":false})"},
       fmt::format("/bot{}/sendMessage", kToken),
       R"({"chat_id":"-1001234567","text":")" + text + R"("})",
       "Telegram ok=false"},
      {"feishu",
       fmt::format("https://localhost:{}/open-apis/bot/v2/hook/h1", receiver.port()),
       {200, {}, R"({"StatusCode":0,"StatusMessage":"success","code":0,"msg":"success"})"},
       "/open-apis/bot/v2/hook/h1",
       R"({"msg_type":"text","content":{"text":")" + text + R"("}})",
       ""},
      {"feishu",
       fmt::format("https://localhost:{}/open-apis/bot/v2/hook/h1", receiver.port()),
       {200,
        {},
        R"({"code":19021,"data":{},"msg":"sign match fail or timestamp is not within one hour from current time"})"},
       "/open-apis/bot/v2/hook/h1",
       R"({"msg_type":"text","content":{"text":")" + text + R"("}})",
       "code 19021"},
      {"dingtalk",
       hook,
       {200, {}, R"({"errcode":0,"errmsg":"ok"})"},
       "/robot/send?access_token=t1&timestamp=1700000000123"
       "&sign=omeocl0SIh0Imf8KH7YFGbt8fddNxehPc4blK8m2NlY%3D",
       R"({"msgtype":"text","text":{"content":")" + text + R"("}})",
       ""},
      {"dingtalk",
       hook,
       {200, {}, R"({"errcode":310000,"errmsg":"sign not match"})"},
       "/robot/send?access_token=t1&timestamp=1700000000123"
       "&sign=omeocl0SIh0Imf8KH7YFGbt8fddNxehPc4blK8m2NlY%3D",
       R"({"msgtype":"text","text":{"content":")" + text + R"("}})",
       "errcode 310000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.format, c.reply.status));
    {
      std::lock_guard lock(reply_mutex);
      reply = c.reply;
    }
    // The receiver keeps its requests across cases. This count marks where the current case
    // begins, so the earlier ones can be cut off below.
    const std::size_t before = receiver.requests().size();
    {
      std::lock_guard lock(mutex_);
      warnings_.clear();
    }
    config_.set_ALERT_FORMAT(c.format);
    config_.set_ALERT_URL(c.url);
    AlertSenderOptions options;
    options.target = [this] { return alert_target_of(config_); };
    options.transport = http_.get();
    // A single try, so a refused case also leaves exactly one request and one warning.
    options.tries = 1;
    // A fixed clock makes the DingTalk timestamp, and with it the signature, predictable.
    options.now_ms = [] { return kNow; };
    // The base ends in a slash here, yet the expected target starts with a single "/bot", so
    // joining must not double the slash.
    options.telegram_api = fmt::format("https://localhost:{}/", receiver.port());
    options.warn = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      warnings_.push_back(line);
    };
    // Empty until the callback has run, which tells "never called" apart from "called with a
    // failure". It is declared outside the inner scope because the callback writes to it and it is
    // read after the sender is gone.
    std::optional<std::pair<bool, std::string>> outcome;
    {
      AlertSender alerts(std::move(options));
      alerts.alert(fixed_event(), [&](bool delivered, const std::string& error) {
        outcome.emplace(delivered, error);
      });
      ASSERT_TRUE(alerts.wait_idle(10s));
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->first, c.failure.empty()) << redacted(outcome->second);
    if (!c.failure.empty()) {
      EXPECT_THAT(outcome->second, HasSubstr(c.failure));
      ASSERT_EQ(warnings().size(), 1u);
      EXPECT_THAT(warnings()[0], HasSubstr(c.failure));
      // The bot token is part of the Telegram address, so a warning that quoted the address would
      // expose it. The DingTalk secret carries the same marker and is covered by this search too.
      EXPECT_EQ(warnings()[0].find("KANARY"), std::string::npos) << redacted(warnings()[0]);
    }
    auto requests = receiver.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].body, c.body);
    // The bot token is Telegram's address and nothing else; the signing secret is never sent.
    std::string headers;
    for (const auto& [name, value] : requests[0].headers)
      headers += name + ": " + value + "\n";
    EXPECT_EQ(headers.find("KANARY"), std::string::npos) << redacted(headers);
    EXPECT_EQ(requests[0].body.find("KANARY"), std::string::npos);
    // The target is searched for the signing secret only, not for the marker, because a Telegram
    // target rightly contains the bot token.
    EXPECT_EQ(requests[0].target.find(kDingSecret), std::string::npos);
  }
}

// Telegram goes through the run's proxy: with the proxy gone, nothing arrives.
TEST_F(AlertReceiverTest, TelegramTakesTheRunsProxy) {
  test::TlsTestServer receiver(identity_, [](const test::TestRequest&) {
    return test::TestResponse{200, {}, R"({"ok":true})"};
  });
  config_.set_ALERT_FORMAT("telegram");
  config_.set_ALERT_TELEGRAM_TOKEN("1:abc");
  config_.set_ALERT_TELEGRAM_CHAT("42");
  // A port with no proxy behind it. The receiver itself is up and could be reached directly, so a
  // sender that bypassed the proxy would succeed and fail this test.
  config_.set_proxy("http", fmt::format("127.0.0.1:{}", test::ephemeral_port()));
  AlertSenderOptions options;
  options.target = [this] { return alert_target_of(config_); };
  options.transport = http_.get();
  options.tries = 1;
  options.telegram_api = fmt::format("https://localhost:{}", receiver.port());
  options.warn = [](const std::string&) {};
  // Starts as true so that the check below passes only if the callback really ran and reported a
  // failure.
  bool delivered = true;
  {
    AlertSender alerts(std::move(options));
    alerts.alert(event_of(AlertKind::Test), [&](bool ok, const std::string&) { delivered = ok; });
    ASSERT_TRUE(alerts.wait_idle(10s));
  }
  EXPECT_FALSE(delivered);
  EXPECT_TRUE(receiver.requests().empty());
}

TEST_F(AlertReceiverTest, RefusingReceiverCostsThreeTriesAndOneWarning) {
  test::TlsTestServer receiver(identity_, [](const test::TestRequest&) {
    return test::TestResponse{500, {}, "no"};
  });
  config_.set_ALERT_URL(fmt::format("https://127.0.0.1:{}/", receiver.port()));
  auto alerts = sender();
  bool ok = true;
  alerts->alert(event_of(AlertKind::NetworkStop),
                [&](bool delivered, const std::string&) { ok = delivered; });
  ASSERT_TRUE(alerts->wait_idle(10s));
  EXPECT_FALSE(ok);
  // sender() leaves the number of tries at its default, so this fixes that default at three.
  EXPECT_EQ(receiver.requests().size(), 3u);
  // One warning for the event, not one per try. It names the event and the last status, so a log
  // reader can tell what was lost and why.
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], HasSubstr("network_stop"));
  EXPECT_THAT(warnings()[0], HasSubstr("status 500"));
}

TEST_F(AlertReceiverTest, ChatWebhookRefusalInTheBodyIsAFailure) {
  test::TlsTestServer receiver(identity_, [](const test::TestRequest&) {
    // The HTTP status is a success; only the non-zero "errcode" in the body makes this a failed
    // delivery.
    return test::TestResponse{200, {}, R"({"errcode":93000,"errmsg":"invalid webhook url"})"};
  });
  config_.set_ALERT_URL(fmt::format("https://127.0.0.1:{}/", receiver.port()));
  auto alerts = sender();
  alerts->alert(event_of(AlertKind::Test));
  ASSERT_TRUE(alerts->wait_idle(10s));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], HasSubstr("errcode 93000"));
}

// Feishu-style webhooks answer {"code":...}, the WeCom/DingTalk family {"errcode":...};
// a refusal in either is a failure for the chat form. A receiver of the user's own (json
// form) may use "code" for anything and is read as before.
TEST(AlertRefusal, ChatFormReadsErrcodeAndCode) {
  struct Case {
    AlertFormat format;
    std::string reply;
    std::string failure;  // empty: delivered
  };
  // Non-zero "code" counts only for the chat form, whereas "errcode" is read for the JSON form as
  // well. A reply that is not JSON, such as "ok", or a code given as a string leaves the 200
  // status to decide, and the alert counts as delivered.
  const Case cases[] = {
      {AlertFormat::Chat,
       R"({"code":19001,"msg":"param invalid: incoming webhook access token invalid"})",
       "code 19001"},
      {AlertFormat::Chat, R"({"code":0,"msg":"success","data":{}})", ""},
      {AlertFormat::Chat, R"({"StatusCode":0,"StatusMessage":"success","code":0})", ""},
      {AlertFormat::Chat, R"({"errcode":310000,"errmsg":"keywords not in content"})",
       "errcode 310000"},
      {AlertFormat::Chat, R"({"errcode":0,"errmsg":"ok"})", ""},
      {AlertFormat::Chat, R"({"code":"19001"})", ""},  // not a number: nothing to read
      {AlertFormat::Chat, "ok", ""},
      {AlertFormat::Json, R"({"code":19001})", ""},
      {AlertFormat::Json, R"({"errcode":93000})", "errcode 93000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The fake transport answers in place of the network, so the address below is never contacted
    // and the reply is exactly the case's text.
    testing_support::FakeTransport transport(
        [&](const HttpRequest&) { return testing_support::FakeTransport::reply(200, c.reply); });
    AlertSenderOptions options;
    options.target = [&] {
      return AlertTarget{"https://127.0.0.1:9/hook", c.format, std::nullopt};
    };
    options.transport = &transport;
    options.tries = 1;
    // No lock is needed here, unlike in the fixture: the list is read only after the queue is
    // empty and the inner scope has ended the sender.
    std::vector<std::string> warnings;
    options.warn = [&](const std::string& line) { warnings.push_back(line); };
    std::optional<std::pair<bool, std::string>> outcome;
    {
      AlertSender sender(std::move(options));
      sender.alert(event_of(AlertKind::Test), [&](bool delivered, const std::string& error) {
        outcome.emplace(delivered, error);
      });
      ASSERT_TRUE(sender.wait_idle(10s));
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->first, c.failure.empty());
    if (!c.failure.empty()) {
      // Compared whole, not as a substring: the error holds the code alone, without the message
      // text from the receiver's reply.
      EXPECT_EQ(outcome->second, c.failure);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], HasSubstr(c.failure));
    }
    ASSERT_EQ(transport.requests().size(), 1u);
    // Each request must carry the small reply limit, so the transport knows when to stop reading.
    EXPECT_EQ(transport.requests()[0].max_body_bytes, kSmallReplyBytes);
  }
}

// A receiver that answers with 10 MB: the client stops at 64 KB and the try fails.
TEST_F(AlertReceiverTest, HugeReplyIsCutAndCountsAsAFailure) {
  // 10u << 20 is 10,485,760 spaces, followed by "{}". Leading spaces are allowed in JSON, so the
  // reply would be acceptable if read whole and only its size can make the try fail. Being static,
  // the string can be used by the handler without a capture.
  static const std::string huge = std::string(10u << 20, ' ') + "{}";
  test::TlsTestServer receiver(identity_, [](const test::TestRequest&) {
    return test::TestResponse{200, {}, huge};
  });
  config_.set_ALERT_URL(fmt::format("https://127.0.0.1:{}/", receiver.port()));
  auto alerts = sender();
  std::optional<std::pair<bool, std::string>> outcome;
  alerts->alert(event_of(AlertKind::Test), [&](bool delivered, const std::string& error) {
    outcome.emplace(delivered, error);
  });
  ASSERT_TRUE(alerts->wait_idle(20s));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->first);
  EXPECT_THAT(outcome->second, HasSubstr("too large"));
  EXPECT_EQ(warnings().size(), 1u);
}

// At exit the program's sender gets its queue out before the process ends.
TEST(ProgramAlerts, QueuedAlertsAreDeliveredAtExit) {
  std::atomic<int> delivered{0};
  testing_support::FakeTransport transport([&](const HttpRequest&) {
    // The delay keeps alerts pending when the flush is called; with an instant reply the test
    // could pass without the flush waiting at all.
    std::this_thread::sleep_for(50ms);  // a receiver that takes its time
    ++delivered;
    return testing_support::FakeTransport::reply(200, R"({"errcode":0})");
  });
  BotConfig config;
  config.set_ALERT_URL("https://127.0.0.1:9/hook");
  // Must come before program_alert_sender(), so that the sender is built on the fake transport.
  reset_program_alert_sender_for_tests(&transport);
  auto sender = program_alert_sender(config);
  for (AlertKind kind : {AlertKind::RunSucceeded, AlertKind::FatalStop, AlertKind::RecoveryNeeded})
    sender->alert(event_of(kind));
  sender.reset();  // the program holds it elsewhere; the flush finds it all the same
  EXPECT_TRUE(flush_program_alerts());
  EXPECT_EQ(delivered.load(), 3);
  // Drops the program's sender while the transport and the configuration, both locals of this
  // test, still exist. Otherwise it would be left pointing at destroyed objects.
  reset_program_alert_sender_for_tests(nullptr);
  // Nothing built: nothing to wait for.
  EXPECT_TRUE(flush_program_alerts(0ms));
}

TEST_F(AlertReceiverTest, HangingReceiverIsGivenUpAfterShortTries) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  // The handler blocks until `open` is set, so the connection is accepted but no answer comes,
  // which is different from a refused connection.
  test::TlsTestServer receiver(identity_, [&](const test::TestRequest&) {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
    return test::TestResponse{200, {}, "{}"};
  });
  // The receiver is let go before it is destroyed, whatever the test found.
  struct Release {
    // References to the test's own gate objects. `release` is declared after the receiver, and
    // locals are destroyed in reverse order, so its destructor runs first, even when an ASSERT
    // leaves the test early.
    std::mutex& m;
    std::condition_variable& cv;
    bool& flag;
    ~Release() {
      {
        // The flag is set under the mutex so that a handler which has just found it false, but is
        // not yet waiting, cannot miss the notification. The inner scope then frees the mutex
        // before the waiters are woken.
        std::lock_guard lock(m);
        flag = true;
      }
      cv.notify_all();
    }
  } release{gate_mutex, gate, open};
  config_.set_ALERT_URL(fmt::format("https://127.0.0.1:{}/", receiver.port()));
  // Three tries of 150 ms with short pauses take roughly half a second, far below the 10 s allowed
  // for the queue to empty.
  auto alerts = sender(150ms);
  alerts->alert(event_of(AlertKind::FatalStop));
  ASSERT_TRUE(alerts->wait_idle(10s));
  ASSERT_EQ(warnings().size(), 1u);
  // The warning states the number of tries, here three, so it also shows that a timeout is retried
  // like a refusal.
  EXPECT_THAT(warnings()[0], HasSubstr("已尝试 3 次"));
}

TEST_F(AlertReceiverTest, NoListenerIsAFailureValue) {
  // Nothing listens on this port, so the connection itself fails and there is no status or body to
  // report.
  const std::uint16_t port = test::ephemeral_port();
  config_.set_ALERT_URL(fmt::format("https://127.0.0.1:{}/", port));
  auto alerts = sender();
  std::string error;
  alerts->alert(event_of(AlertKind::Test), [&](bool, const std::string& e) { error = e; });
  ASSERT_TRUE(alerts->wait_idle(10s));
  // The failure has to arrive as text through the callback, not as an exception.
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(AlertReceiverTest, AnHttpAddressIsNeverContacted) {
  test::TlsTestServer plain(test::PemPair{}, [](const test::TestRequest&) {
    return test::TestResponse{200, {}, "{}"};
  });
  config_.set_ALERT_URL(fmt::format("http://127.0.0.1:{}/", plain.port()));
  auto alerts = sender();
  std::string error;
  alerts->alert(event_of(AlertKind::Test), [&](bool, const std::string& e) { error = e; });
  ASSERT_TRUE(alerts->wait_idle(10s));
  // The message points to the required scheme, which shows that the address check stopped the
  // alert and not a network error.
  EXPECT_THAT(error, HasSubstr("https://"));
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(AlertReceiverTest, NoAddressSendsNothing) {
  auto alerts = sender();
  // Shows that the callback runs even when there is nowhere to send to, so a caller waiting for an
  // outcome is not left without one.
  bool called = false;
  alerts->alert(event_of(AlertKind::Test), [&](bool delivered, const std::string&) {
    called = true;
    EXPECT_FALSE(delivered);
  });
  ASSERT_TRUE(alerts->wait_idle(10s));
  EXPECT_TRUE(called);
  // An empty address means that alerts are not in use. The callback gets false, but unlike a
  // failed delivery this writes no warning.
  EXPECT_TRUE(warnings().empty());
}

}  // namespace
}  // namespace alpha
