// The trade journal of whole runs against the exchange simulator, the way the window runs
// them: the real engine on the bot thread's body, the run's start and end around it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/console_log.h"
#include "common/settings.h"
#include "core/journal/sqlite_journal.h"
#include "gui/app/engine_handle.h"
#include "gui/logic/bot_run.h"
#include "sim/alpha_sim.h"
#include "support/log_lines_sink.h"
#include "support/simulator_settings.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

using namespace std::chrono_literals;

const std::string kBase = "ALPHA_1";
// Values that occur nowhere else, so that finding one in the file can only be a leak.
const std::string kCsrf = "csrf-7f3a9c2e5b1d";
const std::string kCookieValue = "journal-cookie-4e8b2a6d";
const std::string kTotpSecret = "JBSWY3DPEHPK3PXPMZXW6YTBOI";

class JournalSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions options;
    sim::TokenSetup token;
    token.base_asset = kBase;
    token.symbol = "SIM1";
    token.name = "Sim One";
    token.price = Decimal("0.5");
    options.tokens = {token};
    options.funding_usdt = Decimal(1000);
    options.session_headers = {{"csrftoken", kCsrf}, {"cookie", "p20t=" + kCookieValue}};
    options.tick_interval = 50ms;
    // Two executions per order: partial fills and their commissions reach the journal.
    options.fill = sim::FillBehaviour{.executions = 2, .interval = 200ms};
    sim_ = std::make_unique<sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    install_deployment_settings(test::simulator_settings(*sim_));
    set_console_output_enabled(false);

    config_ = std::make_shared<BotConfig>();
    HeaderMap headers;
    headers["csrftoken"] = kCsrf;
    headers["cookie"] = "p20t=" + kCookieValue;
    config_->set_session(headers, sim_->listen_key());
    config_->set_TOTP_SECRET(kTotpSecret);
    config_->set_token("SIM1", kBase, kBase + "USDT");
    config_->set_PUBLIC_STREAM_NAME("alpha_1usdt@aggTrade");
    config_->set_TRADE_AMOUNT_USDT(Decimal(10));
    config_->set_TOTAL_CYCLES(2);
    config_->set_FIXED_DELAY_SECONDS(0);
    config_->set_RANDOM_DELAY_ENABLED(false);
    config_->set_proxy("none", "");

    auto opened = open_journal(dir_.path() / "journal.db");
    ASSERT_TRUE(opened.journal) << opened.error;
    journal_ = opened.journal;
  }

  void TearDown() override {
    set_console_output_enabled(true);
    install_deployment_settings(DeploymentSettings{});
  }

  // One run as the bot thread makes it; returns the journal's id of the run.
  JournalId run() {
    BotRun bot_run;
    bot_run.config = config_;
    bot_run.journal = journal_;
    bot_run.loop = std::make_unique<boost::asio::io_context>(1);
    bot_run.engine = make_real_engine(sink_, bot_run.loop->get_executor(), *config_);
    run_bot_async(bot_run, sink_, 0ms);
    journal_->flush();
    const auto runs = journal_->runs();
    return runs && !runs->empty() ? runs->front().id : 0;
  }

  // Every order at the simulator is in the journal with the same side, price, quantity,
  // status, fills and commission, and the journal has no placed order the exchange lacks.
  void expect_journal_matches_ledger(JournalId run_id) {
    const auto orders = journal_->orders_of_run(run_id);
    const auto fills = journal_->fills_of_run(run_id);
    ASSERT_TRUE(orders && fills);
    std::map<std::string, JournalOrder> by_id;
    for (const JournalOrder& order : *orders) {
      if (order.order_id)
        by_id.emplace(*order.order_id, order);
    }
    const sim::LedgerSnapshot ledger = sim_->ledger();
    ASSERT_FALSE(ledger.orders.empty());
    EXPECT_EQ(by_id.size(), ledger.orders.size());
    for (const sim::OrderInfo& expected : ledger.orders) {
      const std::string id = std::to_string(expected.id);
      SCOPED_TRACE("order " + id);
      ASSERT_TRUE(by_id.contains(id));
      const JournalOrder& order = by_id.at(id);
      EXPECT_EQ(order.side, expected.side);
      EXPECT_EQ(order.price, expected.price);
      EXPECT_EQ(order.quantity, expected.quantity);
      EXPECT_EQ(order.status, expected.status);
      EXPECT_EQ(order.filled_quantity, expected.filled);
      EXPECT_EQ(order.filled_quote, expected.quote);
      EXPECT_EQ(order.commission, expected.commission);
      if (!expected.filled.is_zero()) {
        EXPECT_EQ(order.commission_asset, expected.commission_asset);
      }
      // The fills add up to the order's execution.
      Decimal quantity;
      Decimal commission;
      for (const JournalFill& fill : *fills) {
        if (fill.order_id != id)
          continue;
        EXPECT_EQ(fill.order, order.id);
        EXPECT_EQ(fill.side, expected.side);
        quantity += fill.quantity;
        commission += fill.commission;
      }
      EXPECT_EQ(quantity, expected.filled);
      EXPECT_EQ(commission, expected.commission);
    }
  }

  test::TempDir dir_;
  std::unique_ptr<sim::Simulator> sim_;
  std::shared_ptr<BotConfig> config_;
  std::shared_ptr<SqliteJournal> journal_;
  LogLinesSink sink_;
};

