// The HTTP client against a local HTTPS server signed by a private authority, directly
// and through real proxies.

#include "net/http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/proxy_servers.h"
#include "support/test_pki.h"
#include "support/tls_test_server.h"

namespace alpha {
namespace {

using test::TestRequest;
using test::TestResponse;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

TestResponse json_ok(const TestRequest&) {
  return {200, {{"Content-Type", "application/json"}, {"X-Trace", "abc"}}, R"({"ok":true})"};
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest()
      : ca_file_(dir_.path() / "ca.pem"),
        server_(ca_.issue({"localhost"}, {"127.0.0.1"}), json_ok),
        client_(HttpClientOptions{.extra_ca_file = ca_file_.string()}) {
    ca_.write_certificate(ca_file_);
  }

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return https_url(host + ":" + std::to_string(server_.port()), path);
  }

  HttpRequest get(const std::string& path) const {
    HttpRequest request;
    request.url = url(path);
    request.timeout = std::chrono::seconds(5);
    return request;
  }

  static std::string header(const TestRequest& request, const std::string& name) {
    for (const auto& [n, v] : request.headers) {
      if (n == name)
        return v;
    }
    return "<absent>";
  }

  test::TempDir dir_;
  test::TestCertificateAuthority ca_;
  std::filesystem::path ca_file_;
  test::TlsTestServer server_;
  HttpClient client_;
};

TEST_F(HttpClientTest, GetSendsQueryInOrderAndHeadersVerbatim) {
  HttpRequest request = get("/bapi/x");
  request.query = {{"quoteAsset", "USDT"}, {"needBalanceDetail", "true"}, {"q", "a b&c"}};
  request.headers["csrftoken"] = "tok";
  request.headers["Cookie"] = "p20t=web.1; lang=zh";
  request.headers["x-Mixed-Case"] = "v";
  request.headers["x-empty"] = "";

  auto result = client_.send(request);
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result.reply().status, 200);
  EXPECT_EQ(result.reply().body, R"({"ok":true})");
  EXPECT_EQ(result.reply().header("x-trace"), "abc");
  EXPECT_EQ(result.reply().header("CONTENT-TYPE"), "application/json");

  auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/bapi/x?quoteAsset=USDT&needBalanceDetail=true&q=a%20b%26c");
  // Host, then the caller's headers as given; nothing else is added to a GET.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server_.port())},
      {"csrftoken", "tok"},
      {"Cookie", "p20t=web.1; lang=zh"},
      {"x-Mixed-Case", "v"},
      {"x-empty", ""}};
  EXPECT_EQ(seen.headers, expected);
}

TEST_F(HttpClientTest, PostAddsOnlyJsonTypeAndLength) {
  HttpRequest request = get("/p");
  request.method = HttpMethod::Post;
  request.body = R"({"a": 1})";
  request.headers["clienttype"] = "web";
  request.headers["content-length"] = "999";  // stale value pasted from a browser
  ASSERT_TRUE(client_.send(request).ok());

  request.headers["Content-Type"] = "application/json; charset=utf-8";
  request.body = "{}";
  ASSERT_TRUE(client_.send(request).ok());

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a": 1})");
  EXPECT_THAT(seen[0].headers,
              ElementsAre(Pair("Host", testing::_), Pair("clienttype", "web"),
                          Pair("Content-Type", "application/json"), Pair("Content-Length", "8")));
  EXPECT_THAT(seen[1].headers, ElementsAre(Pair("Host", testing::_), Pair("clienttype", "web"),
                                           Pair("Content-Type", "application/json; charset=utf-8"),
                                           Pair("Content-Length", "2")));
}

TEST_F(HttpClientTest, ErrorStatusesAreRepliesNotFailures) {
  server_.set_handler([](const TestRequest&) {
    return TestResponse{502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"};
  });
  auto result = client_.send(get("/"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.reply().status, 502);
  EXPECT_EQ(result.reply().body, "<html>bad gateway</html>");
  EXPECT_TRUE(is_http_error_status(502));
  EXPECT_FALSE(is_http_error_status(302));
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedUnlessAsked) {
  server_.set_handler([this](const TestRequest& r) {
    if (r.target == "/from")
      return TestResponse{302, {{"Location", url("/to")}}, ""};
    return json_ok(r);
  });
  auto plain = client_.send(get("/from"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.reply().status, 302);

  auto request = get("/from");
  request.follow_redirects = true;
  auto followed = client_.send(request);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed.reply().status, 200);
  EXPECT_EQ(followed.reply().header("x-trace"), "abc");  // headers of the last reply only
}

TEST_F(HttpClientTest, KeepsConnectionsAliveBetweenCalls) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client_.send(get("/")).ok());
  EXPECT_EQ(server_.connections(), 1);

  HttpClient fresh(
      HttpClientOptions{.extra_ca_file = ca_file_.string(), .reuse_connections = false});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(fresh.send(get("/")).ok());
  EXPECT_EQ(server_.connections(), 4);
}

