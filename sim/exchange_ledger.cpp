// The ledger: USDT and token balances, the funds an order locks when booked and frees
// when cancelled, the orders kept after they end, and the ledger's in-process control.

#include "sim/exchange.h"

#include <cstdint>
#include <string>
#include <vector>

#include "sim/exchange_internal.h"

namespace alpha::sim {

// Moves USDT and tokens between free and locked as orders are booked and cancelled, and hands out
// copies of that state. book checks an order, locks its funds, stores it and then runs
// process_orders, so an order can be filled before book returns; cancel gives back what is still
// locked. Ended orders stay in orders_ for lookups until a later booking trims them. book, cancel,
// book_user_order and fill_owner_order take no lock themselves and rely on their caller holding
// mutex_.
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

// Adds a zero balance the first time an asset is asked for and notes it in wallet_order_, so that
// list keeps first-use order without duplicates.
Balance& Exchange::token_balance(const std::string& base_asset) {
  auto it = token_balances_.find(base_asset);
  if (it == token_balances_.end()) {
    wallet_order_.push_back(base_asset);
    it = token_balances_.emplace(base_asset, Balance{}).first;
  }
  return it->second;
}

// Every refusal returns before an amount is moved or an order number used. A given behaviour marks
// the order as the user's; without one the scripted behaviours apply.
Exchange::Booking Exchange::book(const std::string& base, const std::string& side,
                                 const Decimal& price, const Decimal& qty,
                                 const std::optional<FillBehaviour>& behaviour, bool report_new) {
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
    // A buy locks its full cost at the limit price, plus the commission when that is paid in USDT.
    // The commission is rounded up here and down in execute, so the lock covers it: a cost of
    // 0.00012345 at a rate of 0.001 gives 0.00000012345, locked as 0.00000013 and charged as
    // 0.00000012.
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
    // The front entry is used up by this order even when the draw below discards it.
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
  // Delays count from this Clock time; created_ms is the wall-clock time the reports carry.
  o.placed = Clock::now();
  o.created_ms = now_ms();
  o.lock_remaining = lock_amount;
  // Openings and endings draw on one counter, so their numbers can be compared across orders.
  o.info.opened_seq = ++event_seq_;
  auto id = o.info.id;
  // Here, not where an order ends: the one that ended may still be in use there.
  forget_ended_orders();
  auto& stored = orders_.emplace(id, std::move(o)).first->second;
  // process_orders walks open_ids_, so the order has to be in it before the call below.
  open_ids_.insert(id);
  // Sent before matching, so NEW goes out ahead of a TRADE for the same order.
  if (report_new) {
    report(stored, "NEW", Decimal(0), Decimal(0), Decimal(0));
    account_update(stored);
  }
  // stored stays valid throughout: filling and cancelling only queue ids in ended_ids_, and
  // nothing in this walk erases from orders_.
  process_orders(Clock::now(), &stored.info.base_asset);
  if (waker_)
    waker_();
  return {.id = id};
}

// The order must still be open; a second call would queue its id in ended_ids_ twice. Only the
// unfilled part's lock returns: a buy of 10 at 0.5 that locked 5 and has filled 4 gives back 3.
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
  // Only the report is lost; the account update below still shows the freed funds.
  if (!order.behaviour.cancel_report_lost)
    report(order, "CANCELED", Decimal(0), Decimal(0), Decimal(0));
  account_update(order);
}

// Drops the orders that ended first. With a limit of 2 and 5, 7, 9 ended in that order, 5 goes.
// Open orders are not in this queue, so they are kept however old they are.
void Exchange::forget_ended_orders() {
  while (ended_ids_.size() > options_.max_ended_orders) {
    orders_.erase(ended_ids_.front());
    ended_ids_.pop_front();
  }
}

// Balances and orders are copied under one lock, so they agree with each other. Without
// include_orders the snapshot's order lookups find nothing.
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

// Replaces the free amount only; what open orders have locked stays. A negative amount becomes 0.
void Exchange::set_funding_usdt(const Decimal& free) {
  std::lock_guard lock(mutex_);
  usdt_.free = free.is_negative() ? Decimal(0) : free;
}

