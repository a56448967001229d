#pragma once

// A scripted exchange and a virtual-time driver for engine scenarios. Everything the
// engine does (log lines, requests) lands in one trace stamped with virtual time, so
// a test asserts the sequence and the waits between its lines.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/bot_config.h"
#include "core/base/event_sink.h"
#include "core/base/exchange_api.h"
#include "core/base/request_error.h"
#include "core/base/runtime.h"
#include "core/engine/trading_bot.h"

namespace alpha::test {

namespace asio = boost::asio;

struct TraceEntry {
  double t = 0;  // seconds of virtual time
  std::string text;
};

class Trace {
 public:
  explicit Trace(const VirtualClock& clock) : clock_(clock) {}
  void add(std::string text);
  const std::vector<TraceEntry>& entries() const { return entries_; }
  // Every entry as "[t] text".
  std::vector<std::string> lines() const;
  // Entries whose text contains `needle`, as "[t] text".
  std::vector<std::string> grep(const std::string& needle) const;
  // `count` entries from the first one containing `first` (searching from its
  // `occurrence`-th match), stamped relative to it as "[+dt] text".
  std::vector<std::string> from(const std::string& first, std::size_t count,
                                int occurrence = 1) const;
  bool contains(const std::string& needle) const;
  std::size_t count(const std::string& needle) const;
  std::string dump() const;

 private:
  const VirtualClock& clock_;
  std::vector<TraceEntry> entries_;
};

std::string seconds_text(double t);

// Entries whose text contains any of `needles`, as "[t] text", from the first entry
// containing `from` (by default the run's start, after the account was noted).
std::vector<std::string> pick(const Trace& trace, const std::vector<std::string>& needles,
                              const std::string& from = "交易状态机已启动。");

// An order of the run in its ledger: what its reports said ("z", "Z"), and whether its
// last one was final (else it ended without one: an open span).
struct LedgerFill {
  std::string side;
  std::string quantity;
  std::string price;
  std::string z;
  std::string Z;
  bool final = true;
  std::string id = "";  // the next of 1001, 1002, ... when empty
};
// Puts the orders in the run's ledger, in the cycle it is in.
void put_in_ledger(TradingBot& bot, const std::vector<LedgerFill>& fills);

struct PlaceCall {
  std::string side, base, quote;
  Decimal quantity, price;
};

// A refused order: the reply's status, JSON body and headers. A 5xx status leaves
// the outcome unknown, as the client does.
PlaceOrderResult refused(std::string body, long status = 200,
                         std::vector<std::pair<std::string, std::string>> headers = {});
// A refusal whose message asks for a verification, with a business number when given.
PlaceOrderResult challenge(std::optional<std::string> biz_no, std::string message = "补充认证失败",
                           long status = 200);

// Execution report of the private stream.
Json report(const std::string& id, const std::string& status, const std::string& side,
            const std::string& z, const std::string& q, const std::string& Z,
            const std::string& n = "0", const std::string& N = "USDT");
Json balance_entry(const std::string& token, const std::string& amount, const std::string& free,
                   const std::string& locked = "0");
Json open_order(const std::string& id, const std::string& base_asset);
// An execution report with only the members the exchange promises ("i", "X", "S", "z",
// "l", "q", "Z", "p", "n", "N"): no symbol, no event time, no execution type.
Json promised_report(const std::string& id, const std::string& status, const std::string& side,
                     const std::string& z, const std::string& l, const std::string& q,
                     const std::string& Z, const std::string& p, const std::string& n = "0",
                     const std::string& N = "USDT");
// An open order with only the members the exchange promises: its id and token.
Json bare_open_order(const std::string& id, const std::string& base_asset);

// Scripted answers: one-shot answers first, then the default.
template <class R, class... A>
struct Script {
  std::deque<std::function<R(const A&...)>> once;
  std::function<R(const A&...)> fallback;
  R operator()(const A&... args) {
    if (!once.empty()) {
      auto f = std::move(once.front());
      once.pop_front();
      return f(args...);
    }
    return fallback(args...);
  }
  void then(R value) {
    once.push_back([value](const A&...) { return value; });
  }
  void then_throw(std::string message) {
    once.push_back([message](const A&...) -> R { throw RequestError(message); });
  }
  // One more answer from the fallback, so that later one-shot answers apply to
  // later calls.
  void then_fallback() {
    once.push_back([this](const A&... args) { return fallback(args...); });
  }
  void always(R value) {
    fallback = [value](const A&...) { return value; };
  }
};

class FakeExchange : public ExchangeApi {
 public:
  explicit FakeExchange(Trace& trace);
  PlaceOrderResult place_order(const std::string& side, const std::string& base_asset,
                               const std::string& quote_asset, const Decimal& quantity,
                               const Decimal& price) override;
  bool cancel_order(const std::string& order_id, const std::string& symbol) override;
  std::optional<std::vector<Json>> get_open_orders() override;
  std::optional<std::string> get_new_listen_key() override;
  std::optional<Json> query_balance(const std::string& token_id, bool* failed) override;
  std::optional<Decimal> get_funding_wallet_usdt_balance() override;
  bool submit_verification_code(const std::string& biz_no, const std::string& code) override;

