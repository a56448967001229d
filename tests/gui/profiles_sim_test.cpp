// Two accounts on one desktop: two programs on their own profiles, each with its own
// simulator and session, importing the session through the window and trading at the
// same time; and a program killed with SIGKILL mid-run, whose profile the next start
// locks again and cleans up through the recovery offer. The programs are
// `profile_child`: the entry's start and the real window with the program's wiring.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_util.h"
#include "core/journal/sqlite_journal.h"
#include "frontend/run_recovery.h"
#include "journal_probe.h"
#include "sim/alpha_sim.h"
#include "support/child_process.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::read_file;
using test::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTitle = "Vardel Bot 个人代理版 19.0";

// One account: its simulator (one token, its own price, its own session cookie).
struct Account {
  std::string profile;
  std::string base;
  std::string cookie;
  std::unique_ptr<sim::Simulator> sim;

  Account(std::string name, std::string base_asset, const char* price, sim::SimOptions options)
      : profile(std::move(name)), base(std::move(base_asset)) {
    cookie = "p20t=" + profile + "-session-7f3a";
    sim::TokenSetup token;
    token.base_asset = base;
    token.symbol = "SIMB";
    token.name = "Sim Beta";
    token.price = Decimal(price);
    options.tokens = {token};
    options.session_headers = {{"cookie", cookie}};
    sim = std::make_unique<sim::Simulator>(std::move(options));
  }
};

class ProfilesTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path(); }
  fs::path data(const Account& a) const { return folder() / "profiles" / a.profile; }

  // The account's session file, owner-only: the headers a user would paste.
  void write_session(const Account& a, int cycles) {
    const Json session = {{"host", a.sim->host()},
                          {"ca_file", a.sim->ca_file().string()},
                          {"pasted", "cookie: " + a.cookie + "\naccept: */*\n"},
                          {"search", "simb"},
                          {"cycles", std::to_string(cycles)}};
    const std::string text = dump_json(session, JsonStyle::Inline);
    const fs::path path = folder() / ("session-" + a.profile + ".json");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  std::unique_ptr<ChildProcess> start(const Account& a, const std::string& mode) {
    const std::string tag = a.profile + "-" + mode + "-" + std::to_string(++started_);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{ALPHA_PROFILE_CHILD, folder().string(), a.profile, mode},
        std::vector<std::string>{"HOME=" + folder().string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                 "QT_QPA_PLATFORM=offscreen",
                                 "XDG_RUNTIME_DIR=" + folder().string(),
                                 "LSAN_OPTIONS=suppressions=" ALPHA_LSAN_SUPP},
        out(tag + ".out"), out(tag + ".err"));
  }
  fs::path out(const std::string& name) const { return folder() / "out" / name; }
  std::string output(const Account& a, const std::string& mode, int n) const {
    return read_file(out(a.profile + "-" + mode + "-" + std::to_string(n) + ".out"));
  }
  // The program's console, for a failure's message.
  std::string errors(const Account& a, const std::string& mode, int n) const {
    return read_file(out(a.profile + "-" + mode + "-" + std::to_string(n) + ".err"));
  }

  bool holds_lock(ChildProcess& child, const Account& a) {
    return wait_until(
               [&] {
                 return !child.running() ||
                        read_file(data(a) / "alpha-bot.lock") == std::to_string(child.pid()) + "\n";
               },
               60s) &&
           child.running();
  }

  void SetUp() override {
    fs::create_directories(folder() / "out");
    fs::permissions(folder(), fs::perms::owner_all);
  }

  test::TempDir dir_;
  int started_ = 0;
};

std::shared_ptr<SqliteJournal> open_read(const fs::path& db) {
  JournalOpenResult opened = open_journal(db);
  return opened.journal;
}

using OrderKey = std::tuple<std::string, std::string, std::string, std::string>;

std::set<OrderKey> sim_orders(sim::Simulator& sim) {
  std::set<OrderKey> out;
  for (const auto& o : sim.ledger().orders)
    out.insert({std::to_string(o.id), o.side, o.price.to_fixed(8), o.quantity.to_fixed(8)});
  return out;
}

std::set<OrderKey> journal_orders(SqliteJournal& journal, JournalId run) {
  std::set<OrderKey> out;
  for (const auto& o : journal.orders_of_run(run).value_or(std::vector<JournalOrder>{}))
    out.insert({o.order_id.value_or("?"), o.side, o.price.to_fixed(8), o.quantity.to_fixed(8)});
  return out;
}

