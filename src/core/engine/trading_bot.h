#pragma once

// The trading engine: a state machine that buys a token, sells it again and repeats,
// with its recovery, sweep and final cleanup. It runs as coroutines on one loop (the
// bot thread's); only stop, pause and resume come from another thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/bot_config.h"
#include "common/decimal.h"
#include "common/json_util.h"
#include "core/base/alerts.h"
#include "core/base/cleanup_only.h"
#include "core/base/event_sink.h"
#include "core/base/exchange_api.h"
#include "core/base/request_error.h"
#include "core/base/run_result.h"
#include "core/base/runtime.h"
#include "core/engine/account_view.h"
#include "core/engine/run_ledger.h"

namespace alpha {

enum class TradingState {
  ATTEMPTING_BUY,
  TRACKING_BUY,
  CANCELLING_BUY,
  ATTEMPTING_SELL,
  TRACKING_SELL,
  CANCELLING_SELL,
  CHECK_AND_CLEANUP,
  STOPPED_SUCCESS,
  STOPPED_AWAITING_FUNDS,
  STOPPED_FATAL_ERROR,
  STOPPED_NETWORK_ERROR,
  CYCLE_COMPLETE,
  PAUSED,
  FINAL_CLEANUP,
  // After the others, whose values stay as they were: the run's loss reached the user's
  // limit, and the final cleanup ran first.
  STOPPED_LOSS_LIMIT,
  // The exchange answered HTTP 401: the login behind the request headers has ended.
  STOPPED_LOGIN_EXPIRED,
};

// The state's name as written in the transition line ("ATTEMPTING_BUY").
std::string_view trading_state_name(TradingState state);

// What the engine is built from. The production factory (make_trading_bot) fills it
// with the real clients; tests fill it with scripted fakes, a virtual clock and an
// inline executor.
struct TradingBotParts {
  std::unique_ptr<ExchangeApi> api_client;
  // Built from the REST client, which the stream manager uses for listen keys.
  std::function<std::unique_ptr<StreamManager>(ExchangeApi&)> make_websocket_manager;
  // Called only when a secret is set; a failure is logged and the engine goes on
  // without a handler.
  std::function<std::unique_ptr<Verifier>(const std::string& secret, ExchangeApi&)>
      make_verification_handler;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<BlockingExecutor> executor;
  std::shared_ptr<RandomSource> random;
  BotConfig* config = nullptr;  // the process-wide record when not given

  // A run that only cleans up after an earlier run that did not end: no minimum balance
  // and never a buy; once the token's first price is in, the final cleanup runs and the
  // run ends.
  std::optional<CleanupOnlyRun> cleanup_only;
  // Null: no journal. Every placement, outcome, cancel answer and report of the run
  // `journal_run` is written to it; the calls only queue.
  std::shared_ptr<TradeJournal> journal;
  JournalId journal_run = 0;
  // Null: no alerts. The engine only queues an event (a risk challenge it cannot
  // answer); the sink sends it elsewhere.
  std::shared_ptr<AlertSink> alerts;
};

class TradingBot {
 public:
  using Handler = boost::asio::awaitable<TradingState> (TradingBot::*)();

  // Which of the three places met a risk challenge.
  enum class RecoverySite { Buy, Sell, Sweep };
  // Stopped: the user's Stop ended a wait of the procedure.
  enum class RecoveryOutcome {
    NotHandled,
    RetryAfterVerification,
    RetryWithoutVerification,
    Stop,
    Stopped
  };

  // Built on the GUI thread; `gui_emitter` may be null.
  TradingBot(EventSink* gui_emitter, TradingBotParts parts);
  ~TradingBot();
  TradingBot(const TradingBot&) = delete;
  TradingBot& operator=(const TradingBot&) = delete;

  // The whole run, on the calling loop; returns when a stopped state was reached or
  // the funds check refused the run.
  boost::asio::awaitable<void> start();
  // A clean-up-only run that ended with a clean account.
  bool cleanup_succeeded() const {
    return cleanup_only_.has_value() && current_state == TradingState::STOPPED_SUCCESS;
  }
  const std::optional<CleanupOnlyRun>& cleanup_only() const { return cleanup_only_; }
  // Before start: makes this a clean-up-only run.
  void set_cleanup_only(CleanupOnlyRun cleanup) { cleanup_only_ = std::move(cleanup); }
  // Releases the run's tasks and streams; on the same loop, after start returned.
  boost::asio::awaitable<void> shutdown();
  // Before start: the journal that this run's orders are written to (null for none).
  void set_journal(std::shared_ptr<TradeJournal> journal, JournalId run_id);
  // From any thread.
  void stop();
  void pause();
  void resume();

