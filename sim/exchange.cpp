#include "sim/exchange.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <liboath/oath.h>

namespace alpha::sim {

namespace {

using namespace std::chrono_literals;

const Decimal kPriceStep("0.00000001");

struct PathInfo {
  const char* path;
  Endpoint endpoint;
  const char* method;
  bool is_private;
};

constexpr PathInfo kPaths[] = {
    {"/bapi/asset/v1/private/alpha-trade/order/place", Endpoint::PlaceOrder, "POST", true},
    {"/bapi/defi/v1/private/alpha-trade/order/cancel", Endpoint::CancelOrder, "POST", true},
    {"/bapi/defi/v1/private/alpha-trade/order/get-open-order", Endpoint::OpenOrders, "GET", true},
    {"/bapi/defi/v1/private/alpha-trade/get-listen-key", Endpoint::ListenKey, "POST", true},
    {"/bapi/defi/v1/private/wallet-direct/cloud-wallet/alpha", Endpoint::TokenWallet, "GET", true},
    {"/bapi/asset/v2/private/asset-service/wallet/balance", Endpoint::FundingBalance, "GET", true},
    {"/bapi/accounts/v1/private/risk/challenge/verifySingleFactor", Endpoint::Verify, "POST", true},
    {"/tokens.json", Endpoint::TokenList, "GET", false},
    {"/", Endpoint::IpEcho, "GET", false},
    {"/w3w/wsa/stream", Endpoint::PublicStream, "GET", false},
    {"/w3w/stream", Endpoint::PrivateStream, "GET", false},
};

const PathInfo* path_info(std::string_view path) {
  for (const auto& p : kPaths) {
    if (path == p.path)
      return &p;
  }
  return nullptr;
}

std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos)
    return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Eight decimals like the exchange writes amounts; more only when the value needs them
// (quote amounts are kept exact, e.g. 8083.94 x 0.00123702).
std::string fix8(const Decimal& d) {
  std::string text = d.to_fixed(std::max(8, -d.exponent()));
  auto point = text.find('.');
  while (point != std::string::npos && text.size() > point + 9 && text.back() == '0') {
    text.pop_back();
  }
  return text;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Decimal round_up8(const Decimal& d) {
  Decimal down = d.quantize(-8, Rounding::Down);
  return down == d ? down : down + kPriceStep;
}

Json success_envelope(Json data) {
  Json j = Json::object();
  j["code"] = "000000";
  j["message"] = nullptr;
  j["messageDetail"] = nullptr;
  j["data"] = std::move(data);
  j["success"] = true;
  return j;
}

Json failure_envelope(const std::string& code, const std::string& message) {
  Json j = Json::object();
  j["code"] = code;
  j["message"] = message;
  j["messageDetail"] = nullptr;
  j["data"] = nullptr;
  j["success"] = false;
  return j;
}

WireResponse json_reply(int status, const Json& j) {
  WireResponse r;
  r.status = status;
  r.body = wire_text(j);
  return r;
}

WireResponse ok(Json data) {
  return json_reply(200, success_envelope(std::move(data)));
}
WireResponse refuse(const std::string& code, const std::string& message, int status = 200) {
  return json_reply(status, failure_envelope(code, message));
}
WireResponse illegal_parameter() {
  return refuse("000002", "illegal parameter");
}

// The answer a fault scripts; nothing when it only adds a delay or a header.
std::optional<WireResponse> scripted_reply(const Fault& f) {
  bool scripted = f.status != 0 || f.body || f.refuse_message || f.close_connection;
  if (!scripted)
    return std::nullopt;
  WireResponse r;
  r.status = f.status != 0 ? f.status : 200;
  if (f.body) {
    r.body = *f.body;
    if (!f.content_type.empty()) {
      r.content_type = f.content_type;
    } else if (!parse_json(r.body)) {
      r.content_type = "text/html; charset=utf-8";
    }
  } else if (f.refuse_message) {
    r.body = wire_text(failure_envelope("345000", *f.refuse_message));
  } else {
    r.body = wire_text(failure_envelope(std::to_string(r.status), "simulated failure"));
  }
  r.close_connection = f.close_connection;
  return r;
}

std::string stream_name(const std::string& base_asset) {
  return lower(base_asset) + "usdt@aggTrade";
}

void oath_once() {
  static std::once_flag flag;
  std::call_once(flag, [] { oath_init(); });
}

std::optional<std::string> decode_secret(const std::string& secret) {
  if (secret.empty())
    return std::nullopt;
  for (char c : secret) {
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
  std::string raw(out, len);
  std::fill(out, out + len, '\0');
  free(out);  // NOLINT: allocated by liboath with malloc
  return raw;
}

bool is_open(const OrderInfo& o) {
  return o.status == "NEW" || o.status == "PARTIALLY_FILLED";
}

const Json* member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v || !v->is_string())
    return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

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

std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(Endpoint::Other); ++i) {
    auto e = static_cast<Endpoint>(i);
    if (endpoint_name(e) == name)
      return e;
  }
  return std::nullopt;
}

