#pragma once

// alpha-sim: a local exchange that speaks the Alpha market's web protocol over TLS, for
// integration tests (in-process, ephemeral loopback port), the demo and the benchmarks.
//
// One TLS port serves everything, told apart by path:
//   REST       /bapi/...              (the exchange's web endpoints)
//   streams    /w3w/wsa/stream        public trades, "{base}usdt@aggTrade"
//              /w3w/stream            private events, "alpha@{listenKey}"
//   token list /tokens.json, and the exchange's own Alpha list
//              /bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list
//   IP echo    /?format=json          {"ip": "<peer address>"}
//   control    /__sim/...             fault injection and inspection (see control.cpp)
// So EXCHANGE_WEB_HOST, EXCHANGE_STREAM_HOST, TOKEN_LIST_HOST and IP_ECHO_HOST can all be
// set to `host()`, and EXTRA_CA_FILE to `ca_file()`.
//
// The server runs on its own io thread; every member function of Simulator is
// thread-safe. Money is Decimal throughout.
//
// Typical test use:
//   alpha::sim::SimOptions options;
//   options.session_headers = {{"cookie", "p20t=test-session"}};
//   alpha::sim::Simulator sim(options);
//   ASSERT_TRUE(sim.start());
//   settings.EXCHANGE_WEB_HOST = sim.host();      // "127.0.0.1:PORT"
//   settings.EXTRA_CA_FILE = sim.ca_file().string();

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/decimal.h"
#include "common/json_util.h"
#include "sim/stream_kind.h"

namespace alpha::sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The endpoints that faults and the request log name; the control endpoint uses the
// names of endpoint_name():
//   PlaceOrder      place_order      POST /bapi/asset/v1/private/alpha-trade/order/place
//   CancelOrder     cancel_order     POST /bapi/defi/v1/private/alpha-trade/order/cancel
//   OpenOrders      open_orders      GET  /bapi/defi/v1/private/alpha-trade/order/get-open-order
//   ListenKey       listen_key       POST /bapi/defi/v1/private/alpha-trade/get-listen-key
//   TokenWallet     token_wallet     GET  /bapi/defi/v1/private/wallet-direct/cloud-wallet/alpha
//   FundingBalance  funding_balance  GET  /bapi/asset/v2/private/asset-service/wallet/balance
//   Verify          verify           POST
//   /bapi/accounts/v1/private/risk/challenge/verifySingleFactor TokenList       token_list GET
//   /tokens.json AlphaTokenList alpha_token_list GET
//   /bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list IpEcho          ip_echo
//   GET  /  (?format=json) PublicStream public_stream WebSocket upgrade /w3w/wsa/stream
//   PrivateStream   private_stream   WebSocket upgrade /w3w/stream Other           other anything
//   else (404)
enum class Endpoint {
  PlaceOrder,
  CancelOrder,
  OpenOrders,
  ListenKey,
  TokenWallet,
  FundingBalance,
  Verify,
  TokenList,
  AlphaTokenList,
  IpEcho,
  PublicStream,
  PrivateStream,
  Other,
};
std::string_view endpoint_name(Endpoint endpoint);
std::optional<Endpoint> endpoint_from_name(std::string_view name);

struct TokenSetup {
  std::string base_asset;  // token id on the wire, e.g. "ALPHA_1"; cancel symbol "ALPHA_1USDT"
  std::string symbol;      // e.g. "SIM1"
  std::string name;        // display name
  Decimal price;           // starting last price
  // Largest relative move of the last price per market tick (uniform in +-volatility).
  Decimal volatility = Decimal("0.002");
  // Relative move added at every tick on top of the walk: -0.001 is a market that falls
  // 0.1% a tick, a price that moves against every buy.
  Decimal drift = Decimal(0);
  Json extra = Json::object();  // further keys of the token's /tokens.json entry
  // Further keys of the token's entry in the exchange's Alpha list, over the ones made
  // from the fields above ("name", "symbol", "alphaId", "price" the last price, ...); a
  // key set to null is left out (an entry without "alphaId").
  Json listing = Json::object();
};

// Three tokens with prices around 0.0123, 0.5 and 3.2; in the exchange's list on chain
// BSC with 24-hour volumes of 1.52 million, 8.8 million and 0.35 million USDT, the third
// with markup in its name.
std::vector<TokenSetup> default_tokens();