  // One log line: console (DEBUG for "DEBUG", INFO for every other level) and the
  // window through the emitter.
  void _log(std::string_view message, std::string_view level = "INFO");
  static std::string _get_error_message_from_response(const std::optional<HttpReply>& reply);
  // Waits up to `timeout_seconds` for the order's final report ("FILLED" or
  // "CANCELED"); the ledger has taken it already. With
  // `until_stop`, a Stop ends the wait early (with nothing).
  boost::asio::awaitable<std::optional<ExecutionReport>> _wait_for_order_update(
      std::string order_id, int timeout_seconds, bool until_stop = false);

  // State handlers.
  boost::asio::awaitable<TradingState> _state_attempting_buy();
  boost::asio::awaitable<TradingState> _state_tracking_buy();
  boost::asio::awaitable<TradingState> _state_cancelling_buy();
  boost::asio::awaitable<TradingState> _state_attempting_sell();
  boost::asio::awaitable<TradingState> _state_tracking_sell();
  boost::asio::awaitable<TradingState> _state_cancelling_sell();
  boost::asio::awaitable<TradingState> _state_cycle_complete();
  boost::asio::awaitable<TradingState> _state_check_and_cleanup();
  boost::asio::awaitable<TradingState> _state_paused();
  boost::asio::awaitable<TradingState> _state_final_cleanup();
  boost::asio::awaitable<TradingState> _state_stopped();

  boost::asio::awaitable<RecoveryOutcome> _handle_risk_challenge(
      RecoverySite site, const std::string& error_text,
      const std::optional<HttpReply>& failed_reply);

 private:
  // Infrastructure first: the clients below may use it until they are destroyed.
  BotConfig* config_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<BlockingExecutor> executor_;
  std::shared_ptr<RandomSource> random_;
  std::shared_ptr<TradeJournal> journal_;
  JournalId journal_run_ = 0;
  std::shared_ptr<AlertSink> alerts_;
  // One alert of an unanswered challenge per run: a run that keeps meeting it says so once.
  bool challenge_alert_sent_ = false;
  void _alert_unanswered_challenge(std::string detail);
  // The journal record of the latest placement request; 0 without a journal.
  JournalId last_journal_intent_ = 0;
  std::mutex loop_mutex_;
  // Set on the loop by stop's wake-up; ends the wait for the first price.
  AsyncEvent stop_event_;
  // Notified by the consumers on every price and every report.
  AsyncSignal price_signal_;
  AsyncSignal report_signal_;

 public:
  EventSink* gui_emitter;
  bool running = false;
  int completed_cycles = 0;
  // Why a run that did not succeed stopped: the failing step and the exchange's message
  // as its log line said them; empty otherwise. Read once `start` has returned.
  std::string stop_reason;
  Decimal total_trade_usdt;
  std::optional<boost::asio::any_io_executor> loop;  // under loop_mutex_
  TradingState current_state = TradingState::ATTEMPTING_BUY;
  std::map<TradingState, Handler> state_handlers;
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> stop_requested{false};
  AsyncEvent pause_controller{true};
  std::map<std::string, ExecutionReport> order_reports;
  std::optional<std::string> tracking_order_id;
  Decimal latest_price;
  bool is_new_cycle = true;
  int sell_retry_count = 0;
  bool is_initial_sell_attempt = true;
  std::vector<TaskHandle> _tasks;
  std::unique_ptr<ExchangeApi> api_client;
  std::unique_ptr<StreamManager> websocket_manager;
  std::unique_ptr<Verifier> verification_handler;
  Decimal initial_usdt_balance;
  Decimal final_usdt_balance;
  // Set when the run must stop (the sweep gave up, the network is lost) while an order of
  // the token may still be open: the final cleanup still tries to close it, and the run
  // ends as it would have either way.
  std::optional<TradingState> ending_after_cleanup;
  // Some placement of this run was accepted or may have been.
  bool order_placed_in_run = false;
  int buy_fail_count = 0;
  int consecutive_network_failures = 0;
  const int MAX_NETWORK_FAILURES = 5;

