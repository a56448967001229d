// The endpoints' handling: REST requests routed by path past the session check, their
// answers, the two-factor verification (TOTP), the stream upgrades and subscriptions, the
// listen key, and the log of requests and stream frames.

#include "sim/exchange.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <liboath/oath.h>

#include "sim/exchange_internal.h"

namespace alpha::sim {

namespace {

using namespace std::chrono_literals;

// One row of the routing table: the exact path, the endpoint it stands for, the one method route()
// accepts, and whether the path needs a session. The last flag also decides which answers handle()
// trims when only promised fields are wanted.
struct PathInfo {
  const char* path;
  Endpoint endpoint;
  const char* method;
  bool is_private;
};

// The stream paths are listed although route() answers them with 404: a plain request to them is
// refused, and upgrades come in through stream_upgrade() instead. A path absent from this table is
// logged as Endpoint::Other.
constexpr PathInfo kPaths[] = {
    {"/bapi/asset/v1/private/alpha-trade/order/place", Endpoint::PlaceOrder, "POST", true},
    {"/bapi/defi/v1/private/alpha-trade/order/cancel", Endpoint::CancelOrder, "POST", true},
    {"/bapi/defi/v1/private/alpha-trade/order/get-open-order", Endpoint::OpenOrders, "GET", true},
    {"/bapi/defi/v1/private/alpha-trade/get-listen-key", Endpoint::ListenKey, "POST", true},
    {"/bapi/defi/v1/private/wallet-direct/cloud-wallet/alpha", Endpoint::TokenWallet, "GET", true},
    {"/bapi/asset/v2/private/asset-service/wallet/balance", Endpoint::FundingBalance, "GET", true},
    {"/bapi/accounts/v1/private/risk/challenge/verifySingleFactor", Endpoint::Verify, "POST", true},
    {"/tokens.json", Endpoint::TokenList, "GET", false},
    {"/bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list",
     Endpoint::AlphaTokenList, "GET", false},
    {"/", Endpoint::IpEcho, "GET", false},
    {"/w3w/wsa/stream", Endpoint::PublicStream, "GET", false},
    {"/w3w/stream", Endpoint::PrivateStream, "GET", false},
};

// Compares the whole path, so the query must be cut off first and a trailing slash or different
// case misses. The returned pointer refers to the static table and stays valid; null means an
// unknown path.
const PathInfo* path_info(std::string_view path) {
  for (const auto& p : kPaths) {
    if (path == p.path)
      return &p;
  }
  return nullptr;
}

// Strips spaces and tabs only; a text made of nothing else comes back empty.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos)
    return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// liboath wants its initialisation before other calls; call_once keeps that to a single run even
// when several threads decode a secret at once.
void oath_once() {
  static std::once_flag flag;
  std::call_once(flag, [] { oath_init(); });
}

}  // namespace

// Turns a base32 secret into raw key bytes for the TOTP calls, or nothing when it is empty or
// malformed. Both code_matches() and current_totp_code() go through here, so they agree on which
// secrets are usable.
std::optional<std::string> decode_secret(const std::string& secret) {
  if (secret.empty())
    return std::nullopt;
  for (char c : secret) {
    // Stricter than liboath, which skips spaces: lower case, blanks and '=' padding are all
    // refused here before the library sees them.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    if (!ok)
      return std::nullopt;
  }
  oath_once();
  char* out = nullptr;
  size_t len = 0;
  if (oath_base32_decode(secret.data(), secret.size(), &out, &len) != OATH_OK || !out) {
    return std::nullopt;
  }
  // Copied by length, not as a C string, because key bytes may include zeros. The buffer belongs
  // to this function and has to be released after the copy.
  std::string raw(out, len);
  std::fill(out, out + len, '\0');
  free(out);  // NOLINT: allocated by liboath with malloc
  return raw;
}

// These names are also the input of endpoint_from_name(), so each must stay unique. The return
// after the switch covers a value outside the enumeration.
std::string_view endpoint_name(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::PlaceOrder:
      return "place_order";
    case Endpoint::CancelOrder:
      return "cancel_order";
    case Endpoint::OpenOrders:
      return "open_orders";
    case Endpoint::ListenKey:
      return "listen_key";
    case Endpoint::TokenWallet:
      return "token_wallet";
    case Endpoint::FundingBalance:
      return "funding_balance";
    case Endpoint::Verify:
      return "verify";
    case Endpoint::TokenList:
      return "token_list";
    case Endpoint::AlphaTokenList:
      return "alpha_token_list";
    case Endpoint::IpEcho:
      return "ip_echo";
    case Endpoint::PublicStream:
      return "public_stream";
    case Endpoint::PrivateStream:
      return "private_stream";
    case Endpoint::Other:
      return "other";
  }
  return "other";
}