// How orders fill. Orders are executable from `delay` after placement; a buy executes
// while its price is at or above the last price, a sell at or below it. An order that is
// executable at once takes the last price (or its own, if better); one that waited in
// the book fills at its own price when the last price reaches it. An order split into
// several executions keeps executing, `interval` apart, once it has started.
struct FillBehaviour {
  // What the private stream does while the order is open (a real exchange's stream
  // faults). Silent: no frame reaches any private connection from the placement until
  // the order has ended; the connections stay up. Drop: every private connection is
  // closed at the order's first execution, so the reports sent until the client is
  // back are lost. The order stays queryable through open orders and balances.
  enum class StreamLoss { None, Silent, Drop };

  bool never_fill = false;  // the order rests until cancelled
  std::chrono::milliseconds delay{0};
  int executions = 1;
  std::chrono::milliseconds interval{0};
  // The exchange cancels what is still open this long after placement.
  std::optional<std::chrono::milliseconds> exchange_cancel_after;
  StreamLoss private_stream = StreamLoss::None;
  // A cancel of the order is applied and answered, but its CANCELED report never goes
  // out: the reports of its fills before it did, so a client sees it part-filled and open.
  bool cancel_report_lost = false;
  // Chance that an order given this behaviour gets it, drawn from the simulator's seed;
  // otherwise the order fills plainly (no delay, one execution).
  int chance_percent = 100;
};

// A trade of the account owner's at a moment the simulator's own clock picks (see
// Fault::owner_trade): the owner's resting order fills (all, or `quantity` of it), or the
// owner buys or sells `quantity` by hand at `price` (none: at the last price, at once).
struct OwnerTrade {
  std::chrono::milliseconds after{0};
  std::optional<std::int64_t> fill_order_id;
  std::string side = "BUY";
  std::optional<Decimal> quantity;
  std::optional<Decimal> price;
};

// One scripted answer of an endpoint. Fields combine: a delay, then either a dropped
// connection, or a body (given verbatim, or the refusal envelope), with the given status.
// On the stream endpoints a fault refuses the WebSocket upgrade with that answer, or,
// with only a delay, accepts it late.
struct Fault {
  int status = 0;                   // 0: the endpoint's normal status (200)
  std::optional<std::string> body;  // verbatim body, e.g. an HTML error page
  // Of `body`; empty: application/json when the body parses as JSON, else text/html.
  std::string content_type;
  std::chrono::milliseconds delay{0};  // then the request is served (or faulted) as set
  // A refusal envelope {"code":"...","message":...,"success":false}; nothing is booked.
  std::optional<std::string> refuse_message;
  // Header "risk_challenge_biz_no" with this value ("" sends it empty).
  std::optional<std::string> biz_no_header;
  bool close_connection = false;  // close without answering (after the delay)
  // Only with `delay` and nothing else set: wait, then answer normally.
  // The endpoint does its work first (the order is booked, the cancel applied) and the
  // scripted answer then replaces its reply: the client cannot tell what happened.
  bool booked = false;
  // Cancel only: the order fills completely first (its report goes out), then the
  // cancel answers success.
  bool fill_first = false;
  // Header "Retry-After" with this value (a rate limit's 429 or 418 names its wait so).
  std::optional<std::string> retry_after;
  // Place only: the order is not booked on arrival but this long after, on the
  // simulator's own clock, with its reports then (a refusal then books nothing). The
  // request gets the answer scripted here; with none the connection closes (after any
  // delay). The request log names the order once it is booked.
  std::optional<std::chrono::milliseconds> book_after;
  // Place only: the owner trades `after` the placement, whether it was booked or not
  // (the placement's token): a trade of the owner's that lands while the client is
  // still finding out what became of its order.
  std::optional<OwnerTrade> owner_trade;
  // Chance that the call this fault is drawn for gets it, from the simulator's seed; a
  // fault that does not fire is used up all the same.
  int chance_percent = 100;
};

// An order refusal that asks for verification.
struct RiskChallenge {
  enum class BizNo { Present, Empty, Absent };
  std::string message = "请完成补充认证";  // must contain "认证" for the bot to react
  BizNo biz_no = BizNo::Present;
  int status = 200;
};

