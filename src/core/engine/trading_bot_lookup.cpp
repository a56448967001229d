// Placements and the lookup of an order whose outcome is unknown: its reports first,
// then the token's open orders, then the account, which can only say that it may have
// traded. Every placement is an entry of the ledger from before it is sent; a lookup
// that cannot tell leaves it there, unknown, never absent.

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;
using engine_detail::id_text;
using engine_detail::string_member;

namespace {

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
  const std::uint64_t reports_before = reports_seen_;
  co_await _before_request();
  // In the ledger before it leaves: from here on it may exist.
  const RunLedger::Key key = ledger.place(side == "BUY", quantity, price, ledger_cycle());
  // Reports of orders nobody knows yet may be of this placement until its reply says.
  placement_in_flight_ =
      PendingPlacement{side, quantity, price, key, last_journal_intent_, reports_before};
  PlaceOrderResult result;
  try {
    result = co_await run_blocking(*executor_, call);
  } catch (...) {
    // The client turns what may have reached the exchange into an outcome; a failure it
    // raises is one that never left, counted by the run loop.
    placement_in_flight_.reset();
    ledger.drop(key);
    throw;
  }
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
    _book(key, *result.order_id);
    account.settle_held(result.order_id);
  } else if (result.outcome == PlaceOutcome::Refused) {
    ledger.drop(key);
    account.settle_held(std::nullopt);
  } else {
    pending_placement =
        PendingPlacement{side, quantity, price, key, last_journal_intent_, reports_before};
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
    const PendingPlacement pending = *pending_placement;
    const Lookup earlier = co_await _find_pending_order();
    if (earlier.kind == Lookup::Kind::Unresolved || earlier.kind == Lookup::Kind::Ambiguous)
      co_return PlaceOrderResult{};
    // It may have traded: what it did is named at the end, and nothing is placed beside
    // a buy that may have bought.
    if (earlier.kind == Lookup::Kind::Unknown)
      co_return PlaceOrderResult{};
    if (earlier.kind == Lookup::Kind::Found && pending.side == side_text)
      co_return PlaceOrderResult{earlier.order_id, std::nullopt, PlaceOutcome::Placed};
  }
  _forget_old_reports();
  PlaceOrderResult result = co_await _place_order_once(side_text, quantity, price);
  if (result.order_id) {
    never_booked_in_a_row_ = 0;
    co_return result;
  }
  if (result.outcome != PlaceOutcome::Unknown)
    co_return result;
  const Lookup lookup = co_await _find_pending_order();
  if (lookup.kind == Lookup::Kind::Found) {
    never_booked_in_a_row_ = 0;
    co_return PlaceOrderResult{lookup.order_id, std::nullopt, PlaceOutcome::Placed};
  }
  if (lookup.kind == Lookup::Kind::Absent)
    ++never_booked_in_a_row_;
  co_return result;
}

void TradingBot::_give_up_pending() {
  if (!pending_placement)
    return;
  // It may exist and may have traded: its span stays open, named at the end.
  ledger.ended(pending_placement->key);
  account.settle_held(std::nullopt);
  _journal_lookup(JOURNAL_UNKNOWN, std::nullopt);
  pending_placement.reset();
}

std::vector<std::string> TradingBot::_reported_as_pending() const {
  std::vector<std::string> matches;
  if (!pending_placement)
    return matches;
  const PendingPlacement& pending = *pending_placement;
  for (const auto& [id, seen] : seen_) {
    // An order whose first report came before this placement was sent is an earlier one.
    if (seen.first <= pending.reports_before || ledger.is_own(id) ||
        account.is_baseline_order(id) || account.is_user_order(id))
      continue;
    if (seen.side == pending.side && seen.quantity == pending.quantity &&
        seen.price == pending.price)
      matches.push_back(id);
  }
  return matches;
}

TradingBot::Lookup TradingBot::_pending_in_reports() const {
  if (!ambiguous_orders_.empty())
    return {};
  const std::vector<std::string> matches = _reported_as_pending();
  if (matches.size() == 1)
    return Lookup{Lookup::Kind::Found, matches.front()};
  if (matches.size() > 1)
    return Lookup{Lookup::Kind::Ambiguous, {}};
  return {};
}

