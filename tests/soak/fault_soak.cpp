// Seeded fault soak: the real engine with its real clients against the in-process
// simulator over loopback TLS, in real time, with faults of a real exchange drawn at
// random. After every run the simulator's ledger is checked for what can lose money.
//
//   fault_soak [--seed N] [--runs N] [--cycles N] [--long] [--verbose] [--run-limit S]
//              [--budget S] [--only RUN] [--user-holding] [--wide-price] [--new-faults]
//              [--crash-cleanup N]
//
// One line per run and a summary line; exit code 1 when any check failed. With a budget
// no run starts once that many seconds have passed. --user-holding starts each run's
// account with tokens and resting orders of the user's own, which the run must leave
// alone, and may trade by hand during the run (its resting BUY fills, or a BUY or SELL
// at the market); --wide-price gives each run a token price between 0.0001 and 500 USDT.
// Both are drawn from the seed apart from the faults, so a run's faults do not change
// with them. --new-faults adds the kinds of a harsher exchange to the draw (a seed draws
// as before without it); --crash-cleanup N then runs N crashes between a placement's
// intent and its outcome, each followed by the clean-up-only run built from the journal.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/console_log.h"
#include "common/settings.h"
#include "core/factory/trading_bot_factory.h"
#include "core/journal/sqlite_journal.h"
#include "frontend/run_recovery.h"
#include "ledger_checks.h"
#include "sim/alpha_sim.h"
#include "support/log_lines_sink.h"
#include "support/simulator_settings.h"

namespace alpha::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBase = "ALPHA_1";
constexpr const char* kSessionCookie = "p20t=soak-session";
const std::string kFatalLine = "❌ 机器人因发生严重错误已停止。";
const std::string kNetworkLine = "❌ 机器人因网络连接问题已停止。";
const std::string kLoginLine = "🚨 请求头授权已过期，请在网站扫码登录后抓取。";
const std::string kLeftLine = "⚠️ 账户中可能仍有: ";
const std::string kLeftOrders = "可能未撤销的挂单: ";
const std::string kMaybeRunsLine = "可能属于本次运行（下单结果未知），未撤销，请手动核对: ";

struct Options {
  std::uint64_t seed = 1;
  int runs = 5;
  int cycles = 3;
  // The place-order limit of the engine's REST client as the program has it (15 s)
  // instead of the soak's short one; late replies are held past whichever applies.
  bool long_faults = false;
  bool verbose = false;  // the engine's log of every run with a violation
  std::chrono::seconds run_limit{150};
  std::optional<std::chrono::seconds> budget;
  std::optional<int> only;  // just this run of the seed, to look at it again
  bool user_holding = false;
  bool wide_price = false;
  bool new_faults = false;  // the kinds marked `added` join the draw
  int crash_cleanup = 0;    // crash runs after the fault runs
};

// The faults, in groups: a run draws at most one kind of each group it picks.
enum class Group { Place, Cancel, Query, Fill, Stream, Shape, Refusal };

enum class Kind {
  PlaceClosed,         // booked, the connection closed without a reply
  PlaceLate,           // booked, the reply held 0.5-2 s (within the client's limit)
  PlaceTimeout,        // booked, the reply held past the client's place-order limit
  PlaceErrorPage,      // booked, a 502 HTML page
  PlaceNoData,         // booked, "success" true without "data"
  CancelRefused,       // refused, the order stays open
  CancelAfterFill,     // the order fills, then the cancel says success
  WalletFails,         // token balance query: 503 page or closed connection
  OpenOrdersFails,     // open-orders query: 503 page or closed connection
  WalletNullData,      // token balance query: "success" true, "data" null or without its list
  OpenOrdersNullData,  // open-orders query: "success" true, "data" null or missing
  Rest,                // the order rests until cancelled
  FillDelay,           // fills 0.3-6.5 s after placement
  FillSplit,           // 2-4 executions 0.2-2.5 s apart
  PartialCancel,       // partly filled, then cancelled by the exchange
  StreamSilent,        // the private stream says nothing while the order is open
  StreamDrop,          // the private stream is cut at the order's first fill
  OpenOrdersMinimal,   // open orders carry only "orderId" and "baseAsset"
  PromisedOnly,        // only the promised members; fills reported before the reply
  RateLimited,         // a placement answered 429 with "Retry-After: 1", not booked
  RateNoHeader,        // an open-orders query answered 429 without "Retry-After" (5 s)
  Teapot,              // a cancel answered 418 with "Retry-After: 2", not carried out
  LoginLapse,          // the login lapses after 3-8 requests: every later one 401
  RegionRefused,       // a token balance query answered 403 or 451
  // Only with --new-faults, so that a seed draws as before without it.
  NeverBooked,           // answered 200 (an HTML page or success without data), never booked
  BookedLate,            // the reply lost, the order booked 1-3 s later
  UserTradeInLookup,     // the reply lost (booked), the user buys at the market 0.3-3 s later
  LostFinalAfterCancel,  // part-filled, then cancelled: the CANCELED report never comes
  UserOrderInGap,        // the user's resting BUY placed while the private stream is cut
};

struct KindInfo {
  Kind kind;
  Group group;
  const char* name;
  bool reply_lost;     // the client never learns the order's id
  bool added = false;  // drawn only with --new-faults
};

constexpr KindInfo kKinds[] = {
    {Kind::PlaceClosed, Group::Place, "place_closed", true},
    {Kind::PlaceLate, Group::Place, "place_late", false},
    {Kind::PlaceTimeout, Group::Place, "place_timeout", true},
    {Kind::PlaceErrorPage, Group::Place, "place_error_page", true},
    {Kind::PlaceNoData, Group::Place, "place_no_data", true},
    {Kind::CancelRefused, Group::Cancel, "cancel_refused", false},
    {Kind::CancelAfterFill, Group::Cancel, "cancel_after_fill", false},
    {Kind::WalletFails, Group::Query, "wallet_fails", false},
    {Kind::OpenOrdersFails, Group::Query, "open_orders_fails", false},
    {Kind::WalletNullData, Group::Query, "wallet_null_data", false},
    {Kind::OpenOrdersNullData, Group::Query, "open_orders_null_data", false},
    {Kind::Rest, Group::Fill, "rest", false},
    {Kind::FillDelay, Group::Fill, "fill_delay", false},
    {Kind::FillSplit, Group::Fill, "fill_split", false},
    {Kind::PartialCancel, Group::Fill, "partial_cancel", false},
    {Kind::StreamSilent, Group::Stream, "stream_silent", false},
    {Kind::StreamDrop, Group::Stream, "stream_drop", false},
    {Kind::OpenOrdersMinimal, Group::Shape, "open_orders_minimal", false},
    {Kind::PromisedOnly, Group::Shape, "promised_only", false},
    {Kind::RateLimited, Group::Refusal, "rate_limited", false},
    {Kind::RateNoHeader, Group::Refusal, "rate_no_header", false},
    {Kind::Teapot, Group::Refusal, "teapot", false},
    {Kind::LoginLapse, Group::Refusal, "login_lapse", false},
    {Kind::RegionRefused, Group::Refusal, "region_refused", false},
    {Kind::NeverBooked, Group::Place, "never_booked", true, true},
    {Kind::BookedLate, Group::Place, "booked_late", true, true},
    {Kind::UserTradeInLookup, Group::Place, "user_trade_in_lookup", true, true},
    {Kind::LostFinalAfterCancel, Group::Fill, "lost_final_after_cancel", false, true},
    {Kind::UserOrderInGap, Group::Stream, "user_order_in_gap", false, true},
};