  // What the run holds: its own orders, each with what it filled as a span. Every
  // decision that sells, buys again or says what is left reads it.
  RunLedger ledger;
  // The account as the user trades it: tells the user's orders from the run's. A reading
  // of the account only caps what the run sells; it never makes tokens the run's.
  AccountView account;
  // Seen reports of orders that are not (yet) the run's are kept for this many orders.
  static constexpr std::size_t kSeenOrdersKept = 500;
  std::size_t orders_tracked() const {
    return seen_.size() + ledger.orders_tracked() + account.orders_tracked();
  }
  // The ledger's cycle: the one in progress, the sweep's and the cleanup's included.
  int ledger_cycle() const { return completed_cycles + 1; }
  // An order the run placed, as the tests and a lookup register it.
  void take_as_own(const std::string& order_id, bool buy, const Decimal& quantity,
                   const Decimal& price);

  // A placement whose outcome is unknown and that could not yet be looked up; its entry
  // in the ledger may not exist.
  struct PendingPlacement {
    std::string side;
    Decimal quantity;
    Decimal price;
    RunLedger::Key key = 0;
    JournalId journal_intent = 0;  // its record in the journal; 0 without one
    // Reports that arrived before it was sent cannot be its own.
    std::uint64_t reports_before = 0;
  };
  std::optional<PendingPlacement> pending_placement;

 private:
  // What looking for an order of unknown outcome found. Unknown: it may exist (the
  // account moved as it would have), and it stays in the ledger as given up.
  struct Lookup {
    enum class Kind { Found, Absent, Unresolved, Ambiguous, Unknown } kind = Kind::Unresolved;
    std::string order_id;
  };
  // Buy attempts in a row that could neither find nor rule out an earlier buy.
  int unresolved_lookups_ = 0;
  static constexpr int kMaxUnresolvedLookups = 3;
  // Placements in a row that the exchange never booked (an error page, an empty success).
  int never_booked_in_a_row_ = 0;
  static constexpr int kMaxNeverBooked = 3;
  // The balance entry's figures; nothing when the query failed or a member is no number.
  boost::asio::awaitable<std::optional<AccountView::Balance>> _read_balance();
  // What the run sells now: the least it holds, capped by what the account has free.
  Decimal _sellable(const AccountView::Balance& balance) const;
  // The ledger's unresolved part is more than dust: the run buys no more, once a late
  // final report has had this long to close it.
  bool _holding_unsure() const;
  static constexpr int kLateReportWait = 10;
  // An open order that may be an order of this side, quantity and price: every member it
  // carries agrees. `full`: it carries side, quantity and price, so it can tell.
  static bool _open_order_may_be(const Json& order, const std::string& side,
                                 const Decimal& quantity, const Decimal& price,
                                 bool* full = nullptr);
  // The clean-up-only run's ledger: the crashed run's orders with their last known spans.
  void _inherit_crashed_orders(const std::vector<Json>& token_orders,
                               std::map<std::string, std::optional<Decimal>>& start);
  // Start-up reads that failed in a row, whichever they were.
  int start_failures_ = 0;
  // Dust: below the smallest sellable step, or worth less than the minimum order value.
  bool _is_dust(const Decimal& quantity, const Decimal& price) const;
  // Notes the baseline before any order; false when the account could not be read.
  boost::asio::awaitable<bool> _note_baseline();
  // A start-up query that got no usable answer, counted like a request error of the run
  // loop: false when the run must end (too many in a row, or a Stop), else true after the
  // wait before the next try.
  boost::asio::awaitable<bool> _retry_start_query(std::string_view what);
  // The reads before any order; false when the run ended there.
  boost::asio::awaitable<bool> _start_up();
  // Ends a run that could not start for want of the exchange.
  boost::asio::awaitable<void> _stop_unreachable_at_start();
  // The token's open orders that are the run's; orders of the account's owner are never
  // among them. An open order that is the order of unknown outcome is adopted first;
  // an order of the run no longer open can trade no more.
  std::vector<Json> _own_open_orders(const std::vector<Json>& open_orders);
  // Reports of the run's symbol, every one that arrived, numbered in arrival order.
  std::uint64_t reports_seen_ = 0;
  // What was seen of an order that is not the run's (yet): when its first report came,
  // what it said of itself, and its reports for the ledger should it turn out the run's.
  struct Seen {
    std::uint64_t first = 0;
    std::string side;                 // "S" as given
    std::optional<Decimal> quantity;  // "q"
    std::optional<Decimal> price;     // "p"
    std::vector<RunLedger::Report> reports;
  };
  std::map<std::string, Seen> seen_;
  std::deque<std::string> seen_order_;
  void _note_seen(const std::string& id, const ExecutionReport& report,
                  const std::optional<RunLedger::Report>& parsed);
  // One report from the private stream: the run's, the user's, or held until the
  // placement in flight settles.
  void _take_report(ExecutionReport report);
  // The placement whose reply is awaited: reports of unknown orders may be its.
  std::optional<PendingPlacement> placement_in_flight_;
  // Placements that a lookup found absent: a later report that matches one of them, when
  // no other unknown order was reported since, is the run's order after all.
  struct AbsentPlacement {
    std::string side;
    Decimal quantity;
    Decimal price;
    JournalId journal_intent = 0;
    std::uint64_t reports_at = 0;
    int cycle = 0;
  };
  std::deque<AbsentPlacement> absent_placements_;
  static constexpr std::size_t kAbsentPlacementsKept = 20;
  bool _late_report_of_absent(const std::string& id);
  // The order becomes the run's in the ledger, with the reports seen of it so far.
  void _book(RunLedger::Key key, const std::string& order_id);
  // Open orders of which one may be an order of the run of unknown outcome: none of them
  // is touched and nothing more is placed.
  std::set<std::string> ambiguous_orders_;
  void _note_ambiguous(const std::vector<std::string>& candidates);
  // Orders first reported since the pending placement was sent, as its side, quantity
  // and price; its order among them, Ambiguous when two may be it.
  std::vector<std::string> _reported_as_pending() const;
  Lookup _pending_in_reports() const;
  // Open orders that may be the pending placement's: those that say so in full, and
  // those that carry too little to tell.
  struct Candidates {
    std::vector<std::string> full;
    std::vector<std::string> bare;
  };
  Candidates _pending_candidates(const std::vector<Json>& open_orders) const;
  // Gives up on the pending placement: it stays in the ledger as unknown, named at the end.
  void _give_up_pending();
  // Before a placement: what no later wait or lookup can need goes.
  void _forget_old_reports();
  // Buy attempts refused in a row for one reason, and that reason.
  int refusals_in_a_row_ = 0;
  std::string last_refusal_;
  static constexpr int kMaxRefusalsInARow = 10;
  // The cycle's last limit prices, shown as estimates when no report tells the fill.
  Decimal cycle_buy_limit_;
  Decimal cycle_sell_limit_;
  // A cycle's figures were estimates: the run's volume is shown with "≈" from then on.
  bool volume_estimated_ = false;
  boost::asio::awaitable<void> _price_updater();
  boost::asio::awaitable<void> _execution_report_processor();
  boost::asio::awaitable<void> _run_state_machine();

