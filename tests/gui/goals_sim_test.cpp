// A whole run against the simulator in a market that falls on every cycle: the loss
// limit ends it through the final cleanup, and the journal and the history say so.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/console_log.h"
#include "common/settings.h"
#include "core/base/run_result.h"
#include "core/journal/sqlite_journal.h"
#include "frontend/run_history.h"
#include "gui/app/engine_handle.h"
#include "gui/logic/bot_run.h"
#include "sim/alpha_sim.h"
#include "support/log_lines_sink.h"
#include "support/simulator_settings.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

using namespace std::chrono_literals;

const std::string kGoalsBase = "ALPHA_1";

class GoalsSoundSink : public LogLinesSink {
 public:
  void play_sound_signal(const std::string& sound) override {
    std::lock_guard lock(mutex_);
    sounds_.push_back(sound);
  }
  std::vector<std::string> sounds() const {
    std::lock_guard lock(mutex_);
    return sounds_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sounds_;
};

class GoalsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions options;
    sim::TokenSetup token;
    token.base_asset = kGoalsBase;
    token.symbol = "SIM1";
    token.name = "Sim One";
    token.price = Decimal("0.5");
    // No walk: the price only falls, half a percent a tick.
    token.volatility = Decimal(0);
    token.drift = Decimal("-0.005");
    options.tokens = {token};
    options.funding_usdt = Decimal(1000);
    options.session_headers = {{"csrftoken", "goals-csrf"}};
    options.tick_interval = 300ms;
    sim_ = std::make_unique<sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    install_deployment_settings(test::simulator_settings(*sim_));
    set_console_output_enabled(false);

    config_ = std::make_shared<BotConfig>();
    HeaderMap headers;
    headers["csrftoken"] = "goals-csrf";
    config_->set_session(headers, sim_->listen_key());
    config_->set_token("SIM1", kGoalsBase, kGoalsBase + "USDT");
    config_->set_PUBLIC_STREAM_NAME("alpha_1usdt@aggTrade");
    config_->set_TRADE_AMOUNT_USDT(Decimal(10));
    config_->set_TOTAL_CYCLES(50);
    config_->set_LOSS_LIMIT_USDT(Decimal("0.3"));
    config_->set_FIXED_DELAY_SECONDS(0);
    config_->set_RANDOM_DELAY_ENABLED(false);
    config_->set_AMOUNT_FLOAT_ENABLED(false);
    config_->set_proxy("none", "");

    auto opened = open_journal(dir_.path() / "journal.db");
    ASSERT_TRUE(opened.journal) << opened.error;
    journal_ = opened.journal;
  }

  void TearDown() override {
    set_console_output_enabled(true);
    install_deployment_settings(DeploymentSettings{});
  }

  test::TempDir dir_;
  std::unique_ptr<sim::Simulator> sim_;
  std::shared_ptr<BotConfig> config_;
  std::shared_ptr<SqliteJournal> journal_;
  GoalsSoundSink sink_;
};

TEST_F(GoalsSim, AFallingMarketStopsTheRunAtTheLossLimitWithNothingLeft) {
  BotRun bot_run;
  bot_run.config = config_;
  bot_run.journal = journal_;
  bot_run.loop = std::make_unique<boost::asio::io_context>(1);
  bot_run.engine = make_real_engine(sink_, bot_run.loop->get_executor(), *config_);
  run_bot_async(bot_run, sink_, 0ms);
  journal_->flush();

  ASSERT_EQ(bot_run.engine->run_end(), RunEnd::LossLimit) << sink_.text();
  EXPECT_TRUE(sink_.has("🛑 已达到亏损上限 0.3 USDT")) << sink_.text();
  EXPECT_TRUE(sink_.has("🛑 已达到亏损上限，机器人已停止。"));
  EXPECT_THAT(sink_.sounds(), ::testing::ElementsAre("error"));
  const int cycles = bot_run.engine->completed_cycles();
  EXPECT_GE(cycles, 1);
  EXPECT_LT(cycles, 50);

  // The account: no open order, no token of the run above dust.
  const sim::LedgerSnapshot ledger = sim_->ledger();
  EXPECT_TRUE(ledger.open_orders().empty());
  const auto price = sim_->last_price(kGoalsBase);
  ASSERT_TRUE(price);
  const Decimal left =
      ledger.tokens.contains(kGoalsBase) ? ledger.tokens.at(kGoalsBase).amount() : Decimal(0);
  EXPECT_LT(left * *price, Decimal(1)) << left.to_string();

  // The journal: the limit with the settings, the ending like any other.
  const auto runs = journal_->runs();
  ASSERT_TRUE(runs && runs->size() == 1u);
  const JournalRun& journaled = runs->front();
  EXPECT_THAT(journaled.start.settings_json, ::testing::HasSubstr(R"("LOSS_LIMIT_USDT": "0.3")"));
  EXPECT_THAT(journaled.start.settings_json, ::testing::HasSubstr(R"("TARGET_VOLUME_USDT": "0")"));
  ASSERT_TRUE(journaled.end);
  EXPECT_EQ(journaled.end->ending, "STOPPED_LOSS_LIMIT");
  EXPECT_EQ(journaled.end->completed_cycles, cycles);

  // The history: its words, and the engine's realised figure from the same fills.
  const auto history = load_run_history(*journal_);
  ASSERT_TRUE(history && history->runs.size() == 1u);
  const RunFigures& figures = history->runs.front();
  EXPECT_EQ(ending_text(figures), "达到亏损上限");
  const auto realised = bot_run.engine->own_fill_result();
  ASSERT_TRUE(realised);
  EXPECT_EQ(figures.realised, *realised);
  // Past the limit, but not by far: the run stopped at the first check that saw it.
  EXPECT_LE(*realised, Decimal("-0.3"));
  EXPECT_GT(*realised, Decimal("-0.6")) << realised->to_string();
}

}  // namespace
}  // namespace alpha