// A stream kind that is not how the run's own orders are reported.
bool shapes_orders(const KindInfo& k) {
  return (k.group == Group::Fill || k.group == Group::Stream) && k.kind != Kind::UserOrderInGap;
}

// The wait a refusal kind asks for, in seconds; 0 for the others.
int asked_wait(Kind kind) {
  switch (kind) {
    case Kind::RateLimited:
      return 1;
    case Kind::RateNoHeader:
      return 5;
    case Kind::Teapot:
      return 2;
    default:
      return 0;
  }
}

constexpr const char* kErrorPage = "<html><body><h1>502 Bad Gateway</h1></body></html>";
constexpr const char* kNoData = R"({"code":"000000","message":null,"success":true})";
constexpr const char* kNullData =
    R"({"code":"000000","message":null,"messageDetail":null,"data":null,"success":true})";
constexpr const char* kWalletNoList =
    R"({"code":"000000","message":null,"data":{"totalValuation":"0.00000000"},"success":true})";

int uniform(std::mt19937_64& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// What one run injects: at most one kind per group.
struct Plan {
  std::vector<const KindInfo*> kinds;
  const KindInfo* of(Group g) const {
    for (auto* k : kinds) {
      if (k->group == g)
        return k;
    }
    return nullptr;
  }
  std::string names() const {
    std::string out;
    for (auto* k : kinds)
      out += (out.empty() ? "" : "+") + std::string(k->name);
    return out;
  }
};

Plan draw_plan(std::mt19937_64& rng, bool new_faults) {
  std::vector<Group> groups = {Group::Place,  Group::Cancel, Group::Query,  Group::Fill,
                               Group::Stream, Group::Shape,  Group::Refusal};
  std::shuffle(groups.begin(), groups.end(), rng);
  groups.resize(static_cast<std::size_t>(uniform(rng, 1, 3)));
  Plan plan;
  for (Group g : groups) {
    std::vector<const KindInfo*> choice;
    for (const auto& k : kKinds) {
      if (k.group == g && (!k.added || new_faults))
        choice.push_back(&k);
    }
    plan.kinds.push_back(
        choice[static_cast<std::size_t>(uniform(rng, 0, static_cast<int>(choice.size()) - 1))]);
  }
  // Cancels and sweeps happen only when an order does not fill as expected: give the
  // cancel and query faults something to meet.
  if ((plan.of(Group::Cancel) || plan.of(Group::Query)) && !plan.of(Group::Fill) &&
      !(plan.of(Group::Stream) && shapes_orders(*plan.of(Group::Stream)))) {
    std::vector<const KindInfo*> order_kinds;
    for (const auto& k : kKinds) {
      if (shapes_orders(k) && (!k.added || new_faults) && !plan.of(k.group))
        order_kinds.push_back(&k);
    }
    plan.kinds.push_back(order_kinds[static_cast<std::size_t>(
        uniform(rng, 0, static_cast<int>(order_kinds.size()) - 1))]);
  }
  return plan;
}

// The REST client's limit for placing an order in the soak; --long keeps the program's.
constexpr std::chrono::milliseconds kShortOrderLimit{2500};
constexpr std::chrono::milliseconds kProgramOrderLimit{15000};

const Decimal kTradeAmount(10);
const Decimal kFundingUsdt(1000);

Decimal at_least_a_step(const Decimal& quantity) {
  Decimal q = quantity.quantize(-2, Rounding::Down);
  return q < Decimal("0.01") ? Decimal("0.01") : q;
}

// A placement's reply lost: the connection closed, a 502 page, or held past the limit.
sim::Fault reply_lost(std::mt19937_64& rng, std::chrono::milliseconds limit) {
  switch (uniform(rng, 0, 2)) {
    case 0:
      return {.close_connection = true};
    case 1:
      return {.status = 502, .body = kErrorPage};
    default:
      return {.delay = limit + 1s};
  }
}

// `price`: the token's, for a trade of the user's at the market.
sim::Fault endpoint_fault(Kind kind, std::mt19937_64& rng, std::chrono::milliseconds limit,
                          const Decimal& price) {
  switch (kind) {
    case Kind::NeverBooked:
      return {.body = uniform(rng, 0, 1) == 0 ? kErrorPage : kNoData};
    case Kind::BookedLate: {
      auto f = reply_lost(rng, limit);
      f.book_after = std::chrono::milliseconds(uniform(rng, 1000, 3000));
      return f;
    }
    case Kind::UserTradeInLookup: {
      auto f = reply_lost(rng, limit);
      f.booked = true;
      // Within the seconds the engine waits for the order's reports.
      f.owner_trade = sim::OwnerTrade{
          .after = std::chrono::milliseconds(uniform(rng, 300, 3000)),
          .side = "BUY",
          .quantity = at_least_a_step(kTradeAmount * Decimal(uniform(rng, 1, 3)) / price)};
      return f;
    }
    case Kind::PlaceClosed:
      return {.close_connection = true, .booked = true};
    case Kind::PlaceLate:
      return {.delay = std::chrono::milliseconds(uniform(rng, 500, 2000)), .booked = true};
    case Kind::PlaceTimeout:
      return {.delay = limit + 1s, .booked = true};
    case Kind::PlaceErrorPage:
      return {.status = 502, .body = kErrorPage, .booked = true};
    case Kind::PlaceNoData:
      return {.body = kNoData, .booked = true};
    case Kind::CancelRefused:
      return {.refuse_message = "系统繁忙，请稍后再试"};
    case Kind::CancelAfterFill:
      return {.fill_first = true};
    case Kind::RateLimited:
      return {.status = 429, .retry_after = "1"};
    case Kind::RateNoHeader:
      return {.status = 429};
    case Kind::Teapot:
      return {.status = 418, .retry_after = "2"};
    case Kind::RegionRefused:
      return {.status = uniform(rng, 0, 1) == 0 ? 403 : 451, .body = kErrorPage};
    case Kind::WalletNullData:
      return {.body = uniform(rng, 0, 1) == 0 ? kNullData : kWalletNoList};
    case Kind::OpenOrdersNullData:
      return {.body = uniform(rng, 0, 1) == 0 ? kNullData : kNoData};
    default:  // the failing queries
      return uniform(rng, 0, 1) == 0 ? sim::Fault{.status = 503, .body = kErrorPage}
                                     : sim::Fault{.close_connection = true};
  }
}

sim::Endpoint endpoint_of(Kind kind) {
  switch (kind) {
    case Kind::CancelRefused:
    case Kind::CancelAfterFill:
    case Kind::Teapot:
      return sim::Endpoint::CancelOrder;
    case Kind::WalletFails:
    case Kind::WalletNullData:
    case Kind::RegionRefused:
      return sim::Endpoint::TokenWallet;
    case Kind::OpenOrdersFails:
    case Kind::OpenOrdersNullData:
    case Kind::RateNoHeader:
      return sim::Endpoint::OpenOrders;
    default:
      return sim::Endpoint::PlaceOrder;
  }
}

// How one faulty order fills; the fill and stream kinds combine.
sim::FillBehaviour faulty_fill(const Plan& plan, std::mt19937_64& rng) {
  sim::FillBehaviour f;
  if (const auto* k = plan.of(Group::Fill)) {
    switch (k->kind) {
      case Kind::Rest:
        f.never_fill = true;
        break;
      case Kind::FillDelay:
        f.delay = std::chrono::milliseconds(uniform(rng, 300, 6500));
        break;
      case Kind::FillSplit:
        f.executions = uniform(rng, 2, 4);
        f.interval = std::chrono::milliseconds(uniform(rng, 200, 2500));
        break;
      case Kind::LostFinalAfterCancel:
        // A part at once, the rest never within the run: the engine's cancel ends it.
        f.executions = uniform(rng, 2, 4);
        f.interval = 120s;
        f.cancel_report_lost = true;
        break;
      default:  // PartialCancel
        f.executions = 3;
        f.interval = 500ms;
        f.exchange_cancel_after = std::chrono::milliseconds(uniform(rng, 700, 1200));
        break;
    }
  }
  if (const auto* k = plan.of(Group::Stream); k && shapes_orders(*k)) {
    f.private_stream = k->kind == Kind::StreamSilent ? sim::FillBehaviour::StreamLoss::Silent
                                                     : sim::FillBehaviour::StreamLoss::Drop;
  }
  return f;
}

// Token prices from 0.0001 to 500 USDT, 1 % apart: a uniform pick of one is a
// log-uniform price, in Decimal all the way.
const std::vector<Decimal>& price_ladder() {
  static const std::vector<Decimal> ladder = [] {
    std::vector<Decimal> out;
    for (Decimal p("0.0001"); p <= Decimal(500);
         p = (p * Decimal("1.01")).quantize(-8, Rounding::Down))
      out.push_back(p);
    return out;
  }();
  return ladder;
}

// A trade of the user's own during the run, some time after one of the run's orders.
struct UserTrade {
  enum class Kind {
    None,
    BuyFills,    // the user's resting BUY fills at its price, wholly or in part
    ManualBuy,   // the user buys at the market by hand
    ManualSell,  // the user sells some of the user's own free tokens at the market
  };
  Kind kind = Kind::None;
  std::size_t after_order = 1;  // after the run's Nth placement request
  std::chrono::milliseconds delay{0};
  std::optional<Decimal> quantity;  // BuyFills: nothing fills the whole order
  std::string describe() const {
    auto when = fmt::format("{} ms after the run's order {}", delay.count(), after_order);
    switch (kind) {
      case Kind::BuyFills:
        return fmt::format("user's BUY fills {}{}",
                           quantity ? quantity->to_string() + " " : "wholly ", when);
      case Kind::ManualBuy:
        return fmt::format("user buys {} by hand {}", quantity->to_string(), when);
      case Kind::ManualSell:
        return fmt::format("user sells {} by hand {}", quantity->to_string(), when);
      case Kind::None:
        break;
    }
    return {};
  }
};

// The account as the user left it before the run, and what the user does during it.
struct Account {
  Decimal price = Decimal("0.5");
  Decimal holding;  // the user's tokens, free + locked
  struct Resting {
    const char* side;
    Decimal price;
    Decimal quantity;
  };
  std::vector<Resting> orders;
  UserTrade trade;
  std::string describe() const {
    std::string out = "price " + price.to_string();
    if (!holding.is_zero())
      out += ", user holds " + holding.to_string();
    for (const auto& o : orders)
      out += fmt::format(", user {} {} at {}", o.side, o.quantity.to_string(), o.price.to_string());
    if (trade.kind != UserTrade::Kind::None)
      out += ", " + trade.describe();
    return out;
  }
};

// Drawn from its own stream of the seed: the fault plan stays the run's with or without.
Account draw_account(const Options& options, std::mt19937_64& rng) {
  Account a;
  if (options.wide_price) {
    const auto& ladder = price_ladder();
    a.price =
        ladder[static_cast<std::size_t>(uniform(rng, 0, static_cast<int>(ladder.size()) - 1))];
  }
  if (options.user_holding) {
    // Worth 3 to 20 trade amounts, a fifth to a half of it in a SELL at five times the
    // price; and a BUY of 1 to 3 trade amounts at a fifth of the price. The market walk
    // of a run never reaches either.
    a.holding = at_least_a_step(kTradeAmount * Decimal(uniform(rng, 3, 20)) / a.price);
    Decimal share = Decimal(uniform(rng, 20, 50)) * Decimal("0.01");
    a.orders.push_back({"SELL", (a.price * Decimal(5)).quantize(-8, Rounding::Down),
                        std::min(a.holding, at_least_a_step(a.holding * share))});
    Decimal low = (a.price / Decimal(5)).quantize(-8, Rounding::Down);
    a.orders.push_back(
        {"BUY", low, at_least_a_step(kTradeAmount * Decimal(uniform(rng, 1, 3)) / low)});

    // A quarter of the runs leave the account alone; the others see the user trade once,
    // 0.2 to 2.5 s after the run's first or second order.
    using K = UserTrade::Kind;
    UserTrade& t = a.trade;
    t.kind = static_cast<K>(uniform(rng, 0, 3));
    t.after_order = static_cast<std::size_t>(uniform(rng, 1, 2));
    t.delay = std::chrono::milliseconds(uniform(rng, 200, 2500));
    const Decimal part = Decimal(uniform(rng, 20, 80)) * Decimal("0.01");
    const Decimal user_free = a.holding - a.orders[0].quantity;
    switch (t.kind) {
      case K::BuyFills:
        if (uniform(rng, 0, 1) == 0)
          t.quantity = at_least_a_step(a.orders[1].quantity * part);
        break;
      case K::ManualBuy:
        t.quantity = at_least_a_step(kTradeAmount * Decimal(uniform(rng, 1, 3)) / a.price);
        break;
      case K::ManualSell:
        t.quantity = at_least_a_step(user_free * part);
        if (*t.quantity > user_free)
          t.kind = K::None;  // nothing of the user's own is free to sell
        break;
      case K::None:
        break;
    }
  }
  return a;
}

struct RunResult {
  TradingState state = TradingState::ATTEMPTING_BUY;
  int completed_cycles = 0;
  int faults = 0;
  std::vector<std::string> kinds;      // the kinds the run drew
  std::map<std::string, int> by_kind;  // the faults met, by the kind that injected them
  std::vector<std::string> violations;
  double seconds = 0;
  std::string account;  // the drawn price and user holding, when the options are on
  std::string notes;    // the exchange's shape, and what came of the user's trade
};

// The journal of a run that crashes right after the `crash_at`th placement is written:
// that intent is kept, and nothing after it (its outcome, reports, cancels, the run's
// end), as the program that dies there leaves its journal.
class CrashingJournal : public TradeJournal {
 public:
  CrashingJournal(std::shared_ptr<TradeJournal> journal, int crash_at,
                  std::function<void(const JournalOrderIntent&)> on_crash)
      : journal_(std::move(journal)), crash_at_(crash_at), on_crash_(std::move(on_crash)) {}

  bool crashed() const { return crashed_; }

  JournalId begin_run(const JournalRunStart& start) override {
    return crashed_ ? 0 : journal_->begin_run(start);
  }
  void run_baseline(JournalId run_id, const Decimal& holding,
                    const std::vector<std::string>& order_ids) override {
    if (!crashed_)
      journal_->run_baseline(run_id, holding, order_ids);
  }
  JournalId order_intent(const JournalOrderIntent& intent) override {
    if (crashed_)
      return 0;
    const JournalId id = journal_->order_intent(intent);
    if (++intents_ == crash_at_) {
      crashed_ = true;
      on_crash_(intent);  // before the request leaves
    }
    return id;
  }
  void order_outcome(JournalId intent, std::string_view outcome,
                     const std::optional<std::string>& order_id) override {
    if (!crashed_)
      journal_->order_outcome(intent, outcome, order_id);
  }
  void cancel_result(JournalId run_id, const std::string& order_id, bool accepted) override {
    if (!crashed_)
      journal_->cancel_result(run_id, order_id, accepted);
  }
  void execution_report(JournalId run_id, const JournalReport& report) override {
    if (!crashed_)
      journal_->execution_report(run_id, report);
  }
  void end_run(JournalId run_id, const JournalRunEnd& end) override {
    if (!crashed_)
      journal_->end_run(run_id, end);
  }

 private:
  std::shared_ptr<TradeJournal> journal_;
  int crash_at_;
  int intents_ = 0;
  std::function<void(const JournalOrderIntent&)> on_crash_;
  std::atomic<bool> crashed_{false};
};

// Where the crash falls for the exchange: before the placement left, or after the
// exchange took it with its reply held (booked at once) or lost (booked 1-3 s later).
enum class CrashMode { BeforeRequest, ReplyUnseen, BookedLate };
constexpr const char* kCrashModes[] = {"before_request", "reply_unseen", "booked_late"};
constexpr const char* kAfterCrashCookie = "p20t=soak-after-crash";

class Soak {
 public:
  explicit Soak(Options options) : options_(options) {
    tls_dir_ = std::filesystem::temp_directory_path() /
               ("alpha-soak-" + std::to_string(static_cast<long long>(::getpid())));
    set_console_output_enabled(false);
  }
  ~Soak() {
    std::error_code ec;
    std::filesystem::remove_all(tls_dir_, ec);
  }

  int run() {
    int runs = 0, cycles = 0, faults = 0, violations = 0;
    std::map<std::string, std::pair<int, int>> kinds;  // faults met, runs that drew it
    auto t0 = Clock::now();
    for (int i = 1; i <= options_.runs; ++i) {
      if (options_.budget && Clock::now() - t0 > *options_.budget)
        break;
      if (options_.only && i != *options_.only)
        continue;
      ++runs;
      auto r = run_once(i);
      cycles += r.completed_cycles;
      faults += r.faults;
      violations += static_cast<int>(r.violations.size());
      for (const auto& name : r.kinds)
        ++kinds[name].second;
      for (const auto& [name, n] : r.by_kind)
        kinds[name].first += n;
    }
    fmt::print("fault soak: seed {}, runs {}, cycles {}, faults injected {}, violations {}\n",
               options_.seed, runs, cycles, faults, violations);
    if (!kinds.empty()) {
      std::string line;
      for (const auto& k : kKinds) {
        auto it = kinds.find(k.name);
        if (it != kinds.end())
          line += fmt::format("{}{} {} in {}", line.empty() ? "" : ", ", k.name, it->second.first,
                              it->second.second);
      }
      fmt::print("faults by kind (met in runs): {}\n", line);
    }
    std::fflush(stdout);
    int crash_violations = 0;
    if (options_.crash_cleanup > 0 && !options_.only)
      crash_violations = crash_phase(t0);
    return violations == 0 && crash_violations == 0 ? 0 : 1;
  }

 private:
  RunResult run_once(int index) {
    std::seed_seq seq{static_cast<std::uint32_t>(options_.seed),
                      static_cast<std::uint32_t>(options_.seed >> 32),
                      static_cast<std::uint32_t>(index)};
    std::mt19937_64 rng(seq);
    Plan plan = draw_plan(rng, options_.new_faults);
    std::seed_seq account_seq{static_cast<std::uint32_t>(options_.seed),
                              static_cast<std::uint32_t>(options_.seed >> 32),
                              static_cast<std::uint32_t>(index), 1u};
    std::mt19937_64 account_rng(account_seq);
    Account account = draw_account(options_, account_rng);

    sim::Simulator sim(sim_options(account, rng()));
    // The user's orders as the user's own trades leave them, for the checks.
    std::vector<sim::OrderInfo> user_orders = start(sim, account);
    RunResult result;
    for (const auto* k : plan.kinds)
      result.kinds.push_back(k->name);
    if (options_.user_holding || options_.wide_price)
      result.account = account.describe();
    if (const auto* k = plan.of(Group::Shape)) {
      if (k->kind == Kind::PromisedOnly) {
        bool lower = uniform(rng, 0, 1) == 0;
        sim.set_wire_shape(sim::WireShape::promised(lower ? sim::WireShape::Symbol::Lower
                                                          : sim::WireShape::Symbol::Absent));
        result.notes = lower ? "\"s\" in lower case" : "no \"s\"";
      } else {
        sim.set_wire_shape(sim::WireShape{.minimal_open_orders = true});
      }
    }

    // Every fault kind of the run meets one of the first three calls (or orders) it
    // can, surely; after that each call has a chance. Endpoint chances are drawn from
    // the simulator's seed, order faults here.
    for (auto* k : plan.kinds) {
      if (k->kind == Kind::LoginLapse) {
        sim.lapse_session_after(static_cast<std::size_t>(uniform(rng, 3, 8)));
        continue;
      }
      if (k->group == Group::Refusal) {
        // A few, each surely met if the call comes: a refusal ends the run or costs
        // seconds, and one run need not spend them all. The region is refused at one of
        // the first balance queries: at start, or later, with orders of the run about.
        const bool region = k->kind == Kind::RegionRefused;
        const int first = region ? uniform(rng, 0, 3) : 0;
        const int count = region ? first + 1 : uniform(rng, 1, 3);
        for (int n = 0; n < count; ++n) {
          auto f = endpoint_fault(k->kind, rng, order_limit(), account.price);
          f.chance_percent = n < first ? 0 : n == first ? 100 : 50;
          sim.inject_fault(endpoint_of(k->kind), f);
        }
        continue;
      }
      if (k->group != Group::Place && k->group != Group::Cancel && k->group != Group::Query)
        continue;
      int first = uniform(rng, 0, 2);
      int chance = k->group == Group::Cancel ? 50 : 35;
      for (int n = 0; n < 200; ++n) {
        auto f = endpoint_fault(k->kind, rng, order_limit(), account.price);
        f.chance_percent = n < first ? 0 : n == first ? 100 : chance;
        sim.inject_fault(endpoint_of(k->kind), f);
      }
    }
    std::vector<bool> faulty_orders;
    const KindInfo* stream_kind = plan.of(Group::Stream);
    const bool orders_faulty =
        plan.of(Group::Fill) || (stream_kind != nullptr && shapes_orders(*stream_kind));
    if (orders_faulty) {
      int first = uniform(rng, 0, 2);
      for (int n = 0; n < 20 * options_.cycles + 40; ++n) {
        bool faulty = n == first || (n > first && uniform(rng, 0, 99) < 40);
        faulty_orders.push_back(faulty);
        sim.push_fill_behaviour(faulty ? faulty_fill(plan, rng) : sim::FillBehaviour{});
      }
    }
    // The user's resting BUY at a fifth of the price, placed while the private stream is
    // cut, some time after the run's first or second order.
    std::optional<UserTrade> gap_order;
    if (stream_kind != nullptr && stream_kind->kind == Kind::UserOrderInGap) {
      UserTrade t;
      t.after_order = static_cast<std::size_t>(uniform(rng, 1, 2));
      t.delay = std::chrono::milliseconds(uniform(rng, 200, 2500));
      const Decimal low = (account.price / Decimal(5)).quantize(-8, Rounding::Down);
      t.quantity = at_least_a_step(kTradeAmount * Decimal(uniform(rng, 1, 3)) / low);
      gap_order = t;
    }

    install_deployment_settings(test::simulator_settings(sim));

    BotConfig config;
    configure(config, kSessionCookie, sim.listen_key());
    const StreamTimings timings = stream_timings();

    LogLinesSink lines;  // for the failure-ending check and for --verbose
    auto t0 = Clock::now();
    {
      boost::asio::io_context ctx;
      auto bot = make_trading_bot(&lines, ctx.get_executor(), config, timings, order_limit());
      bool finished = false;
      std::exception_ptr failure;
      boost::asio::co_spawn(ctx, bot->start(), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
      });
      auto deadline = t0 + options_.run_limit;
      bool stop_sent = false;
      UserTrade trade = account.trade;
      std::optional<Clock::time_point> trade_at;
      std::optional<Clock::time_point> gap_at;
      while (!finished) {
        if (ctx.stopped())
          ctx.restart();
        ctx.run_for(200ms);
        if (trade.kind != UserTrade::Kind::None) {
          if (!trade_at && sim.requests(sim::Endpoint::PlaceOrder).size() >= trade.after_order)
            trade_at = Clock::now() + trade.delay;
          if (trade_at && Clock::now() >= *trade_at) {
            add_note(result, trade_by_hand(sim, trade, user_orders));
            trade.kind = UserTrade::Kind::None;
          }
        }
        if (gap_order) {
          if (!gap_at && sim.requests(sim::Endpoint::PlaceOrder).size() >= gap_order->after_order)
            gap_at = Clock::now() + gap_order->delay;
          if (gap_at && Clock::now() >= *gap_at) {
            add_note(result, order_in_gap(sim, account.price, *gap_order->quantity, user_orders));
            ++result.by_kind[stream_kind->name];
            ++result.faults;
            gap_order.reset();
          }
        }
        if (!finished && Clock::now() > deadline) {
          if (stop_sent) {
            // Stop takes effect only at the next buy attempt; past a second limit the
            // engine is stuck for good.
            print_run(index, plan, result, "engine still running after a stop");
            fmt::print("fault soak: seed {}, stopped at run {}: the engine does not end\n",
                       options_.seed, index);
            std::fflush(stdout);
            std::_Exit(1);
          }
          result.violations.push_back(
              fmt::format("run did not end within {} s; stop sent", options_.run_limit.count()));
          bot->stop();
          stop_sent = true;
          // The final cleanup retries refused cancels for up to about two minutes.
          deadline = Clock::now() + 150s;
        }
      }
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          result.violations.push_back(std::string("the run failed: ") + e.what());
        }
      }
      if (trade.kind != UserTrade::Kind::None)
        add_note(result, "the run ended before the user's trade");
      if (gap_order)
        add_note(result, "the run ended before the user's order in the stream gap");
      result.state = bot->current_state;
      result.completed_cycles = bot->completed_cycles;
      if (ctx.stopped())
        ctx.restart();
      run_until_complete(ctx, bot->shutdown());
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // What the exchange still books or trades late happens before the ledger is read: a
    // real account would show it too.
    wait_for_scheduled(sim, 5s);

    auto ledger = sim.ledger();
    auto places = sim.requests(sim::Endpoint::PlaceOrder);
    for (const auto& r : sim.requests()) {
      if (!r.faulted)
        continue;
      ++result.faults;
      for (const auto* k : plan.kinds) {
        const bool injects = k->group == Group::Place || k->group == Group::Cancel ||
                             k->group == Group::Query || k->group == Group::Refusal;
        if (injects && k->kind != Kind::LoginLapse && endpoint_of(k->kind) == r.endpoint) {
          ++result.by_kind[k->name];
          break;
        }
      }
    }
    // The queued behaviours went to the run's orders in turn; the user's took none.
    std::size_t n = 0;
    for (const auto& o : ledger.orders) {
      if (o.user)
        continue;
      if (n < faulty_orders.size() && faulty_orders[n]) {
        ++result.faults;
        for (const auto* k : plan.kinds) {
          if (shapes_orders(*k))
            ++result.by_kind[k->name];
        }
      }
      ++n;
    }
    const bool login_ending =
        result.state == TradingState::STOPPED_LOGIN_EXPIRED && lines.has(kLoginLine);
    bool failure_ending =
        (result.state == TradingState::STOPPED_FATAL_ERROR && lines.has(kFatalLine)) ||
        (result.state == TradingState::STOPPED_NETWORK_ERROR && lines.has(kNetworkLine)) ||
        login_ending;
    if (result.state == TradingState::STOPPED_LOGIN_EXPIRED && !login_ending)
      result.violations.push_back("login ending without its sentence");
    check_refusals(plan, sim, lines, result);
    LedgerCheck check;
    check.base_asset = kBase;
    check.usdt_start = kFundingUsdt;
    check.token_start = account.holding;
    check.last_price = sim.last_price(kBase).value_or(account.price);
    check.user_orders = user_orders;
    check.failure_ending = failure_ending;
    const KindInfo* place_kind = plan.of(Group::Place);
    for (const auto& r : places) {
      if (r.faulted && r.order_id && place_kind && place_kind->reply_lost)
        check.reply_lost.insert(*r.order_id);
    }
    // An order the run could not tell from the user's (it says too little, and the
    // placement's outcome is unknown) is named, never cancelled: it may stay open.
    check.named_left = ids_after(lines, kMaybeRunsLine);
    // Stopped by a refusal, the run could not cancel: what it named may stay open.
    if (login_ending || lines.has("交易所拒绝了来自当前地区/IP 的访问")) {
      const std::set<std::int64_t> left = named_left(lines);
      check.named_left.insert(left.begin(), left.end());
    }
    auto found = check_ledger(ledger, check);
    result.violations.insert(result.violations.end(), found.begin(), found.end());
    print_run(index, plan, result, {});
    if (options_.verbose && (!result.violations.empty() || options_.only)) {
      for (const auto& l : lines.all())
        fmt::print("    | {}\n", l);
      for (const auto& o : ledger.orders) {
        fmt::print("    # {} {}{} {} at {}: filled {}, commission {} {}, {}\n", o.id,
                   o.user ? "user " : "", o.side, o.quantity.to_string(), o.price.to_string(),
                   o.filled.to_string(), o.commission.to_string(), o.commission_asset, o.status);
      }
    }
    sim.stop();
    install_deployment_settings(DeploymentSettings{});
    return result;
  }

  struct CrashResult {
    bool crashed = false;
    bool cleaned = false;  // the clean-up said the account is clean
    CrashMode mode = CrashMode::BeforeRequest;
    std::vector<std::string> violations;
  };

  int crash_phase(Clock::time_point t0) {
    int runs = 0, crashes = 0, cleaned = 0, violations = 0;
    int modes[3] = {0, 0, 0};
    for (int i = 1; i <= options_.crash_cleanup; ++i) {
      if (options_.budget && Clock::now() - t0 > *options_.budget)
        break;
      ++runs;
      const CrashResult r = crash_once(i);
      crashes += r.crashed ? 1 : 0;
      cleaned += r.cleaned ? 1 : 0;
      modes[static_cast<int>(r.mode)] += r.crashed ? 1 : 0;
      violations += static_cast<int>(r.violations.size());
    }
    fmt::print(
        "crash clean-up: seed {}, runs {}, crashes {} ({} {}, {} {}, {} {}), clean-ups that said "
        "clean {}, violations {}\n",
        options_.seed, runs, crashes, kCrashModes[0], modes[0], kCrashModes[1], modes[1],
        kCrashModes[2], modes[2], cleaned, violations);
    std::fflush(stdout);
    return violations;
  }

  // One run that crashes between a placement's intent and its outcome; the user then
  // trades; then the clean-up-only run that the journal's record of it builds.
  CrashResult crash_once(int index) {
    std::seed_seq seq{static_cast<std::uint32_t>(options_.seed),
                      static_cast<std::uint32_t>(options_.seed >> 32),
                      static_cast<std::uint32_t>(index), 2u};
    std::mt19937_64 rng(seq);
    std::seed_seq account_seq{static_cast<std::uint32_t>(options_.seed),
                              static_cast<std::uint32_t>(options_.seed >> 32),
                              static_cast<std::uint32_t>(index), 3u};
    std::mt19937_64 account_rng(account_seq);
    Account account = draw_account(options_, account_rng);
    account.trade = UserTrade{};  // the user trades after the crash instead

    sim::Simulator sim(sim_options(account, rng()));
    std::vector<sim::OrderInfo> user_orders = start(sim, account);
    CrashResult result;
    const bool minimal = uniform(rng, 0, 1) == 0;
    if (minimal)
      sim.set_wire_shape(sim::WireShape{.minimal_open_orders = true});
    const int crash_at = uniform(rng, 1, std::min(4, 2 * options_.cycles));
    result.mode = static_cast<CrashMode>(uniform(rng, 0, 2));
    const int fill = uniform(rng, 0, 2);  // plain, rests, a part then rests
    const int user = uniform(rng, 0, 2);  // buys by hand, a resting BUY, both
    const Decimal user_buy =
        at_least_a_step(kTradeAmount * Decimal(uniform(rng, 1, 3)) / account.price);
    const Decimal low = (account.price / Decimal(5)).quantize(-8, Rounding::Down);
    const Decimal user_rest = at_least_a_step(kTradeAmount * Decimal(uniform(rng, 1, 3)) / low);
    const auto book_after = std::chrono::milliseconds(uniform(rng, 1000, 3000));
    static constexpr const char* kFills[] = {"fills", "rests", "fills a part and rests"};
    std::string what = fmt::format("crash at placement {}", crash_at);

    install_deployment_settings(test::simulator_settings(sim));
    std::error_code ec;
    std::filesystem::create_directories(tls_dir_, ec);
    const auto journal_path = tls_dir_ / fmt::format("crash-{}.db", index);
    std::filesystem::remove(journal_path, ec);
    JournalOpenResult opened = open_journal(journal_path);
    if (!opened.journal) {
      fmt::print(stderr, "fault_soak: the journal did not open: {}\n", opened.error);
      std::exit(2);
    }
    std::shared_ptr<SqliteJournal> db = opened.journal;
    JournalRunStart run_start;
    run_start.started_at_ms = journal_now_ms();
    run_start.token = kBase;
    run_start.settings_json = "{}";
    const JournalId crashed_run = db->begin_run(run_start);

    // The crash cuts the run off the exchange: its session and listen key stop working,
    // so nothing it does afterwards (its final cleanup too) reaches the account, as
    // nothing would of a program that died.
    auto cut_off = [&sim] {
      sim.set_session_headers({{"cookie", kAfterCrashCookie}});
      sim.rotate_listen_key(true);
    };
    std::size_t places_before = 0;
    std::string crash_side;
    auto journal =
        std::make_shared<CrashingJournal>(db, crash_at, [&](const JournalOrderIntent& intent) {
          crash_side = intent.side;
          places_before = sim.requests(sim::Endpoint::PlaceOrder).size();
          if (fill == 1)
            sim.push_fill_behaviour(sim::FillBehaviour{.never_fill = true});
          if (fill == 2)
            sim.push_fill_behaviour(sim::FillBehaviour{.executions = 3, .interval = 120s});
          switch (result.mode) {
            case CrashMode::BeforeRequest:
              cut_off();
              break;
            case CrashMode::ReplyUnseen:
              sim.inject_fault(sim::Endpoint::PlaceOrder, {.delay = 3s, .booked = true});
              break;
            case CrashMode::BookedLate:
              sim.inject_fault(sim::Endpoint::PlaceOrder,
                               {.close_connection = true, .book_after = book_after});
              break;
          }
        });

    LogLinesSink crashed_lines;
    const auto t0 = Clock::now();
    TradingState crashed_state = TradingState::ATTEMPTING_BUY;
    {
      BotConfig config;
      configure(config, kSessionCookie, sim.listen_key());
      boost::asio::io_context ctx;
      auto bot = make_trading_bot(&crashed_lines, ctx.get_executor(), config, stream_timings(),
                                  order_limit());
      bot->set_journal(journal, crashed_run);
      bool finished = false;
      boost::asio::co_spawn(ctx, bot->start(), [&](std::exception_ptr) { finished = true; });
      auto deadline = t0 + options_.run_limit;
      bool cut = false;
      std::optional<Clock::time_point> crash_seen;
      while (!finished) {
        if (ctx.stopped())
          ctx.restart();
        ctx.run_for(journal->crashed() && !cut ? 10ms : 100ms);
        if (journal->crashed() && !cut) {
          if (!crash_seen)
            crash_seen = Clock::now();
          // The placement leaves from the engine's pool: the crash comes once the
          // exchange has it (or, before the request, it came already).
          const bool arrived = sim.requests(sim::Endpoint::PlaceOrder).size() > places_before;
          if (result.mode == CrashMode::BeforeRequest || arrived ||
              Clock::now() - *crash_seen > 5s) {
            if (result.mode != CrashMode::BeforeRequest) {
              cut_off();
              if (!arrived)
                what += ", the placement never reached the exchange";
            }
            cut = true;
            bot->stop();
            deadline = Clock::now() + 150s;
          }
        }
        if (!finished && Clock::now() > deadline) {
          if (cut) {
            fmt::print("crash {}: the crashed run's engine does not end\n", index);
            std::fflush(stdout);
            std::_Exit(1);
          }
          bot->stop();
          deadline = Clock::now() + 150s;
          cut = true;  // the run never reached the crash; it ends as it is
        }
      }
      crashed_state = bot->current_state;
      if (ctx.stopped())
        ctx.restart();
      run_until_complete(ctx, bot->shutdown());
    }
    result.crashed = journal->crashed();
    const auto crashed_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!result.crashed) {
      print_crash(index, result, what + ": the run ended before it", {}, {}, {}, crashed_seconds);
      sim.stop();
      install_deployment_settings(DeploymentSettings{});
      return result;
    }
    what += fmt::format(" ({} {}, which {}), open orders {}", crash_side,
                        kCrashModes[static_cast<int>(result.mode)], kFills[fill],
                        minimal ? "minimal" : "in full");

    // The restart comes later than the exchange's late booking.
    wait_for_scheduled(sim, 5s);
    sim.clear_faults();  // a behaviour the crashed placement did not take is not the next's
    const auto before_cleanup = sim.ledger();
    std::set<std::int64_t> known;
    for (const auto& o : before_cleanup.orders)
      known.insert(o.id);
    std::string error;
    if (user != 1) {
      auto id = sim.place_manual_order(kBase, "BUY", std::nullopt, user_buy, &error);
      what += id ? fmt::format(", user buys {}", user_buy.to_string())
                 : ", the user's buy was refused: " + error;
      if (id)
        user_orders.push_back(*sim.ledger().order(*id));
    }
    if (user != 0) {
      auto id = sim.place_user_order(kBase, "BUY", low, user_rest, &error);
      what += id ? fmt::format(", user BUY {} at {}", user_rest.to_string(), low.to_string())
                 : ", the user's resting BUY was refused: " + error;
      if (id)
        user_orders.push_back(*sim.ledger().order(*id));
    }
    Decimal held_at_restart;
    if (auto l = sim.ledger(false); l.tokens.count(kBase) != 0)
      held_at_restart = l.tokens.at(kBase).amount();

    // The restart: what the journal knows of the run, and the clean-up built from it.
    db->flush();
    const JournalKnowledge knowledge = what_the_journal_knows(*db);
    if (!knowledge.readable || !knowledge.unfinished ||
        knowledge.unfinished->run.id != crashed_run) {
      result.violations.push_back("the journal does not show the crashed run as unfinished");
      print_crash(index, result, what, crashed_lines, {}, {}, crashed_seconds);
      sim.stop();
      install_deployment_settings(DeploymentSettings{});
      return result;
    }
    const UnfinishedRun& unfinished = *knowledge.unfinished;
    const CleanupOnlyRun cleanup = cleanup_run_for(unfinished);
    JournalRunStart recovery_start;
    recovery_start.started_at_ms = journal_now_ms();
    recovery_start.token = kBase;
    recovery_start.settings_json = "{}";
    recovery_start.recovery = true;
    const JournalId recovery_run = db->begin_run(recovery_start);

    LogLinesSink lines;
    TradingState state = TradingState::ATTEMPTING_BUY;
    const auto t1 = Clock::now();
    {
      BotConfig config;
      configure(config, kAfterCrashCookie, sim.listen_key());
      apply_recovery_token(config, kBase);
      boost::asio::io_context ctx;
      auto bot =
          make_trading_bot(&lines, ctx.get_executor(), config, stream_timings(), order_limit());
      bot->set_cleanup_only(cleanup);
      bot->set_journal(db, recovery_run);
      bool finished = false;
      std::exception_ptr failure;
      boost::asio::co_spawn(ctx, bot->start(), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
      });
      auto deadline = t1 + options_.run_limit;
      bool stop_sent = false;
      while (!finished) {
        if (ctx.stopped())
          ctx.restart();
        ctx.run_for(200ms);
        if (!finished && Clock::now() > deadline) {
          if (stop_sent) {
            fmt::print("crash {}: the clean-up does not end\n", index);
            std::fflush(stdout);
            std::_Exit(1);
          }
          result.violations.push_back(fmt::format("clean-up did not end within {} s; stop sent",
                                                  options_.run_limit.count()));
          bot->stop();
          stop_sent = true;
          deadline = Clock::now() + 150s;
        }
      }
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          result.violations.push_back(std::string("the clean-up failed: ") + e.what());
        }
      }
      state = bot->current_state;
      result.cleaned = bot->cleanup_succeeded();
      if (ctx.stopped())
        ctx.restart();
      run_until_complete(ctx, bot->shutdown());
    }
    wait_for_scheduled(sim, 5s);
    const auto seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    const auto ledger = sim.ledger();
    LedgerCheck check;
    check.base_asset = kBase;
    check.usdt_start = kFundingUsdt;
    check.token_start = account.holding;
    check.last_price = sim.last_price(kBase).value_or(account.price);
    check.user_orders = user_orders;
    CleanupCheck cleanup_check;
    cleanup_check.before = known;
    cleanup_check.said_clean = result.cleaned;
    cleanup_check.lines = lines.all();
    // A BUY of unknown outcome that no open order of the exchange can be, and more
    // in the account than the start and the journal's fills explain: whose that is
    // cannot be proved. (An open order of the run is found, and its fills with it.)
    const bool unknown_placement =
        std::any_of(unfinished.maybe_open.begin(), unfinished.maybe_open.end(),
                    [](const JournalOrder& o) { return !o.order_id && o.side == "BUY"; }) &&
        std::none_of(before_cleanup.orders.begin(), before_cleanup.orders.end(),
                     [](const sim::OrderInfo& o) {
                       return !o.user && (o.status == "NEW" || o.status == "PARTIALLY_FILLED");
                     });
    const Decimal explained = account.holding + unfinished.tokens_left;
    if (unknown_placement && held_at_restart > explained)
      cleanup_check.unprovable = held_at_restart - explained;
    auto found = check_cleanup(ledger, check, cleanup_check);
    result.violations.insert(result.violations.end(), found.begin(), found.end());
    what += fmt::format("; crashed run {}, clean-up {}{}", trading_state_name(crashed_state),
                        trading_state_name(state), result.cleaned ? " (clean)" : "");
    print_crash(index, result, what, crashed_lines, lines, ledger, seconds);
    sim.stop();
    install_deployment_settings(DeploymentSettings{});
    return result;
  }

  void print_crash(int index, const CrashResult& r, const std::string& what,
                   const LogLinesSink& crashed_lines, const LogLinesSink& lines,
                   const sim::LedgerSnapshot& ledger, double seconds) {
    fmt::print("crash {}: {}, {}, {:.1f} s\n", index, r.violations.empty() ? "ok" : "VIOLATION",
               what, seconds);
    for (const auto& v : r.violations)
      fmt::print("  - {}\n", v);
    if (options_.verbose) {
      for (const auto& l : crashed_lines.all())
        fmt::print("    crashed | {}\n", l);
      for (const auto& l : lines.all())
        fmt::print("    clean-up | {}\n", l);
      for (const auto& o : ledger.orders) {
        fmt::print("    # {} {}{} {} at {}: filled {}, commission {} {}, {}\n", o.id,
                   o.user ? "user " : "", o.side, o.quantity.to_string(), o.price.to_string(),
                   o.filled.to_string(), o.commission.to_string(), o.commission_asset, o.status);
      }
    }
    std::fflush(stdout);
  }

  sim::SimOptions sim_options(const Account& account, std::uint64_t seed) const {
    sim::SimOptions so;
    sim::TokenSetup token;
    token.base_asset = kBase;
    token.symbol = "SIM1";
    token.name = "Sim One";
    token.price = account.price;
    so.tokens = {token};
    so.funding_usdt = kFundingUsdt;
    if (!account.holding.is_zero())
      so.token_holdings[kBase] = account.holding;
    so.session_headers = {{"cookie", kSessionCookie}};
    so.tick_interval = 50ms;
    so.seed = seed;
    so.tls_dir = tls_dir_;
    return so;
  }

  // Starts the simulator and books the user's orders of before the run; they as booked.
  static std::vector<sim::OrderInfo> start(sim::Simulator& sim, const Account& account) {
    std::string error;
    if (!sim.start(&error)) {
      fmt::print(stderr, "fault_soak: the simulator did not start: {}\n", error);
      std::exit(2);
    }
    std::vector<sim::OrderInfo> user_orders;
    for (const auto& o : account.orders) {
      auto id = sim.place_user_order(kBase, o.side, o.price, o.quantity, &error);
      if (!id) {
        fmt::print(stderr, "fault_soak: the user's {} was refused: {}\n", o.side, error);
        std::exit(2);
      }
      user_orders.push_back(*sim.ledger().order(*id));
    }
    return user_orders;
  }

  void configure(BotConfig& config, const char* cookie, const std::string& listen_key) const {
    HeaderMap headers;
    headers["cookie"] = cookie;
    config.set_session(headers, listen_key);
    config.set_token("SIM1", kBase, kBase + "USDT");
    config.set_PUBLIC_STREAM_NAME("alpha_1usdt@aggTrade");
    config.set_TRADE_AMOUNT_USDT(kTradeAmount);
    config.set_TOTAL_CYCLES(options_.cycles);
    config.set_FIXED_DELAY_SECONDS(0.2);
    config.set_RANDOM_DELAY_ENABLED(false);
    config.set_AMOUNT_FLOAT_ENABLED(true);
    config.set_proxy("none", "");
  }

  static StreamTimings stream_timings() {
    StreamTimings timings;
    timings.silence_timeout = 3s;
    timings.reconnect_wait = 300ms;
    timings.extra_wait = 100ms;
    return timings;
  }

  // The order ids listed after `marker` on any line of the run's.
  static std::set<std::int64_t> ids_after(const LogLinesSink& lines, std::string_view marker) {
    std::set<std::int64_t> ids;
    for (const std::string& line : lines.all()) {
      const auto at = line.find(marker);
      if (at == std::string::npos)
        continue;
      std::string rest = line.substr(at + marker.size());
      for (std::size_t i = 0; i < rest.size();) {
        std::size_t j = i;
        while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9')
          ++j;
        if (j > i)
          ids.insert(std::stoll(rest.substr(i, j - i)));
        i = j + 1;
      }
    }
    return ids;
  }

  // The order ids of the run's "what may be left" line.
  static std::set<std::int64_t> named_left(const LogLinesSink& lines) {
    for (const std::string& line : lines.all()) {
      if (line.find(kLeftLine) != std::string::npos)
        return ids_after(lines, kLeftOrders);
    }
    return {};
  }

  // A rate limit held every request of the session for the wait it asked; a refusal of
  // the region was not asked again; after the first 401 nothing was placed.
  static void check_refusals(const Plan& plan, const sim::Simulator& sim, const LogLinesSink& lines,
                             RunResult& result) {
    const KindInfo* kind = plan.of(Group::Refusal);
    if (kind == nullptr)
      return;
    std::optional<Clock::time_point> held_until;
    std::optional<Clock::time_point> region_refused;
    bool lapsed = false;
    for (const auto& r : sim.requests()) {
      if (r.endpoint == sim::Endpoint::PublicStream || r.endpoint == sim::Endpoint::PrivateStream ||
          r.endpoint == sim::Endpoint::TokenList || r.endpoint == sim::Endpoint::IpEcho ||
          r.endpoint == sim::Endpoint::Other)
        continue;
      // A request taken within 100 ms of a refusal may have been on its way already.
      if (held_until && r.received < *held_until - 100ms) {
        result.violations.push_back(fmt::format(
            "{} {} sent {} ms before the rate limit's wait ended", r.method, r.path,
            std::chrono::duration_cast<std::chrono::milliseconds>(*held_until - r.received)
                .count()));
        held_until.reset();
      }
      if (region_refused && r.received > *region_refused + 100ms) {
        result.violations.push_back(
            fmt::format("{} {} sent after the region was refused", r.method, r.path));
        region_refused.reset();
      }
      if (lapsed && r.endpoint == sim::Endpoint::PlaceOrder)
        result.violations.push_back("an order placed after the login lapsed");
      lapsed = lapsed || r.status == 401;
      if (r.faulted && (r.status == 429 || r.status == 418))
        held_until = r.received + std::chrono::seconds(asked_wait(kind->kind));
      if (r.faulted && (r.status == 403 || r.status == 451))
        region_refused = r.received;
    }
    if (region_refused && !lines.has("🚫 交易所拒绝了来自当前地区/IP 的访问，请设置代理后重试。"))
      result.violations.push_back("a refused region without its sentence");
  }

  // The user's trade, in the simulator's own calls; what became of it.
  static std::string trade_by_hand(sim::Simulator& sim, const UserTrade& trade,
                                   std::vector<sim::OrderInfo>& user_orders) {
    std::string error;
    if (trade.kind == UserTrade::Kind::BuyFills) {
      auto& buy = user_orders.at(1);
      auto after = sim.fill_user_order(buy.id, trade.quantity, &error);
      if (!after)
        return "the user's BUY did not fill: " + error;
      buy = *after;
      return fmt::format("the user's BUY filled {}", after->filled.to_string());
    }
    const char* side = trade.kind == UserTrade::Kind::ManualBuy ? "BUY" : "SELL";
    auto id = sim.place_manual_order(kBase, side, std::nullopt, *trade.quantity, &error);
    if (!id)
      return fmt::format("the user's {} by hand was refused: {}", side, error);
    auto placed = sim.ledger().order(*id);
    user_orders.push_back(*placed);
    return fmt::format("the user's {} by hand {} {}", side, placed->status,
                       placed->filled.to_string());
  }

  // The user's resting BUY at a fifth of the price while the private stream is cut.
  static std::string order_in_gap(sim::Simulator& sim, const Decimal& price,
                                  const Decimal& quantity,
                                  std::vector<sim::OrderInfo>& user_orders) {
    std::string error;
    const Decimal low = (price / Decimal(5)).quantize(-8, Rounding::Down);
    auto id = sim.place_user_order_in_gap(kBase, "BUY", low, quantity, &error);
    if (!id)
      return "the user's BUY in the stream gap was refused: " + error;
    user_orders.push_back(*sim.ledger().order(*id));
    return fmt::format("the user's BUY {} at {} placed in a stream gap", quantity.to_string(),
                       low.to_string());
  }

  // Late bookings and the user's trades that faults scheduled, within a few seconds.
  static void wait_for_scheduled(const sim::Simulator& sim, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (sim.scheduled_events() != 0 && Clock::now() < until)
      std::this_thread::sleep_for(50ms);
  }

  static void add_note(RunResult& r, const std::string& note) {
    r.notes += (r.notes.empty() ? "" : "; ") + note;
  }

  std::chrono::milliseconds order_limit() const {
    return options_.long_faults ? kProgramOrderLimit : kShortOrderLimit;
  }

  void print_run(int index, const Plan& plan, const RunResult& r, const std::string& extra) {
    std::string status = r.violations.empty() && extra.empty() ? "ok" : "VIOLATION";
    fmt::print("run {}: {}, {}/{} cycles, {}, {:.1f} s, faults {} x{}{}{}\n", index, status,
               r.completed_cycles, options_.cycles, trading_state_name(r.state), r.seconds,
               plan.names(), r.faults, r.account.empty() ? "" : "; " + r.account,
               r.notes.empty() ? "" : "; " + r.notes);
    for (const auto& v : r.violations)
      fmt::print("  - {}\n", v);
    if (!extra.empty())
      fmt::print("  - {}\n", extra);
    std::fflush(stdout);
  }

  Options options_;
  std::filesystem::path tls_dir_;
};