std::vector<TokenSetup> default_tokens() {
  std::vector<TokenSetup> t(3);
  t[0] = {"ALPHA_101", "SIMA", "Sim Alpha", Decimal("0.01230000"), Decimal("0.002"), {}};
  t[1] = {"ALPHA_102", "SIMB", "Sim Beta", Decimal("0.50000000"), Decimal("0.002"), {}};
  t[2] = {"ALPHA_103", "SIMC", "Sim Gamma", Decimal("3.20000000"), Decimal("0.002"), {}};
  int n = 0;
  for (auto& token : t) {
    token.extra = Json::object();
    token.extra["chain_id"] = "56";
    token.extra["contract_address"] = "0x" + std::string(39, '0') + std::to_string(++n);
    token.extra["decimals"] = 18;
  }
  return t;
}

std::vector<OrderInfo> LedgerSnapshot::open_orders() const {
  std::vector<OrderInfo> out;
  for (const auto& o : orders) {
    if (is_open(o))
      out.push_back(o);
  }
  return out;
}

std::optional<OrderInfo> LedgerSnapshot::order(std::int64_t id) const {
  for (const auto& o : orders) {
    if (o.id == id)
      return o;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto want = lower(std::string(name));
  for (const auto& [n, v] : headers) {
    if (lower(n) == want)
      return v;
  }
  return std::nullopt;
}

std::optional<Json> RecordedRequest::json() const {
  return parse_json(body);
}
std::optional<Json> DirectReply::json() const {
  return parse_json(body);
}

std::string Exchange::validate(const SimOptions& o) {
  if (!o.totp_secret.empty() && !decode_secret(o.totp_secret)) {
    return "the TOTP secret must be base32 text (A-Z, 2-7) of a decodable length";
  }
  std::set<std::string> seen;
  for (const auto& t : (o.tokens.empty() ? default_tokens() : o.tokens)) {
    if (t.base_asset.empty())
      return "a token without base asset";
    if (!seen.insert(t.base_asset).second)
      return "token listed twice: " + t.base_asset;
    if (t.price <= Decimal(0) || t.price >= Decimal(1000000000))
      return "token price must be positive and below 1e9: " + t.base_asset;
    if (t.volatility < Decimal(0) || t.volatility >= Decimal(1))
      return "volatility out of range";
    if (t.drift <= Decimal(-1) || t.drift >= Decimal(1))
      return "drift out of range";
  }
  for (const auto& [asset, amount] : o.token_holdings) {
    if (!seen.count(asset))
      return "holding of an unknown token: " + asset;
    if (amount.is_negative())
      return "negative holding: " + asset;
  }
  if (o.funding_usdt.is_negative())
    return "negative funding balance";
  auto rate_ok = [](const Decimal& r) { return !r.is_negative() && r < Decimal(1); };
  if (!rate_ok(o.buy_commission_rate) || !rate_ok(o.sell_commission_rate)) {
    return "commission rates must be in [0, 1)";
  }
  if (o.tick_interval.count() < 0 || o.trades_per_tick < 0)
    return "negative market tick";
  return {};
}

Exchange::Exchange(SimOptions options)
    : options_(std::move(options)),
      next_order_id_(options_.first_order_id),
      default_fill_(options_.fill),
      session_headers_(options_.session_headers),
      market_rng_(options_.seed),
      id_rng_(options_.seed ^ 0x9e3779b97f4a7c15ULL),
      fault_rng_(options_.seed ^ 0xc2b2ae3d27d4eb4fULL) {
  token_setups_ = options_.tokens.empty() ? default_tokens() : options_.tokens;
  for (auto& t : token_setups_) {
    Market m;
    m.token = t;
    bool sane = t.price > Decimal(0) && t.price < Decimal(1000000000);  // else start() refuses
    m.last = sane ? t.price.quantize(-8, Rounding::HalfEven) : kPriceStep;
    if (m.last <= Decimal(0))
      m.last = kPriceStep;
    markets_.push_back(std::move(m));
  }
  usdt_.free = options_.funding_usdt;
  for (const auto& [asset, amount] : options_.token_holdings)
    token_balance(asset).free = amount;
  listen_key_ = random_key(64);
  next_tick_ = Clock::now() + options_.tick_interval;
}

void Exchange::set_publisher(Publisher publisher) {
  std::lock_guard lock(mutex_);
  publisher_ = std::move(publisher);
}

void Exchange::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void Exchange::set_stream_dropper(std::function<void(StreamKind)> dropper) {
  std::lock_guard lock(mutex_);
  dropper_ = std::move(dropper);
}

std::string Exchange::random_key(std::size_t length) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  s.reserve(length);
  for (std::size_t i = 0; i < length; ++i)
    s.push_back(kChars[id_rng_() % 62]);
  return s;
}