// What the exchange's replies and stream frames carry. By default every member a real
// exchange is seen to send; the other shapes send less, as the exchange is free to.
struct WireShape {
  enum class Symbol { Exact, Lower, Absent };
  // Open-order entries carry only "orderId" and "baseAsset".
  bool minimal_open_orders = false;
  // Only the members the exchange promises: execution reports "e" and "i", "X", "S",
  // "z", "l", "q", "Z", "p", "n", "N" (under the frame's "stream" and "data"); public
  // trades "p" alone; open orders "orderId" and "baseAsset"; token wallet entries
  // "tokenId", "amount", "free", "locked" under "data"."list"; funding accounts
  // "accountType" and "assetBalances" of "asset" and "free"; envelopes "code",
  // "message", "data", "success". No account events.
  bool promised_only = false;
  // "s" of an execution report: the pair as placed ("ALPHA_1USDT"), in lower case, or
  // left out. With promised_only it is sent only in lower case.
  Symbol report_symbol = Symbol::Exact;
  // "n" of an execution report: the commission of that one execution (0 without one),
  // as the exchange sends it; false sends the order's running total instead.
  bool commission_per_execution = true;
  // A placement's reply waits this long after the order's reports went out: an order
  // that fills at once is reported before the reply comes.
  std::chrono::milliseconds place_reply_delay{0};

  // All of the above as the exchange promises it; the reply 300 ms after the reports.
  static WireShape promised(Symbol symbol = Symbol::Absent) {
    return {.minimal_open_orders = true,
            .promised_only = true,
            .report_symbol = symbol,
            .commission_per_execution = true,
            .place_reply_delay = std::chrono::milliseconds(300)};
  }
};

struct SimOptions {
  std::string bind_address = "127.0.0.1";
  unsigned short port = 0;  // 0: an ephemeral port

  // TLS. With cert_file/key_file/ca_file all set those files are used. Otherwise a CA
  // and a server certificate (localhost, 127.0.0.1, ::1) are generated: in `tls_dir`
  // when set (ca.pem, server.pem, server.key; reused when already there), else in a
  // private temporary directory removed when the simulator is destroyed.
  std::filesystem::path tls_dir;
  std::filesystem::path cert_file, key_file, ca_file;

  std::vector<TokenSetup> tokens;  // empty: default_tokens()
  Decimal funding_usdt = Decimal(1000);
  std::map<std::string, Decimal> token_holdings;  // base asset -> free amount

  // Headers that every private request must carry (names without regard to case). A
  // "cookie" entry passes when each of its "name=value" items is among the request's
  // cookies; other headers must match exactly. Empty: no check.
  HeaderList session_headers;

  // Base32 (A-Z, 2-7) authenticator secret for the verification endpoint; empty means
  // every code is refused. Codes of `totp_window` steps either side are accepted too.
  std::string totp_secret;
  int totp_window = 1;
  // How far the exchange's clock is from this machine's: codes are checked, and the
  // Date header of every reply written, at the machine's time plus this.
  std::chrono::seconds clock_offset{0};

  Decimal buy_commission_rate = Decimal("0.001");
  bool buy_commission_in_token = true;              // else in USDT
  Decimal sell_commission_rate = Decimal("0.001");  // always in USDT
  std::string insufficient_balance_message = "余额不足";
  // Orders worth less than this (quantity x price, USDT) are refused; 0 accepts any.
  Decimal min_order_value = Decimal(0);
  bool cancel_checks_symbol = false;  // refuse a cancel whose symbol is not the order's
  // After every execution report, an "outboundAccountPosition" event with the USDT and
  // token balances, as the exchange sends (clients skip it).
  bool account_events = true;

  std::uint64_t seed = 1;  // listen keys, biz numbers, the price walk and trade sizes
  // Market tick: every tick each token's last price takes one random-walk step and
  // `trades_per_tick` trades are published. 0 disables the ticks (prices move only
  // through set_price).
  std::chrono::milliseconds tick_interval{100};
  int trades_per_tick = 1;
  std::int64_t first_order_id = 1000001;

  FillBehaviour fill;  // for every order unless overridden
  WireShape wire;      // what replies and frames carry; set_wire_shape changes it

  std::size_t max_logged_requests = 100000;  // oldest dropped beyond this
  // Ended orders kept in the ledger; beyond this the oldest are forgotten (a cancel of
  // one is then "order not found", as for any ended order). Long benchmark runs bound
  // it; by default every order stays for the ledger checks.
  std::size_t max_ended_orders = std::numeric_limits<std::size_t>::max();
  bool log_requests = false;    // one stderr line per request (method, path, status only)
  bool control_enabled = true;  // the /__sim/ endpoints
};