TEST_F(ProfilesTest, TwoAccountsTradeSideBySide) {
  sim::SimOptions options;
  options.tick_interval = 50ms;
  Account alice("alice", "ALPHA_201", "0.5", options);
  Account bob("bob", "ALPHA_202", "2.5", options);
  std::string error;
  ASSERT_TRUE(alice.sim->start(&error)) << error;
  ASSERT_TRUE(bob.sim->start(&error)) << error;
  write_session(alice, 2);
  write_session(bob, 2);

  auto a = start(alice, "trade");
  auto b = start(bob, "trade");
  // Both hold their profiles at once before either trades.
  ASSERT_TRUE(holds_lock(*a, alice)) << errors(alice, "trade", 1);
  ASSERT_TRUE(holds_lock(*b, bob)) << errors(bob, "trade", 2);
  std::ofstream(folder() / "go") << "";

  const auto status_a = a->wait(150s);
  const auto status_b = b->wait(150s);
  ASSERT_TRUE(status_a && status_b);
  EXPECT_EQ(test::exit_code_of(*status_a), 0) << errors(alice, "trade", 1);
  EXPECT_EQ(test::exit_code_of(*status_b), 0) << errors(bob, "trade", 2);

  const struct {
    Account& self;
    Account& other;
    int n;
  } sides[] = {{alice, bob, 1}, {bob, alice, 2}};
  for (const auto& side : sides) {
    SCOPED_TRACE(side.self.profile);
    Account& self = side.self;
    const std::string printed = output(self, "trade", side.n);
    EXPECT_THAT(printed, HasSubstr(std::string("title: ") + kTitle + " - " + self.profile + "\n"));
    // The history lists this profile's one run and nothing of the other's.
    EXPECT_THAT(printed, HasSubstr("history: " + self.base + "\n"));
    EXPECT_THAT(printed, Not(HasSubstr("history: " + side.other.base)));

    // The simulator saw this session only, and two cycles of its orders.
    for (const auto& request : self.sim->requests()) {
      const auto cookie = request.header("cookie");
      if (cookie) {
        EXPECT_THAT(*cookie, Not(HasSubstr(side.other.cookie))) << request.path;
      }
    }
    const auto placed = self.sim->requests(sim::Endpoint::PlaceOrder);
    ASSERT_EQ(placed.size(), 4u);
    for (const auto& request : placed)
      EXPECT_EQ(request.header("cookie"), self.cookie);
    EXPECT_TRUE(self.sim->open_orders().empty());

    // Its journal holds its own run, whose orders are this simulator's.
    auto journal = open_read(data(self) / "journal.db");
    ASSERT_TRUE(journal);
    const auto runs = journal->runs();
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(runs->front().start.token, self.base);
    ASSERT_TRUE(runs->front().end);
    const auto orders = journal_orders(*journal, runs->front().id);
    EXPECT_EQ(orders.size(), 4u);
    EXPECT_EQ(orders, sim_orders(*self.sim));
    EXPECT_NE(orders, sim_orders(*side.other.sim));

    // Its config.json holds its session alone.
    const std::string config = read_file(data(self) / "config.json");
    EXPECT_THAT(config, HasSubstr(self.cookie));
    EXPECT_THAT(config, Not(HasSubstr(side.other.cookie)));
    struct stat st {};
    ASSERT_EQ(::stat(data(self).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Nothing beside the profiles: the folder's own data directory was never used.
  EXPECT_FALSE(fs::exists(folder() / "config.json"));
  EXPECT_FALSE(fs::exists(folder() / "journal.db"));
}

TEST_F(ProfilesTest, KilledProgramsProfileIsLockedAgainAndCleanedUp) {
  sim::SimOptions options;
  options.tick_interval = 50ms;
  // The buy executes half at once and rests with the rest.
  options.fill.executions = 2;
  options.fill.interval = 1h;
  Account alice("alice", "ALPHA_201", "0.5", options);
  std::string error;
  ASSERT_TRUE(alice.sim->start(&error)) << error;
  alice.sim->set_market_frozen(true);
  write_session(alice, 3);
  std::ofstream(folder() / "go") << "";

  auto killed = start(alice, "trade");
  ASSERT_TRUE(holds_lock(*killed, alice)) << errors(alice, "trade", 1);
  std::optional<std::string> buy_id;
  ASSERT_TRUE(wait_until(
      [&] {
        buy_id = test::journaled_resting_buy(data(alice) / "journal.db");
        if (!buy_id || !killed->running())
          return !killed->running();
        const auto open = alice.sim->open_orders();
        return std::any_of(open.begin(), open.end(), [&](const sim::OrderInfo& o) {
          return std::to_string(o.id) == *buy_id && o.side == "BUY";
        });
      },
      90s));
  ASSERT_TRUE(killed->running()) << errors(alice, "trade", 1);
  ASSERT_TRUE(buy_id);
  killed->signal(SIGKILL);
  const auto status = killed->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(test::exit_code_of(*status), 128 + SIGKILL);
  alice.sim->set_fill_behaviour({});  // the clean-up's sell fills at once

  // The next start on the profile takes the lock the killed one held, finds the run in
  // the journal, checks the exchange with the stored session and cleans up on the offer.
  auto next = start(alice, "recover");
  const auto ended = next->wait(150s);
  ASSERT_TRUE(ended);
  ASSERT_EQ(test::exit_code_of(*ended), 0) << errors(alice, "recover", 2);
  EXPECT_EQ(read_file(data(alice) / "alpha-bot.lock"), std::to_string(next->pid()) + "\n");
  const std::string printed = output(alice, "recover", 2);
  EXPECT_THAT(printed, HasSubstr("dialog: 上次运行未正常结束\ndialog: 清理上次运行\n"));

  const sim::LedgerSnapshot ledger = alice.sim->ledger();
  const auto buy = ledger.order(std::stoll(*buy_id));
  ASSERT_TRUE(buy);
  EXPECT_EQ(buy->status, "CANCELED");
  EXPECT_TRUE(ledger.open_orders().empty());
  auto journal = open_read(data(alice) / "journal.db");
  ASSERT_TRUE(journal);
  const auto runs = journal->runs();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_TRUE(runs->front().start.recovery);
  ASSERT_TRUE(runs->back().end);
  EXPECT_EQ(runs->back().end->ending, RECOVERED_ENDING);
}

}  // namespace
}  // namespace alpha