Balance& Exchange::token_balance(const std::string& base_asset) {
  auto it = token_balances_.find(base_asset);
  if (it == token_balances_.end()) {
    wallet_order_.push_back(base_asset);
    it = token_balances_.emplace(base_asset, Balance{}).first;
  }
  return it->second;
}

Exchange::Market* Exchange::market(const std::string& base_asset) {
  for (auto& m : markets_) {
    if (m.token.base_asset == base_asset)
      return &m;
  }
  return nullptr;
}

// ---- request handling ----

bool Exchange::session_ok(const HeaderList& headers) const {
  if (!session_valid_)
    return false;
  for (const auto& [want_name, want_value] : session_headers_) {
    auto name = lower(want_name);
    bool found = false;
    if (name == "cookie") {
      std::set<std::string> have;
      for (const auto& [n, v] : headers) {
        if (lower(n) != "cookie")
          continue;
        std::string_view rest = v;
        while (!rest.empty()) {
          auto semi = rest.find(';');
          have.insert(trim(rest.substr(0, semi)));
          rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        }
      }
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
        if (lower(n) == name && v == want_value)
          found = true;
      }
    }
    if (!found)
      return false;
  }
  return true;
}

void Exchange::record(const WireRequest& request, Endpoint endpoint, const std::string& path,
                      const std::string& query, int status, bool faulted) {
  auto seq = ++event_seq_;
  if (options_.max_logged_requests == 0)
    return;
  RecordedRequest r;
  r.seq = seq;
  r.order_id = booked_id_;
  r.faulted = faulted;
  r.endpoint = endpoint;
  r.method = request.method;
  r.path = path;
  r.query = query;
  r.body = request.body;
  r.headers = request.headers;
  r.status = status;
  log_.push_back(std::move(r));
  logged_.notify_all();
  while (log_.size() > options_.max_logged_requests)
    log_.pop_front();
  if (options_.log_requests) {
    std::cerr << "alpha-sim: " << request.method << ' ' << path << " -> " << status << '\n';
  }
}

bool Exchange::draw(int chance_percent) {
  if (chance_percent >= 100)
    return true;
  if (chance_percent <= 0)
    return false;
  return static_cast<int>(fault_rng_() % 100) < chance_percent;
}

std::optional<Fault> Exchange::take_fault(Endpoint endpoint) {
  auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.empty())
    return std::nullopt;
  Fault f = std::move(it->second.front());
  it->second.pop_front();
  if (!draw(f.chance_percent))
    return std::nullopt;
  return f;
}

WireResponse Exchange::handle(const WireRequest& request) {
  std::lock_guard lock(mutex_);
  auto q = request.target.find('?');
  std::string path = request.target.substr(0, q);
  std::string query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
  const PathInfo* info = path_info(path);
  Endpoint endpoint = info ? info->endpoint : Endpoint::Other;

  auto fault = take_fault(endpoint);
  auto scripted = fault ? scripted_reply(*fault) : std::nullopt;
  booked_id_.reset();
  WireResponse r;
  if (scripted && !fault->booked) {
    r = std::move(*scripted);
  } else {
    try {
      r = route(request, endpoint, path, query, fault ? &*fault : nullptr);
    } catch (const std::exception&) {
      // Decimal arithmetic refuses absurd magnitudes; the client gets an error, the
      // simulator goes on.
      r = refuse("000001", "system error", 500);
    }
    if (scripted)
      r = std::move(*scripted);  // the work is done; only the answer is lost
  }
  if (fault) {
    r.delay += fault->delay;
    if (fault->biz_no_header)
      r.headers.emplace_back("risk_challenge_biz_no", *fault->biz_no_header);
  }
  record(request, endpoint, path, query, r.close_connection ? 0 : r.status, fault.has_value());
  booked_id_.reset();
  return r;
}