// Finds the inverse by trying each value from 0 up to Other. That needs the enumerators to be
// contiguous with Other last; one placed after it would never be found. An unknown name gives
// nothing, while "other" gives Other.
std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(Endpoint::Other); ++i) {
    auto e = static_cast<Endpoint>(i);
    if (endpoint_name(e) == name)
      return e;
  }
  return std::nullopt;
}

// Header names match without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto want = lower(std::string(name));
  for (const auto& [n, v] : headers) {
    if (lower(n) == want)
      return v;
  }
  return std::nullopt;
}

// The body is parsed anew at each call, so keep the result when reading several members.
std::optional<Json> RecordedRequest::json() const {
  return parse_json(body);
}
std::optional<Json> DirectReply::json() const {
  return parse_json(body);
}

// Each configured session header must be matched by the request; additional request headers are
// ignored. With no configured headers only the session_valid_ flag decides. The caller holds
// mutex_.
bool Exchange::session_ok(const HeaderList& headers) const {
  if (!session_valid_)
    return false;
  for (const auto& [want_name, want_value] : session_headers_) {
    auto name = lower(want_name);
    bool found = false;
    // Cookies are compared as a set of items, so order, spacing and extra cookies do not matter. A
    // required "a=1; b=2" is met by "c=3; b=2;a=1", also when the items are spread over several
    // Cookie headers.
    if (name == "cookie") {
      std::set<std::string> have;
      for (const auto& [n, v] : headers) {
        if (lower(n) != "cookie")
          continue;
        std::string_view rest = v;
        while (!rest.empty()) {
          auto semi = rest.find(';');
          // Without a semicolon, semi is npos and substr takes the rest, so the last item needs no
          // special case.
          have.insert(trim(rest.substr(0, semi)));
          rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        }
      }
      // Starts as met and is withdrawn by the first missing item. Blank items are skipped below,
      // so a trailing semicolon in the configured value demands nothing.
      found = true;
      std::string_view rest = want_value;
      while (!rest.empty()) {
        auto semi = rest.find(';');
        auto item = trim(rest.substr(0, semi));
        if (!item.empty() && !have.count(item))
          found = false;
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      }
    } else {
      for (const auto& [n, v] : headers) {
        // Outside cookies the value must be equal to the letter; if the header is repeated, one
        // matching copy is enough.
        if (lower(n) == name && v == want_value)
          found = true;
      }
    }
    if (!found)
      return false;
  }
  return true;
}

// Appends the request to the log under a new sequence number and returns that number, which
// handle() uses to tie a late booking to its request. The caller holds mutex_.
std::uint64_t Exchange::record(const WireRequest& request, Endpoint endpoint,
                               const std::string& path, const std::string& query, int status,
                               bool faulted) {
  // Drawn before the logging check, so the numbers advance even when nothing is kept.
  auto seq = ++event_seq_;
  if (options_.max_logged_requests == 0)
    return seq;
  RecordedRequest r;
  r.seq = seq;
  // Set by place_order() during the same handle() call. It is empty for a late booking, whose id
  // run_scheduled() writes into this entry afterwards.
  r.order_id = booked_id_;
  r.faulted = faulted;
  r.endpoint = endpoint;
  r.method = request.method;
  r.path = path;
  r.query = query;
  r.body = request.body;
  r.headers = request.headers;
  r.status = status;
  r.received = Clock::now();
  log_.push_back(std::move(r));
  // Waiters in wait_for_requests() can only look once mutex_ is released, so they see the log
  // after the trimming below.
  logged_.notify_all();
  // Drops the oldest entries. The limit is at least 1 here, so the new entry survives: with a
  // limit of 3, the fourth request pushes out the first.
  while (log_.size() > options_.max_logged_requests)
    log_.pop_front();
  if (options_.log_requests) {
    std::cerr << "alpha-sim: " << request.method << ' ' << path << " -> " << status << '\n';
  }
  return seq;
}

