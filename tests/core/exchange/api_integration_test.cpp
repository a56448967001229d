// BinanceAPIClient and VerificationHandler against the exchange simulator over TLS:
// directly, through tinyproxy (HTTP CONNECT, Basic auth) and through microsocks
// (SOCKS5 with user/password, the proxy resolving the host name).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/settings.h"
#include "core/exchange/api_client.h"
#include "core/exchange/verification_handler.h"
#include "net/http/http_client.h"
#include "rest_test_util.h"
#include "sim/alpha_sim.h"
#include "sim_exchange.h"
#include "support/proxy_servers.h"

namespace alpha {
namespace {

using test::LogRecorder;
using ::testing::HasSubstr;

// Runs one exchange client against a simulated exchange on three network routes, then checks the
// cases where a request fails before or after reaching it. A parameterised fixture starts the
// simulator, the proxy for the route and the HTTP client, then builds the API client over them,
// while a plain fixture lets its tests build their own clients. Results are judged from both ends:
// by the values the client returns, and by the simulator's ledger and request list plus the
// recorded log lines. The simulator must be started before its host, port or CA file is used.
const std::string& kSecret = test::kSimSecret;
const std::string& kToken = test::kSimToken;

// As a browser sends them: a cookie and headers beyond the session's own.
HeaderMap session_headers() {
  HeaderMap headers = test::sim_session_headers();
  headers["cookie"] = "p20t=test-session; lang=zh-CN";
  headers["clienttype"] = "web";
  return headers;
}

// The token holding gives the sell order something to sell: 100 of the 500 units.
sim::SimOptions sim_options() {
  sim::SimOptions options = test::quiet_exchange();
  options.token_holdings = {{kToken, Decimal("500")}};
  return options;
}

enum class Route { Direct, HttpProxy, Socks5 };

// The result becomes the suffix of a test name, so it must be unique for each route and made of
// letters, digits and underscores.
std::string route_name(Route route) {
  switch (route) {
    case Route::Direct:
      return "Direct";
    case Route::HttpProxy:
      return "Tinyproxy";
    case Route::Socks5:
      return "Microsocks";
  }
  return {};
}

class ExchangeRouteTest : public ::testing::TestWithParam<Route> {
 protected:
  // Order matters here: the simulator supplies the CA file and host, and a proxy must be running
  // before its port goes into the config. A fatal failure to start makes GoogleTest skip the test
  // body, so the tests can use client_ without a null check.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.start(&error)) << error;
    // With the simulator's CA added, certificate checking stays on for all three routes, and the
    // TLS session runs end to end through either proxy.
    http_ =
        std::make_unique<HttpClient>(HttpClientOptions{.extra_ca_file = sim_.ca_file().string()});
    std::string host = sim_.host();
    switch (GetParam()) {
      case Route::Direct:
        break;
      case Route::HttpProxy:
        // tinyproxy takes only [-A-Za-z0-9._] in credentials.
        tinyproxy_ =
            std::make_unique<test::TinyProxy>(std::vector<std::uint16_t>{sim_.port()},
                                              test::ProxyCredentials{"trader", "pass.word-1"});
        // The proxy string of the window: host:port:user:password.
        config_.set_proxy(
            "http", "127.0.0.1:" + std::to_string(tinyproxy_->port()) + ":trader:pass.word-1");
        break;
      case Route::Socks5:
        // Percent-encoded on the way to curl, which decodes it for RFC 1929.
        microsocks_ =
            std::make_unique<test::MicroSocks>(test::ProxyCredentials{"trader", "s0cks@p w#ä"});
        config_.set_proxy(
            "socks5", "127.0.0.1:" + std::to_string(microsocks_->port()) + ":trader:s0cks@p w#ä");
        host = sim_.localhost_host();  // a name, handed to the proxy
        break;
    }
    // The route is not passed to the client directly. It comes from config_, which stays unset for
    // Direct.
    client_ = std::make_unique<BinanceAPIClient>(
        session_headers(),
        ApiClientOptions{.web_host = host, .transport = http_.get(), .config = &config_});
  }