struct Balance {
  Decimal free;
  Decimal locked;
  Decimal amount() const { return free + locked; }
};

struct OrderInfo {
  std::int64_t id = 0;
  std::string base_asset;
  std::string side;  // "BUY" / "SELL"
  Decimal price;
  Decimal quantity;
  Decimal filled;      // cumulative quantity
  Decimal quote;       // cumulative USDT value of the executions
  Decimal commission;  // cumulative, in commission_asset
  std::string commission_asset;
  std::string status;  // NEW, PARTIALLY_FILLED, FILLED, CANCELED
  // Positions in the simulator's one sequence of events (requests, placements, order
  // ends), to tell what was open when; closed_seq is 0 while the order is open.
  std::uint64_t opened_seq = 0;
  std::uint64_t closed_seq = 0;
  // The account owner's (place_user_order, place_manual_order), not a client's.
  bool user = false;
};

struct LedgerSnapshot {
  Balance usdt;                           // funding account
  std::map<std::string, Balance> tokens;  // token wallet by base asset
  std::vector<OrderInfo> orders;          // every accepted order, by id
  std::vector<OrderInfo> open_orders() const;
  std::optional<OrderInfo> order(std::int64_t id) const;
};

struct RecordedRequest {
  Endpoint endpoint = Endpoint::Other;
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", as sent
  std::string body;
  HeaderList headers;                    // as received
  int status = 0;                        // what the simulator answered (0: connection dropped)
  std::uint64_t seq = 0;                 // in the sequence of OrderInfo
  std::optional<std::int64_t> order_id;  // the order this request booked
  bool faulted = false;                  // a scripted fault shaped the answer
  std::chrono::steady_clock::time_point received{};                // when the simulator took it
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::optional<Json> json() const;                                // parsed body
};

// A text frame received from a stream client.
struct StreamFrame {
  StreamKind kind = StreamKind::Public;
  std::string text;
};

// The same handler that serves the network, called directly (no TLS, no delay).
struct DirectReply {
  int status = 0;
  HeaderList headers;
  std::string body;
  std::optional<Json> json() const;
};

class Simulator {
 public:
  explicit Simulator(SimOptions options = {});
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Sets up TLS and listens. False (with a reason) when that fails.
  bool start(std::string* error = nullptr);
  void stop();
  bool running() const;

  unsigned short port() const;
  // "127.0.0.1:PORT": the bind address, or loopback when bound to a wildcard.
  std::string host() const;
  std::string localhost_host() const;     // "localhost:PORT"
  std::string base_url() const;           // "https://" + host()
  std::filesystem::path ca_file() const;  // PEM of the authority, for EXTRA_CA_FILE

  // Ledger.
  LedgerSnapshot ledger(bool include_orders = true) const;
  std::vector<OrderInfo> open_orders() const;
  void set_funding_usdt(const Decimal& free);
  void set_token_balance(const std::string& base_asset, const Decimal& free);

  // Market.
  std::optional<Decimal> last_price(const std::string& base_asset) const;
  // Moves the last price, publishes one trade at it, and executes what became executable.
  void set_price(const std::string& base_asset, const Decimal& price);
  // Publishes `count` trades at the current price (benchmarks, stream tests).
  void publish_trades(const std::string& base_asset, int count);
  // Random walk off: ticks keep publishing trades at the unchanged price.
  void set_market_frozen(bool frozen);
  // Runs `ticks` market ticks now (walk step, trades, fills), e.g. with tick_interval 0 for
  // a walk that depends on nothing but the seed.
  void step_market(int ticks = 1);