WireResponse Exchange::route(const WireRequest& request, Endpoint endpoint, const std::string& path,
                             const std::string& query, const Fault* fault) {
  const PathInfo* info = path_info(path);
  if (!info || endpoint == Endpoint::PublicStream || endpoint == Endpoint::PrivateStream) {
    return refuse("404", "not found", 404);
  }
  if (info->is_private && !session_ok(request.headers)) {
    return refuse("100001005", "请重新登录", 401);
  }
  if (request.method != info->method)
    return refuse("405", "method not allowed", 405);
  switch (endpoint) {
    case Endpoint::PlaceOrder:
      return place_order(request);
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
    case Endpoint::IpEcho: {
      WireResponse r;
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

WireResponse Exchange::place_order(const WireRequest& request) {
  if (!challenges_.empty()) {
    RiskChallenge c = challenges_.front();
    challenges_.pop_front();
    WireResponse r = refuse("345011", c.message, c.status);
    if (c.biz_no == RiskChallenge::BizNo::Present) {
      std::string biz = lower(random_key(32));
      issued_biz_.push_back(biz);
      pending_biz_.insert(biz);
      r.headers.emplace_back("risk_challenge_biz_no", biz);
    } else if (c.biz_no == RiskChallenge::BizNo::Empty) {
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
  if (!payments->is_array() || payments->size() != 1 || !(*payments)[0].is_object()) {
    return illegal_parameter();
  }
  auto wallet = string_member((*payments)[0], "paymentWalletType");
  bool buy = *side == "BUY";
  if (!wallet || *wallet != (buy ? "CARD" : "ALPHA"))
    return illegal_parameter();
  auto booked = book(*base, *side, *price, *qty, std::nullopt);
  if (booked.refusal)
    return *booked.refusal;
  booked_id_ = booked.id;
  return ok(booked.id);
}

Exchange::Booking Exchange::book(const std::string& base, const std::string& side,
                                 const Decimal& price, const Decimal& qty,
                                 const std::optional<FillBehaviour>& behaviour) {
  bool buy = side == "BUY";
  // Bounds keep every product and sum exact within 28 digits.
  if (price <= Decimal(0) || qty <= Decimal(0))
    return {.refusal = refuse("345002", "下单数量或价格无效")};
  // The size test comes first: it keeps the quantize below within 28 digits.
  if (price >= Decimal(1000000000) || qty >= Decimal(std::int64_t{1000000000000}) ||
      price.quantize(-8, Rounding::Down) != price || qty.quantize(-8, Rounding::Down) != qty) {
    return {.refusal = refuse("345003", "下单数量或价格精度错误")};
  }

  if (qty * price < options_.min_order_value)
    return {.refusal = refuse("345004", "订单金额低于最小下单金额")};
  Decimal lock_amount;
  if (buy) {
    Decimal cost = qty * price;
    if (!options_.buy_commission_in_token)
      cost += round_up8(cost * options_.buy_commission_rate);
    if (usdt_.free < cost)
      return {.refusal = refuse("345005", options_.insufficient_balance_message)};
    usdt_.free -= cost;
    usdt_.locked += cost;
    lock_amount = cost;
  } else {
    Balance& b = token_balance(base);
    if (b.free < qty)
      return {.refusal = refuse("345005", options_.insufficient_balance_message)};
    b.free -= qty;
    b.locked += qty;
    lock_amount = qty;
  }

  Order o;
  o.info.id = next_order_id_++;
  o.info.base_asset = base;
  o.info.side = side;
  o.info.price = price;
  o.info.quantity = qty;
  o.info.commission_asset = (buy && options_.buy_commission_in_token) ? base : "USDT";
  o.info.status = "NEW";
  o.info.user = behaviour.has_value();
  if (behaviour) {
    o.behaviour = *behaviour;  // leaves the queued behaviours to the client's orders
  } else {
    if (!queued_fill_.empty()) {
      o.behaviour = queued_fill_.front();
      queued_fill_.pop_front();
    } else {
      o.behaviour = default_fill_;
    }
    if (!draw(o.behaviour.chance_percent))
      o.behaviour = FillBehaviour{};
  }
  if (o.behaviour.executions < 1)
    o.behaviour.executions = 1;
  o.placed = Clock::now();
  o.created_ms = now_ms();
  o.lock_remaining = lock_amount;
  o.info.opened_seq = ++event_seq_;
  auto id = o.info.id;
  // Here, not where an order ends: the one that ended may still be in use there.
  forget_ended_orders();
  auto& stored = orders_.emplace(id, std::move(o)).first->second;
  open_ids_.insert(id);
  report(stored, "NEW", Decimal(0), Decimal(0));
  account_update(stored);
  process_orders(Clock::now(), &stored.info.base_asset);
  if (waker_)
    waker_();
  return {.id = id};
}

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
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) {
      return refuse("345010", "订单不存在");
    }
    id = std::stoll(s);
  } else {
    return illegal_parameter();
  }
  auto it = orders_.find(id);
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
    order.behaviour.executions = order.executions_done + 1;
    execute(order, Clock::now());
    WireResponse r = ok(nullptr);
    r.delay = 50ms;  // the fill report is on its way before the answer
    return r;
  }
  cancel(it->second);
  return ok(nullptr);
}

WireResponse Exchange::open_orders() {
  Json list = Json::array();
  for (auto id : open_ids_) {
    const Order& o = orders_.at(id);
    Json e = Json::object();
    e["orderId"] = id;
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

WireResponse Exchange::token_wallet() {
  Json list = Json::array();
  Decimal total;
  for (const auto& asset : wallet_order_) {
    const Balance& b = token_balances_.at(asset);
    Market* m = market(asset);
    Decimal price = m ? m->last : Decimal(0);
    Decimal value = (b.amount() * price).quantize(-8, Rounding::Down);
    total += value;
    Json e = Json::object();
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
  data["totalValuation"] = fix8(total);
  data["list"] = std::move(list);
  return ok(std::move(data));
}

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
  return ok(Json::array({spot, card}));
}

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
  pending_biz_.erase(*biz);
  verified_biz_.push_back(*biz);
  Json data = Json::object();
  data["verifyResult"] = true;
  return ok(std::move(data));
}

WireResponse Exchange::token_list() {
  Json list = Json::array();
  for (const auto& t : token_setups_) {
    Json e = Json::object();
    e["name"] = t.name;
    e["symbol"] = t.symbol;
    e["base_asset"] = t.base_asset;
    if (t.extra.is_object()) {
      for (auto it = t.extra.begin(); it != t.extra.end(); ++it) {
        if (!e.contains(it.key()))
          e[it.key()] = it.value();
      }
    }
    list.push_back(std::move(e));
  }
  return json_reply(200, list);
}

bool Exchange::code_matches(const std::string& code) const {
  auto raw = decode_secret(options_.totp_secret);
  if (!raw || code.size() != 6)
    return false;
  int rc = oath_totp_validate(raw->data(), raw->size(),
                              std::time(nullptr) + options_.clock_offset.count(), 30, 0,
                              static_cast<size_t>(std::max(0, options_.totp_window)), code.c_str());
  return rc >= 0;
}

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

// ---- streams ----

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
  if (fault && fault->delay.count() > 0) {
    WireResponse later;
    later.status = 101;
    later.delay = fault->delay;
    return later;
  }
  return std::nullopt;
}

StreamAction Exchange::stream_message(StreamKind kind, const std::string& text) {
  std::lock_guard lock(mutex_);
  frames_.push_back(StreamFrame{kind, text});
  while (frames_.size() > options_.max_logged_requests)
    frames_.pop_front();
  StreamAction action;
  auto j = parse_json(text);
  Json reply = Json::object();
  if (!j || !j->is_object() || !j->contains("method")) {
    Json err = Json::object();
    err["code"] = 2;
    err["msg"] = "Invalid request";
    reply["error"] = err;
    reply["id"] = nullptr;
    action.reply = wire_text(reply);
    return action;
  }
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

// ---- market and orders ----

void Exchange::publish_trade(Market& m, const Decimal& quantity) {
  if (!publisher_)
    return;
  auto ms = now_ms();
  Json data = Json::object();
  data["e"] = "aggTrade";
  data["E"] = ms;
  data["s"] = m.token.base_asset + "USDT";
  data["a"] = m.next_trade_id;
  data["p"] = fix8(m.last);
  data["q"] = quantity.to_fixed(2);
  data["f"] = m.next_trade_id;
  data["l"] = m.next_trade_id;
  data["T"] = ms;
  data["m"] = (market_rng_() & 1) != 0;
  ++m.next_trade_id;
  auto name = stream_name(m.token.base_asset);
  Json msg = Json::object();
  msg["stream"] = name;
  msg["data"] = std::move(data);
  publisher_(StreamKind::Public, name, wire_text(msg));
}

void Exchange::tick_market(Market& m) {
  if (!frozen_) {
    auto u = static_cast<std::int64_t>(market_rng_() % 2001) - 1000;
    Decimal delta =
        m.last * m.token.volatility * Decimal(u) * Decimal("0.001") + m.last * m.token.drift;
    Decimal next = (m.last + delta).quantize(-8, Rounding::HalfEven);
    m.last = next < kPriceStep ? kPriceStep : next;
  }
  for (int i = 0; i < options_.trades_per_tick; ++i) {
    auto size = static_cast<std::int64_t>(market_rng_() % 500000 + 1);
    publish_trade(m, Decimal(size) * Decimal("0.01"));
  }
}

void Exchange::report(const Order& order, const char* exec_type, const Decimal& last_qty,
                      const Decimal& last_price) {
  if (!publisher_ || private_muted(order))
    return;
  const auto& o = order.info;
  auto ms = now_ms();
  Json r = Json::object();
  r["e"] = "executionReport";
  r["E"] = ms;
  r["s"] = o.base_asset + "USDT";
  r["c"] = "web_" + std::to_string(o.id);
  r["S"] = o.side;
  r["o"] = "LIMIT";
  r["f"] = "GTC";
  r["q"] = fix8(o.quantity);
  r["p"] = fix8(o.price);
  r["P"] = "0.00000000";
  r["F"] = "0.00000000";
  r["g"] = -1;
  r["C"] = "";
  r["x"] = exec_type;
  r["X"] = o.status;
  r["r"] = "NONE";
  r["i"] = o.id;
  r["l"] = fix8(last_qty);
  r["z"] = fix8(o.filled);
  r["L"] = fix8(last_price);
  r["n"] = fix8(o.commission);
  r["N"] = o.commission_asset;
  r["T"] = ms;
  r["t"] = std::string_view(exec_type) == "TRADE" ? next_report_seq_ : -1;
  r["I"] = next_report_seq_++;
  r["w"] = is_open(o);
  r["m"] = false;
  r["M"] = false;
  r["O"] = order.created_ms;
  r["Z"] = fix8(o.quote);
  r["Y"] = fix8(last_qty * last_price);
  r["Q"] = "0.00000000";
  std::string topic = "alpha@" + listen_key_;
  Json msg = Json::object();
  msg["stream"] = topic;
  msg["data"] = std::move(r);
  publisher_(StreamKind::Private, topic, wire_text(msg));
}

bool Exchange::private_muted(const Order& order) const {
  using Loss = FillBehaviour::StreamLoss;
  if (order.behaviour.private_stream == Loss::Silent)
    return true;
  return std::any_of(open_ids_.begin(), open_ids_.end(), [this](std::int64_t id) {
    return orders_.at(id).behaviour.private_stream == Loss::Silent;
  });
}

void Exchange::account_update(const Order& order) {
  if (!publisher_ || !options_.account_events || private_muted(order))
    return;
  const std::string& base_asset = order.info.base_asset;
  auto ms = now_ms();
  auto entry = [](const std::string& asset, const Balance& b) {
    Json e = Json::object();
    e["a"] = asset;
    e["f"] = fix8(b.free);
    e["l"] = fix8(b.locked);
    return e;
  };
  Json u = Json::object();
  u["e"] = "outboundAccountPosition";
  u["E"] = ms;
  u["u"] = ms;
  u["B"] = Json::array({entry("USDT", usdt_), entry(base_asset, token_balance(base_asset))});
  std::string topic = "alpha@" + listen_key_;
  Json msg = Json::object();
  msg["stream"] = topic;
  msg["data"] = std::move(u);
  publisher_(StreamKind::Private, topic, wire_text(msg));
}

void Exchange::execute(Order& order, Clock::time_point when) {
  auto& o = order.info;
  Market* m = market(o.base_asset);
  if (!m)
    return;
  bool buy = o.side == "BUY";
  bool first = order.executions_done == 0;
  Decimal remaining = o.quantity - o.filled;
  int left = order.behaviour.executions - order.executions_done;
  Decimal q = remaining;
  if (left > 1) {
    Decimal part = (o.quantity / Decimal(order.behaviour.executions))
                       .quantize(std::min(o.quantity.exponent(), 0), Rounding::Down);
    if (part > Decimal(0) && part < remaining)
      q = part;
  }
  bool last = q == remaining;
  Decimal fill_price = order.rested ? o.price
                       : buy        ? std::min(o.price, m->last)
                                    : std::max(o.price, m->last);
  Decimal value = q * fill_price;
  Decimal commission;
  if (buy) {
    Decimal share = q * o.price;
    if (!options_.buy_commission_in_token)
      share += round_up8(share * options_.buy_commission_rate);
    if (last || share > order.lock_remaining)
      share = order.lock_remaining;
    usdt_.locked -= share;
    usdt_.free += share - value;
    Balance& b = token_balance(o.base_asset);
    if (options_.buy_commission_in_token) {
      commission = (q * options_.buy_commission_rate).quantize(-8, Rounding::Down);
      b.free += q - commission;
    } else {
      commission = std::min((value * options_.buy_commission_rate).quantize(-8, Rounding::Down),
                            share - value);
      usdt_.free -= commission;
      b.free += q;
    }
    order.lock_remaining -= share;
  } else {
    Balance& b = token_balance(o.base_asset);
    b.locked -= q;
    commission = (value * options_.sell_commission_rate).quantize(-8, Rounding::Down);
    usdt_.free += value - commission;
    order.lock_remaining -= q;
  }
  o.filled += q;
  o.quote += value;
  o.commission += commission;
  o.status = last ? "FILLED" : "PARTIALLY_FILLED";
  if (last) {
    open_ids_.erase(o.id);
    o.closed_seq = ++event_seq_;
    ended_ids_.push_back(o.id);
  }
  order.executions_done++;
  order.started = true;
  order.next_exec = when + order.behaviour.interval;
  if (first && order.behaviour.private_stream == FillBehaviour::StreamLoss::Drop && dropper_)
    dropper_(StreamKind::Private);  // queued before the report, which is therefore lost
  report(order, "TRADE", q, fill_price);
  account_update(order);
}

void Exchange::cancel(Order& order) {
  auto& o = order.info;
  if (o.side == "BUY") {
    usdt_.locked -= order.lock_remaining;
    usdt_.free += order.lock_remaining;
  } else {
    Balance& b = token_balance(o.base_asset);
    b.locked -= order.lock_remaining;
    b.free += order.lock_remaining;
  }
  order.lock_remaining = Decimal(0);
  o.status = "CANCELED";
  open_ids_.erase(o.id);
  o.closed_seq = ++event_seq_;
  ended_ids_.push_back(o.id);
  report(order, "CANCELED", Decimal(0), Decimal(0));
  account_update(order);
}

void Exchange::process_orders(Clock::time_point now, const std::string* only_token) {
  // Executions close orders, so walk a copy of the open set.
  std::vector<std::int64_t> ids(open_ids_.begin(), open_ids_.end());
  for (auto id : ids) {
    Order& order = orders_.at(id);
    auto& o = order.info;
    if (!is_open(o))
      continue;
    if (only_token && o.base_asset != *only_token)
      continue;
    Market* m = market(o.base_asset);
    for (int guard = 0; guard < 100000 && is_open(o); ++guard) {
      std::optional<Clock::time_point> exec_at;
      if (order.started) {
        if (order.next_exec <= now)
          exec_at = order.next_exec;
      } else if (!order.behaviour.never_fill) {
        auto eligible = order.placed + order.behaviour.delay;
        bool marketable = o.side == "BUY" ? o.price >= m->last : o.price <= m->last;
        if (eligible <= now && marketable)
          exec_at = eligible;
        if (eligible <= now && !marketable)
          order.rested = true;
      }
      std::optional<Clock::time_point> cancel_at;
      if (order.behaviour.exchange_cancel_after) {
        auto t = order.placed + *order.behaviour.exchange_cancel_after;
        if (t <= now)
          cancel_at = t;
      }
      if (!exec_at && !cancel_at)
        break;
      if (cancel_at && (!exec_at || *cancel_at < *exec_at)) {
        cancel(order);
        break;
      }
      execute(order, *exec_at);
    }
  }
}

Exchange::Clock::time_point Exchange::advance(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto interval = options_.tick_interval;
  if (interval.count() > 0) {
    if (now - next_tick_ > 20 * interval)
      next_tick_ = now;  // skip a backlog after a stall
    while (next_tick_ <= now) {
      for (auto& m : markets_)
        tick_market(m);
      next_tick_ += interval;
    }
  }
  process_orders(now, nullptr);
  auto next = now + 1s;
  if (interval.count() > 0)
    next = std::min(next, next_tick_);
  for (auto id : open_ids_) {
    const Order& order = orders_.at(id);
    if (order.started) {
      next = std::min(next, order.next_exec);
    } else if (!order.behaviour.never_fill && order.placed + order.behaviour.delay > now) {
      next = std::min(next, order.placed + order.behaviour.delay);
    }
    if (order.behaviour.exchange_cancel_after) {
      auto t = order.placed + *order.behaviour.exchange_cancel_after;
      if (t > now)
        next = std::min(next, t);
    }
  }
  return next;
}

// ---- in-process control ----

LedgerSnapshot Exchange::ledger(bool include_orders) const {
  std::lock_guard lock(mutex_);
  LedgerSnapshot s;
  s.usdt = usdt_;
  s.tokens = token_balances_;
  if (include_orders) {
    s.orders.reserve(orders_.size());
    for (const auto& [id, o] : orders_) {
      s.orders.push_back(o.info);
    }
  }
  return s;
}

std::vector<OrderInfo> Exchange::open_order_list() const {
  std::lock_guard lock(mutex_);
  std::vector<OrderInfo> out;
  for (auto id : open_ids_)
    out.push_back(orders_.at(id).info);
  return out;
}

void Exchange::set_funding_usdt(const Decimal& free) {
  std::lock_guard lock(mutex_);
  usdt_.free = free.is_negative() ? Decimal(0) : free;
}

void Exchange::set_token_balance(const std::string& base_asset, const Decimal& free) {
  std::lock_guard lock(mutex_);
  token_balance(base_asset).free = free.is_negative() ? Decimal(0) : free;
}

std::optional<Decimal> Exchange::last_price(const std::string& base_asset) const {
  std::lock_guard lock(mutex_);
  for (const auto& m : markets_) {
    if (m.token.base_asset == base_asset)
      return m.last;
  }
  return std::nullopt;
}

void Exchange::set_price(const std::string& base_asset, const Decimal& price) {
  std::lock_guard lock(mutex_);
  Market* m = market(base_asset);
  if (!m)
    return;
  if (price <= Decimal(0) || price >= Decimal(1000000000))
    return;
  Decimal p = price.quantize(-8, Rounding::HalfEven);
  m->last = p < kPriceStep ? kPriceStep : p;
  publish_trade(*m, Decimal(1));
  process_orders(Clock::now(), &m->token.base_asset);
}

void Exchange::publish_trades(const std::string& base_asset, int count) {
  std::lock_guard lock(mutex_);
  Market* m = market(base_asset);
  if (!m)
    return;
  for (int i = 0; i < count; ++i)
    publish_trade(*m, Decimal(1));
}

void Exchange::set_market_frozen(bool frozen) {
  std::lock_guard lock(mutex_);
  frozen_ = frozen;
}

void Exchange::step_market(int ticks) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < ticks; ++i) {
    for (auto& m : markets_)
      tick_market(m);
  }
  process_orders(Clock::now(), nullptr);
}