  // Members are destroyed in reverse order, so client_ goes before the transport and config it was
  // given pointers to, and the simulator goes last. Keep that order when adding fields.
  sim::Simulator sim_{sim_options()};
  BotConfig config_;
  std::unique_ptr<test::TinyProxy> tinyproxy_;
  std::unique_ptr<test::MicroSocks> microsocks_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<BinanceAPIClient> client_;
  LogRecorder log_;
};

// One session in sequence: later steps count on the orders left by earlier ones, so moving a step
// changes the expected balances and list sizes.
TEST_P(ExchangeRouteTest, EveryOperation) {
  auto& client = *client_;

  EXPECT_EQ(client.get_funding_wallet_usdt_balance(), Decimal("1000"));

  auto balance = client.query_balance(kToken);
  ASSERT_TRUE(balance.has_value());
  EXPECT_EQ(Decimal::from_json((*balance)["free"]), Decimal("500"));

  auto buy = client.place_order("BUY", kToken, "USDT", Decimal("812.34"), Decimal("0.01231"));
  ASSERT_TRUE(buy.order_id.has_value());
  EXPECT_FALSE(buy.failed_reply.has_value());
  // Looks the order up on the exchange side, which shows that side, price and quantity arrived
  // without rounding or being swapped.
  auto order = sim_.ledger().order(std::stoll(*buy.order_id));
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->side, "BUY");
  EXPECT_EQ(order->price, Decimal("0.01231"));
  EXPECT_EQ(order->quantity, Decimal("812.34"));
  // An open buy holds back its full cost: 812.34 × 0.01231 = 9.9999054, which leaves 990.0000946
  // of the 1000 USDT.
  EXPECT_EQ(client.get_funding_wallet_usdt_balance(), Decimal("1000") - Decimal("9.9999054"));

  auto sell = client.place_order("SELL", kToken, "USDT", Decimal("100"), Decimal("0.02"));
  ASSERT_TRUE(sell.order_id.has_value());

  // A failed call turns into an empty list, so the size check reports it and stops before the
  // indexing below.
  auto open = client.get_open_orders().value_or(std::vector<Json>{});
  ASSERT_EQ(open.size(), 2u);
  // dump() yields bare digits for a JSON number but adds quotes to a string, so this comparison
  // also requires orderId to be a number.
  EXPECT_EQ(open[0]["orderId"].dump(), *buy.order_id);
  EXPECT_EQ(open[1]["baseAsset"], kToken);

  EXPECT_TRUE(client.cancel_order(*buy.order_id, kToken + "USDT"));
  EXPECT_FALSE(client.cancel_order(*buy.order_id, kToken + "USDT"));  // no longer open
  EXPECT_EQ(sim_.ledger().order(std::stoll(*buy.order_id))->status, "CANCELED");
  EXPECT_EQ(client.get_open_orders().value().size(), 1u);

  EXPECT_EQ(client.get_new_listen_key(), sim_.listen_key());

  // A risk challenge, answered with the code of the moment.
  sim_.challenge_orders(sim::RiskChallenge{});
  // A challenge is a refusal with a reply: no order id, but the reply is kept because its header
  // carries the number needed to answer the challenge.
  auto refused = client.place_order("BUY", kToken, "USDT", Decimal("10"), Decimal("0.01231"));
  ASSERT_FALSE(refused.order_id.has_value());
  ASSERT_TRUE(refused.failed_reply.has_value());
  auto biz_no = refused.failed_reply->header("risk_challenge_biz_no");
  ASSERT_TRUE(biz_no.has_value());
  VerificationHandler handler(kSecret, client);
  EXPECT_TRUE(handler.submit_google_auth_code(*biz_no));
  EXPECT_THAT(sim_.verified_biz_numbers(), ::testing::ElementsAre(*biz_no));
  EXPECT_FALSE(client.submit_verification_code(*biz_no, "000000"));  // already used

  // Every request carried the session headers exactly as given.
  for (const auto& request : sim_.requests()) {
    EXPECT_EQ(request.header("cookie"), "p20t=test-session; lang=zh-CN") << request.path;
    EXPECT_EQ(request.header("csrftoken"), "d41d8cd98f00b204");
    EXPECT_EQ(request.header("clienttype"), "web");
  }
  // Neither the listen key nor the session cookie may end up in the log, even after all the calls
  // above.
  EXPECT_FALSE(log_.mentions(sim_.listen_key()));
  EXPECT_FALSE(log_.mentions("test-session"));
}