TEST_F(JournalSim, EveryOrderAndFillOfARunIsJournaledAsTheExchangeBookedIt) {
  const JournalId run_id = run();
  ASSERT_NE(run_id, 0);
  const auto runs = journal_->runs();
  ASSERT_TRUE(runs && runs->size() == 1u);
  const JournalRun& journaled = runs->front();
  EXPECT_EQ(journaled.start.token, kBase);
  ASSERT_TRUE(journaled.end) << sink_.text();
  EXPECT_EQ(journaled.end->ending, "STOPPED_SUCCESS") << sink_.text();
  EXPECT_EQ(journaled.end->completed_cycles, 2);
  // The volume is what the buys cost, as the exchange booked them.
  Decimal bought;
  for (const auto& order : sim_->ledger().orders) {
    if (order.side == "BUY")
      bought += order.quote;
  }
  EXPECT_EQ(journaled.end->volume, bought);
  // The run's own result; with nobody else trading, the funding balance's change.
  ASSERT_TRUE(journaled.end->result);
  EXPECT_EQ(*journaled.end->result, sim_->ledger().usdt.amount() - Decimal(1000));
  expect_journal_matches_ledger(run_id);

  // Each cycle's buy and sell carry its number.
  const auto orders = journal_->orders_of_run(run_id);
  ASSERT_TRUE(orders);
  std::map<int, std::vector<std::string>> sides_by_cycle;
  for (const JournalOrder& order : *orders) {
    EXPECT_EQ(order.outcome, "placed");
    sides_by_cycle[order.cycle].push_back(order.side);
  }
  EXPECT_EQ(sides_by_cycle[1], (std::vector<std::string>{"BUY", "SELL"}));
  EXPECT_EQ(sides_by_cycle[2], (std::vector<std::string>{"BUY", "SELL"}));
}

// The exchange books the first buy but its reply is lost: the journal shows the
// placement's outcome as unknown, then found with the id the exchange gave it.
TEST_F(JournalSim, LostPlacementReplyIsJournaledUnknownThenFound) {
  config_->set_TOTAL_CYCLES(1);
  sim_->inject_fault(sim::Endpoint::PlaceOrder, {.close_connection = true, .booked = true});
  const JournalId run_id = run();
  ASSERT_NE(run_id, 0);
  const auto orders = journal_->orders_of_run(run_id);
  ASSERT_TRUE(orders);
  ASSERT_FALSE(orders->empty());
  const JournalOrder& first = orders->front();
  EXPECT_EQ(first.side, "BUY");
  const auto outcomes = journal_->outcomes_of_order(first.id);
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 2u) << sink_.text();
  EXPECT_EQ((*outcomes)[0].outcome, "unknown");
  EXPECT_FALSE((*outcomes)[0].order_id);
  EXPECT_EQ((*outcomes)[1].outcome, "found");
  const auto ledger = sim_->ledger();
  ASSERT_FALSE(ledger.orders.empty());
  EXPECT_EQ((*outcomes)[1].order_id, std::to_string(ledger.orders.front().id));
  EXPECT_EQ(first.outcome, "found");
  expect_journal_matches_ledger(run_id);
}

// No header value, cookie, listen key or authenticator secret reaches the database file
// or its write-ahead log. Only whether one was found is printed, never the value.
TEST_F(JournalSim, NoSecretReachesTheFiles) {
  const std::string listen_key = sim_->listen_key();
  ASSERT_GE(listen_key.size(), 16u);
  const JournalId run_id = run();
  ASSERT_NE(run_id, 0);
  const auto path = dir_.path() / "journal.db";
  const auto search = [&](const std::string& when) {
    for (const std::string suffix : {"", "-wal"}) {
      const std::string bytes = test::read_file(path.string() + suffix);
      for (const std::string* secret : {&kCsrf, &kCookieValue, &kTotpSecret, &listen_key}) {
        const bool found = bytes.find(*secret) != std::string::npos;
        EXPECT_FALSE(found) << "a secret is in journal.db" << suffix << " " << when;
      }
    }
  };
  // While open, the records sit in the write-ahead log; it must hold the run at all.
  const std::string wal = test::read_file(path.string() + "-wal");
  EXPECT_NE(wal.find(kBase), std::string::npos);
  search("while open");
  journal_.reset();  // closing moves everything into the database file
  EXPECT_NE(test::read_file(path).find(kBase), std::string::npos);
  search("after closing");
}

}  // namespace
}  // namespace alpha
