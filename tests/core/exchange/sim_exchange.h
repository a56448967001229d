#pragma once

// The simulated exchange of the REST client's integration tests.

#include <chrono>
#include <string>

#include "common/decimal.h"
#include "net/http/http_client.h"
#include "sim/alpha_sim.h"

namespace alpha::test {

inline const std::string kSimSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
inline const std::string kSimToken = "ALPHA_1";

// The session the simulator accepts, as the client sends it.
inline HeaderMap sim_session_headers() {
  HeaderMap headers;
  headers["csrftoken"] = "d41d8cd98f00b204";
  headers["cookie"] = "p20t=test-session";
  return headers;
}

// One token at 0.01231 USDT and 1000 USDT to spend; prices move only when told and
// orders rest until cancelled, so each test decides what happens.
inline sim::SimOptions quiet_exchange() {
  sim::SimOptions options;
  options.session_headers = {{"csrftoken", "d41d8cd98f00b204"}, {"cookie", "p20t=test-session"}};
  options.tokens = {{kSimToken, "SIM1", "Sim One", Decimal("0.01231"), Decimal("0.002"), {}}};
  options.funding_usdt = Decimal("1000");
  options.totp_secret = kSimSecret;
  options.tick_interval = std::chrono::milliseconds(0);
  options.fill.never_fill = true;
  return options;
}

}  // namespace alpha::test