// Failures come in two shapes: a JSON refusal is kept in failed_reply, while a reply that cannot
// be parsed or does not arrive leaves both fields empty and shows up in the log.
TEST_P(ExchangeRouteTest, RefusalsAndFaultsBecomeFailureValues) {
  auto& client = *client_;
  sim::Fault html;
  html.status = 502;
  html.body = "<html><body>Bad Gateway</body></html>";
  sim_.inject_fault(sim::Endpoint::PlaceOrder, html);
  auto result = client.place_order("BUY", kToken, "USDT", Decimal("10"), Decimal("0.01"));
  EXPECT_FALSE(result.order_id.has_value());
  EXPECT_FALSE(result.failed_reply.has_value());
  EXPECT_TRUE(log_.mentions("🚨 下单请求异常: reply is not JSON (HTTP status 502)"));

  sim::Fault refusal;
  refusal.status = 400;
  refusal.refuse_message = "下单数量或价格无效";
  sim_.inject_fault(sim::Endpoint::PlaceOrder, refusal);
  result = client.place_order("BUY", kToken, "USDT", Decimal("10"), Decimal("0.01"));
  ASSERT_TRUE(result.failed_reply.has_value());
  EXPECT_EQ(result.failed_reply->status, 400);
  EXPECT_TRUE(log_.mentions("🚨 BUY 下单失败: 下单数量或价格无效"));

  // A connection that closes without a reply: one request, no quiet second attempt.
  sim::Fault dropped;
  dropped.close_connection = true;
  sim_.inject_fault(sim::Endpoint::CancelOrder, dropped);
  EXPECT_FALSE(client.cancel_order("1", kToken + "USDT"));
  EXPECT_TRUE(log_.mentions("🚨 撤单请求异常: "));
  EXPECT_EQ(sim_.requests(sim::Endpoint::CancelOrder).size(), 1u);
  sim_.inject_fault(sim::Endpoint::PlaceOrder, dropped);
  result = client.place_order("BUY", kToken, "USDT", Decimal("10"), Decimal("0.01"));
  EXPECT_FALSE(result.order_id || result.failed_reply);
  // With no reply the client cannot tell whether the order was accepted, so the outcome is Unknown
  // rather than a plain failure. Sending it again could place it twice.
  EXPECT_EQ(result.outcome, PlaceOutcome::Unknown);
  // Three calls gave three requests: the 502, the 400 and the dropped connection. A hidden retry
  // would make it four.
  EXPECT_EQ(sim_.requests(sim::Endpoint::PlaceOrder).size(), 3u);
  EXPECT_TRUE(sim_.ledger().orders.empty());

  // An expired session makes the reads return empty optionals, so a caller can tell a failure from
  // a zero balance or an empty order list.
  sim_.set_session_valid(false);
  EXPECT_FALSE(client.get_open_orders().has_value());
  EXPECT_TRUE(log_.mentions("🚨 获取挂单列表异常: HTTP error status 401"));
  EXPECT_FALSE(client.get_new_listen_key().has_value());
  EXPECT_FALSE(client.query_balance(kToken).has_value());
  EXPECT_FALSE(client.get_funding_wallet_usdt_balance().has_value());
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Route. Failure messages then show the route's name instead of a raw value.
void PrintTo(Route route, std::ostream* os) {
  *os << route_name(route);
}

INSTANTIATE_TEST_SUITE_P(Routes, ExchangeRouteTest,
                         ::testing::Values(Route::Direct, Route::HttpProxy, Route::Socks5),
                         [](const auto& info) { return route_name(info.param); });

// Starts only the simulator; each test picks its own transport, since the transport or its
// settings are what is being tested.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.start(&error)) << error;
  }
  // The client gets the address of http, so the caller must keep http alive longer than the
  // returned client. The tests do so by declaring http first.
  std::unique_ptr<BinanceAPIClient> client_with(HttpTransport& http, std::string host) {
    return std::make_unique<BinanceAPIClient>(
        session_headers(),
        ApiClientOptions{.web_host = std::move(host), .transport = &http, .config = &config_});
  }

  sim::Simulator sim_{sim_options()};
  BotConfig config_;
  LogRecorder log_;
};

TEST_F(ExchangeTest, ProductionWiringReadsTheDeploymentSettings) {
  DeploymentSettings settings;
  settings.EXCHANGE_WEB_HOST = sim_.host();
  settings.EXTRA_CA_FILE = sim_.ca_file().string();
  // Must come before the client is built, as the client is given no host or transport of its own.
  install_deployment_settings(settings);
  BinanceAPIClient client(session_headers());  // process-wide client and settings
  EXPECT_EQ(client.get_funding_wallet_usdt_balance(), Decimal("1000"));
  // The settings are process-wide, so they are put back for later tests. Keep the check above
  // non-fatal: a failing ASSERT would return before this line.
  install_deployment_settings(DeploymentSettings{});
}

