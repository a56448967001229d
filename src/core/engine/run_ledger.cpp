/*
 * Tracks the least and the most that each order of a run may have filled, and adds these spans up
 * into what the run holds. An entry begins in place, gets its exchange id in booked, grows through
 * report, and leaves the live map through fold once a final report closes it. An order that ended
 * without one stays live until absorb_old_ended moves the oldest into the totals. The readers add
 * those totals to the live entries, so an entry has to enter the totals and leave the map in one
 * step, or it counts twice or not at all.
 */
#include "core/engine/run_ledger.h"

#include <algorithm>

namespace alpha {

namespace {

Decimal non_negative(const Decimal& value) {
  return value > Decimal(0) ? value : Decimal(0);
}

}  // namespace

RunLedger::Span RunLedger::Entry::fill() const {
  // With quantity 10 and 4 filled the span is [4, 10], and a final report makes it [4, 4]. The max
  // keeps least <= most even if more than the quantity was reported.
  const Decimal most = final ? filled : std::max(filled, quantity);
  return {filled, most};
}

// The entry counts at once, since may_trade starts true: a buy of 10 adds 0 to the least held and
// 10 to the most, while a sell of 10 takes 10 off the least.
RunLedger::Key RunLedger::place(bool buy, const Decimal& quantity, const Decimal& price,
                                int cycle) {
  Entry entry;
  entry.key = next_key_++;
  entry.buy = buy;
  entry.quantity = quantity;
  entry.price = price;
  entry.cycle = cycle;
  entry.may_not_exist = true;
  entries_.emplace(entry.key, entry);
  return entry.key;
}

void RunLedger::booked(Key key, const std::string& order_id) {
  const auto it = entries_.find(key);
  if (it == entries_.end())
    return;
  it->second.order_id = order_id;
  it->second.may_not_exist = false;
  key_of_.insert_or_assign(order_id, key);
}

RunLedger::Key RunLedger::adopt(bool buy, const Decimal& quantity, const Decimal& price, int cycle,
                                const std::string& order_id) {
  const Key key = place(buy, quantity, price, cycle);
  booked(key, order_id);
  return key;
}

void RunLedger::drop(Key key) {
  const auto it = entries_.find(key);
  if (it == entries_.end())
    return;
  // The id does not go into settled_ids_, so is_own no longer knows a dropped order.
  if (it->second.order_id)
    key_of_.erase(*it->second.order_id);
  entries_.erase(it);
}

RunLedger::Key RunLedger::inherit(bool buy, const Decimal& quantity, const Decimal& price,
                                  const std::optional<std::string>& order_id,
                                  const Report& so_far) {
  const Key key = place(buy, quantity, price, 0);
  Entry& entry = entries_.at(key);
  entry.inherited = true;
  entry.filled = so_far.filled;
  entry.quote = so_far.quote;
  entry.fee = so_far.fee;
  entry.fee_asset = so_far.fee_asset;
  if (order_id) {
    booked(key, *order_id);
    // Only an entry with an id can be closed here. Without one it stays live with an open span,
    // whatever so_far.final says.
    if (so_far.final) {
      entry.final = true;
      entry.may_trade = false;
      // This erases the entry, so the reference above is dead and the returned key finds nothing
      // from here on.
      fold(key);
    }
  }
  return key;
}

RunLedger::Entry* RunLedger::entry_of(const std::string& order_id) {
  const auto key = key_of_.find(order_id);
  if (key == key_of_.end())
    return nullptr;
  const auto it = entries_.find(key->second);
  return it == entries_.end() ? nullptr : &it->second;
}

const RunLedger::Entry* RunLedger::find(const std::string& order_id) const {
  const auto key = key_of_.find(order_id);
  return key == key_of_.end() ? nullptr : find(key->second);
}

const RunLedger::Entry* RunLedger::find(Key key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

bool RunLedger::is_own(const std::string& order_id) const {
  return key_of_.contains(order_id) || settled_ids_.contains(order_id);
}

bool RunLedger::report(const std::string& order_id, const Report& report) {
  Entry* entry = entry_of(order_id);
  if (entry == nullptr)
    return settled_ids_.contains(order_id);
  // Reports can come out of order: an earlier one never widens what a later one told.
  if (report.filled > entry->filled) {
    // Executions whose reports were lost paid a commission too: at this execution's
    // rate, or the order's so far, so that what it brought in is never overstated.
    Decimal fee = report.fee;
    const Decimal last = report.last.value_or(report.filled);
    // Example: 4 were known, now filled is 10, last 3 and the fee 0.03. Then 10 - 3 - 4 = 3 were
    // missed, and the fee added is 0.03 + 3 * 0.03 / 3 = 0.06. A report without last counts as one
    // execution, so nothing is missed.
    const Decimal missed = report.filled - last - entry->filled;
    if (missed > Decimal(0)) {
      if (last > Decimal(0))
        fee += missed * report.fee / last;
      else if (entry->filled > Decimal(0))
        fee += missed * entry->fee / entry->filled;
    }
    // The fee is per execution and is summed, while filled and quote are cumulative and get
    // replaced. A repeated report does not raise filled, so its fee is not added again.
    entry->fee += fee;
    if (!report.fee_asset.empty())
      entry->fee_asset = report.fee_asset;
    entry->filled = report.filled;
    entry->quote = report.quote;
  }
  // Tested apart from the growth above: a final report that brings no new quantity still has to
  // close the span.
  if (report.final) {
    entry->final = true;
    entry->may_trade = false;
    fold(entry->key);
  }
  return true;
}

void RunLedger::ended(const std::string& order_id) {
  if (Entry* entry = entry_of(order_id)) {
    // The span stays open, so a later final report can still narrow it. The entry may be erased by
    // the next call and must not be used after it.
    entry->may_trade = false;
    absorb_old_ended();
  }
}

void RunLedger::ended(Key key) {
  if (const auto it = entries_.find(key); it != entries_.end()) {
    it->second.may_trade = false;
    absorb_old_ended();
  }
}

namespace {

// What an entry moves of the token, net of a commission taken in it.
RunLedger::Span token_moved(const RunLedger::Entry& entry, const std::string& token) {
  const RunLedger::Span fill = entry.fill();
  // An entry without a fee has an empty fee_asset, which would match an empty token; hence the
  // first test.
  const Decimal fee = !token.empty() && entry.fee_asset == token ? entry.fee : Decimal(0);
  if (entry.buy)
    return {non_negative(fill.least - fee), non_negative(fill.most - fee)};
  return {fill.least + fee, fill.most + fee};
}

void add_to_cycle(RunLedger::CycleFigures& figures, const RunLedger::Entry& entry,
                  const RunLedger::Span& moved);

FillLine line_of(const RunLedger::Entry& entry) {
  const Decimal price = entry.filled.is_zero() ? Decimal(0) : entry.quote / entry.filled;
  return {entry.buy, entry.filled, entry.quote, price, entry.fee, entry.fee_asset};
}

}  // namespace

void RunLedger::fold(Key key) {
  const auto it = entries_.find(key);
  if (it == entries_.end())
    return;
  const Entry& entry = it->second;
  const Span moved = token_moved(entry, token_);
  // The callers set final first, so least equals most and either end would do. Inherited entries
  // count in the holding only and stay out of the sums and cycles.
  if (entry.inherited) {
    carried_ += entry.buy ? moved.least : Decimal(0) - moved.least;
  } else {
    folded_held_ += entry.buy ? moved.least : Decimal(0) - moved.least;
    add_fill_line(folded_, line_of(entry), token_);
    add_to_cycle(folded_cycles_[entry.cycle], entry, moved);
  }
  if (entry.order_id) {
    key_of_.erase(*entry.order_id);
    settled_ids_.insert(*entry.order_id);
    settled_order_.push_back(*entry.order_id);
    while (settled_order_.size() > kSettledKept) {
      settled_ids_.erase(settled_order_.front());
      settled_order_.pop_front();
    }
  }
  // Comes last because `entry` refers into this node.
  entries_.erase(it);
}

void RunLedger::absorb_old_ended() {
  std::vector<Key> ended;
  for (const auto& [key, entry] : entries_) {
    if (!entry.may_trade && !entry.final && !entry.inherited)
      ended.push_back(key);
  }
  // Keys rise with each placement, so the front of the list is the oldest. With 502 ended entries,
  // the first two are absorbed. The addition avoids the unsigned wrap that size minus limit would
  // give for short lists.
  for (std::size_t i = 0; i + kOpenEndedKept < ended.size(); ++i) {
    const auto it = entries_.find(ended[i]);
    const Entry& entry = it->second;
    const Span moved = token_moved(entry, token_);
    if (entry.buy) {
      absorbed_.least += moved.least;
      absorbed_.most += moved.most;
      absorbed_buy_value_ += (entry.fill().most - entry.fill().least) * entry.price;
    } else {
      // The ends cross over: a sale of [2, 5] moves the least by -5 and the most by -2.
      absorbed_.least -= moved.most;
      absorbed_.most -= moved.least;
    }
    absorbed_any_ = true;
    add_fill_line(folded_, line_of(entry), token_);
    CycleFigures& cycle = folded_cycles_[entry.cycle];
    add_to_cycle(cycle, entry, moved);
    // Stays false for good, because a late report of an absorbed order no longer changes any
    // figure.
    cycle.exact = false;
    cycle.buy_exact = cycle.buy_exact && !entry.buy;
    if (entry.order_id) {
      key_of_.erase(*entry.order_id);
      settled_ids_.insert(*entry.order_id);
      settled_order_.push_back(*entry.order_id);
    }
    entries_.erase(it);
  }
  while (settled_order_.size() > kSettledKept) {
    settled_ids_.erase(settled_order_.front());
    settled_order_.pop_front();
  }
}

RunLedger::Span RunLedger::holding(std::optional<Key> except) const {
  Decimal least = carried_ + folded_held_ + absorbed_.least;
  Decimal most = carried_ + folded_held_ + absorbed_.most;
  for (const auto& [key, entry] : entries_) {
    if (except && key == *except)
      continue;
    const Span moved = token_moved(entry, token_);
    if (entry.buy) {
      least += moved.least;
      most += moved.most;
    } else {
      // A sell that may have sold all it offered holds none of it for sure.
      least -= moved.most;
      most -= moved.least;
    }
  }
  // Only the total is clamped, so sells can offset buys first. A buy of 10 with 4 filled and an
  // untouched sell of 5 give [-1, 10], returned as [0, 10].
  return {non_negative(least), non_negative(most)};
}

Decimal RunLedger::unresolved() const {
  Decimal gap = absorbed_.most - absorbed_.least;
  for (const auto& [key, entry] : entries_) {
    // Orders that may still trade are left out, since their gap can still close.
    if (entry.may_trade || entry.final)
      continue;
    const Span fill = entry.fill();
    gap += fill.most - fill.least;
  }
  return gap;
}

bool RunLedger::buy_may_be_open() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const auto& item) { return item.second.buy && item.second.may_trade; });
}