TradingBot::Candidates TradingBot::_pending_candidates(const std::vector<Json>& open_orders) const {
  Candidates candidates;
  if (!pending_placement)
    return candidates;
  const PendingPlacement& pending = *pending_placement;
  const std::string base = config_->BASE_ASSET();
  for (const Json& order : open_orders) {
    if (!order.is_object() || string_member(order, "baseAsset") != base ||
        !order.contains("orderId"))
      continue;
    const std::string id = id_text(order.at("orderId"));
    if (ledger.is_own(id) || account.is_baseline_order(id) || account.is_user_order(id))
      continue;
    // Reported before the placement was sent, or as another order than it: not it.
    if (const auto seen = seen_.find(id); seen != seen_.end()) {
      const Seen& s = seen->second;
      if (s.first <= pending.reports_before || (!s.side.empty() && s.side != pending.side) ||
          (s.quantity && *s.quantity != pending.quantity) || (s.price && *s.price != pending.price))
        continue;
    }
    bool full = false;
    if (!_open_order_may_be(order, pending.side, pending.quantity, pending.price, &full))
      continue;
    (full ? candidates.full : candidates.bare).push_back(id);
  }
  return candidates;
}

void TradingBot::_note_ambiguous(const std::vector<std::string>& candidates) {
  ambiguous_orders_.insert(candidates.begin(), candidates.end());
  const std::string side = pending_placement ? pending_placement->side : std::string("?");
  _give_up_pending();
  _log(fmt::format("⚠️ 结果未知的{}单无法确认：交易所有 {} "
                   "个可能是它的挂单（{}），不再下单，"
                   "执行最终清扫后停止。",
                   side, candidates.size(), joined(ambiguous_orders_)),
       "SUMMARY");
}

std::vector<Json> TradingBot::_own_open_orders(const std::vector<Json>& open_orders) {
  const std::string base = config_->BASE_ASSET();
  // An order of unknown outcome that the reports or the open orders show is adopted first.
  if (pending_placement && ambiguous_orders_.empty()) {
    const Lookup reported = _pending_in_reports();
    if (reported.kind == Lookup::Kind::Found) {
      _adopt_found_order(reported.order_id);
    } else {
      const Candidates candidates = _pending_candidates(open_orders);
      if (candidates.full.size() == 1 && candidates.bare.empty()) {
        _adopt_found_order(candidates.full.front());
      } else if (!candidates.full.empty() || !candidates.bare.empty() ||
                 reported.kind == Lookup::Kind::Ambiguous) {
        std::vector<std::string> ids = candidates.full;
        ids.insert(ids.end(), candidates.bare.begin(), candidates.bare.end());
        _note_ambiguous(ids);
      }
    }
  }
  std::vector<Json> own;
  std::set<std::string> open_ids;
  for (const Json& order : open_orders) {
    if (!order.is_object() || !order.contains("orderId"))
      continue;
    const std::string id = id_text(order.at("orderId"));
    open_ids.insert(id);
    if (string_member(order, "baseAsset") == base && ledger.find(id) != nullptr)
      own.push_back(order);
  }
  // An order of the run not among the open ones trades no more, whether or not its final
  // report came; what it filled stays open in its span until a report says.
  std::vector<std::string> gone;
  for (const auto& [key, entry] : ledger.entries()) {
    if (entry.order_id && entry.may_trade && !open_ids.contains(*entry.order_id))
      gone.push_back(*entry.order_id);
  }
  for (const std::string& id : gone)
    ledger.ended(id);
  return own;
}

void TradingBot::_adopt_found_order(const std::string& id) {
  _note_exchange_reached(true);
  const PendingPlacement pending = *pending_placement;
  _book(pending.key, id);
  account.settle_held(id);
  _journal_lookup(JOURNAL_FOUND, id);
  pending_placement.reset();
  _log(fmt::format("🔎 结果未知的{}单已在交易所找到: {}，按已下单处理。", pending.side, id), "INFO");
}

