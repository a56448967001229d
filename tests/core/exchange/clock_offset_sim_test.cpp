// Verification codes made at the exchange's time: the simulator's clock and a loopback
// SNTP responder both run 90 s ahead of this machine. With the measured offset the
// risk challenge is answered at the first attempt; without it the same code is refused.
// A bad NTP answer is never trusted, and the simulator's Date header stands in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/clock_offset.h"
#include "core/exchange/api_client.h"
#include "core/exchange/verification_handler.h"
#include "net/http/http_client.h"
#include "sim/alpha_sim.h"
#include "sim_exchange.h"
#include "support/ntp_responder.h"

namespace alpha {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const std::string& kClockSecret = test::kSimSecret;
const std::string& kClockToken = test::kSimToken;
constexpr auto kAhead = 90s;

sim::SimOptions shifted_exchange() {
  sim::SimOptions options = test::quiet_exchange();
  options.totp_window = 1;  // 30 s either side: 90 s off is refused
  options.clock_offset = kAhead;
  return options;
}

class ShiftedClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.start(&error)) << error;
    http_ =
        std::make_unique<HttpClient>(HttpClientOptions{.extra_ca_file = sim_.ca_file().string()});
    client_ = std::make_unique<BinanceAPIClient>(
        test::sim_session_headers(),
        ApiClientOptions{.web_host = sim_.host(), .transport = http_.get(), .config = &config_});
    clock_offset_tracker().reset();
  }
  void TearDown() override { clock_offset_tracker().reset(); }

  // The program's sources: the responder, then the simulator's Date header.
  void configure(milliseconds ntp_timeout = 2000ms) {
    clock_offset_tracker().configure(
        {.time_server = ntp_.address(), .ntp_timeout = ntp_timeout, .http_date = [this] {
           return http_date_offset(*http_, sim_.base_url() + "/", std::nullopt, 5s);
         }});
  }

  // An order refused with a risk challenge: its business number.
  std::string challenge() {
    sim_.challenge_orders(sim::RiskChallenge{});
    auto refused =
        client_->place_order("BUY", kClockToken, "USDT", Decimal("10"), Decimal("0.01231"));
    EXPECT_TRUE(refused.failed_reply.has_value());
    if (!refused.failed_reply)
      return {};
    return refused.failed_reply->header("risk_challenge_biz_no").value_or("");
  }

  std::size_t verify_requests() const { return sim_.requests(sim::Endpoint::Verify).size(); }

  sim::Simulator sim_{shifted_exchange()};
  test::NtpResponder ntp_{{.offset = kAhead}};
  BotConfig config_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<BinanceAPIClient> client_;
};

TEST_F(ShiftedClockTest, ChallengeAnsweredAtFirstAttemptWithTheOffset) {
  configure();
  const std::string biz_no = challenge();
  ASSERT_FALSE(biz_no.empty());
  // The handler's own clock: the process tracker, measured before the first code.
  VerificationHandler handler(kClockSecret, *client_);
  EXPECT_TRUE(handler.submit_google_auth_code(biz_no));
  EXPECT_EQ(verify_requests(), 1u);
  EXPECT_THAT(sim_.verified_biz_numbers(), ::testing::ElementsAre(biz_no));
  EXPECT_EQ(ntp_.queries(), 1);
  EXPECT_LT(std::chrono::abs(clock_offset_tracker().offset() - kAhead), 500ms);
}

TEST_F(ShiftedClockTest, WithoutTheOffsetTheSameChallengeFails) {
  const std::string biz_no = challenge();
  ASSERT_FALSE(biz_no.empty());
  VerificationHandler handler(kClockSecret, *client_);
  EXPECT_FALSE(handler.submit_google_auth_code(biz_no));
  EXPECT_TRUE(sim_.verified_biz_numbers().empty());
  EXPECT_EQ(ntp_.queries(), 0);
}

TEST_F(ShiftedClockTest, SimulatorRepliesCarryItsShiftedDate) {
  const auto offset = http_date_offset(*http_, sim_.base_url() + "/", std::nullopt, 5s);
  ASSERT_TRUE(offset.has_value());
  EXPECT_LT(std::chrono::abs(*offset - kAhead), 1500ms);
}

struct BadNtp {
  const char* name;
  test::NtpBehaviour behaviour;
  SntpRefusal refusal;
};

class BadNtpAnswer : public ShiftedClockTest, public ::testing::WithParamInterface<BadNtp> {};

TEST_P(BadNtpAnswer, IsRefusedAndTheDateHeaderIsUsed) {
  ntp_.set_behaviour(GetParam().behaviour);
  configure(300ms);
  const ClockMeasurement measured = clock_offset_tracker().measure();
  EXPECT_EQ(measured.source, ClockSource::HttpDate);
  EXPECT_EQ(measured.ntp_refusal, GetParam().refusal);
  // A Date has whole seconds: its middle is within a second of the truth.
  EXPECT_LT(std::chrono::abs(measured.offset - kAhead), 1500ms);
  EXPECT_TRUE(measured.announce);
  EXPECT_GE(ntp_.queries(), 1);

  const std::string biz_no = challenge();
  ASSERT_FALSE(biz_no.empty());
  VerificationHandler handler(kClockSecret, *client_);
  EXPECT_TRUE(handler.submit_google_auth_code(biz_no));
  EXPECT_EQ(verify_requests(), 1u);
}

// Every bad answer claims a clock far off the truth, so that trusting it would show.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadNtpAnswer,
    ::testing::Values(
        BadNtp{"WrongMode", {.offset = -1h, .mode = 3}, SntpRefusal::WrongMode},
        BadNtp{"StratumZero", {.offset = -1h, .stratum = 0}, SntpRefusal::BadStratum},
        BadNtp{
            "OriginMismatch", {.offset = -1h, .echo_origin = false}, SntpRefusal::OriginMismatch},
        BadNtp{"Unsynchronised", {.offset = -1h, .leap = 3}, SntpRefusal::Unsynchronised},
        BadNtp{"AbsurdTime", {.absurd_time = true}, SntpRefusal::AbsurdTime},
        BadNtp{"NoAnswer", {.silent = true}, SntpRefusal::NoAnswer},
        BadNtp{"OtherSender", {.offset = -1h, .from_other_port = true}, SntpRefusal::WrongSender}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace alpha