void Exchange::set_fill_behaviour(const FillBehaviour& behaviour) {
  std::lock_guard lock(mutex_);
  default_fill_ = behaviour;
}

void Exchange::push_fill_behaviour(const FillBehaviour& behaviour, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i)
    queued_fill_.push_back(behaviour);
}

bool Exchange::exchange_cancel(std::int64_t order_id) {
  std::lock_guard lock(mutex_);
  auto it = orders_.find(order_id);
  if (it == orders_.end() || !is_open(it->second.info))
    return false;
  cancel(it->second);
  return true;
}

std::optional<std::int64_t> Exchange::place_user_order(const std::string& base_asset,
                                                       const std::string& side,
                                                       const Decimal& price,
                                                       const Decimal& quantity,
                                                       std::string* error) {
  std::lock_guard lock(mutex_);
  auto fail = [&](std::string why) -> std::optional<std::int64_t> {
    if (error)
      *error = std::move(why);
    return std::nullopt;
  };
  if (!market(base_asset))
    return fail("unknown token: " + base_asset);
  if (side != "BUY" && side != "SELL")
    return fail("side must be BUY or SELL");
  auto booked = book(base_asset, side, price, quantity, FillBehaviour{.never_fill = true});
  if (booked.refusal) {
    auto j = parse_json(booked.refusal->body);
    auto message = j ? string_member(*j, "message") : std::nullopt;
    return fail(message.value_or("refused"));
  }
  return booked.id;
}

