// Matching and fills: the markets' prices and public trades, when an order fills and for
// how much, the execution reports and account updates on the private stream, and the
// fill behaviours the tests script.

#include "sim/exchange.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/exchange_internal.h"

namespace alpha::sim {

namespace {

using namespace std::chrono_literals;

// Moves the markets' prices and turns them into fills. tick_market and set_price change a price
// and publish trades; process_orders then decides what is due for the open orders and calls
// execute or cancel. execute settles the balances first and only then sends report and
// account_update, which read the order and balances as they stand. advance drives this by the
// clock and returns when it next has work. The helpers that take no lock rely on the caller
// holding mutex_.
std::string stream_name(const std::string& base_asset) {
  return lower(base_asset) + "usdt@aggTrade";
}

}  // namespace

Exchange::Market* Exchange::market(const std::string& base_asset) {
  for (auto& m : markets_) {
    if (m.token.base_asset == base_asset)
      return &m;
  }
  return nullptr;
}

// Without a publisher this returns before using a trade number or a random draw.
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
  // Drawn even when the promised shape drops the member below, so a seed gives the same price walk
  // in both shapes.
  data["m"] = (market_rng_() & 1) != 0;
  ++m.next_trade_id;
  if (wire_.promised_only) {
    Json price = Json::object();
    price["p"] = std::move(data["p"]);
    data = std::move(price);
  }
  auto name = stream_name(m.token.base_asset);
  Json msg = Json::object();
  msg["stream"] = name;
  msg["data"] = std::move(data);
  publisher_(StreamKind::Public, name, wire_text(msg));
}

void Exchange::tick_market(Market& m) {
  if (!frozen_) {
    // u runs from -1000 to 1000, so the random part is at most one volatility either way. At a
    // price of 0.5, volatility 0.002 and u = 500 the step is 0.0005, giving 0.5005 without drift.
    auto u = static_cast<std::int64_t>(market_rng_() % 2001) - 1000;
    Decimal delta =
        m.last * m.token.volatility * Decimal(u) * Decimal("0.001") + m.last * m.token.drift;
    Decimal next = (m.last + delta).quantize(-8, Rounding::HalfEven);
    // A fall stops at one price step, since a price of 0 could never move again.
    m.last = next < kPriceStep ? kPriceStep : next;
  }
  // A frozen market keeps publishing trades at its unchanged price.
  for (int i = 0; i < options_.trades_per_tick; ++i) {
    // Sizes run from 0.01 to 5000.00.
    auto size = static_cast<std::int64_t>(market_rng_() % 500000 + 1);
    publish_trade(m, Decimal(size) * Decimal("0.01"));
  }
}

// Status, filled amount and totals are read from the order, so callers update it before reporting.
void Exchange::report(const Order& order, const char* exec_type, const Decimal& last_qty,
                      const Decimal& last_price, const Decimal& last_commission) {
  if (!publisher_ || private_muted(order))
    return;
  const auto& o = order.info;
  auto ms = now_ms();
  // Either this execution's commission or the order's running total: after two fills charged 0.01
  // each, the second report says 0.01 or 0.02.
  const Decimal& commission = wire_.commission_per_execution ? last_commission : o.commission;
  std::string topic = "alpha@" + listen_key_;
  Json msg = Json::object();
  msg["stream"] = topic;
  if (wire_.promised_only) {
    Json r = Json::object();
    r["e"] = "executionReport";
    r["i"] = o.id;
    r["X"] = o.status;
    r["S"] = o.side;
    r["z"] = fix8(o.filled);
    r["l"] = fix8(last_qty);
    r["q"] = fix8(o.quantity);
    r["Z"] = fix8(o.quote);
    r["p"] = fix8(o.price);
    r["n"] = fix8(commission);
    r["N"] = o.commission_asset;
    if (wire_.report_symbol == WireShape::Symbol::Lower)
      r["s"] = lower(o.base_asset + "USDT");
    msg["data"] = std::move(r);
    publisher_(StreamKind::Private, topic, wire_text(msg));
    return;
  }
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
  r["n"] = fix8(commission);
  r["N"] = o.commission_asset;
  r["T"] = ms;
  // A trade's number equals the report number, so it must be read before the next line advances
  // the counter.
  r["t"] = std::string_view(exec_type) == "TRADE" ? next_report_seq_ : -1;
  r["I"] = next_report_seq_++;
  r["w"] = is_open(o);
  r["m"] = false;
  r["M"] = false;
  r["O"] = order.created_ms;
  r["Z"] = fix8(o.quote);
  r["Y"] = fix8(last_qty * last_price);
  r["Q"] = "0.00000000";
  if (wire_.report_symbol == WireShape::Symbol::Lower)
    r["s"] = lower(r["s"].get<std::string>());
  if (wire_.report_symbol == WireShape::Symbol::Absent)
    r.erase("s");
  msg["data"] = std::move(r);
  publisher_(StreamKind::Private, topic, wire_text(msg));
}

