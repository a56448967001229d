// The engine with its real clients against the exchange simulator, over loopback TLS
// and WebSockets, in real time.

#include <algorithm>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/console_log.h"
#include "common/settings.h"
#include "core/factory/trading_bot_factory.h"
#include "sim/alpha_sim.h"
#include "support/simulator_settings.h"

namespace alpha {
namespace {

using namespace std::chrono_literals;

const std::string kBase = "ALPHA_1";

HeaderMap session_headers() {
  HeaderMap headers;
  headers["csrftoken"] = "d41d8cd98f00b204";
  headers["cookie"] = "p20t=test-session";
  return headers;
}

// Log lines from the bot thread, kept for the assertions.
class Lines : public EventSink {
 public:
  void log_signal(const LogEntries& entries) override {
    std::lock_guard lock(mutex_);
    for (const auto& [level, text] : entries) {
      lines_.push_back(level + " " + text);
      if (on_line)
        on_line(text);
    }
  }
  void cycle_summary_signal(const CycleSummary& s) override {
    std::lock_guard lock(mutex_);
    summaries.push_back(s);
  }
  void bot_finished_signal(const Decimal&) override {}
  void network_error_signal() override {}
  void proxy_test_finished_signal() override {}
  void update_proxy_ui_signal(const std::string&, const std::string&) override {}
  void play_sound_signal(const std::string&) override {}

  std::size_t count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_)
      out += l + "\n";
    return out;
  }

  std::function<void(const std::string&)> on_line;
  std::vector<CycleSummary> summaries;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

sim::SimOptions market(sim::FillBehaviour fill) {
  sim::SimOptions options;
  sim::TokenSetup token;
  token.base_asset = kBase;
  token.symbol = "SIM1";
  token.name = "Sim One";
  token.price = Decimal("0.5");
  options.tokens = {token};
  options.funding_usdt = Decimal(1000);
  options.session_headers = {{"csrftoken", "d41d8cd98f00b204"}, {"cookie", "p20t=test-session"}};
  options.tick_interval = 50ms;
  options.fill = fill;
  return options;
}

class EngineE2E : public ::testing::Test {
 protected:
  void start_sim(sim::FillBehaviour fill) {
    sim_ = std::make_unique<sim::Simulator>(market(fill));
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    install_deployment_settings(test::simulator_settings(*sim_));
    set_console_output_enabled(false);

    config_.set_session(session_headers(), sim_->listen_key());
    config_.set_token("SIM1", kBase, kBase + "USDT");
    config_.set_PUBLIC_STREAM_NAME("alpha_1usdt@aggTrade");
    config_.set_TRADE_AMOUNT_USDT(Decimal(10));
    config_.set_TOTAL_CYCLES(3);
    config_.set_FIXED_DELAY_SECONDS(0);
    config_.set_RANDOM_DELAY_ENABLED(false);
    config_.set_AMOUNT_FLOAT_ENABLED(true);
    config_.set_proxy("none", "");
  }

  void TearDown() override { install_deployment_settings(DeploymentSettings{}); }

  // The run as the bot thread makes it: start, then shutdown.
  void run_engine(std::chrono::milliseconds order_timeout = std::chrono::seconds(15)) {
    StreamTimings timings;
    timings.reconnect_wait = 300ms;
    timings.extra_wait = 100ms;
    bot_ = make_trading_bot(&lines_, ctx_.get_executor(), config_, timings, order_timeout);
    run_until_complete(ctx_, bot_->start());
    run_until_complete(ctx_, bot_->shutdown());
  }

  // Every order of the run has ended, and less than the dust threshold of the token
  // is left.
  void expect_clean_account() {
    const sim::LedgerSnapshot ledger = sim_->ledger();
    EXPECT_TRUE(ledger.open_orders().empty());
    ASSERT_TRUE(ledger.tokens.contains(kBase));
    EXPECT_LT(ledger.tokens.at(kBase).amount(), config_.DUST_THRESHOLD()) << lines_.dump();
  }

  std::size_t orders_of_side(const std::string& side) const {
    const auto orders = sim_->ledger().orders;
    return std::count_if(orders.begin(), orders.end(),
                         [&](const auto& order) { return order.side == side; });
  }

  Decimal bought_value() const {
    Decimal total;
    for (const auto& order : sim_->ledger().orders) {
      if (order.side == "BUY")
        total += order.quote;
    }
    return total;
  }