  // Orders.
  void set_fill_behaviour(const FillBehaviour& behaviour);                  // default from now on
  void push_fill_behaviour(const FillBehaviour& behaviour, int count = 1);  // next orders
  bool exchange_cancel(std::int64_t order_id);  // as if the exchange cancelled it
  void process_due_events();                    // run due fills/cancels now
  // A limit order the account's owner made elsewhere (the exchange's own page) before a
  // run: it locks funds like any placement and is listed among the open orders, but it
  // takes none of the queued fill behaviours and never fills, so it stays open until
  // someone cancels it. Price and quantity as a client would send them (8 decimals at
  // most). Its id, or nothing with the reason (unknown token, bad side or amounts, the
  // balance does not cover it).
  std::optional<std::int64_t> place_user_order(const std::string& base_asset,
                                               const std::string& side, const Decimal& price,
                                               const Decimal& quantity,
                                               std::string* error = nullptr);
  // As place_user_order, while the private stream is in a gap: every private connection
  // is cut and the order's NEW report is never sent, so a client that reconnects has
  // not heard of it. Only open orders and balances show it.
  std::optional<std::int64_t> place_user_order_in_gap(const std::string& base_asset,
                                                      const std::string& side, const Decimal& price,
                                                      const Decimal& quantity,
                                                      std::string* error = nullptr);
  // The owner's resting order fills now at its own price, as far as `quantity` (the
  // rest of it without one), the way a trade of the market would fill it: funds move,
  // execution reports go out. The order as it then stands, or nothing with the reason
  // (no such open order of the owner's, bad quantity).
  std::optional<OrderInfo> fill_user_order(std::int64_t order_id,
                                           std::optional<Decimal> quantity = std::nullopt,
                                           std::string* error = nullptr);
  // The owner buys or sells by hand during a run (the exchange's own page): an order of
  // the owner's that fills like a plain client order, at once against the market when
  // its price reaches the last price (no price: at the last price), else when the
  // market comes to it. It takes no queued fill behaviour. Its id, or nothing with the
  // reason, as place_user_order.
  std::optional<std::int64_t> place_manual_order(const std::string& base_asset,
                                                 const std::string& side,
                                                 std::optional<Decimal> price,
                                                 const Decimal& quantity,
                                                 std::string* error = nullptr);

  // What replies and frames carry from now on.
  void set_wire_shape(const WireShape& shape);
  WireShape wire_shape() const;

  // Session and listen key.
  void set_session_valid(bool valid);  // false: private requests answer 401
  void set_session_headers(const HeaderList& headers);
  // The login lapses after `requests` more requests with the session: every one after
  // them answers 401, until set_session_valid(true).
  void lapse_session_after(std::size_t requests);
  std::string listen_key() const;
  // A new key; the old one stops delivering. Optionally closes private connections.
  std::string rotate_listen_key(bool close_private_connections = true);

  // Faults: each applies to one call of the endpoint, in order of injection, before the
  // session check and the endpoint's own work.
  void inject_fault(Endpoint endpoint, const Fault& fault, int count = 1);
  // The next `count` orders are refused with a risk challenge (after any injected
  // place-order faults). Each refusal gets a fresh business number.
  void challenge_orders(const RiskChallenge& challenge, int count = 1);
  std::vector<std::string> issued_biz_numbers() const;
  std::vector<std::string> verified_biz_numbers() const;
  // Faults, challenges and queued fill behaviours; what faults already scheduled (late
  // bookings, owner trades) still happens.
  void clear_faults();
  // Injected faults of the endpoint not yet used, and queued fill behaviours not yet
  // taken: a long run tops them up one at a time instead of queueing them all.
  std::size_t pending_faults(Endpoint endpoint) const;
  std::size_t queued_fill_behaviours() const;
  // Late bookings and owner trades that faults scheduled and that are not yet done: a
  // check of the ledger waits for none to be left.
  std::size_t scheduled_events() const;
  std::string current_totp_code() const;  // "" without a secret

  // Streams.
  void drop_streams(StreamKind kind, bool abrupt = false);        // close frame, or TCP close
  void set_silent(StreamKind kind, bool silent);                  // send nothing while set
  void send_raw_frame(StreamKind kind, const std::string& text);  // to every session
  int stream_connections(StreamKind kind) const;
  // Public: topic is the stream name; private: the listen key ("" for any key).
  bool wait_for_subscription(StreamKind kind, const std::string& topic,
                             std::chrono::milliseconds timeout) const;

  // Observation.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  void clear_requests();
  // Waits until the log holds at least `count` requests of the endpoint; false on timeout.
  bool wait_for_requests(Endpoint endpoint, std::size_t count,
                         std::chrono::milliseconds timeout) const;
  std::vector<StreamFrame> stream_frames() const;  // frames received from clients
  std::uint64_t frames_sent() const;               // frames delivered to clients

  DirectReply direct_request(const std::string& method, const std::string& target,
                             const std::string& body = {}, const HeaderList& headers = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace alpha::sim