// Runs one REST request from start to end under mutex_: take a fault, do the work or skip it,
// shape the answer, log it, then schedule what the fault asks for. The helpers called from here
// rely on the lock being held and do not take it themselves.
WireResponse Exchange::handle(const WireRequest& request) {
  std::lock_guard lock(mutex_);
  auto q = request.target.find('?');
  // Without a '?' q is npos and the whole target is the path. "/?format=json" splits into "/" and
  // "format=json".
  std::string path = request.target.substr(0, q);
  std::string query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
  const PathInfo* info = path_info(path);
  Endpoint endpoint = info ? info->endpoint : Endpoint::Other;

  // Taking a fault uses up its queue entry even if the chance then decides against it. This
  // happens before the session and method checks, so a request refused by those consumes one too.
  auto fault = take_fault(endpoint);
  auto scripted = fault ? scripted_reply(*fault) : std::nullopt;
  // These two carry results from place_order() back to this function and record(). They are
  // cleared before and after the work so that no other request inherits them.
  booked_id_.reset();
  late_queued_ = false;
  const bool late = fault && fault->book_after && endpoint == Endpoint::PlaceOrder;
  WireResponse r;
  // A plain scripted answer replaces the work altogether: no order is booked and the request does
  // not count towards a session lapse. A fault marked booked or late still goes through route()
  // first.
  if (scripted && !fault->booked && !late) {
    r = std::move(*scripted);
  } else {
    try {
      r = route(request, endpoint, path, query, fault ? &*fault : nullptr);
    } catch (const std::exception&) {
      // Decimal arithmetic refuses absurd magnitudes; the client gets an error, the
      // simulator goes on.
      r = refuse("000001", "system error", 500);
    }
    if (scripted) {
      r = std::move(*scripted);  // the work is done; only the answer is lost
    } else if (late) {
      // place_order() has already queued the booking, or refused it, but the client gets no answer
      // either way and cannot tell whether an order will exist.
      r = WireResponse{};
      r.close_connection = true;
    } else if (wire_.promised_only && info && info->is_private) {
      // Reached only by genuine answers; scripted ones go out exactly as the fault gave them.
      trim_envelope(r);
    }
  }
  if (fault) {
    // Added rather than assigned, since the handler may have set a delay of its own: a cancel that
    // fills first has 50 ms, and a fault of 200 ms makes it 250 ms.
    r.delay += fault->delay;
    if (fault->biz_no_header)
      r.headers.emplace_back("risk_challenge_biz_no", *fault->biz_no_header);
    if (fault->retry_after)
      r.headers.emplace_back("Retry-After", *fault->retry_after);
  }
  // Logged after the work so that the order id is known. Status 0 marks a connection closed
  // without an answer.
  const auto seq =
      record(request, endpoint, path, query, r.close_connection ? 0 : r.status, fault.has_value());
  // The sequence number exists only after record(), so the booking is completed here. With mutex_
  // held throughout, the last entry is still the one place_order() just added.
  if (late_queued_)
    late_bookings_.back().request_seq = seq;
  if (fault && fault->owner_trade && endpoint == Endpoint::PlaceOrder) {
    // The placement's token, whatever became of the placement.
    auto body = parse_json(request.body);
    // The body is parsed again because a scripted answer may have skipped place_order(). An
    // unreadable body or an unknown token schedules no trade.
    auto base = body && body->is_object() ? string_member(*body, "baseAsset") : std::nullopt;
    if (base && market(*base))
      owner_trades_.push_back(
          {Clock::now() + fault->owner_trade->after, *base, *fault->owner_trade});
  }
  if ((late_queued_ || (fault && fault->owner_trade)) && waker_)
    waker_();  // the clock's next wake-up may now be sooner
  booked_id_.reset();
  late_queued_ = false;
  return r;
}

// Checks in a fixed order: known path, session, method, then the handler. A request with both a
// bad session and a wrong method is therefore answered with 401, not 405. Exceptions from the
// handlers are left to handle().
WireResponse Exchange::route(const WireRequest& request, Endpoint endpoint, const std::string& path,
                             const std::string& query, const Fault* fault) {
  const PathInfo* info = path_info(path);
  if (!info || endpoint == Endpoint::PublicStream || endpoint == Endpoint::PrivateStream) {
    return refuse("404", "not found", 404);
  }
  // Counted before the session check so that the lapse hits the request that triggers it: with a
  // lapse after 2, two private requests pass and the third is itself refused. Requests later
  // refused for their headers or method count as well.
  if (info->is_private)
    count_session_request();
  if (info->is_private && !session_ok(request.headers)) {
    return refuse("100001005", "请重新登录", 401);
  }
  if (request.method != info->method)
    return refuse("405", "method not allowed", 405);
  switch (endpoint) {
    case Endpoint::PlaceOrder:
      return place_order(request, fault ? fault->book_after : std::nullopt);
    case Endpoint::CancelOrder:
      return cancel_order(request, fault && fault->fill_first);
    case Endpoint::OpenOrders:
      return open_orders();
    case Endpoint::ListenKey:
      return ok(listen_key_);
    case Endpoint::TokenWallet:
      return token_wallet();
    case Endpoint::FundingBalance:
      return funding_balance();
    case Endpoint::Verify:
      return verify(request);
    case Endpoint::TokenList:
      return token_list();
    case Endpoint::AlphaTokenList:
      return alpha_token_list();
    case Endpoint::IpEcho: {
      WireResponse r;
      // A plain text search in the query, not a parse; anything else gets the bare address as
      // text.
      if (query.find("format=json") != std::string::npos) {
        Json j = Json::object();
        j["ip"] = request.peer_address;
        r.body = wire_text(j);
      } else {
        r.content_type = "text/plain";
        r.body = request.peer_address;
      }
      return r;
    }
    default:
      return refuse("404", "not found", 404);
  }
}

