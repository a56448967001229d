// The account view: the user's part of the account, kept current from the user's own
// orders' reports, and a balance entry's figures.

#include "core/engine/account_view.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace alpha {

namespace {

// A member read as an exact decimal: 0 when missing; a value that is no number throws.
Decimal balance_member(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end())
    return Decimal(0);
  if (auto value = Decimal::from_json(*it))
    return *value;
  throw std::invalid_argument(fmt::format("balance member \"{}\" is no number", key));
}

Decimal positive(const Decimal& value) {
  return value > Decimal(0) ? value : Decimal(0);
}

}  // namespace

void AccountView::set_baseline(Decimal holding,
                               std::map<std::string, std::optional<Decimal>> orders) {
  holding_ = std::move(holding);
  start_orders_ = std::move(orders);
  noted_ = true;
}

std::set<std::string> AccountView::baseline_order_ids() const {
  std::set<std::string> ids;
  for (const auto& [id, filled] : start_orders_)
    ids.insert(id);
  return ids;
}

Decimal AccountView::apply(bool buy, const Decimal& traded, const Decimal& token_fees,
                           bool token_known) {
  // A report that does not say its token may be of another one: it moves nothing. The
  // run's sells stay bounded by its own fills either way.
  if (!token_known || traded <= Decimal(0))
    return Decimal(0);
  const Decimal change = buy ? traded - token_fees : Decimal(0) - traded;
  holding_ = positive(holding_ + change);
  return change;
}

void AccountView::remember_user_order(const std::string& id, const Decimal& filled) {
  if (user_orders_.insert_or_assign(id, filled).second) {
    user_order_ids_.push_back(id);
    while (user_order_ids_.size() > kUserOrdersKept) {
      user_orders_.erase(user_order_ids_.front());
      user_order_ids_.pop_front();
    }
  }
}

Decimal AccountView::note_user_report(const std::string& id, const Execution& execution) {
  Decimal before;
  if (const auto known = user_orders_.find(id); known != user_orders_.end()) {
    before = known->second;
  } else if (const auto start = start_orders_.find(id);
             start != start_orders_.end() && start->second) {
    before = *start->second;
  } else {
    // Its first report since Start: what it filled before this execution was already in
    // the holding noted then (or it was placed since and filled nothing before).
    before = positive(execution.filled - execution.last);
  }
  remember_user_order(id, std::max(before, execution.filled));
  const bool token_known = execution.token_known || start_orders_.contains(id);
  const Decimal traded = execution.filled - before;
  return apply(execution.buy, traded, traded > Decimal(0) ? execution.token_fee : Decimal(0),
               token_known);
}

void AccountView::hold_report(const std::string& id, const Execution& execution) {
  auto [it, added] = held_.try_emplace(id);
  Held& held = it->second;
  if (added) {
    held.first = execution;
    held.start = positive(execution.filled - execution.last);
    held.filled = held.start;
  }
  if (execution.filled > held.filled) {
    held.token_fees += execution.token_fee;
    held.filled = execution.filled;
  }
  held.first.token_known = held.first.token_known || execution.token_known;
}

bool AccountView::holds_trade_of_unknown_side() const {
  for (const auto& [id, held] : held_) {
    if (!held.first.side_known && held.filled > held.start)
      return true;
  }
  return false;
}

void AccountView::settle_held(const std::optional<std::string>& own) {
  for (auto& [id, held] : held_) {
    if (own && id == *own)
      continue;
    remember_user_order(id, held.filled);
    apply(held.first.buy, held.filled - held.start, held.token_fees, held.first.token_known);
  }
  held_.clear();
}

AccountView::Balance AccountView::balance(const std::optional<Json>& entry) {
  Balance balance;
  if (!entry)
    return balance;  // the wallet has no entry for the token: nothing held
  if (!entry->is_object())
    throw std::invalid_argument("a balance entry is no object");
  balance.free = balance_member(*entry, "free");
  balance.locked = balance_member(*entry, "locked");
  balance.held = std::max(balance_member(*entry, "amount"), balance.free + balance.locked);
  return balance;
}

}  // namespace alpha
