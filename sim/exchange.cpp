// The exchange's construction: its options checked, the default tokens, the markets and
// balances it starts with, and the hooks the server sets. The rest is in the other
// exchange_*.cpp files.

#include "sim/exchange.h"

#include <set>

#include "sim/exchange_internal.h"

namespace alpha::sim {

// Used by both validate and the constructor when the options list no tokens, so the list that is
// checked is the same one the exchange runs with.
std::vector<TokenSetup> default_tokens() {
  std::vector<TokenSetup> t(3);
  t[0] = {"ALPHA_101", "SIMA", "Sim Alpha", Decimal("0.01230000"), Decimal("0.002"), {}};
  t[1] = {"ALPHA_102", "SIMB", "Sim Beta", Decimal("0.50000000"), Decimal("0.002"), {}};
  t[2] = {"ALPHA_103", "SIMC", "Sim Gamma", Decimal("3.20000000"), Decimal("0.002"), {}};
  int n = 0;
  for (auto& token : t) {
    token.extra = Json::object();
    token.extra["chain_id"] = "56";
    // 39 zeros and one digit make the 40 hex digits of an address. That holds up to n = 9; a tenth
    // token would need one zero less.
    token.extra["contract_address"] = "0x" + std::string(39, '0') + std::to_string(++n);
    token.extra["decimals"] = 18;
    token.listing = Json::object();
    token.listing["chainName"] = "BSC";
  }
  // Set after the loop, because the loop gives each token a fresh listing object.
  t[0].listing["volume24h"] = "1520000.5";
  t[1].listing["volume24h"] = "8800000";
  t[2].listing["volume24h"] = "350000.25";
  t[2].listing["name"] = "<b>Sim</b> Gamma";
  return t;
}

std::string Exchange::validate(const SimOptions& o) {
  if (!o.totp_secret.empty() && !decode_secret(o.totp_secret)) {
    return "the TOTP secret must be base32 text (A-Z, 2-7) of a decodable length";
  }
  // Catches duplicates in the loop below and then serves as the list of known tokens for the
  // holdings, so the tokens must be gone through first.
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
  // 0 is allowed and 1 is not, so a commission stays smaller than the amount it is taken from.
  auto rate_ok = [](const Decimal& r) { return !r.is_negative() && r < Decimal(1); };
  if (!rate_ok(o.buy_commission_rate) || !rate_ok(o.sell_commission_rate)) {
    return "commission rates must be in [0, 1)";
  }
  if (o.tick_interval.count() < 0 || o.trades_per_tick < 0)
    return "negative market tick";
  return {};
}

// The initializers read options_, not the moved-from parameter, which works only while options_ is
// declared before those members in the class. The three generators get different seeds from the
// one option, so draws from one don't shift the sequence of another.
Exchange::Exchange(SimOptions options)
    : options_(std::move(options)),
      next_order_id_(options_.first_order_id),
      default_fill_(options_.fill),
      wire_(options_.wire),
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
    // A tiny positive price can round to zero: 0.000000001 becomes 0 at 8 decimals. One price step
    // replaces it, so last is always positive.
    if (m.last <= Decimal(0))
      m.last = kPriceStep;
    markets_.push_back(std::move(m));
  }
  usdt_.free = options_.funding_usdt;
  for (const auto& [asset, amount] : options_.token_holdings)
    token_balance(asset).free = amount;
  listen_key_ = random_key(64);
  // The first tick is due one full interval after construction, not at once.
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

// Takes no lock itself, so after construction the caller must hold mutex_. The same seed gives the
// same keys in the same order of calls.
std::string Exchange::random_key(std::size_t length) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  s.reserve(length);
  for (std::size_t i = 0; i < length; ++i)
    s.push_back(kChars[id_rng_() % 62]);
  return s;
}

// Compact text on one line. With the replace handler invalid UTF-8 becomes the replacement
// character; the default handler would throw.
std::string wire_text(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace alpha::sim