// Validates the order and books it, or queues it when book_after is set. Every check comes before
// book() or the queue, so a request refused by them leaves no order behind.
WireResponse Exchange::place_order(const WireRequest& request,
                                   std::optional<std::chrono::milliseconds> book_after) {
  // A waiting challenge is used up by the next placement that gets here, before the body is even
  // read, so a malformed order consumes one as well.
  if (!challenges_.empty()) {
    RiskChallenge c = challenges_.front();
    challenges_.pop_front();
    WireResponse r = refuse("345011", c.message, c.status);
    if (c.biz_no == RiskChallenge::BizNo::Present) {
      std::string biz = lower(random_key(32));
      // issued_biz_ keeps the history for callers, while pending_biz_ holds the numbers verify()
      // will still accept.
      issued_biz_.push_back(biz);
      pending_biz_.insert(biz);
      r.headers.emplace_back("risk_challenge_biz_no", biz);
    } else if (c.biz_no == RiskChallenge::BizNo::Empty) {
      // An empty header is a different case from no header at all, which is what the remaining
      // kind of challenge produces.
      r.headers.emplace_back("risk_challenge_biz_no", "");
    }
    return r;
  }
  auto body = parse_json(request.body);
  if (!body || !body->is_object())
    return illegal_parameter();
  auto base = string_member(*body, "baseAsset");
  auto quote = string_member(*body, "quoteAsset");
  auto side = string_member(*body, "side");
  const Json* price_j = member(*body, "price");
  const Json* qty_j = member(*body, "quantity");
  const Json* payments = member(*body, "paymentDetails");
  if (!base || !quote || !side || !price_j || !qty_j || !payments)
    return illegal_parameter();
  auto price = Decimal::from_json(*price_j);
  auto qty = Decimal::from_json(*qty_j);
  if (!price || !qty)
    return illegal_parameter();
  if (*side != "BUY" && *side != "SELL")
    return illegal_parameter();
  if (*quote != "USDT")
    return refuse("345001", "不支持的交易对");
  Market* m = market(*base);
  if (!m)
    return refuse("345001", "不支持的交易对");
  // Exactly one payment entry is accepted; splitting an order over several wallets is refused.
  if (!payments->is_array() || payments->size() != 1 || !(*payments)[0].is_object()) {
    return illegal_parameter();
  }
  auto wallet = string_member((*payments)[0], "paymentWalletType");
  bool buy = *side == "BUY";
  // The wallet follows from the side: a buy pays USDT from "CARD", a sell gives tokens from
  // "ALPHA". A buy naming "ALPHA" is an illegal parameter.
  if (!wallet || *wallet != (buy ? "CARD" : "ALPHA"))
    return illegal_parameter();
  if (book_after) {
    // Taken in, not yet booked: nothing is locked or reported until then.
    late_bookings_.push_back({Clock::now() + *book_after, *base, *side, *price, *qty, 0});
    // Tells handle() to fill in the request number, left at 0 above, and to wake the clock. The
    // success returned below never reaches the client, since handle() replaces it.
    late_queued_ = true;
    return ok(nullptr);
  }
  auto booked = book(*base, *side, *price, *qty, std::nullopt);
  if (booked.refusal)
    return *booked.refusal;
  // Read by record() to put the order id into the log entry of this request.
  booked_id_ = booked.id;
  WireResponse r = ok(booked.id);
  r.delay = wire_.place_reply_delay;  // the reports went out in book()
  return r;
}