  std::unique_ptr<sim::Simulator> sim_;
  BotConfig config_;
  Lines lines_;
  boost::asio::io_context ctx_;
  std::unique_ptr<TradingBot> bot_;  // before ctx_ goes
};

TEST_F(EngineE2E, ThreeCyclesWithInstantFills) {
  start_sim(sim::FillBehaviour{});
  run_engine();
  EXPECT_EQ(bot_->current_state, TradingState::STOPPED_SUCCESS) << lines_.dump();
  EXPECT_EQ(bot_->completed_cycles, 3);
  EXPECT_EQ(bot_->initial_usdt_balance, Decimal(1000));
  // The volume is what the three buys cost on the exchange.
  EXPECT_EQ(bot_->total_trade_usdt, bought_value());
  EXPECT_GT(bot_->total_trade_usdt, Decimal(27));
  ASSERT_EQ(lines_.summaries.size(), 3u);
  EXPECT_EQ(lines_.summaries.back().total_trade_volume, bot_->total_trade_usdt);
  EXPECT_EQ(lines_.count("SUMMARY ✅ 已完成所有任务并成功停止。"), 1u);
  EXPECT_EQ(lines_.count("INFO 机器人已完全关闭。"), 1u);
  EXPECT_EQ(lines_.count("ERROR"), 0u) << lines_.dump();
  expect_clean_account();
}

// Every order fills in three executions a little apart: what a sell sold is its whole
// cumulative fill, so nothing is offered twice.
TEST_F(EngineE2E, PartialFillsEndClean) {
  start_sim(sim::FillBehaviour{.executions = 3, .interval = 400ms});
  config_.set_TOTAL_CYCLES(2);
  run_engine();
  EXPECT_EQ(bot_->current_state, TradingState::STOPPED_SUCCESS) << lines_.dump();
  EXPECT_EQ(bot_->completed_cycles, 2);
  EXPECT_EQ(bot_->total_trade_usdt, bought_value());
  EXPECT_EQ(lines_.count("卖单失败"), 0u) << lines_.dump();
  expect_clean_account();
}

// A sell that is only partly filled when its wait runs out is cancelled, and the rest
// is offered again: the cycle still ends with the whole holding sold.
TEST_F(EngineE2E, SellCancelledAfterPartialFillOffersTheRest) {
  start_sim(sim::FillBehaviour{});
  config_.set_TOTAL_CYCLES(1);
  // The buy fills at once; the sell fills half, then waits past the 5-second track.
  sim_->push_fill_behaviour(sim::FillBehaviour{}, 1);
  sim_->push_fill_behaviour(sim::FillBehaviour{.executions = 2, .interval = 8000ms}, 1);
  run_engine();
  EXPECT_EQ(bot_->current_state, TradingState::STOPPED_SUCCESS) << lines_.dump();
  EXPECT_EQ(lines_.count("卖单撤销成功，重新尝试。"), 1u) << lines_.dump();
  EXPECT_EQ(lines_.count("卖单失败"), 0u) << lines_.dump();
  expect_clean_account();
}

// The private stream drops just as a buy is placed: its fill report is lost, the wait
// runs out, the cancel is refused (the order has filled) and the sweep finds it gone.
TEST_F(EngineE2E, DroppedPrivateStreamNamesWhatNoReportProves) {
  start_sim(sim::FillBehaviour{.delay = 300ms});
  config_.set_TOTAL_CYCLES(2);
  bool dropped = false;
  lines_.on_line = [&](const std::string& text) {
    if (!dropped && text.find("跟踪买单") != std::string::npos) {
      dropped = true;
      sim_->drop_streams(sim::StreamKind::Private, true);
    }
  };
  run_engine();
  EXPECT_TRUE(dropped);
  // The buy filled while no report could come: the account cannot tell its tokens from
  // the user's, so they are named, never sold, and the run ends without calling it clean.
  EXPECT_EQ(bot_->current_state, TradingState::STOPPED_NETWORK_ERROR) << lines_.dump();
  EXPECT_GE(lines_.count("可能还持有最多"), 1u) << lines_.dump();
  EXPECT_EQ(lines_.count("账户已清理干净"), 0u) << lines_.dump();
  EXPECT_EQ(orders_of_side("SELL"), 0u) << lines_.dump();
  EXPECT_TRUE(sim_->ledger().open_orders().empty());
}

// The exchange books the first buy only after the client has given up waiting for its
// reply: the engine finds that order through its reports and trades it, instead of
// buying a second time.
TEST_F(EngineE2E, BuyWhoseReplyCameTooLateIsNotBoughtTwice) {
  start_sim(sim::FillBehaviour{});
  config_.set_TOTAL_CYCLES(2);
  sim::Fault late;
  late.delay = 3000ms;
  sim_->inject_fault(sim::Endpoint::PlaceOrder, late);
  run_engine(2000ms);
  EXPECT_EQ(bot_->current_state, TradingState::STOPPED_SUCCESS) << lines_.dump();
  EXPECT_EQ(bot_->completed_cycles, 2);
  EXPECT_EQ(lines_.count("🔎 结果未知的BUY单已在交易所找到"), 1u) << lines_.dump();
  EXPECT_EQ(orders_of_side("BUY"), 2u) << lines_.dump();
  EXPECT_EQ(bot_->total_trade_usdt, bought_value());
  expect_clean_account();
}

}  // namespace
}  // namespace alpha
