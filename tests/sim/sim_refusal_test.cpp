// The exchange's refusals as a client meets them: a login that lapses after some
// requests, rate limits with and without "Retry-After", and a refused region.

#include <optional>
#include <string>

#include "sim_test_support.h"

namespace alpha::sim::testing {
namespace {

std::optional<std::string> header_of(const DirectReply& reply, const std::string& name) {
  for (const auto& [n, v] : reply.headers) {
    if (n == name)
      return v;
  }
  return std::nullopt;
}

using SimRefusalTest = SimTest;

// Three requests with the session are answered; every one after them is 401, whatever
// the endpoint, until the session is valid again. Requests without a session (the token
// list) do not count.
TEST_F(SimRefusalTest, TheLoginLapsesAfterSomeRequests) {
  sim_->lapse_session_after(3);
  EXPECT_EQ(sim_->direct_request("GET", kOpen, {}, session()).status, 200);
  EXPECT_EQ(sim_->direct_request("GET", kWallet, {}, session()).status, 200);
  EXPECT_EQ(sim_->direct_request("POST", kListenKey, "{}", session()).status, 200);
  for (const char* target : {kOpen, kWallet, kFunding}) {
    const DirectReply reply = sim_->direct_request("GET", target, {}, session());
    EXPECT_EQ(reply.status, 401) << target;
  }
  const DirectReply order =
      sim_->direct_request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session());
  EXPECT_EQ(order.status, 401);
  EXPECT_TRUE(sim_->ledger(true).orders.empty());
  sim_->set_session_valid(true);
  EXPECT_EQ(sim_->direct_request("GET", kOpen, {}, session()).status, 200);
}

// Each refusal answers the one call it was drawn for, books nothing and carries the
// header it was given; the next call is served.
TEST_F(SimRefusalTest, RateLimitsAndRegionRefusalsAnswerWithTheirHeaders) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> retry_after;
  } cases[] = {
      {"429 with Retry-After", 429, "3"},
      {"429 without it", 429, std::nullopt},
      {"418 with a long wait", 418, "7200"},
      {"403", 403, std::nullopt},
      {"451", 451, std::nullopt},
  };
  for (const Case& c : cases) {
    sim_->inject_fault(Endpoint::PlaceOrder,
                       Fault{.status = c.status, .retry_after = c.retry_after});
    const DirectReply refused =
        sim_->direct_request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session());
    EXPECT_EQ(refused.status, c.status) << c.name;
    EXPECT_EQ(header_of(refused, "Retry-After"), c.retry_after) << c.name;
    EXPECT_TRUE(sim_->ledger(true).orders.empty()) << c.name;
  }
  EXPECT_EQ(
      sim_->direct_request("POST", kPlace, order_body("BUY", "100.0", "0.0124"), session()).status,
      200);
}

}  // namespace
}  // namespace alpha::sim::testing