// Accepts the id as an integer or as a text of digits. An id of another JSON type is an illegal
// parameter, whereas a text that is no usable number is answered like an unknown order.
WireResponse Exchange::cancel_order(const WireRequest& request, bool fill_first) {
  auto body = parse_json(request.body);
  if (!body || !body->is_object())
    return illegal_parameter();
  const Json* id_j = member(*body, "orderId");
  if (!id_j)
    return illegal_parameter();
  std::int64_t id = 0;
  if (id_j->is_number_integer()) {
    id = id_j->get<std::int64_t>();
  } else if (id_j->is_string()) {
    const auto& s = id_j->get_ref<const std::string&>();
    // At most 18 digits keeps stoll within range: the largest 64-bit value has 19 digits, so some
    // 19-digit texts would overflow and throw.
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) {
      return refuse("345010", "订单不存在");
    }
    id = std::stoll(s);
  } else {
    return illegal_parameter();
  }
  auto it = orders_.find(id);
  // A filled or cancelled order is answered like one that never existed, so a cancel arriving
  // after the fill is refused.
  if (it == orders_.end() || !is_open(it->second.info)) {
    return refuse("345010", "订单不存在");
  }
  if (options_.cancel_checks_symbol) {
    auto symbol = string_member(*body, "symbol");
    if (!symbol || *symbol != it->second.info.base_asset + "USDT")
      return illegal_parameter();
  }
  if (fill_first) {
    // The order fills just before the cancel reaches it; the cancel still says success.
    Order& order = it->second;
    // Makes the execution run next the last one planned: with 2 done the plan becomes 3, whatever
    // number it held before.
    order.behaviour.executions = order.executions_done + 1;
    execute(order, Clock::now());
    WireResponse r = ok(nullptr);
    r.delay = 50ms;  // the fill report is on its way before the answer
    return r;
  }
  cancel(it->second);
  return ok(nullptr);
}

// Lists the orders in the sequence of open_ids_. Each id there must also be in orders_, otherwise
// at() throws and handle() turns the request into a 500.
WireResponse Exchange::open_orders() {
  Json list = Json::array();
  for (auto id : open_ids_) {
    const Order& o = orders_.at(id);
    Json e = Json::object();
    e["orderId"] = id;
    // In either reduced shape an entry carries only the order id and the base asset, so a client
    // must get everything else from elsewhere.
    if (wire_.minimal_open_orders || wire_.promised_only) {
      e["baseAsset"] = o.info.base_asset;
      list.push_back(std::move(e));
      continue;
    }
    e["symbol"] = o.info.base_asset + "USDT";
    e["baseAsset"] = o.info.base_asset;
    e["quoteAsset"] = "USDT";
    e["side"] = o.info.side;
    e["type"] = "LIMIT";
    e["price"] = fix8(o.info.price);
    e["origQty"] = fix8(o.info.quantity);
    e["executedQty"] = fix8(o.info.filled);
    e["cumQuote"] = fix8(o.info.quote);
    e["status"] = o.info.status;
    e["timeInForce"] = "GTC";
    e["time"] = o.created_ms;
    e["updateTime"] = o.created_ms;
    list.push_back(std::move(e));
  }
  return ok(std::move(list));
}

// Lists tokens in the sequence of wallet_order_; each must have an entry in token_balances_ or
// at() throws.
WireResponse Exchange::token_wallet() {
  Json list = Json::array();
  Decimal total;
  for (const auto& asset : wallet_order_) {
    const Balance& b = token_balances_.at(asset);
    Market* m = market(asset);
    // A token without a market is still listed, at price zero, and adds nothing to the total.
    Decimal price = m ? m->last : Decimal(0);
    // Rounded down per token before summing, so the total equals the sum of the listed valuations.
    // 1.5 tokens at 0.000000015 make 0.0000000225, counted as 0.00000002.
    Decimal value = (b.amount() * price).quantize(-8, Rounding::Down);
    total += value;
    Json e = Json::object();
    if (wire_.promised_only) {
      e["tokenId"] = asset;
      e["amount"] = fix8(b.amount());
      e["free"] = fix8(b.free);
      e["locked"] = fix8(b.locked);
      list.push_back(std::move(e));
      continue;
    }
    e["chainId"] = "56";
    e["contractAddress"] = m && m->token.extra.contains("contract_address")
                               ? m->token.extra["contract_address"]
                               : Json("");
    e["tokenId"] = asset;
    e["name"] = m ? m->token.name : asset;
    e["symbol"] = m ? m->token.symbol : asset;
    e["amount"] = fix8(b.amount());
    e["free"] = fix8(b.free);
    e["locked"] = fix8(b.locked);
    e["freeze"] = "0";
    e["withdrawing"] = "0";
    e["price"] = fix8(price);
    e["valuation"] = fix8(value);
    list.push_back(std::move(e));
  }
  Json data = Json::object();
  if (!wire_.promised_only)
    data["totalValuation"] = fix8(total);
  data["list"] = std::move(list);
  return ok(std::move(data));
}