TEST_F(HttpClientTest, ARequestIsSentOnceEvenWhenAKeptConnectionDies) {
  ASSERT_TRUE(client_.send(get("/warm")).ok());  // leaves a connection to reuse
  server_.set_handler([](const TestRequest& r) {
    auto response = json_ok(r);
    response.drop = r.target == "/order";  // acted on, then gone without a reply
    return response;
  });
  auto request = get("/order");
  request.method = HttpMethod::Post;
  request.body = R"({"side": "BUY"})";
  auto result = client_.send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().description, HasSubstr("not sent again"));
  EXPECT_EQ(server_.requests().size(), 2u);  // /warm and one /order

  EXPECT_TRUE(client_.send(get("/after")).ok());  // the client goes on working
}

TEST_F(HttpClientTest, ConcurrentCallsEachGetAConnection) {
  server_.set_handler([](const TestRequest& r) {
    auto response = json_ok(r);
    response.delay = std::chrono::milliseconds(100);
    return response;
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j)
        ok += client_.send(get("/")).ok() ? 1 : 0;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok, 12);
  EXPECT_LE(server_.connections(), 4);
}

TEST_F(HttpClientTest, TimeLimitEndsTheRequest) {
  server_.set_handler([](const TestRequest& r) {
    auto response = json_ok(r);
    response.delay = std::chrono::milliseconds(1500);
    return response;
  });
  auto request = get("/");
  request.timeout = std::chrono::milliseconds(300);
  // The reply would come, later: only the limit makes this fail. Under load the limit
  // may strike during the handshake instead, hence either wording.
  auto result = client_.send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().description, ContainsRegex("timed out|timeout"));
}

// The token list's download caps its reply: a body beyond the request's cap is an error,
// one within it arrives whole.
TEST_F(HttpClientTest, BodyCapOfTheRequestEndsALargerReply) {
  const std::string body(64 * 1024, 'x');
  server_.set_handler([&body](const TestRequest&) {
    return TestResponse{200, {{"Content-Type", "application/json"}}, body};
  });
  auto capped = get("/");
  capped.max_body_bytes = 16 * 1024;
  auto refused = client_.send(capped);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description, "reply body too large");

  capped.max_body_bytes = body.size();
  auto whole = client_.send(capped);
  ASSERT_TRUE(whole.ok()) << whole.error().description;
  EXPECT_EQ(whole.reply().body.size(), body.size());
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldBreakTheRequest) {
  auto request = get("/");
  request.headers["x-evil"] = "a\r\nInjected: yes";
  auto result = client_.send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().description, Not(HasSubstr("Injected")));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, ConnectionFailureIsAnError) {
  auto request = get("/");
  request.url = https_url("127.0.0.1:" + std::to_string(test::ephemeral_port()), "/");
  auto result = client_.send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().description.empty());
}

// TLS refusals: each row is a server identity the client must not accept.
struct TlsCase {
  const char* name;
  bool other_authority;  // signed by an authority the client does not trust
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  const char* host;  // name the client connects to
  friend void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }
};

class TlsRefusalTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsRefusalTest, IsARequestError) {
  const auto& c = GetParam();
  test::TempDir dir;
  test::TestCertificateAuthority trusted("Trusted CA");
  test::TestCertificateAuthority stranger("Stranger CA");
  auto ca_file = dir.path() / "ca.pem";
  trusted.write_certificate(ca_file);
  test::TlsTestServer server((c.other_authority ? stranger : trusted).issue(c.dns, c.ips), json_ok);
  HttpClient client(HttpClientOptions{
      .extra_ca_file = ca_file.string(),
      .resolve = {"exchange.test:" + std::to_string(server.port()) + ":127.0.0.1"}});
  HttpRequest request;
  request.url = https_url(std::string(c.host) + ":" + std::to_string(server.port()), "/");
  request.timeout = std::chrono::seconds(5);
  auto result = client.send(request);
  ASSERT_FALSE(result.ok()) << c.name;
  EXPECT_THAT(result.error().description, HasSubstr("SSL"));
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Identities, TlsRefusalTest,
    ::testing::Values(TlsCase{"untrusted", true, {"exchange.test"}, {"127.0.0.1"}, "exchange.test"},
                      TlsCase{"wrong name", false, {"other.test"}, {}, "exchange.test"},
                      TlsCase{
                          "wrong address", false, {"exchange.test"}, {"127.0.0.2"}, "127.0.0.1"}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(HttpClientTrust, SystemAndExtraAuthoritiesAreBothTrusted) {
  test::TempDir dir;
  test::TestCertificateAuthority system_ca("System CA"), extra_ca("Extra CA"), other_ca("Other");
  system_ca.write_certificate(dir.path() / "system.pem");
  extra_ca.write_certificate(dir.path() / "extra.pem");
  HttpClient client(HttpClientOptions{.extra_ca_file = (dir.path() / "extra.pem").string(),
                                      .ca_bundle = (dir.path() / "system.pem").string()});
  auto fetch = [&](const test::TestCertificateAuthority& ca) {
    test::TlsTestServer server(ca.issue({}, {"127.0.0.1"}), json_ok);
    HttpRequest request;
    request.url = https_url("127.0.0.1:" + std::to_string(server.port()), "/");
    request.timeout = std::chrono::seconds(5);
    return client.send(request).ok();
  };
  // Each twice: the second connection of a handle must trust the same set.
  EXPECT_TRUE(fetch(system_ca));
  EXPECT_TRUE(fetch(extra_ca));
  EXPECT_TRUE(fetch(system_ca));
  EXPECT_TRUE(fetch(extra_ca));
  EXPECT_FALSE(fetch(other_ca));
}

TEST_F(HttpClientTest, ExtraAuthorityFileProblemsAreRequestErrors) {
  auto missing = HttpClient(HttpClientOptions{.extra_ca_file = (dir_.path() / "none.pem").string()})
                     .send(get("/"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().description, HasSubstr("EXTRA_CA_FILE"));

  auto garbage_file = dir_.path() / "garbage.pem";
  std::ofstream(garbage_file) << "not a certificate\n";
  auto garbage =
      HttpClient(HttpClientOptions{.extra_ca_file = garbage_file.string()}).send(get("/"));
  ASSERT_FALSE(garbage.ok());

  // Without the extra authority the private server is not trusted either.
  auto without = HttpClient(HttpClientOptions{.extra_ca_file = ""}).send(get("/"));
  ASSERT_FALSE(without.ok());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, ThroughTinyproxyWithBasicAuth) {
  test::TinyProxy proxy({server_.port()});
  auto request = get("/via");
  request.proxy = proxy.url();
  auto result = client_.send(request);
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result.reply().status, 200);
  // The CONNECT reply's own headers are not mixed into the reply.
  EXPECT_EQ(result.reply().header("x-trace"), "abc");
  EXPECT_EQ(server_.requests().at(0).target, "/via");

  request.proxy = proxy.url_with("tester", "wrong-password");
  auto refused = client_.send(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().description, Not(HasSubstr("wrong-password")));

  request.proxy = proxy.url_without_credentials();
  EXPECT_FALSE(client_.send(request).ok());
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpClientTest, ThroughMicrosocksTheProxyResolvesTheName) {
  test::MicroSocks proxy;
  // Locally "localhost" would lead nowhere; only the proxy's own lookup reaches the
  // server, so a success shows that the name travelled to the proxy.
  HttpClient client(
      HttpClientOptions{.extra_ca_file = ca_file_.string(),
                        .resolve = {"localhost:" + std::to_string(server_.port()) + ":192.0.2.1"}});
  auto request = get("/socks");
  request.url = url("/socks", "localhost");
  request.proxy = proxy.url("socks5h");
  auto result = client.send(request);
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result.reply().status, 200);

  request.proxy = proxy.url_with("tester", "bad-secret");
  auto refused = client.send(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().description, Not(HasSubstr("bad-secret")));
}

TEST_F(HttpClientTest, AChangeOfRouteOpensANewConnection) {
  test::TinyProxy http_proxy({server_.port()});
  test::MicroSocks socks_proxy;
  auto request = get("/");
  ASSERT_TRUE(client_.send(request).ok());
  request.proxy = http_proxy.url();
  ASSERT_TRUE(client_.send(request).ok());
  request.proxy = socks_proxy.url();
  ASSERT_TRUE(client_.send(request).ok());
  request.proxy.reset();
  ASSERT_TRUE(client_.send(request).ok());

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].connection, 1);
  EXPECT_EQ(seen[1].connection, 2);
  EXPECT_EQ(seen[2].connection, 3);
  EXPECT_EQ(seen[3].connection, 1);  // the direct connection is still there for reuse
}

TEST_F(HttpClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  auto direct = client_.send(get("/"));
  EXPECT_TRUE(direct.ok());

  test::TinyProxy proxy({server_.port()});
  auto request = get("/");
  request.proxy = proxy.url_with("tester", "wrong");
  EXPECT_FALSE(client_.send(request).ok());  // the proxy was used despite no_proxy
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("no_proxy");
}

TEST_F(HttpClientTest, UnsupportedProxySchemeKeepsCredentialsOut) {
  auto request = get("/");
  request.proxy = "ftp://user:hunter22@127.0.0.1:21";
  auto result = client_.send(request);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().description, Not(HasSubstr("hunter22")));
}

}  // namespace
}  // namespace alpha