TEST_F(ExchangeTest, UntrustedServerIsARequestError) {
  HttpClient http(HttpClientOptions{.extra_ca_file = ""});
  auto client = client_with(http, sim_.host());
  auto result = client->place_order("BUY", kToken, "USDT", Decimal("10"), Decimal("0.01"));
  EXPECT_FALSE(result.order_id.has_value());
  EXPECT_FALSE(result.failed_reply.has_value());
  EXPECT_TRUE(log_.mentions("🚨 下单请求异常: SSL certificate problem"));
  // The handshake fails before any HTTP data is sent, so the order cannot have reached the
  // exchange.
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(ExchangeTest, NameMismatchIsARequestError) {
  // "exchange.test" leads to the simulator, whose certificate does not name it.
  const auto port = std::to_string(sim_.port());
  // The resolve entry has curl's host:port:address form. The CA is trusted here, which leaves the
  // name check as the one reason to fail.
  HttpClient http(HttpClientOptions{.extra_ca_file = sim_.ca_file().string(),
                                    .resolve = {"exchange.test:" + port + ":127.0.0.1"}});
  auto client = client_with(http, "exchange.test:" + port);
  EXPECT_FALSE(client->get_open_orders().has_value());
  EXPECT_TRUE(log_.mentions("🚨 获取挂单列表异常: SSL: no alternative certificate subject name"));
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(ExchangeTest, ProxyRefusalsAreRequestErrors) {
  HttpClient http(HttpClientOptions{.extra_ca_file = sim_.ca_file().string()});
  auto client = client_with(http, sim_.host());
  test::TinyProxy tinyproxy({sim_.port()});
  // Set after the client was built, so the test also relies on the proxy being read from the
  // config at request time. Using the earlier, unset value would connect directly and succeed.
  config_.set_proxy("http", "127.0.0.1:" + std::to_string(tinyproxy.port()) + ":tester:wrong");
  EXPECT_FALSE(client->get_new_listen_key().has_value());
  test::MicroSocks microsocks;
  config_.set_proxy("socks5", "127.0.0.1:" + std::to_string(microsocks.port()) + ":tester:wrong");
  EXPECT_FALSE(client->get_funding_wallet_usdt_balance().has_value());
  EXPECT_TRUE(sim_.requests().empty());
  // The proxy password must stay out of the error lines that both failures may log.
  EXPECT_FALSE(log_.mentions("wrong"));
}

TEST_F(ExchangeTest, TimeLimitIsARequestError) {
  HttpClient http(HttpClientOptions{.extra_ca_file = sim_.ca_file().string()});
  // Both limits are lowered to 300 ms, so the call gives up well before the 2000 ms reply,
  // whichever of them applies.
  BinanceAPIClient client(session_headers(),
                          ApiClientOptions{.web_host = sim_.host(),
                                           .transport = &http,
                                           .config = &config_,
                                           .timeout = std::chrono::milliseconds(300),
                                           .fixed_timeout = std::chrono::milliseconds(300)});
  sim::Fault slow;
  slow.delay = std::chrono::milliseconds(2000);
  sim_.inject_fault(sim::Endpoint::OpenOrders, slow);
  EXPECT_FALSE(client.get_open_orders().has_value());
  auto lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back().text, ::testing::StartsWith("🚨 获取挂单列表异常: "));
  // The wording depends on the stage at which the limit strikes, so either form is accepted.
  EXPECT_THAT(lines.back().text, ::testing::ContainsRegex("timed out|timeout"));
}

TEST_F(ExchangeTest, ConcurrentCallsFromWorkerThreads) {
  HttpClient http(HttpClientOptions{.extra_ca_file = sim_.ca_file().string()});
  auto client = client_with(http, sim_.host());
  std::atomic<int> placed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = client->place_order("BUY", kToken, "USDT", Decimal("1"), Decimal("0.01"));
        if (r.order_id)
          ++placed;
        client->get_open_orders();
      }
    });
  }
  // The threads use local variables by reference, so they must finish before the counts are read
  // and before those locals go away.
  for (auto& w : workers)
    w.join();
  EXPECT_EQ(placed, 20);
  EXPECT_EQ(sim_.ledger().open_orders().size(), 20u);
}

}  // namespace
}  // namespace alpha