// Builds two accounts of which only the funding one, "CARD", follows the simulated USDT balance;
// the "MAIN" account is fixed at zero. Its free and locked figures come from the same usdt_ that
// backs the orders.
WireResponse Exchange::funding_balance() {
  Json spot = Json::object();
  spot["accountType"] = "MAIN";
  spot["accountTypeDesc"] = "Spot";
  spot["balance"] = "0.00000000";
  Json bnb = Json::object();
  bnb["asset"] = "BNB";
  bnb["free"] = "0.00000000";
  bnb["locked"] = "0.00000000";
  spot["assetBalances"] = Json::array({bnb});

  Json usdt = Json::object();
  usdt["asset"] = "USDT";
  usdt["assetName"] = "TetherUS";
  usdt["free"] = fix8(usdt_.free);
  usdt["locked"] = fix8(usdt_.locked);
  usdt["freeze"] = "0";
  usdt["withdrawing"] = "0";
  Json card = Json::object();
  card["accountType"] = "CARD";
  card["accountTypeDesc"] = "Funding";
  card["balance"] = fix8(usdt_.amount());
  card["assetBalances"] = Json::array({usdt});
  if (wire_.promised_only) {
    // Rebuilds both accounts in place from the full ones, keeping the account type and, per asset,
    // only its name and free amount. The locked amount is dropped here, unlike in the token
    // wallet's reduced shape.
    for (auto* account : {&spot, &card}) {
      Json kept = Json::object();
      kept["accountType"] = (*account)["accountType"];
      kept["assetBalances"] = Json::array();
      for (const auto& asset : (*account)["assetBalances"]) {
        Json a = Json::object();
        a["asset"] = asset["asset"];
        a["free"] = asset["free"];
        kept["assetBalances"].push_back(std::move(a));
      }
      *account = std::move(kept);
    }
  }
  return ok(Json::array({spot, card}));
}

// Removes top-level members other than the four named below and leaves the contents of "data"
// alone; the handlers reduce those themselves. A body that is not a JSON object stays as it is.
void Exchange::trim_envelope(WireResponse& reply) const {
  auto j = parse_json(reply.body);
  if (!j || !j->is_object())
    return;
  // No increment in the loop head: erase() already returns the next element, and stepping again
  // would skip one.
  for (auto it = j->begin(); it != j->end();) {
    const auto& key = it.key();
    if (key == "code" || key == "message" || key == "data" || key == "success")
      ++it;
    else
      it = j->erase(it);
  }
  reply.body = wire_text(*j);
}

// Replaces the whole shape, so members left at their defaults are reset too. The lock makes the
// change fall between requests, never in the middle of one.
void Exchange::set_wire_shape(const WireShape& shape) {
  std::lock_guard lock(mutex_);
  wire_ = shape;
}

WireShape Exchange::wire_shape() const {
  std::lock_guard lock(mutex_);
  return wire_;
}

// Redeems a number issued by a challenge in place_order(). The number is checked before the code,
// so an unknown one is reported as such even when the code is right.
WireResponse Exchange::verify(const WireRequest& request) {
  auto body = parse_json(request.body);
  if (!body || !body->is_object())
    return illegal_parameter();
  auto biz = string_member(*body, "bizNo");
  auto code = string_member(*body, "verifyCode");
  auto type = string_member(*body, "verifyType");
  if (!biz || !code || !type)
    return illegal_parameter();
  if (!pending_biz_.count(*biz))
    return refuse("001002", "业务编号无效或已过期");
  if (*type != "GOOGLE" || !code_matches(*code))
    return refuse("001003", "谷歌验证码错误");
  // Removed only on success: a wrong code leaves the number pending for another try, while a
  // second use after success is refused as expired.
  pending_biz_.erase(*biz);
  verified_biz_.push_back(*biz);
  Json data = Json::object();
  data["verifyResult"] = true;
  return ok(std::move(data));
}