// Ended entries that await a final report are included too. Each pointer holds until its entry is
// folded, absorbed or dropped.
std::vector<const RunLedger::Entry*> RunLedger::unsettled() const {
  std::vector<const Entry*> out;
  for (const auto& [key, entry] : entries_)
    out.push_back(&entry);
  return out;
}

FillSums RunLedger::sums() const {
  FillSums sums = folded_;
  for (const auto& [key, entry] : entries_) {
    if (!entry.inherited)
      add_fill_line(sums, line_of(entry), token_);
  }
  return sums;
}

bool RunLedger::exact() const {
  // A final report folds its entry at once, so a live entry of this run means an open span.
  // Inherited ones are not in the sums and do not matter here.
  return !absorbed_any_ && std::none_of(entries_.begin(), entries_.end(),
                                        [](const auto& item) { return !item.second.inherited; });
}

Decimal RunLedger::unsettled_buy_value() const {
  Decimal value = absorbed_buy_value_;
  for (const auto& [key, entry] : entries_) {
    if (entry.buy && !entry.inherited) {
      const Span fill = entry.fill();
      value += (fill.most - fill.least) * entry.price;
    }
  }
  return value;
}

namespace {

void add_to_cycle(RunLedger::CycleFigures& figures, const RunLedger::Entry& entry,
                  const RunLedger::Span& moved) {
  RunLedger::Span& span = entry.buy ? figures.bought : figures.sold;
  span.least += moved.least;
  span.most += moved.most;
  (entry.buy ? figures.buy_filled : figures.sell_filled) += entry.filled;
  (entry.buy ? figures.buy_quote : figures.sell_quote) += entry.quote;
  if (entry.buy) {
    const RunLedger::Span fill = entry.fill();
    // A buy of 10 at limit 2 that filled 4 for 8 may have spent 8 + 6 * 2 = 20.
    figures.buy_spent_most += entry.quote + (fill.most - fill.least) * entry.price;
  }
}

}  // namespace

RunLedger::CycleFigures RunLedger::cycle(int cycle) const {
  CycleFigures figures;
  if (const auto it = folded_cycles_.find(cycle); it != folded_cycles_.end())
    figures = it->second;
  for (const auto& [key, entry] : entries_) {
    if (entry.inherited || entry.cycle != cycle)
      continue;
    add_to_cycle(figures, entry, token_moved(entry, token_));
    // Being live is enough to make the cycle an estimate; buy_exact falls only for a buy, so an
    // open sell leaves the buy side exact.
    figures.exact = false;
    figures.buy_exact = figures.buy_exact && !entry.buy;
  }
  return figures;
}

}  // namespace alpha