void Exchange::set_token_balance(const std::string& base_asset, const Decimal& free) {
  std::lock_guard lock(mutex_);
  token_balance(base_asset).free = free.is_negative() ? Decimal(0) : free;
}

// False for an id that is unknown, already ended or forgotten.
bool Exchange::exchange_cancel(std::int64_t order_id) {
  std::lock_guard lock(mutex_);
  auto it = orders_.find(order_id);
  if (it == orders_.end() || !is_open(it->second.info))
    return false;
  cancel(it->second);
  return true;
}

// The token and side are checked here because book takes any side other than BUY as a sell.
std::optional<std::int64_t> Exchange::book_user_order(const std::string& base_asset,
                                                      const std::string& side, const Decimal& price,
                                                      const Decimal& quantity,
                                                      const FillBehaviour& behaviour,
                                                      std::string* error, bool report_new) {
  auto fail = [&](std::string why) -> std::optional<std::int64_t> {
    if (error)
      *error = std::move(why);
    return std::nullopt;
  };
  if (!market(base_asset))
    return fail("unknown token: " + base_asset);
  if (side != "BUY" && side != "SELL")
    return fail("side must be BUY or SELL");
  auto booked = book(base_asset, side, price, quantity, behaviour, report_new);
  if (booked.refusal) {
    // book refuses with a wire reply, so the reason is read back out of its JSON body.
    auto j = parse_json(booked.refusal->body);
    auto message = j ? string_member(*j, "message") : std::nullopt;
    return fail(message.value_or("refused"));
  }
  return booked.id;
}

// The order never fills by itself, only through fill_user_order. With in_stream_gap the private
// connections are dropped first and no NEW report is sent, so the order appears without the stream
// having told of it.
std::optional<std::int64_t> Exchange::place_user_order(const std::string& base_asset,
                                                       const std::string& side,
                                                       const Decimal& price,
                                                       const Decimal& quantity, std::string* error,
                                                       bool in_stream_gap) {
  std::lock_guard lock(mutex_);
  if (in_stream_gap && market(base_asset) && dropper_)
    dropper_(StreamKind::Private);  // the connections go before anything of the order is sent
  return book_user_order(base_asset, side, price, quantity, FillBehaviour{.never_fill = true},
                         error, !in_stream_gap);
}

std::optional<std::int64_t> Exchange::place_manual_order(const std::string& base_asset,
                                                         const std::string& side,
                                                         const std::optional<Decimal>& price,
                                                         const Decimal& quantity,
                                                         std::string* error) {
  std::lock_guard lock(mutex_);
  // Without a price an unknown token gives 0, but book_user_order refuses the token before that
  // price is looked at.
  Market* m = market(base_asset);
  // At the market: the last price as it is under this lock, so it fills at once.
  Decimal at = price ? *price : m ? m->last : Decimal(0);
  return book_user_order(base_asset, side, at, quantity, FillBehaviour{}, error);
}

std::optional<OrderInfo> Exchange::fill_user_order(std::int64_t order_id,
                                                   const std::optional<Decimal>& quantity,
                                                   std::string* error) {
  std::lock_guard lock(mutex_);
  return fill_owner_order(order_id, quantity, error);
}

// Fills only the user's own open orders; no quantity means the whole remainder. With 10 ordered
// and 4 filled, 6 is the most it accepts.
std::optional<OrderInfo> Exchange::fill_owner_order(std::int64_t order_id,
                                                    const std::optional<Decimal>& quantity,
                                                    std::string* error) {
  auto fail = [&](std::string why) -> std::optional<OrderInfo> {
    if (error)
      *error = std::move(why);
    return std::nullopt;
  };
  auto it = orders_.find(order_id);
  if (it == orders_.end() || !it->second.info.user || !is_open(it->second.info))
    return fail("no open order of the user's: " + std::to_string(order_id));
  Order& order = it->second;
  Decimal remaining = order.info.quantity - order.info.filled;
  Decimal q = quantity.value_or(remaining);
  if (q <= Decimal(0) || q > remaining || q.quantize(-8, Rounding::Down) != q)
    return fail("quantity must be above 0, at most the " + remaining.to_string() +
                " still open, 8 decimals at most");
  execute(order, Clock::now(), q);
  return order.info;
}

}  // namespace alpha::sim
