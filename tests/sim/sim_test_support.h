#pragma once

// Shared fixture of the simulator tests: a started simulator with a session cookie and
// an authenticator secret, and clients that talk to it over loopback TLS.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/alpha_sim.h"
#include "tls_test_client.h"

namespace alpha::sim::testing {

inline constexpr const char* kCookie = "p20t=web.test-session; lang=zh-CN";
inline constexpr const char* kSecret = "JBSWY3DPEHPK3PXPJBSWY3DP";
inline constexpr const char* kTokenA = "ALPHA_101";

inline HeaderList session() {
  return {{"Cookie", kCookie}, {"clienttype", "web"}};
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

  std::unique_ptr<Simulator> sim_;
};

}  // namespace alpha::sim::testing