// Answers with a bare array, without the envelope the exchange's own endpoints use.
WireResponse Exchange::token_list() {
  Json list = Json::array();
  for (const auto& t : token_setups_) {
    Json e = Json::object();
    e["name"] = t.name;
    e["symbol"] = t.symbol;
    e["base_asset"] = t.base_asset;
    if (t.extra.is_object()) {
      for (auto it = t.extra.begin(); it != t.extra.end(); ++it) {
        // The token's own fields win: an extra member called "symbol" does not replace the one set
        // above.
        if (!e.contains(it.key()))
          e[it.key()] = it.value();
      }
    }
    list.push_back(std::move(e));
  }
  return json_reply(200, list);
}

// The exchange's own list: an envelope whose "data" lists every token, with figures as
// texts, and one entry the Alpha market lists without an "alphaId" (not tradable here).
WireResponse Exchange::alpha_token_list() {
  Json list = Json::array();
  int n = 0;
  for (const auto& t : token_setups_) {
    Json e = Json::object();
    // Numbered by position from 1 at each call: SIM1, SIM2 and so on. The ids therefore depend on
    // the order of token_setups_.
    e["tokenId"] = "SIM" + std::to_string(++n);
    e["chainId"] = "56";
    e["chainName"] = "BSC";
    e["name"] = t.name;
    e["symbol"] = t.symbol;
    const Market* m = market(t.base_asset);
    // Follows the market's last price once there is a market, otherwise the price from the setup.
    e["price"] = (m != nullptr ? m->last : t.price).to_string();
    e["percentChange24h"] = "0";
    e["volume24h"] = "0";
    e["liquidity"] = "250000";
    e["alphaId"] = t.base_asset;
    // Applied last, so a listing can override any field above, and a null removes one: {"alphaId":
    // null} yields an entry without an "alphaId".
    if (t.listing.is_object()) {
      for (auto it = t.listing.begin(); it != t.listing.end(); ++it) {
        if (it.value().is_null())
          e.erase(it.key());
        else
          e[it.key()] = it.value();
      }
    }
    list.push_back(std::move(e));
  }
  Json unlisted = Json::object();
  unlisted["tokenId"] = "SIM9999";
  unlisted["chainName"] = "BSC";
  unlisted["name"] = "Sim Unlisted";
  unlisted["symbol"] = "SIMX";
  unlisted["price"] = "1.5";
  unlisted["volume24h"] = "99999999";
  list.push_back(std::move(unlisted));
  return ok(std::move(list));
}

// Checks a code against the secret and the shifted clock. An unusable secret or a code that is not
// six characters long fails before liboath is asked.
bool Exchange::code_matches(const std::string& code) const {
  auto raw = decode_secret(options_.totp_secret);
  if (!raw || code.size() != 6)
    return false;
  // Steps last 30 seconds, counted from the Unix epoch. A window of 1 also accepts the codes of
  // the step before and the step after; max() keeps a negative setting from becoming a huge
  // unsigned window.
  int rc = oath_totp_validate(raw->data(), raw->size(),
                              std::time(nullptr) + options_.clock_offset.count(), 30, 0,
                              static_cast<size_t>(std::max(0, options_.totp_window)), code.c_str());
  // liboath returns the distance of the matching step, 0 or more, and a negative value on failure,
  // so a test for zero alone would refuse codes from neighbouring steps.
  return rc >= 0;
}

// Uses the same secret, clock offset and step length as code_matches(), so its code is accepted
// there for the current step. Gives an empty text when the secret cannot be decoded or generation
// fails.
std::string Exchange::current_totp_code() const {
  std::lock_guard lock(mutex_);
  auto raw = decode_secret(options_.totp_secret);
  if (!raw)
    return {};
  char buf[16] = {0};
  if (oath_totp_generate(raw->data(), raw->size(),
                         std::time(nullptr) + options_.clock_offset.count(), 30, 0, 6,
                         buf) != OATH_OK) {
    return {};
  }
  return buf;
}

// Decides on a stream upgrade. Nothing means no special answer, status 101 with a delay means a
// postponed upgrade, and any scripted answer is returned in place of the upgrade. Each attempt
// goes through record() under the stream's endpoint.
std::optional<WireResponse> Exchange::stream_upgrade(StreamKind kind, const WireRequest& request) {
  std::lock_guard lock(mutex_);
  Endpoint endpoint =
      kind == StreamKind::Private ? Endpoint::PrivateStream : Endpoint::PublicStream;
  auto q = request.target.find('?');
  std::string path = request.target.substr(0, q);
  std::string query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
  auto fault = take_fault(endpoint);
  auto scripted = fault ? scripted_reply(*fault) : std::nullopt;
  if (scripted) {
    scripted->delay = fault->delay;
    if (fault->biz_no_header)
      scripted->headers.emplace_back("risk_challenge_biz_no", *fault->biz_no_header);
    record(request, endpoint, path, query, scripted->close_connection ? 0 : scripted->status, true);
    return scripted;
  }
  record(request, endpoint, path, query, 101, fault.has_value());
  // A fault that scripts no answer can still hold the upgrade back; without a delay it changes
  // nothing but the faulted mark in the log.
  if (fault && fault->delay.count() > 0) {
    WireResponse later;
    later.status = 101;
    later.delay = fault->delay;
    return later;
  }
  return std::nullopt;
}

