#pragma once

// Shared fixture of the simulator tests: a started simulator with a session cookie and
// an authenticator secret, and clients that talk to it over loopback TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/alpha_sim.h"
#include "tls_test_client.h"

namespace alpha::sim::testing {

// Answers a placement may get from an exchange that did not book it, and a cancel's body.
inline constexpr const char* kHtml = "<html><body><h1>502 Bad Gateway</h1></body></html>";
inline constexpr const char* kNoData = R"({"code":"000000","message":null,"success":true})";
inline std::string cancel_body(std::int64_t id) {
  return R"({"orderId": ")" + std::to_string(id) + R"(", "symbol": "ALPHA_101USDT"})";
}

inline constexpr const char* kCookie = "p20t=web.test-session; lang=zh-CN";
inline constexpr const char* kSecret = "JBSWY3DPEHPK3PXPJBSWY3DP";
inline constexpr const char* kTokenA = "ALPHA_101";

// The exchange's paths as the tests call them.
inline constexpr const char* kPlace = "/bapi/asset/v1/private/alpha-trade/order/place";
inline constexpr const char* kCancel = "/bapi/defi/v1/private/alpha-trade/order/cancel";
inline constexpr const char* kOpen = "/bapi/defi/v1/private/alpha-trade/order/get-open-order";
inline constexpr const char* kListenKey = "/bapi/defi/v1/private/alpha-trade/get-listen-key";
inline constexpr const char* kWallet = "/bapi/defi/v1/private/wallet-direct/cloud-wallet/alpha";
inline constexpr const char* kFunding =
    "/bapi/asset/v2/private/asset-service/wallet/balance?quoteAsset=USDT&needBalanceDetail=true";
inline constexpr const char* kVerify =
    "/bapi/accounts/v1/private/risk/challenge/verifySingleFactor";

inline constexpr const char* kPublic = "/w3w/wsa/stream";
inline constexpr const char* kPrivate = "/w3w/stream";
inline constexpr const char* kStreamA = "alpha_101usdt@aggTrade";

inline HeaderList session() {
  return {{"Cookie", kCookie}, {"clienttype", "web"}};
}

inline std::string subscribe(const std::string& param, int id, const char* method = "SUBSCRIBE") {
  return std::string(R"({"method": ")") + method + R"(", "params": [")" + param + R"("], "id": )" +
         std::to_string(id) + "}";
}

// A limit order of token A as the bot's client writes it.
inline std::string order_body(const std::string& side, const std::string& qty,
                              const std::string& price) {
  bool buy = side == "BUY";
  return R"({"baseAsset": "ALPHA_101", "quoteAsset": "USDT", "side": ")" + side +
         R"(", "price": )" + price + R"(, "quantity": )" + qty +
         R"(, "paymentDetails": [{"amount": 1.0, "paymentWalletType": ")" +
         (buy ? "CARD" : "ALPHA") + R"("}]})";
}

inline Json next_json(TlsClient& c,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  auto f = c.read_frame(timeout);
  EXPECT_EQ(f.status, FrameStatus::Text);
  auto j = parse_json(f.text);
  EXPECT_TRUE(j.has_value()) << f.text;
  return j ? *j : Json();
}

class SimTest : public ::testing::Test {
 protected:
  virtual SimOptions options() {
    SimOptions o;
    o.session_headers = {{"cookie", "p20t=web.test-session"}};
    o.totp_secret = kSecret;
    o.tick_interval = std::chrono::milliseconds(0);  // prices move only when a test says so
    o.funding_usdt = Decimal(1000);
    o.account_events = false;  // tests read the execution reports one by one
    return o;
  }

  void SetUp() override {
    sim_ = std::make_unique<Simulator>(options());
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
  }

  std::unique_ptr<TlsClient> client() {
    auto c = std::make_unique<TlsClient>();
    std::string error;
    EXPECT_TRUE(c->connect("127.0.0.1", sim_->port(), sim_->ca_file().string(), &error)) << error;
    return c;
  }

  std::unique_ptr<TlsClient> stream(const std::string& path) {
    auto c = client();
    EXPECT_TRUE(c->upgrade(path));
    return c;
  }

  // Places an order without the network; its id, or 0 when refused.
  std::int64_t place(const std::string& side, const std::string& qty, const std::string& price) {
    auto r = sim_->direct_request("POST", "/bapi/asset/v1/private/alpha-trade/order/place",
                                  order_body(side, qty, price), session());
    auto j = r.json().value();
    EXPECT_EQ(j["success"], true) << r.body;
    return j["success"] == true ? j["data"].get<std::int64_t>() : 0;
  }

  std::unique_ptr<TlsClient> private_stream() {
    auto c = stream(kPrivate);
    c->send_text(subscribe("alpha@" + sim_->listen_key(), 2));
    EXPECT_EQ(next_json(*c), Json::parse(R"({"result":null,"id":2})"));
    return c;
  }

  std::unique_ptr<TlsClient> public_stream() {
    auto c = stream(kPublic);
    c->send_text(subscribe(kStreamA, 1));
    EXPECT_EQ(next_json(*c), Json::parse(R"({"result":null,"id":1})"));
    return c;
  }

  std::unique_ptr<Simulator> sim_;
};

}  // namespace alpha::sim::testing
