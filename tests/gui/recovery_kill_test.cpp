// A run killed with SIGKILL while its buy rests, part-filled, at the simulator; the next
// start finds it in the journal, and the clean-up run through the window's run path
// cancels the buy, sells what it bought and records the earlier run as ended.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/console_log.h"
#include "common/settings.h"
#include "core/exchange/api_client.h"
#include "core/journal/sqlite_journal.h"
#include "frontend/run_history.h"
#include "frontend/run_recovery.h"
#include "gui/app/engine_handle.h"
#include "gui/logic/bot_run.h"
#include "journal_probe.h"
#include "sim/alpha_sim.h"
#include "support/log_lines_sink.h"
#include "support/simulator_settings.h"
#include "support/temp_files.h"

extern char** environ;

namespace alpha {
namespace {

using namespace std::chrono_literals;

const std::string kBase = "ALPHA_1";

TEST(RecoveryAfterKill, FindsTheRestingBuyAndCleansItUp) {
  sim::SimOptions options;
  sim::TokenSetup token;
  token.base_asset = kBase;
  token.symbol = "SIM1";
  token.name = "Sim One";
  token.price = Decimal("0.5");
  options.tokens = {token};
  options.session_headers = {{"csrftoken", "d41d8cd98f00b204"}, {"cookie", "p20t=test-session"}};
  options.tick_interval = 50ms;
  // The buy executes half at once and rests with the rest.
  options.fill.executions = 2;
  options.fill.interval = 1h;
  sim::Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  sim.set_market_frozen(true);

  test::TempDir dir;
  {
    Json session = {
        {"host", sim.host()},
        {"ca_file", sim.ca_file().string()},
        {"headers", {{"csrftoken", "d41d8cd98f00b204"}, {"cookie", "p20t=test-session"}}},
        {"listen_key", sim.listen_key()},
        {"token", kBase},
        {"stream", "alpha_1usdt@aggTrade"}};
    const std::string text = dump_json(session, JsonStyle::Inline);
    const int fd = ::open((dir.path() / "session.json").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  const std::string child_path = ALPHA_RECOVERY_CHILD;
  const std::string dir_arg = dir.path().string();
  char* argv[] = {const_cast<char*>(child_path.c_str()), const_cast<char*>(dir_arg.c_str()),
                  nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, child_path.c_str(), nullptr, nullptr, argv, environ), 0);

  // Killed as soon as the journal has the buy and the simulator shows it open: the
  // engine would cancel it itself 5 s after placing it.
  std::optional<std::string> buy_id;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    buy_id = test::journaled_resting_buy(dir.path() / "journal.db");
    if (buy_id) {
      const auto open = sim.open_orders();
      if (std::any_of(open.begin(), open.end(), [&](const sim::OrderInfo& o) {
            return std::to_string(o.id) == *buy_id && o.side == "BUY";
          })) {
        break;
      }
    }
    buy_id.reset();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(buy_id) << "no resting buy journaled in time";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::size_t orders_before = sim.ledger().orders.size();
  const Decimal held = sim.ledger().tokens.at(kBase).amount();
  ASSERT_GT(held, Decimal(1));
  sim.set_fill_behaviour({});  // the clean-up's sell fills at once

  // The next start: the journal tells the run that did not end.
  set_console_output_enabled(false);
  install_deployment_settings(test::simulator_settings(sim));
  JournalOpenResult opened = open_journal(dir.path() / "journal.db");
  ASSERT_TRUE(opened.journal) << opened.error;
  const std::shared_ptr<SqliteJournal> journal = opened.journal;
  const JournalKnowledge knowledge = what_the_journal_knows(*journal);
  ASSERT_TRUE(knowledge.readable);
  ASSERT_TRUE(knowledge.unfinished);
  const UnfinishedRun unfinished = *knowledge.unfinished;
  EXPECT_EQ(unfinished.run.start.token, kBase);
  ASSERT_EQ(unfinished.maybe_open.size(), 1u);
  EXPECT_EQ(unfinished.maybe_open[0].side, "BUY");
  EXPECT_EQ(unfinished.maybe_open[0].order_id, buy_id);
  EXPECT_EQ(unfinished.tokens_left, held);  // the half bought, less its commission in tokens

  // Once the session is valid: the exchange shows the buy open and the tokens held.
  BotConfig config;
  config.set_session({{"csrftoken", "d41d8cd98f00b204"}, {"cookie", "p20t=test-session"}},
                     sim.listen_key());
  config.set_proxy("none", "");
  apply_recovery_token(config, kBase);
  {
    BinanceAPIClient client(config.REQUEST_HEADERS(), ApiClientOptions{.config = &config});
    const ExchangeCheck check = check_against_exchange(client, kBase);
    ASSERT_TRUE(check.orders_read && check.balance_read);
    ASSERT_EQ(check.token_orders.size(), 1u);
    EXPECT_EQ(check.free + check.locked, held);
  }

  // The clean-up run, through the run path a trading run takes.
  auto run_config = std::make_shared<BotConfig>();
  run_config->copy_from(config);
  LogLinesSink lines;
  BotRun run;
  run.journal = journal;
  run.config = run_config;
  run.recovers = unfinished.run.id;
  run.loop = std::make_unique<boost::asio::io_context>(1);
  const CleanupOnlyRun cleanup = cleanup_run_for(unfinished);
  EXPECT_EQ(cleanup.order_ids, std::vector<std::string>{*buy_id});
  ASSERT_TRUE(unfinished.run.baseline);  // the killed run noted the account before buying
  // As the window does: the earlier run keeps its figures, completed by the clean-up.
  const auto earlier_orders = journal->orders_of_run(unfinished.run.id);
  const auto earlier_fills = journal->fills_of_run(unfinished.run.id);
  ASSERT_TRUE(earlier_orders && earlier_fills);
  const RunFigures before = run_figures(unfinished.run, *earlier_orders, *earlier_fills);
  ASSERT_GT(before.volume, Decimal(0));
  run.earlier = {before.cycles, before.volume, before.realised};
  run.engine = make_real_recovery_engine(lines, run.loop->get_executor(), *run_config, cleanup);
  ASSERT_TRUE(run.engine);
  run_bot_async(run, lines, 0ms);
  journal->flush();

  const sim::LedgerSnapshot ledger = sim.ledger();
  const auto buy = ledger.order(std::stoll(*buy_id));
  ASSERT_TRUE(buy);
  EXPECT_EQ(buy->status, "CANCELED") << lines.text();
  EXPECT_TRUE(ledger.open_orders().empty());
  EXPECT_LT(ledger.tokens.at(kBase).amount(), Decimal(1)) << lines.text();
  for (std::size_t i = orders_before; i < ledger.orders.size(); ++i)
    EXPECT_EQ(ledger.orders[i].side, "SELL") << "the clean-up bought";
  EXPECT_GT(ledger.orders.size(), orders_before);

  const auto runs = journal->runs();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  const JournalRun& recovery = runs->front();
  EXPECT_TRUE(recovery.start.recovery);
  ASSERT_TRUE(recovery.end);
  EXPECT_EQ(recovery.end->ending, "STOPPED_SUCCESS");
  const auto recovery_orders = journal->orders_of_run(recovery.id);
  ASSERT_TRUE(recovery_orders);
  ASSERT_FALSE(recovery_orders->empty());
  EXPECT_EQ(recovery_orders->front().side, "SELL");
  const JournalRun& earlier = runs->back();
  EXPECT_EQ(earlier.id, unfinished.run.id);
  ASSERT_TRUE(earlier.end);
  EXPECT_EQ(earlier.end->ending, RECOVERED_ENDING);
  // The clean-up's result is what its sells brought in, not the USDT that the cancelled
  // buy gave back; the earlier run keeps its volume and gets its result completed.
  const auto recovery_fills = journal->fills_of_run(recovery.id);
  ASSERT_TRUE(recovery_fills);
  Decimal proceeds;
  for (const JournalFill& fill : *recovery_fills) {
    EXPECT_EQ(fill.side, "SELL");
    proceeds += fill.price * fill.quantity;
    if (fill.commission_asset == "USDT")
      proceeds -= fill.commission;
  }
  ASSERT_TRUE(recovery.end->result) << lines.text();
  EXPECT_EQ(*recovery.end->result, proceeds);
  EXPECT_EQ(earlier.end->volume, before.volume);
  EXPECT_EQ(earlier.end->result, before.realised + proceeds);
  EXPECT_FALSE(what_the_journal_knows(*journal).unfinished);
  install_deployment_settings(DeploymentSettings{});
}

}  // namespace
}  // namespace alpha