  // The client calls, each run on the worker pool and awaited. Arguments are taken
  // by value and the calls made from named lambdas: g++ 12 mishandles temporaries
  // with destructors inside co_await expressions.
  boost::asio::awaitable<PlaceOrderResult> _place_order(const char* side, Decimal quantity,
                                                        Decimal price);
  boost::asio::awaitable<bool> _cancel_order(std::string order_id);
  // The token's balance entry, and whether the query failed (an absent entry is not a
  // failure).
  struct BalanceAnswer {
    std::optional<Json> entry;
    bool failed = false;
  };
  boost::asio::awaitable<BalanceAnswer> _fetch_balance();
  boost::asio::awaitable<std::optional<Json>> _query_balance();
  boost::asio::awaitable<std::optional<std::vector<Json>>> _get_open_orders();
  boost::asio::awaitable<std::optional<Decimal>> _get_funding_balance();
  boost::asio::awaitable<bool> _submit_code(std::string biz_no);
  boost::asio::awaitable<void> _sleep(double seconds);
  // Sleeps unless a Stop comes first; true when a Stop was requested.
  boost::asio::awaitable<bool> _sleep_unless_stopped(double seconds);

  // The placement as the client made it, without looking for earlier ones.
  boost::asio::awaitable<PlaceOrderResult> _place_order_once(const std::string& side,
                                                             Decimal quantity, Decimal price);
  // Looks for the order of `pending_placement`: its reports on the private stream
  // first (waiting a little for them), then the token's open orders.
  boost::asio::awaitable<Lookup> _find_pending_order();
  // The cycle a placement belongs to in the journal: 0 in the sweep and the cleanup.
  int _journal_cycle() const;
  // The order of `pending_placement` found at the exchange: the placement reached it,
  // whatever became of its reply, and the order is the run's.
  void _adopt_found_order(const std::string& id);
  // Records what a lookup found of `pending_placement` (found or absent).
  void _journal_lookup(std::string_view outcome, const std::optional<std::string>& order_id);
  // Counts a reply that did or did not reach the exchange.
  void _note_exchange_reached(bool reached);
  // Keeps the first cause of a stop; `last_problem_` is the latest WARNING or ERROR line.
  void _note_stop_reason(const std::string& reason);
  std::string last_problem_;
  // The ending, or the final cleanup first when an order of the token may be open.
  TradingState _stop_after_cleanup(TradingState ending, bool order_seen_open = false);

