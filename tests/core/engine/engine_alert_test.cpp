// Alerts never hold up trading: a run that meets a risk challenge it cannot pass queues
// one alert to a real sender posting to a local HTTPS receiver. Whether the receiver
// hangs or refuses, the run's orders and waits in virtual time are exactly those of the
// same run without alerts, and the run ends while the alert is still unanswered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/json_util.h"
#include "engine_harness.h"
#include "frontend/alert_sender.h"
#include "net/http/http_client.h"
#include "support/proxy_servers.h"
#include "support/temp_files.h"
#include "support/test_pki.h"
#include "support/tls_test_server.h"

namespace alpha::test {
namespace {

using namespace std::chrono_literals;

// One run: the first buy is refused with a challenge and all three codes are refused.
class ChallengeRun : public EngineScenario {
 public:
  void TestBody() override {}
  std::vector<std::string> go(std::shared_ptr<AlertSink> sink) {
    alerts = std::move(sink);
    build(std::deque<bool>{false, false, false});
    push_price("0.1");
    exchange->place.then(challenge(std::string("biz-7")));
    EXPECT_TRUE(run());
    return trace.lines();
  }
  std::size_t count(const std::string& needle) const { return trace.count(needle); }
};

std::vector<std::string> without_alerts() {
  ChallengeRun run;
  return run.go(nullptr);
}

class EngineAlerts : public ::testing::Test {
 protected:
  EngineAlerts() : identity_(authority_.issue({"localhost"}, {"127.0.0.1"})) {
    authority_.write_certificate(dir_.path() / "ca.pem");
    http_ = std::make_unique<HttpClient>(
        HttpClientOptions{.extra_ca_file = (dir_.path() / "ca.pem").string()});
  }

  std::shared_ptr<AlertSender> sender(std::string url, std::chrono::milliseconds timeout) {
    AlertSenderOptions options;
    options.target = [url] { return AlertTarget{url, AlertFormat::Json, std::nullopt}; };
    options.transport = http_.get();
    options.timeout = timeout;
    options.retry_pause = 10ms;
    options.warn = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      warnings_.push_back(line);
    };
    return std::make_shared<AlertSender>(std::move(options));
  }

  std::size_t warnings() {
    std::lock_guard lock(mutex_);
    return warnings_.size();
  }

  TempDir dir_;
  TestCertificateAuthority authority_;
  PemPair identity_;
  std::unique_ptr<HttpClient> http_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(EngineAlerts, HangingReceiverDoesNotDelayTheRun) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  std::atomic<bool> answered{false};
  TlsTestServer receiver(identity_, [&](const TestRequest&) {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
    return TestResponse{200, {}, "{}"};
  });
  const auto release = [&] {
    {
      std::lock_guard lock(gate_mutex);
      open = true;
    }
    gate.notify_all();
  };

  // The receiver answers nothing until the run has ended: a sender that held the
  // engine up would never let this run end.
  auto alerts = sender(fmt::format("https://127.0.0.1:{}/hook", receiver.port()), 60s);
  struct Recorder final : AlertSink {
    std::shared_ptr<AlertSender> inner;
    std::atomic<bool>* answered = nullptr;
    void alert(AlertEvent event, AlertDone) override {
      inner->alert(std::move(event),
                   [flag = answered](bool ok, const std::string&) { *flag = ok; });
    }
  };
  auto recorder = std::make_shared<Recorder>();
  recorder->inner = alerts;
  recorder->answered = &answered;
  // Declared last, so the receiver is let go before anything else is torn down.
  struct Releaser {
    std::function<void()> f;
    ~Releaser() { f(); }
  } releaser{release};

  ChallengeRun with_receiver;
  const std::vector<std::string> lines = with_receiver.go(recorder);
  EXPECT_EQ(lines, without_alerts());
  EXPECT_EQ(with_receiver.count("> place_order BUY"), 1u);
  EXPECT_FALSE(answered.load());

  // The alert reaches the receiver once, by itself, while the run is over.
  for (int i = 0; i < 500 && receiver.requests().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(receiver.requests().size(), 1u);
  release();
  ASSERT_TRUE(alerts->wait_idle(20s));
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(receiver.requests().size(), 1u);
  const auto body = parse_json(receiver.requests()[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["event"], "risk_challenge_unanswered");
  EXPECT_EQ((*body)["result"], "unknown");
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(EngineAlerts, RefusingReceiverDoesNotDelayTheRun) {
  const std::uint16_t closed = ephemeral_port();
  auto alerts = sender(fmt::format("https://127.0.0.1:{}/hook", closed), 2s);
  ChallengeRun with_receiver;
  EXPECT_EQ(with_receiver.go(alerts), without_alerts());
  ASSERT_TRUE(alerts->wait_idle(20s));
  EXPECT_EQ(warnings(), 1u);  // three tries, then one line
}

using EngineAlertCount = EngineScenario;

TEST_F(EngineAlertCount, OneAlertPerRunHoweverOftenTheChallengeComesBack) {
  struct Counting final : AlertSink {
    std::vector<AlertKind> kinds;
    void alert(AlertEvent event, AlertDone) override { kinds.push_back(event.kind); }
  };
  auto counting = std::make_shared<Counting>();
  alerts = counting;
  build();  // no secret: every challenge is met without a handler
  push_price("0.1");
  exchange->place.then(challenge(std::string("biz-1")));
  exchange->place.then(challenge(std::string("biz-2")));
  ASSERT_TRUE(run([&] { return trace.count("> place_order BUY") == 3; }));
  EXPECT_THAT(counting->kinds, ::testing::ElementsAre(AlertKind::RiskChallengeUnanswered));
  finish();
}

}  // namespace
}  // namespace alpha::test