asio::awaitable<TradingBot::Lookup> TradingBot::_find_pending_order() {
  const PendingPlacement pending = *pending_placement;
  const auto found = [&](const std::string& id) {
    _adopt_found_order(id);
    return Lookup{Lookup::Kind::Found, id};
  };
  if (!ambiguous_orders_.empty())
    co_return Lookup{Lookup::Kind::Ambiguous};
  const auto ambiguous = [&](std::vector<std::string> ids) {
    _note_ambiguous(ids);
    return Lookup{Lookup::Kind::Ambiguous};
  };
  // Neither found nor shown absent: nothing is placed again until a later look tells.
  const auto not_yet = [&](std::string_view why) {
    _log(fmt::format("⚠️ 结果未知的{}单暂时无法确认（{}），不重新下单。",
                     pending.side, why),
         "WARNING");
    return Lookup{};
  };

  // The stream reports an accepted order within moments; a short wait lets a late
  // report arrive.
  const auto deadline = clock_->now() + std::chrono::seconds(5);
  for (;;) {
    const Lookup reported = _pending_in_reports();
    if (reported.kind == Lookup::Kind::Found)
      co_return found(reported.order_id);
    if (reported.kind == Lookup::Kind::Ambiguous)
      break;
    const auto now = clock_->now();
    // After a Stop the open orders alone decide; the final cleanup follows.
    if (now >= deadline || stop_requested)
      break;
    using namespace asio::experimental::awaitable_operators;
    co_await (report_signal_.wait_for(*clock_, deadline - now) || stop_event_.wait());
  }

  const std::optional<std::vector<Json>> orders = co_await _get_open_orders();
  if (!orders)
    co_return not_yet("查询挂单失败");
  // A report may have come while the open orders were read.
  const Lookup reported = _pending_in_reports();
  if (reported.kind == Lookup::Kind::Found)
    co_return found(reported.order_id);
  const Candidates candidates = _pending_candidates(*orders);
  if (reported.kind == Lookup::Kind::Ambiguous || candidates.full.size() > 1 ||
      !candidates.bare.empty()) {
    // Two reports, or two orders, or an order that says too little: which one is the
    // run's cannot be told.
    std::vector<std::string> ids = candidates.full;
    ids.insert(ids.end(), candidates.bare.begin(), candidates.bare.end());
    const std::vector<std::string> reported = _reported_as_pending();
    ids.insert(ids.end(), reported.begin(), reported.end());
    co_return ambiguous(std::move(ids));
  }
  if (candidates.full.size() == 1)
    co_return found(candidates.full.front());
  // A trade of an order that does not say its side moved the account as much as the
  // placement may have: the account cannot tell.
  if (account.holds_trade_of_unknown_side())
    co_return not_yet("另有未注明买卖方向的成交");
  // Neither reported nor open. What the reports held meanwhile said is the user's and
  // moves the user's part before the account is read.
  account.settle_held(std::nullopt);
  const std::optional<AccountView::Balance> balance = co_await _read_balance();
  if (!balance)
    co_return not_yet("查询余额失败");
  // Filled at once, a buy is not open either: an account that gained as it would have
  // leaves it unknown (the user's trade unseen looks the same); one that did not shows
  // it never traded.
  const RunLedger::Span without = ledger.holding(pending.key);
  const Decimal tolerance = latest_price > Decimal(0)
                                ? std::max(config_->QUANTITY_PRECISION(),
                                           engine_detail::DUST_VALUE_THRESHOLD() / latest_price)
                                : config_->QUANTITY_PRECISION();
  // A sell is never taken for absent: the user's trade unseen can hide that its tokens
  // went, and selling them again would sell the user's.
  const bool moved =
      pending.side != "BUY" || balance->held > account.baseline() + without.most + tolerance;
  if (moved) {
    _give_up_pending();
    _log(fmt::format("⚠️ "
                     "结果未知的{}单可能已成交（账户余额变动与之相符，但没有成交回报），"
                     "无法确认，不再下单。",
                     pending.side),
         "SUMMARY");
    co_return Lookup{Lookup::Kind::Unknown};
  }
  ledger.drop(pending.key);
  _journal_lookup(JOURNAL_ABSENT, std::nullopt);
  absent_placements_.push_back(AbsentPlacement{pending.side, pending.quantity, pending.price,
                                               pending.journal_intent, reports_seen_,
                                               ledger_cycle()});
  if (absent_placements_.size() > kAbsentPlacementsKept)
    absent_placements_.pop_front();
  pending_placement.reset();
  _log(fmt::format("🔎 结果未知的{}单不在交易所，确认未下单。", pending.side), "INFO");
  co_return Lookup{Lookup::Kind::Absent, {}};
}

}  // namespace alpha
