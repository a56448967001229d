#pragma once

// The exchange itself: ledger, orders, market, listen key, session check, risk
// challenges, scripted faults and the request log. No networking here: the server hands
// requests in and takes stream frames out through the publisher. Every member locks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim/alpha_sim.h"
#include "sim/wire.h"

namespace alpha::sim {

class Exchange {
 public:
  using Clock = std::chrono::steady_clock;
  using Publisher = std::function<void(StreamKind, std::string topic, std::string text)>;

  explicit Exchange(SimOptions options);

  // Set before serving; called with the lock held, so they must only queue work.
  void set_publisher(Publisher publisher);
  void set_waker(std::function<void()> waker);
  // Closes every connection of a stream at once (a stream fault of an order).
  void set_stream_dropper(std::function<void(StreamKind)> dropper);

  WireResponse handle(const WireRequest& request);
  std::optional<WireResponse> stream_upgrade(StreamKind kind, const WireRequest& request);
  StreamAction stream_message(StreamKind kind, const std::string& text);
  Clock::time_point advance(Clock::time_point now);

  LedgerSnapshot ledger(bool include_orders) const;
  std::vector<OrderInfo> open_order_list() const;
  void set_funding_usdt(const Decimal& free);
  void set_token_balance(const std::string& base_asset, const Decimal& free);
  std::optional<Decimal> last_price(const std::string& base_asset) const;
  void set_price(const std::string& base_asset, const Decimal& price);
  void publish_trades(const std::string& base_asset, int count);
  void set_market_frozen(bool frozen);
  void step_market(int ticks);
  void set_fill_behaviour(const FillBehaviour& behaviour);
  void push_fill_behaviour(const FillBehaviour& behaviour, int count);
  bool exchange_cancel(std::int64_t order_id);
  std::optional<std::int64_t> place_user_order(const std::string& base_asset,
                                               const std::string& side, const Decimal& price,
                                               const Decimal& quantity, std::string* error,
                                               bool in_stream_gap = false);
  std::optional<OrderInfo> fill_user_order(std::int64_t order_id,
                                           const std::optional<Decimal>& quantity,
                                           std::string* error);
  std::optional<std::int64_t> place_manual_order(const std::string& base_asset,
                                                 const std::string& side,
                                                 const std::optional<Decimal>& price,
                                                 const Decimal& quantity, std::string* error);
  void set_wire_shape(const WireShape& shape);
  WireShape wire_shape() const;
  void set_session_valid(bool valid);
  void set_session_headers(const HeaderList& headers);
  void lapse_session_after(std::size_t requests);
  std::string listen_key() const;
  std::string rotate_listen_key();
  void inject_fault(Endpoint endpoint, const Fault& fault, int count);
  void challenge_orders(const RiskChallenge& challenge, int count);
  std::vector<std::string> issued_biz_numbers() const;
  std::vector<std::string> verified_biz_numbers() const;
  void clear_faults();
  std::size_t pending_faults(Endpoint endpoint) const;
  std::size_t queued_fill_behaviours() const;
  std::size_t scheduled_events() const;
  std::string current_totp_code() const;
  std::vector<RecordedRequest> requests(std::optional<Endpoint> endpoint) const;
  void clear_requests();
  bool wait_for_requests(Endpoint endpoint, std::size_t count,
                         std::chrono::milliseconds timeout) const;
  std::vector<StreamFrame> stream_frames() const;
  const std::vector<TokenSetup>& tokens() const { return token_setups_; }

  // Checks the options that can be wrong (secret form, token list); empty when fine.
  static std::string validate(const SimOptions& options);

 private:
  struct Market {
    TokenSetup token;
    Decimal last;
    std::int64_t next_trade_id = 1;
  };
  struct Order {
    OrderInfo info;
    FillBehaviour behaviour;
    Clock::time_point placed;
    std::int64_t created_ms = 0;
    Decimal lock_remaining;  // USDT for buys, tokens for sells
    int executions_done = 0;
    bool started = false;
    bool rested = false;  // waited in the book: fills at its own price
    Clock::time_point next_exec;
  };

  struct Booking {
    std::int64_t id = 0;
    std::optional<WireResponse> refusal;
  };
  // A placement the exchange books later (Fault::book_after).
  struct LateBooking {
    Clock::time_point due;
    std::string base, side;
    Decimal price, quantity;
    std::uint64_t request_seq = 0;  // the request in the log, to name the order there
  };
  struct ScheduledTrade {
    Clock::time_point due;
    std::string base;
    OwnerTrade trade;
  };

