// Placements and the lookup of an order whose outcome is unknown: its reports first,
// then the token's open orders, then (for a buy) the account's gain. An open order
// carries only "orderId" and "baseAsset" for sure, so an order is told by where it came
// from: one that appeared while the placement's outcome was unknown and that is neither
// the user's nor the run's is that placement, when it is the only one.

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;
using engine_detail::id_text;
using engine_detail::string_member;

namespace {

// A member of a report that must equal the expected number (a report promises "S", "q"
// and "p"); compared as decimals, since "0.10" and "0.1" are one price.
bool same_decimal(const Json& item, const char* key, const Decimal& expected) {
  if (!item.is_object() || !item.contains(key))
    return false;
  const auto value = Decimal::from_json(item.at(key));
  return value && *value == expected;
}

std::string joined(const std::set<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids)
    out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

void TradingBot::_journal_lookup(std::string_view outcome,
                                 const std::optional<std::string>& order_id) {
  if (journal_ && pending_placement && pending_placement->journal_intent != 0)
    journal_->order_outcome(pending_placement->journal_intent, outcome, order_id);
}

asio::awaitable<PlaceOrderResult> TradingBot::_place_order_once(const std::string& side,
                                                                Decimal quantity, Decimal price) {
  auto call = [api = api_client.get(), side, base = config_->BASE_ASSET(),
               quote = config_->QUOTE_ASSET(), quantity,
               price] { return api->place_order(side, base, quote, quantity, price); };
  // The intent is on its way to disk before the request leaves.
  last_journal_intent_ = 0;
  if (journal_) {
    last_journal_intent_ = journal_->order_intent(
        {journal_run_, _journal_cycle(), side, price, quantity, journal_now_ms()});
  }
  co_await _before_request();
  // Reports of orders nobody knows yet may be of this placement until its reply says.
  placement_in_flight_ = side;
  PlaceOrderResult result = co_await run_blocking(*executor_, call);
  placement_in_flight_.reset();
  // Refused for the rate, the order was not placed: the state places it again after
  // the wait, at the price of that moment. A lapsed login or a refused region raises
  // here, once the placement is journaled as refused.
  // Only the client tells that this placement met the limit: another caller's may have.
  std::optional<ExchangeStop> refused;
  try {
    _after_request();
  } catch (const ExchangeStop& e) {
    refused = e;
  }
  if (result.rate_limited)
    result.outcome = PlaceOutcome::Refused;
  _note_exchange_reached(result.order_id.has_value() || result.failed_reply.has_value() ||
                         result.rate_limited || refused.has_value());
  if (result.outcome != PlaceOutcome::Refused)
    order_placed_in_run = true;
  if (result.order_id) {
    _add_own_order(*result.order_id, side == "BUY", quantity, price);
    account.settle_held(result.order_id);
  } else if (result.outcome == PlaceOutcome::Refused) {
    account.settle_held(std::nullopt);
  }
  if (journal_) {
    const std::string_view outcome = result.order_id                           ? JOURNAL_PLACED
                                     : result.outcome == PlaceOutcome::Refused ? JOURNAL_REFUSED
                                                                               : JOURNAL_UNKNOWN;
    journal_->order_outcome(last_journal_intent_, outcome, result.order_id);
  }
  if (refused)
    throw *refused;
  co_return result;
}

// An order whose outcome is unknown may stand on the exchange: it is looked for before
// anything is placed again, and one that is found is handed back as if its reply had
// arrived. While it can be neither found nor shown absent, nothing is placed.
asio::awaitable<PlaceOrderResult> TradingBot::_place_order(const char* side, Decimal quantity,
                                                           Decimal price) {
  const std::string side_text(side);
  // Open orders of which one may be the run's, and which one is unknown: nothing more
  // goes out beside them.
  if (!ambiguous_orders_.empty())
    co_return PlaceOrderResult{};
  if (pending_placement) {
    const Lookup earlier = co_await _find_pending_order();
    if (earlier.kind == Lookup::Kind::Unresolved || earlier.kind == Lookup::Kind::Ambiguous)
      co_return PlaceOrderResult{};
    const PendingPlacement pending = *pending_placement;
    const bool same_side = pending.side == side_text;
    pending_placement.reset();
    if (earlier.kind == Lookup::Kind::Filled) {
      _count_unseen_fill(pending.side, earlier.bought, pending.price, pending.quantity);
      if (same_side)
        co_return PlaceOrderResult{};
    }
    if (earlier.kind == Lookup::Kind::Found && same_side)
      co_return PlaceOrderResult{earlier.order_id, std::nullopt, PlaceOutcome::Placed};
  }
  // What the cycle holds before the placement: a buy that fills at once while its
  // reply is lost shows neither in the open orders nor, with a silent stream, in a
  // report; the account's gain over this tells it.
  const Decimal holding_before = remaining_sell_qty;
  const std::uint64_t reports_before = reports_seen_;
  _forget_old_reports();
  PlaceOrderResult result = co_await _place_order_once(side_text, quantity, price);
  if (result.order_id || result.outcome != PlaceOutcome::Unknown)
    co_return result;
  pending_placement = PendingPlacement{
      side_text, quantity, price, holding_before, last_journal_intent_, reports_before};
  const Lookup lookup = co_await _find_pending_order();
  if (lookup.kind == Lookup::Kind::Unresolved || lookup.kind == Lookup::Kind::Ambiguous)
    co_return result;
  pending_placement.reset();
  if (lookup.kind == Lookup::Kind::Found)
    co_return PlaceOrderResult{lookup.order_id, std::nullopt, PlaceOutcome::Placed};
  if (lookup.kind == Lookup::Kind::Filled) {
    _count_unseen_fill(side_text, lookup.bought, price, quantity);
    co_return PlaceOrderResult{};
  }
  co_return result;
}

void TradingBot::_count_unseen_fill(const std::string& side, const Decimal& quantity,
                                    const Decimal& price, const Decimal& offered) {
  if (side == "BUY") {
    _count_unseen_buy(quantity, price);
    if (offered > quantity)
      unseen_buy_gap_ += offered - quantity;
    return;
  }
  // Sold, as far as the account tells: at the limit price, as an estimate.
  remaining_sell_qty = remaining_sell_qty > quantity ? remaining_sell_qty - quantity : Decimal(0);
  cycle_fills.push_back(CycleFill{false, quantity, quantity * price, price, true});
  add_fill_line(estimated_sums_, {false, quantity, quantity * price, price, Decimal(0), "USDT"},
                config_->BASE_ASSET());
}

void TradingBot::_count_unseen_buy(const Decimal& bought, const Decimal& price,
                                   const std::optional<std::string>& order_id) {
  const Decimal value = bought * price;
  remaining_sell_qty += bought;
  cycle_bought_value += value;
  is_cycle_trade_success = true;
  unseen_buy_counted_ = true;
  // Settled from the account: the limit price stands in for the fill's.
  cycle_fills.push_back(CycleFill{true, bought, value, price, true});
  if (order_id)
    estimated_fill_of_.insert_or_assign(*order_id, std::pair{bought, price});
  else
    _add_estimated_buy(bought, price);
}

void TradingBot::_add_estimated_buy(const Decimal& bought, const Decimal& price) {
  add_fill_line(estimated_sums_, {true, bought, bought * price, price, Decimal(0), "USDT"},
                config_->BASE_ASSET());
}

void TradingBot::_drop_pending_placement() {
  if (!pending_placement)
    return;
  // Whatever it did shows in the account from here on; the run's figures cannot tell.
  ++unknown_placements_;
  if (pending_placement->side == "BUY") {
    unknown_buy_value_ += pending_placement->quantity * pending_placement->price;
    unknown_buy_quantity_ += pending_placement->quantity;
  } else {
    unknown_sell_quantity_ += pending_placement->quantity;
  }
  account.settle_held(std::nullopt);
  pending_placement.reset();
}

std::optional<std::string> TradingBot::_pending_in_reports() const {
  if (!pending_placement || !ambiguous_orders_.empty())
    return std::nullopt;
  const PendingPlacement& pending = *pending_placement;
  for (const auto& [id, report] : order_reports) {
    if (own_order_ids.contains(id) || inherited_order_ids_.contains(id) ||
        account.is_baseline_order(id) || account.is_user_order(id) ||
        string_member(report, "S") != pending.side)
      continue;
    // An order whose first report came before this placement was sent is an earlier one.
    const auto first = first_report_of_.find(id);
    if (first == first_report_of_.end() || first->second <= pending.reports_before)
      continue;
    if (same_decimal(report, "q", pending.quantity) && same_decimal(report, "p", pending.price))
      return id;
  }
  return std::nullopt;
}

std::vector<std::string> TradingBot::_pending_candidates(
    const std::vector<Json>& open_orders) const {
  std::vector<std::string> candidates;
  if (!pending_placement)
    return candidates;
  const PendingPlacement& pending = *pending_placement;
  const std::string base = config_->BASE_ASSET();
  for (const Json& order : open_orders) {
    if (!order.is_object() || string_member(order, "baseAsset") != base ||
        !order.contains("orderId"))
      continue;
    const std::string id = id_text(order.at("orderId"));
    if (own_order_ids.contains(id) || inherited_order_ids_.contains(id) ||
        account.is_baseline_order(id) || account.is_user_order(id))
      continue;
    // Reported before the placement was sent: an earlier order, the user's.
    if (const auto first = first_report_of_.find(id);
        first != first_report_of_.end() && first->second <= pending.reports_before)
      continue;
    // A member it does carry may still rule it out.
    if (const auto latest = latest_report_of_.find(id);
        latest != latest_report_of_.end() && latest->second.has_side &&
        latest->second.buy != (pending.side == "BUY"))
      continue;
    if (!_open_order_may_be(order, pending.side, pending.quantity, pending.price))
      continue;
    candidates.push_back(id);
  }
  return candidates;
}

void TradingBot::_note_ambiguous(const std::vector<std::string>& candidates) {
  ambiguous_orders_.insert(candidates.begin(), candidates.end());
  _journal_lookup(JOURNAL_UNKNOWN, std::nullopt);
  _log(fmt::format("⚠️ 结果未知的{}单无法确认：交易所有 {} "
                   "个可能是它的挂单（{}），不再下单，"
                   "执行最终清扫后停止。",
                   pending_placement ? pending_placement->side : std::string("?"),
                   candidates.size(), joined(ambiguous_orders_)),
       "SUMMARY");
}

std::vector<Json> TradingBot::_own_open_orders(const std::vector<Json>& open_orders) {
  const std::string base = config_->BASE_ASSET();
  // An order of unknown outcome that the open orders show is adopted first.
  if (pending_placement && ambiguous_orders_.empty()) {
    std::optional<std::string> adopted = _pending_in_reports();
    if (!adopted) {
      const std::vector<std::string> candidates = _pending_candidates(open_orders);
      if (candidates.size() == 1)
        adopted = candidates.front();
      else if (candidates.size() > 1)
        _note_ambiguous(candidates);
    }
    if (adopted) {
      _adopt_found_order(pending_placement->side, *adopted);
      pending_placement.reset();
    }
  }
  std::vector<Json> own;
  std::set<std::string> open_ids;
  for (const Json& order : open_orders) {
    if (!order.is_object() || !order.contains("orderId"))
      continue;
    const std::string id = id_text(order.at("orderId"));
    open_ids.insert(id);
    if (string_member(order, "baseAsset") == base &&
        (own_order_ids.contains(id) || inherited_order_ids_.contains(id)))
      own.push_back(order);
  }
  // An own order not among the open ones has ended, whether or not its final report came.
  std::vector<std::string> gone;
  for (const std::string& id : own_order_ids) {
    if (!open_ids.contains(id) && !ended_fill_of_.contains(id))
      gone.push_back(id);
  }
  // Without a cancel of ours it filled: a sell of the run is counted as sold in full
  // until a report says otherwise. After a cancel that was not accepted it may have been
  // cancelled instead: still counted as sold (the account cannot tell its tokens from a
  // trade of the user's), and named at the end as what the run may still hold.
  for (const std::string& id : gone) {
    vanished_order_ids_.insert(id);
    _end_own_order(id);
  }
  return own;
}

void TradingBot::_adopt_found_order(const std::string& side, const std::string& id) {
  _note_exchange_reached(true);
  if (pending_placement)
    _add_own_order(id, side == "BUY", pending_placement->quantity, pending_placement->price);
  else
    _add_own_order(id, side == "BUY", Decimal(0), Decimal(0));
  account.settle_held(id);
  _journal_lookup(JOURNAL_FOUND, id);
  _log(fmt::format("🔎 结果未知的{}单已在交易所找到: {}，按已下单处理。", side, id), "INFO");
}

asio::awaitable<TradingBot::Lookup> TradingBot::_find_pending_order() {
  const PendingPlacement pending = *pending_placement;
  const std::string base = config_->BASE_ASSET();
  const auto found = [&](const std::string& id) {
    _adopt_found_order(pending.side, id);
    return Lookup{Lookup::Kind::Found, id};
  };
  if (!ambiguous_orders_.empty())
    co_return Lookup{Lookup::Kind::Ambiguous};

  // The stream reports an accepted order within moments; a short wait lets a late
  // report arrive.
  const auto deadline = clock_->now() + std::chrono::seconds(5);
  for (;;) {
    if (const std::optional<std::string> id = _pending_in_reports())
      co_return found(*id);
    const auto now = clock_->now();
    // After a Stop the open orders alone decide; the final cleanup follows.
    if (now >= deadline || stop_requested)
      break;
    using namespace asio::experimental::awaitable_operators;
    co_await (report_signal_.wait_for(*clock_, deadline - now) || stop_event_.wait());
  }

  const std::optional<std::vector<Json>> orders = co_await _get_open_orders();
  if (!orders) {
    _log(fmt::format("⚠️ "
                     "结果未知的{}单暂时无法确认（查询挂单失败），不重新下单。",
                     pending.side),
         "WARNING");
    co_return Lookup{};
  }
  // A report may have come while the open orders were read.
  if (const std::optional<std::string> id = _pending_in_reports())
    co_return found(*id);
  const std::vector<std::string> candidates = _pending_candidates(*orders);
  if (candidates.size() == 1)
    co_return found(candidates.front());
  if (candidates.size() > 1) {
    _note_ambiguous(candidates);
    co_return Lookup{Lookup::Kind::Ambiguous};
  }
  // A trade of an order that does not say its side moved the account as much as the
  // placement may have: the account cannot tell.
  if (account.holds_trade_of_unknown_side()) {
    _log(fmt::format("⚠️ "
                     "结果未知的{}单暂时无法确认（另有未注明买卖方向的成交），"
                     "不重新下单。",
                     pending.side),
         "WARNING");
    co_return Lookup{};
  }
  if (pending.side == "BUY") {
    // Filled at once, the buy is not open; without its report only the account's
    // gain since before the placement tells a fill from an order never booked.
    const std::optional<OwnHolding> holding = co_await _read_own_holding();
    if (!holding) {
      _log(
          "⚠️ "
          "结果未知的BUY单暂时无法确认（查询余额失败），不重新下单。",
          "WARNING");
      co_return Lookup{};
    }
    // Trades that no report told of moved the account: it cannot tell a fill from an
    // order never booked.
    if (!_is_dust(holding->unexplained, pending.price)) {
      _log(
          "⚠️ "
          "结果未知的BUY单暂时无法确认（账户余额有无法解释的变动），不重新下单。",
          "WARNING");
      co_return Lookup{};
    }
    // Dust is no fill; a doubt reads as filled, which sells, rather than as absent,
    // which would buy a second time.
    const Decimal gained = holding->own - leftover_ - pending.holding_before;
    if (!_is_dust(gained, pending.price)) {
      // It was booked and filled; its id stays unknown. More than it could buy, beyond
      // dust, is not the run's: the account's owner keeps it.
      const Decimal bought = std::min(gained, pending.quantity);
      if (!_is_dust(gained - bought, pending.price)) {
        const Decimal foreign = gained - bought;
        account.add_to_baseline(foreign);
        _log(fmt::format("⚠️ 账户中多出 {} "
                         "{}，无法归属于本次运行的订单，不会卖出。",
                         foreign.to_string(), base),
             "SUMMARY");
      }
      account.settle_held(std::nullopt);
      _journal_lookup(JOURNAL_FOUND, std::nullopt);
      _log(fmt::format("🔎 结果未知的BUY单已成交（代币余额增加 {}），按已买入处理。",
                       bought.to_string()),
           "INFO");
      co_return Lookup{Lookup::Kind::Filled, {}, bought};
    }
  }
  if (pending.side == "SELL") {
    // Filled at once, the sell is not open either; without its report only the account
    // tells it from an order never booked: the tokens it offered are gone or not.
    const std::optional<OwnHolding> holding = co_await _read_own_holding();
    if (!holding || !_is_dust(holding->unexplained, pending.price)) {
      _log(
          "⚠️ "
          "结果未知的SELL单暂时无法确认（账户余额无法确认），不重新下单。",
          "WARNING");
      co_return Lookup{};
    }
    // It could offer only what the run held: at least its own quantity.
    const Decimal before = leftover_ + std::max(pending.holding_before, pending.quantity);
    const Decimal gone = before > holding->own ? before - holding->own : Decimal(0);
    const Decimal sold = std::min(gone, pending.quantity);
    if (!_is_dust(sold, pending.price)) {
      account.settle_held(std::nullopt);
      _journal_lookup(JOURNAL_FOUND, std::nullopt);
      _log(fmt::format("🔎 结果未知的SELL单已成交（代币余额减少 {}），按已卖出处理。",
                       sold.to_string()),
           "INFO");
      co_return Lookup{Lookup::Kind::Filled, {}, sold};
    }
  }
  account.settle_held(std::nullopt);
  _journal_lookup(JOURNAL_ABSENT, std::nullopt);
  absent_placements_.push_back(
      AbsentPlacement{pending.side, pending.quantity, pending.price, pending.journal_intent});
  if (absent_placements_.size() > kAbsentPlacementsKept)
    absent_placements_.pop_front();
  _log(fmt::format("🔎 结果未知的{}单不在交易所，确认未下单。", pending.side), "INFO");
  co_return Lookup{Lookup::Kind::Absent, {}, {}};
}

}  // namespace alpha