  // What the exchange said beyond a call's answer (ExchangeApi::refusal). A lapsed login
  // or a refused region, and a rate limit longer than the engine waits, end the run:
  // raised on the loop from the call's wrapper and taken by the run loop (or by start),
  // so that no later step of the state runs.
  struct ExchangeStop {
    enum class Kind { LoginLapsed, RegionRefused, RateLimited } kind;
    std::string reason;  // the sentence for the user
  };
  // The counts already acted on.
  ExchangeRefusal seen_refusal_;
  // A 401 came: nothing is placed from then on, and a further 401 ends the run.
  bool login_lapsed_ = false;
  // No request goes out before this moment of the engine's clock.
  std::optional<Clock::time_point> hold_until_;
  // What the rate limits in a row have asked to wait, and how many they were; an
  // answered request starts both again.
  Clock::duration rate_wait_in_a_row_{};
  int rate_limits_in_a_row_ = 0;
  static constexpr int kMaxRateLimitsInARow = 50;
  // Before each request: the refusals another caller met, then the wait they ask for.
  boost::asio::awaitable<void> _before_request();
  // Acts on new refusals: raises ExchangeStop; after the engine's own call (`own_call`)
  // a rate limit sets the hold. True when that call met a rate limit.
  bool _take_refusals(bool own_call);
  // The same, and an answer without a rate limit starts the count of them again.
  bool _after_request();
  // The run ends for a refusal: what to say, and where the run goes.
  TradingState _stop_for_refusal(const ExchangeStop& stop);
  // "⚠️ 账户中可能仍有…": the run's holding and the orders that may still be open.
  void _log_what_may_be_left();
  // The run placed or took over orders: something of it may be left in the account.
  bool _may_have_left() const;
  // The lapsed login's SUMMARY lines at the run's end.
  void _log_login_lapsed();
  // The final cleanup found the account clean.
  bool cleanup_clean_ = false;
  bool _network_lost() const { return consecutive_network_failures >= MAX_NETWORK_FAILURES; }
  std::optional<CleanupOnlyRun> cleanup_only_;
  // The clean-up-only run's way in: FINAL_CLEANUP once a price is in, or a stop.
  boost::asio::awaitable<TradingState> _enter_cleanup_only();
  boost::asio::awaitable<bool> _funds_suffice();
  // The cycle count is the bound; with a volume target and no count there is none.
  bool _cycles_done() const;
  bool _target_reached() const;
  // The run's result from its own fills, with what it holds valued at `price`, when a
  // loss limit is set and that result reaches it.
  std::optional<Decimal> _loss_limit_hit(const Decimal& price) const;
  // Ends the run at the loss limit: the final cleanup first, then STOPPED_LOSS_LIMIT.
  TradingState _stop_at_loss_limit(const Decimal& result);
  void _post_to_loop(std::function<void()> fn);
  Decimal _buy_amount();
};

namespace engine_detail {
// A member read as an exact decimal: 0 when missing; a value that is not a number
// throws std::invalid_argument.
Decimal decimal_member(const Json& object, std::string_view key);
using alpha::string_member;
// An order id as text: a string unchanged, a number by its digits.
std::string id_text(const Json& value);
// The minimum order value: a holding worth less is dust.
const Decimal& DUST_VALUE_THRESHOLD();
// A refusal for lack of balance: "insufficient" in any case, or "余额不足".
bool is_balance_refusal(const std::string& error_text);
}  // namespace engine_detail

}  // namespace alpha