  WireResponse route(const WireRequest& request, Endpoint endpoint, const std::string& path,
                     const std::string& query, const Fault* fault);
  // `book_after`: the placement is checked now and booked that much later.
  WireResponse place_order(const WireRequest& request,
                           std::optional<std::chrono::milliseconds> book_after);
  // Checks, locks the funds and books; `behaviour` set: an order of the account's owner
  // with that behaviour, else a client's order that takes the next queued one.
  // `report_new` false: its NEW report is never sent.
  Booking book(const std::string& base, const std::string& side, const Decimal& price,
               const Decimal& qty, const std::optional<FillBehaviour>& behaviour,
               bool report_new = true);
  // The owner's order booked with `behaviour`; its id, or nothing with the reason.
  std::optional<std::int64_t> book_user_order(const std::string& base_asset,
                                              const std::string& side, const Decimal& price,
                                              const Decimal& quantity,
                                              const FillBehaviour& behaviour, std::string* error,
                                              bool report_new = true);
  std::optional<OrderInfo> fill_owner_order(std::int64_t order_id,
                                            const std::optional<Decimal>& quantity,
                                            std::string* error);
  // Books the late placements and makes the owner trades that are due; the earliest
  // moment one is due afterwards, if any.
  std::optional<Clock::time_point> run_scheduled(Clock::time_point now);
  WireResponse cancel_order(const WireRequest& request, bool fill_first);
  WireResponse open_orders();
  WireResponse token_wallet();
  WireResponse funding_balance();
  WireResponse verify(const WireRequest& request);
  WireResponse token_list();
  WireResponse alpha_token_list();
  std::optional<Fault> take_fault(Endpoint endpoint);
  bool draw(int chance_percent);
  bool session_ok(const HeaderList& headers) const;
  // Counts a request with the session toward a scripted lapse of the login.
  void count_session_request();
  // The request's place in the sequence.
  std::uint64_t record(const WireRequest& request, Endpoint endpoint, const std::string& path,
                       const std::string& query, int status, bool faulted);

  Balance& token_balance(const std::string& base_asset);
  Market* market(const std::string& base_asset);
  void tick_market(Market& m);
  void publish_trade(Market& m, const Decimal& quantity);
  void process_orders(Clock::time_point now, const std::string* only_token);
  // One execution: the next part the behaviour gives, or `by_hand` of it at the order's
  // own price (the owner's order filled by the market at a moment a test chooses).
  void execute(Order& order, Clock::time_point now,
               const std::optional<Decimal>& by_hand = std::nullopt);
  void cancel(Order& order);
  // Forgets the oldest ended orders beyond max_ended_orders.
  void forget_ended_orders();
  void account_update(const Order& order);
  bool private_muted(const Order& order) const;
  void report(const Order& order, const char* exec_type, const Decimal& last_qty,
              const Decimal& last_price, const Decimal& last_commission);
  // Leaves only the promised envelope members of a JSON reply (WireShape::promised_only).
  void trim_envelope(WireResponse& reply) const;
  std::string random_key(std::size_t length);
  bool code_matches(const std::string& code) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  SimOptions options_;
  std::vector<TokenSetup> token_setups_;
  std::vector<Market> markets_;
  Balance usdt_;
  std::map<std::string, Balance> token_balances_;
  std::vector<std::string> wallet_order_;  // tokens in the order they entered the wallet
  std::map<std::int64_t, Order> orders_;
  std::set<std::int64_t> open_ids_;
  std::deque<std::int64_t> ended_ids_;  // in the order they ended, for max_ended_orders
  std::int64_t next_order_id_;
  std::int64_t next_report_seq_ = 1;
  FillBehaviour default_fill_;
  WireShape wire_;
  std::deque<FillBehaviour> queued_fill_;
  std::map<Endpoint, std::deque<Fault>> faults_;
  std::deque<RiskChallenge> challenges_;
  std::vector<std::string> issued_biz_;
  std::set<std::string> pending_biz_;
  std::vector<std::string> verified_biz_;
  bool session_valid_ = true;
  // Requests with the session still answered before the login lapses; none: no lapse.
  std::optional<std::size_t> session_lapse_after_;
  HeaderList session_headers_;
  std::string listen_key_;
  std::mt19937_64 market_rng_;
  std::mt19937_64 id_rng_;
  std::mt19937_64 fault_rng_;
  std::uint64_t event_seq_ = 0;
  std::optional<std::int64_t> booked_id_;  // the order booked by the request in hand
  bool late_queued_ = false;               // the request in hand queued a late booking
  std::vector<LateBooking> late_bookings_;
  std::vector<ScheduledTrade> owner_trades_;
  bool frozen_ = false;
  Clock::time_point next_tick_;
  std::deque<RecordedRequest> log_;
  std::deque<StreamFrame> frames_;
  Publisher publisher_;
  std::function<void()> waker_;
  std::function<void(StreamKind)> dropper_;
};

}  // namespace alpha::sim