// One open order with a silent stream mutes the reports of every order. Once it ends the others
// are heard again, while its own later reports stay muted by the first test.
bool Exchange::private_muted(const Order& order) const {
  using Loss = FillBehaviour::StreamLoss;
  if (order.behaviour.private_stream == Loss::Silent)
    return true;
  return std::any_of(open_ids_.begin(), open_ids_.end(), [this](std::int64_t id) {
    return orders_.at(id).behaviour.private_stream == Loss::Silent;
  });
}

void Exchange::account_update(const Order& order) {
  // Not among the members promised: the promised shape sends none.
  if (!publisher_ || !options_.account_events || wire_.promised_only || private_muted(order))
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
  // token_balance adds a zero entry for a token not held yet, so the update of a new buy can
  // already list it.
  u["B"] = Json::array({entry("USDT", usdt_), entry(base_asset, token_balance(base_asset))});
  std::string topic = "alpha@" + listen_key_;
  Json msg = Json::object();
  msg["stream"] = topic;
  msg["data"] = std::move(u);
  publisher_(StreamKind::Private, topic, wire_text(msg));
}

// when is the time the execution was due, which can lie before the present; the next one is timed
// from it, so late calls do not stretch the schedule.
void Exchange::execute(Order& order, Clock::time_point when,
                       const std::optional<Decimal>& by_hand) {
  auto& o = order.info;
  Market* m = market(o.base_asset);
  if (!m)
    return;
  bool buy = o.side == "BUY";
  bool first = order.executions_done == 0;
  Decimal remaining = o.quantity - o.filled;
  int left = order.behaviour.executions - order.executions_done;
  Decimal q = remaining;
  if (by_hand) {
    q = std::min(*by_hand, remaining);
    order.rested = true;  // it waited in the book: its own price
  } else if (left > 1) {
    // Parts are rounded down to the quantity's own decimals and the last execution takes the rest:
    // 10 in three gives 3, 3 and 4. If a part rounds to 0, as with 2 in three, the whole remainder
    // fills at once.
    Decimal part = (o.quantity / Decimal(order.behaviour.executions))
                       .quantize(std::min(o.quantity.exponent(), 0), Rounding::Down);
    if (part > Decimal(0) && part < remaining)
      q = part;
  }
  bool last = q == remaining;
  // An order that waited in the book fills at its own price; one that did not gets the better of
  // its limit and the last price. A buy at 0.52 with the market at 0.50 pays 0.50.
  Decimal fill_price = order.rested ? o.price
                       : buy        ? std::min(o.price, m->last)
                                    : std::max(o.price, m->last);
  Decimal value = q * fill_price;
  Decimal commission;
  if (buy) {
    // The share of the lock is figured at the limit price and what the fill did not cost goes back
    // to free. For 10 at limit 0.52 filled at 0.50, with the commission in the token, 5.2 leaves
    // the lock, 5 is spent and 0.2 is freed.
    Decimal share = q * o.price;
    if (!options_.buy_commission_in_token)
      share += round_up8(share * options_.buy_commission_rate);
    // Commissions rounded up per part can add up to more than the single rounding at booking, so a
    // share is capped at what is left. The last fill takes it all, so no remnant stays locked.
    if (last || share > order.lock_remaining)
      share = order.lock_remaining;
    usdt_.locked -= share;
    usdt_.free += share - value;
    Balance& b = token_balance(o.base_asset);
    if (options_.buy_commission_in_token) {
      commission = (q * options_.buy_commission_rate).quantize(-8, Rounding::Down);
      b.free += q - commission;
    } else {
      // Capped at what this fill has just freed beyond its value.
      commission = std::min((value * options_.buy_commission_rate).quantize(-8, Rounding::Down),
                            share - value);
      usdt_.free -= commission;
      b.free += q;
    }
    order.lock_remaining -= share;
  } else {
    Balance& b = token_balance(o.base_asset);
    // Sold tokens leave the lock directly, and the proceeds arrive less commission: 10 at 0.5 with
    // a rate of 0.001 brings 4.995 USDT.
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
    // The order leaves the open set but stays in orders_, so the caller's reference remains
    // usable.
    open_ids_.erase(o.id);
    o.closed_seq = ++event_seq_;
    ended_ids_.push_back(o.id);
  }
  order.executions_done++;
  if (!by_hand) {
    // The behaviour's later executions follow from here; a fill by hand starts none.
    order.started = true;
    order.next_exec = when + order.behaviour.interval;
  }
  if (first && order.behaviour.private_stream == FillBehaviour::StreamLoss::Drop && dropper_)
    dropper_(StreamKind::Private);  // queued before the report, which is therefore lost
  report(order, "TRADE", q, fill_price, commission);
  account_update(order);
}