bool parse_number(std::string_view text, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

int usage() {
  fmt::print(stderr,
             "usage: fault_soak [--seed N] [--runs N] [--cycles N] [--long] [--verbose] "
             "[--run-limit SECONDS] [--budget SECONDS] [--only RUN] [--user-holding] "
             "[--wide-price] [--new-faults] [--crash-cleanup N]\n");
  return 2;
}

}  // namespace
}  // namespace alpha::soak

int main(int argc, char** argv) {
  using namespace alpha::soak;
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto number = [&](std::uint64_t lo, std::uint64_t hi) -> std::optional<std::uint64_t> {
      std::uint64_t v = 0;
      if (i + 1 >= argc || !parse_number(argv[++i], v) || v < lo || v > hi)
        return std::nullopt;
      return v;
    };
    if (a == "--seed") {
      auto v = number(0, UINT64_MAX);
      if (!v)
        return usage();
      options.seed = *v;
    } else if (a == "--runs") {
      auto v = number(0, 100000);
      if (!v)
        return usage();
      options.runs = static_cast<int>(*v);
    } else if (a == "--cycles") {
      auto v = number(1, 1000);
      if (!v)
        return usage();
      options.cycles = static_cast<int>(*v);
    } else if (a == "--run-limit") {
      auto v = number(10, 86400);
      if (!v)
        return usage();
      options.run_limit = std::chrono::seconds(*v);
    } else if (a == "--only") {
      auto v = number(1, 100000);
      if (!v)
        return usage();
      options.only = static_cast<int>(*v);
      options.runs = std::max(options.runs, options.only.value());
    } else if (a == "--budget") {
      auto v = number(1, 86400 * 30);
      if (!v)
        return usage();
      options.budget = std::chrono::seconds(*v);
    } else if (a == "--long") {
      options.long_faults = true;
    } else if (a == "--verbose") {
      options.verbose = true;
    } else if (a == "--user-holding") {
      options.user_holding = true;
    } else if (a == "--wide-price") {
      options.wide_price = true;
    } else if (a == "--new-faults") {
      options.new_faults = true;
    } else if (a == "--crash-cleanup") {
      auto v = number(0, 10000);
      if (!v)
        return usage();
      options.crash_cleanup = static_cast<int>(*v);
    } else {
      return usage();
    }
  }
  return Soak(options).run();
}