// Logs one client frame and works out its answer. The topics to add or drop are handed back in the
// action; no subscription state is kept here.
StreamAction Exchange::stream_message(StreamKind kind, const std::string& text) {
  std::lock_guard lock(mutex_);
  frames_.push_back(StreamFrame{kind, text});
  // Frames share the limit of the request log but are counted separately. A limit of 0 drops the
  // frame just added.
  while (frames_.size() > options_.max_logged_requests)
    frames_.pop_front();
  StreamAction action;
  auto j = parse_json(text);
  Json reply = Json::object();
  // An unreadable frame or one without a method is answered with a null id, even if the frame
  // carried one.
  if (!j || !j->is_object() || !j->contains("method")) {
    Json err = Json::object();
    err["code"] = 2;
    err["msg"] = "Invalid request";
    reply["error"] = err;
    reply["id"] = nullptr;
    action.reply = wire_text(reply);
    return action;
  }
  // Echoed as it came, whether number or text, so the client can match the answer to its request.
  Json id = j->contains("id") ? (*j)["id"] : Json(nullptr);
  auto method = string_member(*j, "method");
  const Json* params = member(*j, "params");
  std::vector<std::string> topics;
  if (params && params->is_array()) {
    for (const auto& p : *params) {
      if (p.is_string())
        topics.push_back(p.get<std::string>());
    }
  }
  // All or nothing: ["a", 5] yields one topic for two parameters, so the frame is refused and "a"
  // is not subscribed either. An empty list passes, as 0 equals 0.
  if (method && (*method == "SUBSCRIBE" || *method == "UNSUBSCRIBE") && params &&
      params->is_array() && topics.size() == params->size()) {
    (*method == "SUBSCRIBE" ? action.subscribe : action.unsubscribe) = topics;
    reply["result"] = nullptr;
    reply["id"] = id;
  } else {
    Json err = Json::object();
    err["code"] = 2;
    err["msg"] = "Invalid request";
    reply["error"] = err;
    reply["id"] = id;
  }
  action.reply = wire_text(reply);
  return action;
}

// Sets the flag alone. A lapse still being counted by count_session_request() stays armed and can
// end the session again.
void Exchange::set_session_valid(bool valid) {
  std::lock_guard lock(mutex_);
  session_valid_ = valid;
}

// Replaces the full set; an empty list means that no particular header is demanded.
void Exchange::set_session_headers(const HeaderList& headers) {
  std::lock_guard lock(mutex_);
  session_headers_ = headers;
}

std::string Exchange::listen_key() const {
  std::lock_guard lock(mutex_);
  return listen_key_;
}

// The former key is overwritten, and the listen-key endpoint hands out the new one from the next
// request on.
std::string Exchange::rotate_listen_key() {
  std::lock_guard lock(mutex_);
  listen_key_ = random_key(64);
  return listen_key_;
}

// Returns copies, oldest first, so the caller can read them without the lock. Without an endpoint
// it returns the whole log.
std::vector<RecordedRequest> Exchange::requests(std::optional<Endpoint> endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (!endpoint || r.endpoint == *endpoint)
      out.push_back(r);
  }
  return out;
}

// Counts the entries now in the log, not requests ever seen, so trimmed or cleared ones do not
// count. A count above max_logged_requests cannot be reached and runs into the timeout, which
// returns false; a count of 0 returns true at once.
bool Exchange::wait_for_requests(Endpoint endpoint, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Waiting releases mutex_, which lets handle() log further requests; the condition itself is
  // checked with the lock held.
  return logged_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : log_) {
      if (r.endpoint == endpoint)
        ++n;
    }
    return n >= count;
  });
}

// The sequence numbers go on from where they were. A late booking whose request was cleared is
// still booked; run_scheduled() then finds no entry to complete.
void Exchange::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
  frames_.clear();
}

std::vector<StreamFrame> Exchange::stream_frames() const {
  std::lock_guard lock(mutex_);
  return {frames_.begin(), frames_.end()};
}

}  // namespace alpha::sim
