#pragma once

// Shared pieces of the stream tests: a simulator on loopback TLS, a loop driven from
// the test thread, a scripted listen-key source and a log recorder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/settings.h"
#include "core/base/exchange_api.h"
#include "core/base/runtime.h"
#include "core/streams/websocket_manager.h"
#include "sim/alpha_sim.h"

namespace alpha::test {

using namespace std::chrono_literals;

// Only get_new_listen_key is used by the streams.
class ListenKeySource : public ExchangeApi {
 public:
  void set_key(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<std::string> get_new_listen_key() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    return key_;
  }
  PlaceOrderResult place_order(const std::string&, const std::string&, const std::string&,
                               const Decimal&, const Decimal&) override {
    return {};
  }
  bool cancel_order(const std::string&, const std::string&) override { return false; }
  std::optional<std::vector<Json>> get_open_orders() override { return std::vector<Json>{}; }
  std::optional<Json> query_balance(const std::string&, bool*) override { return std::nullopt; }
  std::optional<Decimal> get_funding_wallet_usdt_balance() override { return Decimal(0); }
  bool submit_verification_code(const std::string&, const std::string&) override { return false; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> key_;
  int calls_ = 0;
};

class PoolExecutor : public BlockingExecutor {
 public:
  void execute(std::function<void()> work) override { boost::asio::post(pool_, std::move(work)); }
  ~PoolExecutor() override { pool_.join(); }

 private:
  boost::asio::thread_pool pool_{1};
};

struct LogEntry {
  LogLevel level;
  std::string text;
};

class LogRecorder {
 public:
  LogRecorder()
      : observer_([this](LogLevel level, const std::string& text) {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, text});
        }) {}
  std::vector<LogEntry> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(LogLevel level, const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const LogEntry& e) {
      return e.level == level && e.text.rfind(prefix, 0) == 0;
    }));
  }
  std::optional<std::string> first(LogLevel level, const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : lines_) {
      if (e.level == level && e.text.rfind(prefix, 0) == 0)
        return e.text;
    }
    return std::nullopt;
  }
  bool contains_text(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const LogEntry& e) { return e.text.find(needle) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> lines_;
  ScopedLogObserver observer_;
};

inline const std::string kBase = "ALPHA_1";
inline const std::string kStreamName = "alpha_1usdt@aggTrade";

// Short timings: a test never waits through the real 20 s, 5 s and 1 s.
inline StreamTimings fast_timings() {
  StreamTimings t;
  t.silence_timeout = 300ms;
  t.reconnect_wait = 150ms;
  t.extra_wait = 50ms;
  return t;
}

inline sim::SimOptions quiet_market() {
  sim::SimOptions options;
  options.tick_interval = 0ms;  // trades only when a test publishes them
  sim::TokenSetup token;
  token.base_asset = kBase;
  token.symbol = "SIM1";
  token.name = "Sim One";
  token.price = Decimal("0.01234");
  options.tokens = {token};
  return options;
}

class StreamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_console_output_enabled(false);
    std::string error;
    ASSERT_TRUE(sim_.start(&error)) << error;
    DeploymentSettings settings;
    settings.EXCHANGE_STREAM_HOST = sim_.host();
    settings.EXTRA_CA_FILE = sim_.ca_file().string();
    install_deployment_settings(settings);
    bot_config().set_proxy("none", "");
    keys_.set_key(sim_.listen_key());
  }

  void TearDown() override {
    if (manager_ && manager_->running())
      stop_and_drain();
    manager_.reset();
    if (HasFailure()) {
      // The console lines, as the program would have shown them (they carry no key).
      for (const auto& line : logs_.lines()) {
        std::fprintf(stderr, "  log %s: %s\n", std::string(level_name(line.level)).c_str(),
                     line.text.c_str());
      }
    }
  }

  WebSocketManager& make_manager(StreamTimings timings = fast_timings(),
                                 net::WsOptions options = {}) {
    manager_ = std::make_unique<WebSocketManager>(
        io_.get_executor(), kStreamName, sim_.listen_key(), keys_, pool_, timings, options);
    return *manager_;
  }

  void start() {
    boost::asio::co_spawn(io_, manager_->start(), boost::asio::detached);
    run_for(0ms);
  }

  // Runs the loop until `done` holds or the limit passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      if (io_.stopped())
        io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }

  void run_for(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    do {
      if (io_.stopped())
        io_.restart();
      io_.run_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
  }

  bool both_subscribed(const std::string& key) {
    return run_until([&] {
      return sim_.stream_connections(sim::StreamKind::Public) > 0 &&
             sim_.stream_connections(sim::StreamKind::Private) > 0 &&
             logs_.count(LogLevel::Info, "私人频道订阅成功") > 0 &&
             sim_.wait_for_subscription(sim::StreamKind::Public, kStreamName, 0ms) &&
             sim_.wait_for_subscription(sim::StreamKind::Private, key, 0ms);
    });
  }

  // stop(), then the loop must run dry by itself: every task and every socket gone.
  void stop_and_drain() {
    // On the loop's thread, as the engine calls it: from there the cancellation reaches
    // the tasks at once instead of being queued behind their pending completions.
    boost::asio::post(io_, [this] { manager_->stop(); });
    if (io_.stopped())
      io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (io_.run_for(10ms) > 0 || !io_.stopped()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "work left after stop";
    }
    EXPECT_EQ(manager_->live_tasks(), 0);
  }

  std::vector<std::string> frames(sim::StreamKind kind) const {
    std::vector<std::string> out;
    for (const auto& f : sim_.stream_frames()) {
      if (f.kind == kind)
        out.push_back(f.text);
    }
    return out;
  }

  std::vector<std::string> drain_prices() {
    std::vector<std::string> out;
    while (auto p = manager_->price_queue().try_pop())
      out.push_back(p->to_string());
    return out;
  }

  // Destroyed bottom-up: the manager, then the pool (joined before the loop it posts
  // to goes), then the loop with whatever frames it still holds.
  LogRecorder logs_;
  sim::Simulator sim_{quiet_market()};
  ListenKeySource keys_;
  boost::asio::io_context io_;
  PoolExecutor pool_;
  std::unique_ptr<WebSocketManager> manager_;
};

}  // namespace alpha::test