// Works off whatever is due by now, for one token or, with null, for every open order.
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
    // One call can make several executions: with an interval of 0, three executions finish here
    // together. The guard bounds the rounds per order.
    for (int guard = 0; guard < 100000 && is_open(o); ++guard) {
      std::optional<Clock::time_point> exec_at;
      // Once started, later executions follow the interval alone, whatever the price does.
      if (order.started) {
        if (order.next_exec <= now)
          exec_at = order.next_exec;
      } else if (!order.behaviour.never_fill) {
        auto eligible = order.placed + order.behaviour.delay;
        bool marketable = o.side == "BUY" ? o.price >= m->last : o.price <= m->last;
        if (eligible <= now && marketable)
          exec_at = eligible;
        // From here on the order counts as resting. A buy at 0.50 that finds the market at 0.51
        // and later sees 0.49 still pays 0.50.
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
      // The earlier of the two due times wins, so a late call gives the same outcome as a punctual
      // one; on a tie the execution goes first.
      if (cancel_at && (!exec_at || *cancel_at < *exec_at)) {
        cancel(order);
        break;
      }
      execute(order, *exec_at);
    }
  }
}

// Runs the due ticks, the scheduled work and then the orders, which therefore see the newest
// prices. The returned time is at most one second ahead.
Exchange::Clock::time_point Exchange::advance(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto interval = options_.tick_interval;
  if (interval.count() > 0) {
    // At 200 ms a lag of up to 4 s is caught up tick by tick; beyond that the walk resumes from
    // now.
    if (now - next_tick_ > 20 * interval)
      next_tick_ = now;  // skip a backlog after a stall
    while (next_tick_ <= now) {
      for (auto& m : markets_)
        tick_market(m);
      next_tick_ += interval;
    }
  }
  auto scheduled = run_scheduled(now);
  process_orders(now, nullptr);
  auto next = now + 1s;
  if (interval.count() > 0)
    next = std::min(next, next_tick_);
  if (scheduled)
    next = std::min(next, *scheduled);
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

std::optional<Decimal> Exchange::last_price(const std::string& base_asset) const {
  std::lock_guard lock(mutex_);
  for (const auto& m : markets_) {
    if (m.token.base_asset == base_asset)
      return m.last;
  }
  return std::nullopt;
}

// Unknown tokens and prices outside the accepted range are ignored. A price that rounds to 0, such
// as 0.000000004, becomes one step. The trade is published before the orders it fills are
// reported.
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

// Repeats the current price, so no orders are matched.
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

// Orders are matched once, after the last tick, so a price touched only in between fills nothing.
void Exchange::step_market(int ticks) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < ticks; ++i) {
    for (auto& m : markets_)
      tick_market(m);
  }
  process_orders(Clock::now(), nullptr);
}

// Orders already booked keep the copy they were given; the queue still goes before this default.
void Exchange::set_fill_behaviour(const FillBehaviour& behaviour) {
  std::lock_guard lock(mutex_);
  default_fill_ = behaviour;
}

void Exchange::push_fill_behaviour(const FillBehaviour& behaviour, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i)
    queued_fill_.push_back(behaviour);
}

std::size_t Exchange::queued_fill_behaviours() const {
  std::lock_guard lock(mutex_);
  return queued_fill_.size();
}

}  // namespace alpha::sim