  // By default an order is accepted with the next id ("1", "2", ...) and `on_placed`
  // runs with it; a cancel is accepted; no open orders; no balance entry; 100 USDT.
  Script<PlaceOrderResult, PlaceCall> place;
  std::function<void(const PlaceCall&, const std::string& id)> on_placed;
  Script<bool, std::string> cancel;
  // After an accepted cancel, as an exchange does: the order's final report.
  std::function<void(const std::string& id)> on_cancelled;
  Script<std::optional<std::vector<Json>>> open_orders;
  Script<std::optional<Json>, std::string> balance;
  Script<std::optional<Decimal>> funding;
  // A missing balance entry is a failed query (unreachable exchange), not a wallet
  // without the token.
  bool balance_query_fails = false;
  // The account when the run starts: the first balance query and the first open-order
  // query answer these, whatever is scripted for later ones (no token and no order by
  // default); with `start_queries_fail` both fail once.
  std::optional<Json> holding_at_start;
  std::vector<Json> orders_at_start;
  bool start_queries_fail = false;
  // The first open-order query fails (the balance query answers as above).
  bool start_orders_fail = false;
  std::vector<PlaceCall> placed;  // every place_order call, accepted or not
  int next_id = 1;

  // The exchange's refusals as the client reports them.
  ExchangeRefusal refusals;
  ExchangeRefusal refusal() const override { return refusals; }
  // From now on every request is answered with this status (401: the login has lapsed;
  // 403 or 451: the address is refused) and fails as the client makes it fail.
  std::optional<long> refuse_every_request;
  // One answer of HTTP 429 or 418 that asks to wait `wait`, as the client notes it.
  void note_rate_limit(std::chrono::milliseconds wait, long status = 429);

 private:
  // Traces and notes the refusal of every request; true when this call fails for it.
  bool refused_now();
  Trace& trace_;
  bool balance_started_ = false;
  bool orders_started_ = false;
};

// The quantity of every SELL placed, in order.
std::vector<std::string> sells(const FakeExchange& exchange);

class FakeVerifier : public Verifier {
 public:
  FakeVerifier(Trace& trace, std::deque<bool> answers)
      : trace_(trace), answers_(std::move(answers)) {}
  bool submit_google_auth_code(const std::string& biz_no) override;

 private:
  Trace& trace_;
  std::deque<bool> answers_;
};

class FakeStreams : public StreamManager {
 public:
  explicit FakeStreams(asio::any_io_executor executor) : prices_(executor), reports_(executor) {}
  asio::awaitable<void> start() override;
  void stop() override { stopped = true; }
  AsyncQueue<Decimal>& price_queue() override { return prices_; }
  AsyncQueue<ExecutionReport>& execution_report_queue() override { return reports_; }
  bool started = false;
  bool stopped = false;

 private:
  AsyncQueue<Decimal> prices_;
  AsyncQueue<ExecutionReport> reports_;
};

// Draws that tests choose.
class FixedRandom : public RandomSource {
 public:
  double gauss(double, double) override { return gauss_value; }
  double uniform(double a, double b) override { return a + (b - a) * uniform_fraction; }
  double gauss_value = 1.0;
  double uniform_fraction = 0.5;
};

class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(Trace& trace) : trace_(trace) {}
  void log_signal(const LogEntries& entries) override;
  void cycle_summary_signal(const CycleSummary& summary) override { summaries.push_back(summary); }
  void bot_finished_signal(const Decimal&) override {}
  void network_error_signal() override {}
  void proxy_test_finished_signal() override {}
  void update_proxy_ui_signal(const std::string&, const std::string&) override {}
  void play_sound_signal(const std::string&) override {}

  std::vector<CycleSummary> summaries;
  // Runs after a line is recorded; tests use it to act at a precise point.
  std::function<void(const std::string& level, const std::string& text)> on_log;

 private:
  Trace& trace_;
};

// The engine on a virtual clock with the fakes above. Settings: token "ALPHA_1",
// trade amount 10, one cycle, fixed delay 2 s, no randomisation.
class EngineScenario : public ::testing::Test {
 protected:
  EngineScenario();
  ~EngineScenario() override;

  // Builds the engine; a verifier answering `answers` when given.
  void build(std::optional<std::deque<bool>> verifier_answers = std::nullopt);
  // Starts the engine (building it first if needed) and drives virtual time until
  // start has returned or `until` holds. Returns whether either happened.
  bool run(std::function<bool()> until = nullptr, Clock::duration horizon = std::chrono::hours(10));
  // Drives until the trace contains `needle`.
  bool run_until_logged(const std::string& needle);
  bool finished() const { return finished_; }
  // At `seconds` of virtual time from now, runs `action` on the loop.
  void at(double seconds, std::function<void()> action);
  void push_price(const std::string& price);
  void push_report(const Json& report);
  // Every accepted order fills completely `after` seconds later with "z" = quantity
  // and "Z" = quantity x price.
  void fill_orders_after(double after, const std::string& commission = "0",
                         const std::string& commission_asset = "USDT");
  // Ends a run still going (cancelling it) and shuts the engine down.
  void finish();
  // After build(): the run bought by an order whose report never came (id "900"), so
  // The run bought `quantity` at 0.1 earlier, as its reports told.
  void run_holds(const std::string& quantity);

  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Trace trace{*clock};
  BotConfig config;
  std::shared_ptr<FixedRandom> random = std::make_shared<FixedRandom>();
  RecordingSink sink{trace};
  asio::io_context ctx;
  FakeExchange* exchange = nullptr;  // owned by the engine once built
  // An accepted cancel of an order of the run is followed by its CANCELED report, with
  // what the run's ledger knows it filled, as an exchange sends it.
  bool cancel_reports = false;
  FakeStreams* streams = nullptr;  // owned by the engine once built
  std::unique_ptr<TradingBot> bot;
  // Set before build() for a clean-up-only run.
  std::optional<CleanupOnlyRun> cleanup_only;
  // Set before build(): where the engine's alert events go.
  std::shared_ptr<AlertSink> alerts;

 private:
  std::unique_ptr<FakeExchange> pending_exchange_;
  std::unique_ptr<FakeStreams> pending_streams_;
  asio::cancellation_signal cancel_run_;
  bool started_ = false;
  bool finished_ = false;
  std::exception_ptr failure_;
};

}  // namespace alpha::test