void Exchange::set_session_valid(bool valid) {
  std::lock_guard lock(mutex_);
  session_valid_ = valid;
}

void Exchange::set_session_headers(const HeaderList& headers) {
  std::lock_guard lock(mutex_);
  session_headers_ = headers;
}

std::string Exchange::listen_key() const {
  std::lock_guard lock(mutex_);
  return listen_key_;
}

std::string Exchange::rotate_listen_key() {
  std::lock_guard lock(mutex_);
  listen_key_ = random_key(64);
  return listen_key_;
}

void Exchange::inject_fault(Endpoint endpoint, const Fault& fault, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i)
    faults_[endpoint].push_back(fault);
}

void Exchange::challenge_orders(const RiskChallenge& challenge, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i)
    challenges_.push_back(challenge);
}

std::vector<std::string> Exchange::issued_biz_numbers() const {
  std::lock_guard lock(mutex_);
  return issued_biz_;
}

std::vector<std::string> Exchange::verified_biz_numbers() const {
  std::lock_guard lock(mutex_);
  return verified_biz_;
}

void Exchange::forget_ended_orders() {
  while (ended_ids_.size() > options_.max_ended_orders) {
    orders_.erase(ended_ids_.front());
    ended_ids_.pop_front();
  }
}

std::size_t Exchange::pending_faults(Endpoint endpoint) const {
  std::lock_guard lock(mutex_);
  const auto it = faults_.find(endpoint);
  return it == faults_.end() ? 0 : it->second.size();
}

std::size_t Exchange::queued_fill_behaviours() const {
  std::lock_guard lock(mutex_);
  return queued_fill_.size();
}

void Exchange::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  challenges_.clear();
  queued_fill_.clear();
}

std::vector<RecordedRequest> Exchange::requests(std::optional<Endpoint> endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (!endpoint || r.endpoint == *endpoint)
      out.push_back(r);
  }
  return out;
}

bool Exchange::wait_for_requests(Endpoint endpoint, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return logged_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : log_) {
      if (r.endpoint == endpoint)
        ++n;
    }
    return n >= count;
  });
}

void Exchange::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
  frames_.clear();
}

std::vector<StreamFrame> Exchange::stream_frames() const {
  std::lock_guard lock(mutex_);
  return {frames_.begin(), frames_.end()};
}

std::string wire_text(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace alpha::sim
