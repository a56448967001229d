// Report intake and the run's figures: which reports are the run's (by order id; an
// unknown id waits for the placement that may own it), the user's reports moving the
// account view, each order's latest figures and the totals over the run's orders.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;
using engine_detail::decimal_member;
using engine_detail::id_text;
using engine_detail::string_member;

namespace {

// A report's member as a number; what is missing or no number reads as 0, so that the
// journal keeps the rest of the report.
Decimal journal_decimal(const Json& report, const char* key) {
  const auto it = report.find(key);
  if (it == report.end())
    return Decimal(0);
  return Decimal::from_json(*it).value_or(Decimal(0));
}

// The journal's record of a report: the fill's price is what "Z" grew by over what "z"
// grew by since the order's report before ("L" is not promised), the order's "p" where
// that cannot be had; the commission is the order's so far, the sum of its "n".
JournalReport journal_report(const Json& report, std::string order_id, const Decimal& fee,
                             const std::optional<std::pair<Decimal, Decimal>>& before) {
  JournalReport out;
  out.order_id = std::move(order_id);
  out.side = string_member(report, "S");
  out.execution_type = string_member(report, "x");
  out.status = string_member(report, "X");
  out.last_quantity = journal_decimal(report, "l");
  out.cumulative_quantity = journal_decimal(report, "z");
  out.cumulative_quote = journal_decimal(report, "Z");
  const Decimal filled = out.cumulative_quantity - (before ? before->first : Decimal(0));
  const Decimal quote = out.cumulative_quote - (before ? before->second : Decimal(0));
  out.last_price =
      filled > Decimal(0) && quote > Decimal(0) ? quote / filled : journal_decimal(report, "p");
  out.commission = fee;
  out.commission_asset = string_member(report, "N");
  if (const auto it = report.find("E"); it != report.end() && it->is_number_integer())
    out.event_ms = it->get<JournalTime>();
  return out;
}

}  // namespace

TradingBot::LatestFill TradingBot::_latest_fill_of(const ExecutionReport& report,
                                                   const LatestFill* previous) {
  LatestFill fill;
  const std::string side = string_member(report, "S");
  fill.has_side = side == "BUY" || side == "SELL";
  fill.buy = side == "BUY";
  fill.status = string_member(report, "X");
  fill.fee_asset = string_member(report, "N");
  Decimal commission;
  Decimal last;
  try {
    fill.filled = decimal_member(report, "z");
    fill.quote = decimal_member(report, "Z");
    commission = decimal_member(report, "n");
    // Without "l" no gap can be told.
    last = report.contains("l") ? decimal_member(report, "l") : fill.filled;
  } catch (const std::invalid_argument&) {
    fill.numbers_valid = false;
  }
  // Executions whose reports were lost paid a commission too: at this execution's rate,
  // or the order's so far, so that what the order brought in is never overstated.
  const Decimal before = previous ? previous->filled : Decimal(0);
  const Decimal missed = fill.filled - last - before;
  if (fill.numbers_valid && missed > Decimal(0)) {
    if (last > Decimal(0))
      commission += missed * commission / last;
    else if (previous && previous->filled > Decimal(0))
      commission += missed * previous->fee / previous->filled;
  }
  // Without its side a report cannot say whether it bought or sold: it is not counted.
  if (!fill.has_side)
    fill.numbers_valid = false;
  // "n" is this one execution's commission: the order's is the sum over its executions.
  // A report that fills nothing more (a repeat, a status change) adds none.
  if (!previous || fill.filled > previous->filled) {
    fill.fee = (previous ? previous->fee : Decimal(0)) + commission;
  } else {
    fill.fee = previous->fee;
    fill.fee_asset = previous->fee_asset;
  }
  return fill;
}

namespace {

bool is_final_status(const std::string& status) {
  return status == "FILLED" || status == "CANCELED" || status == "REJECTED" ||
         status.starts_with("EXPIRED");
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

void add_sums(FillSums& to, const FillSums& from) {
  to.bought += from.bought;
  to.sold += from.sold;
  to.buy_quote += from.buy_quote;
  to.sell_quote += from.sell_quote;
  to.usdt_fees += from.usdt_fees;
  to.token_fee_value += from.token_fee_value;
  to.unvalued_fee_assets.insert(from.unvalued_fee_assets.begin(), from.unvalued_fee_assets.end());
}

}  // namespace

void TradingBot::_add_fill(FillTotals& totals, const LatestFill& fill, int sign) const {
  if (!is_final_status(fill.status))
    totals.unfinished += sign;
  if (!fill.numbers_valid) {
    totals.invalid += sign;
    return;
  }
  const bool other_fee =
      !fill.fee.is_zero() && fill.fee_asset != "USDT" && fill.fee_asset != config_->BASE_ASSET();
  if (other_fee)
    totals.other_fees += sign;
  // The average price of the order values a commission taken in the token.
  const Decimal price = fill.filled.is_zero() ? Decimal(0) : fill.quote / fill.filled;
  add_fill_line(
      totals.sums,
      {fill.buy, fill.filled, fill.quote, price, other_fee ? Decimal(0) : fill.fee, fill.fee_asset},
      config_->BASE_ASSET(), sign);
}

TradingBot::OwnFills TradingBot::own_fills() const {
  FillTotals totals = ended_totals_;
  // Orders of the run that no report tells of: their buys' whole value may be spent.
  int unreported = 0;
  Decimal unreported_buy_value = unknown_buy_value_;
  std::optional<Decimal> unreported_buy_quantity = unknown_buy_quantity_;
  const auto may_buy = [&](const std::string& id, const Decimal& filled) {
    const auto placed = placed_of_.find(id);
    if (placed == placed_of_.end() || placed->second.quantity.is_zero())
      unreported_buy_quantity.reset();
    else if (placed->second.buy && unreported_buy_quantity)
      *unreported_buy_quantity += placed->second.quantity - filled;
  };
  // A sell without its final report may have sold all it offered; one that may still be
  // open may lock the rest.
  std::optional<Decimal> unsettled_sell_quantity = unknown_sell_quantity_;
  Decimal open_sell_quantity;
  Decimal vanished_sell_quantity;
  Decimal unsure_quantity = unseen_buy_gap_;
  const auto may_sell = [&](const std::string& id, const Decimal& filled, bool may_be_open) {
    const auto placed = placed_of_.find(id);
    if (placed == placed_of_.end() || placed->second.quantity.is_zero()) {
      unsettled_sell_quantity.reset();
      return;
    }
    if (placed->second.buy)
      return;
    const Decimal rest =
        placed->second.quantity > filled ? placed->second.quantity - filled : Decimal(0);
    if (vanished_order_ids_.contains(id)) {
      vanished_sell_quantity += rest;
      if (cancel_unanswered_ids_.contains(id))
        unsure_quantity += rest;
      return;
    }
    if (unsettled_sell_quantity)
      *unsettled_sell_quantity += rest;
    if (may_be_open)
      open_sell_quantity += rest;
  };
  const auto count_unreported = [&](const std::string& id, bool may_be_open) {
    ++unreported;
    if (const auto placed = placed_of_.find(id); placed != placed_of_.end() && placed->second.buy)
      unreported_buy_value += placed->second.value;
    may_buy(id, Decimal(0));
    may_sell(id, Decimal(0), may_be_open);
  };
  // Buys settled from the account: the estimate stands for the order until its final
  // report comes, and the order's whole size no longer counts as may-have-bought.
  FillSums estimated = estimated_sums_;
  const auto final_fill = [&](const std::string& id) {
    const auto ended = ended_fill_of_.find(id);
    if (ended != ended_fill_of_.end())
      return ended->second && is_final_status(ended->second->status);
    const auto latest = latest_report_of_.find(id);
    return latest != latest_report_of_.end() && is_final_status(latest->second.status);
  };
  std::set<std::string> settled_by_estimate;
  for (const auto& [id, fill] : estimated_fill_of_) {
    if (!own_order_ids.contains(id) || final_fill(id))
      continue;
    settled_by_estimate.insert(id);
    if (const auto placed = placed_of_.find(id); estimate_may_be_short_.contains(id) &&
                                                 placed != placed_of_.end() &&
                                                 placed->second.quantity > fill.first)
      unsure_quantity += placed->second.quantity - fill.first;
    add_fill_line(estimated,
                  {true, fill.first, fill.first * fill.second, fill.second, Decimal(0), "USDT"},
                  config_->BASE_ASSET());
  }
  for (const std::string& id : own_order_ids) {
    if (settled_by_estimate.contains(id)) {
      // Its figures are the estimate's; any part report is in the account's reading. A
      // loss limit still counts its whole value at worst.
      ++unreported;
      if (const auto placed = placed_of_.find(id); placed != placed_of_.end())
        unreported_buy_value += placed->second.value;
      continue;
    }
    if (const auto ended = ended_fill_of_.find(id); ended != ended_fill_of_.end()) {
      if (!ended->second)
        count_unreported(id, false);
      else if (!is_final_status(ended->second->status) && !ended->second->buy)
        may_sell(id, ended->second->filled, false);
      continue;  // in the totals already
    }
    if (const auto it = latest_report_of_.find(id); it != latest_report_of_.end()) {
      _add_fill(totals, it->second, 1);
      if (!is_final_status(it->second.status)) {
        if (it->second.buy)
          may_buy(id, it->second.filled);
        else
          may_sell(id, it->second.filled, true);
      }
    } else {
      count_unreported(id, true);
    }
  }
  if (pending_placement && pending_placement->side == "BUY") {
    unreported_buy_value += pending_placement->quantity * pending_placement->price;
    if (unreported_buy_quantity)
      *unreported_buy_quantity += pending_placement->quantity;
  }
  if (pending_placement && pending_placement->side == "SELL") {
    if (unsettled_sell_quantity)
      *unsettled_sell_quantity += pending_placement->quantity;
    open_sell_quantity += pending_placement->quantity;
  }
  OwnFills fills;
  fills.sums = totals.sums;
  // Buys settled from the account count at their limit price, as estimates.
  add_sums(fills.sums, estimated);
  fills.estimated =
      !estimated.bought.is_zero() || !estimated.buy_quote.is_zero() || !estimated.sold.is_zero();
  fills.bought = fills.sums.bought;
  fills.sold = fills.sums.sold;
  fills.buy_quote = fills.sums.buy_quote;
  fills.sell_quote = fills.sums.sell_quote;
  fills.usdt_fees = fills.sums.usdt_fees;
  fills.other_fees = totals.other_fees > 0;
  fills.unreported_buy_value = unreported_buy_value;
  fills.unreported_buy_quantity = unreported_buy_quantity;
  fills.unsettled_sell_quantity = unsettled_sell_quantity;
  fills.vanished_sell_quantity = vanished_sell_quantity;
  fills.open_sell_quantity = open_sell_quantity;
  fills.unsure_quantity = unsure_quantity;
  fills.complete = totals.unfinished == 0 && totals.invalid == 0 && unreported == 0 &&
                   !pending_placement && unknown_placements_ == 0 && !fills.estimated;
  return fills;
}

void TradingBot::_add_own_order(const std::string& id, bool buy, const Decimal& quantity,
                                const Decimal& price) {
  if (!own_order_ids.insert(id).second)
    return;
  placed_of_.insert_or_assign(id, PlacedOrder{buy, quantity * price, quantity});
  // Its reports may have come before the reply that named it.
  const auto it = latest_report_of_.find(id);
  if (it != latest_report_of_.end() && is_final_status(it->second.status))
    _end_own_order(id);
}

void TradingBot::_end_own_order(const std::string& id) {
  std::optional<LatestFill> fill;
  if (const auto it = latest_report_of_.find(id); it != latest_report_of_.end()) {
    fill = std::move(it->second);
    latest_report_of_.erase(it);
    _add_fill(ended_totals_, *fill, 1);
  }
  ended_fill_of_.insert_or_assign(id, std::move(fill));
  ended_order_ids_.push_back(id);
  while (ended_order_ids_.size() > kEndedOrdersKept) {
    const std::string& oldest = ended_order_ids_.front();
    ended_fill_of_.erase(oldest);
    vanished_order_ids_.erase(oldest);
    cancel_unanswered_ids_.erase(oldest);
    estimated_fill_of_.erase(oldest);
    estimate_may_be_short_.erase(oldest);
    placed_of_.erase(oldest);
    own_order_ids.erase(oldest);
    ended_order_ids_.pop_front();
  }
}

void TradingBot::_note_own_report(const std::string& id) {
  const auto latest = latest_report_of_.find(id);
  if (latest == latest_report_of_.end())
    return;
  const auto ended = ended_fill_of_.find(id);
  if (ended == ended_fill_of_.end()) {
    if (is_final_status(latest->second.status))
      _end_own_order(id);
    return;
  }
  // A late report of an ended order replaces its figures, as any later report does.
  if (ended->second)
    _add_fill(ended_totals_, *ended->second, -1);
  if (is_final_status(latest->second.status)) {
    _add_fill(ended_totals_, latest->second, 1);
    ended->second = std::move(latest->second);
    latest_report_of_.erase(latest);
    return;
  }
  // Not final after all: the order counts as open again.
  ended_fill_of_.erase(ended);
  ended_order_ids_.erase(std::find(ended_order_ids_.begin(), ended_order_ids_.end(), id));
}

void TradingBot::_forget_old_reports() {
  // Waits are for the order being tracked or placed next; a lookup looks only at orders
  // first reported after its placement.
  for (auto it = order_reports.begin(); it != order_reports.end();) {
    if (it->first != tracking_order_id)
      it = order_reports.erase(it);
    else
      ++it;
  }
  while (seen_order_ids_.size() > kSeenOrdersKept) {
    const std::string& oldest = seen_order_ids_.front();
    first_report_of_.erase(oldest);
    if (!own_order_ids.contains(oldest))
      latest_report_of_.erase(oldest);
    seen_order_ids_.pop_front();
  }
}

void TradingBot::_record_cycle_fill(const ExecutionReport& report) {
  const std::string side = string_member(report, "S");
  if (side != "BUY" && side != "SELL")
    return;  // a report that does not say its side is counted on neither
  try {
    const Decimal filled = decimal_member(report, "z");
    if (filled > Decimal(0))
      cycle_fills.push_back(CycleFill{side == "BUY", filled, decimal_member(report, "Z")});
  } catch (const std::invalid_argument&) {
  }
}

Decimal TradingBot::_order_fee(const ExecutionReport& report) const {
  if (report.contains("i")) {
    if (const LatestFill* fill = _fill_of(id_text(report.at("i"))))
      return fill->fee;
  }
  return decimal_member(report, "n");
}

asio::awaitable<void> TradingBot::_execution_report_processor() {
  try {
    while (running) {
      ExecutionReport report = co_await websocket_manager->execution_report_queue().pop();
      _take_report(std::move(report));
    }
  } catch (const boost::system::system_error&) {
    // cancelled
  }
}

const TradingBot::LatestFill* TradingBot::_fill_of(const std::string& id) const {
  if (const auto it = latest_report_of_.find(id); it != latest_report_of_.end())
    return &it->second;
  if (const auto it = ended_fill_of_.find(id); it != ended_fill_of_.end() && it->second)
    return &*it->second;
  return nullptr;
}

bool TradingBot::_late_report_of_absent(const std::string& id, const ExecutionReport& report) {
  const std::string side = string_member(report, "S");
  for (auto it = absent_placements_.begin(); it != absent_placements_.end(); ++it) {
    const auto q = Decimal::from_json(report.value("q", Json()));
    const auto p = Decimal::from_json(report.value("p", Json()));
    if (side != it->side || !q || !p || *q != it->quantity || *p != it->price)
      continue;
    // The lookup found nothing, yet the exchange had booked it: the run's after all.
    _add_own_order(id, side == "BUY", it->quantity, it->price);
    if (journal_ && it->journal_intent != 0)
      journal_->order_outcome(it->journal_intent, JOURNAL_FOUND, id);
    _log(fmt::format("🔎 结果未知的{}单稍后出现在成交回报中: {}，按本次运行的订单计入。", side, id),
         "SUMMARY");
    absent_placements_.erase(it);
    return true;
  }
  return false;
}

void TradingBot::_take_report(ExecutionReport report) {
  // A report without an order id cannot be waited for; dropping it keeps the consumer
  // alive for the ones that can.
  if (!report.is_object() || !report.contains("i"))
    return;
  std::string order_id = id_text(report["i"]);
  // "s" is not promised; where it is given and names another token, the report is none
  // of the run's business. Its letter case proves nothing.
  const std::string symbol = string_member(report, "s");
  if (!symbol.empty() && !same_text_ignoring_case(symbol, config_->CANCEL_ID()))
    return;

  const LatestFill* previous = _fill_of(order_id);
  const std::optional<std::pair<Decimal, Decimal>> before =
      previous ? std::optional(std::pair(previous->filled, previous->quote)) : std::nullopt;
  LatestFill fill = _latest_fill_of(report, previous);
  if (journal_)
    journal_->execution_report(journal_run_, journal_report(report, order_id, fill.fee, before));

  bool own = own_order_ids.contains(order_id) || inherited_order_ids_.contains(order_id);
  if (!own) {
    AccountView::Execution execution;
    execution.buy = fill.buy;
    execution.filled = fill.filled;
    try {
      execution.last = decimal_member(report, "l");
      if (fill.fee_asset == config_->BASE_ASSET())
        execution.token_fee = decimal_member(report, "n");
    } catch (const std::invalid_argument&) {
    }
    execution.token_known = !symbol.empty() && fill.numbers_valid;
    execution.side_known = fill.has_side;
    const bool users = account.is_baseline_order(order_id) || account.is_user_order(order_id);
    // A report that names the other side is not the placement's: the user's trade moves
    // the account's part of the user's at once, so that a lookup reads the account right.
    const std::optional<std::string> placing =
        pending_placement ? std::optional(pending_placement->side) : placement_in_flight_;
    const bool may_be_placing = placing && !(fill.has_side && fill.buy != (*placing == "BUY"));
    if (!users && may_be_placing) {
      // Perhaps the placement whose reply has not come: kept until it settles.
      account.hold_report(order_id, execution);
    } else if (!users && fill.has_side && _late_report_of_absent(order_id, report)) {
      own = true;
    } else {
      if (fill.numbers_valid)
        account.note_user_report(order_id, execution);
      if (first_report_of_.try_emplace(order_id, ++reports_seen_).second)
        seen_order_ids_.push_back(order_id);
      report_signal_.notify_all();
      return;
    }
  }
  if (first_report_of_.try_emplace(order_id, ++reports_seen_).second)
    seen_order_ids_.push_back(order_id);
  latest_report_of_.insert_or_assign(order_id, std::move(fill));
  if (own_order_ids.contains(order_id))
    _note_own_report(order_id);
  order_reports.insert_or_assign(std::move(order_id), std::move(report));
  report_signal_.notify_all();
}

// Wakes on every report instead of polling every 0.1 s; it looks at the same moments
// a poll would find something new, so the results are the same.
asio::awaitable<std::optional<ExecutionReport>> TradingBot::_wait_for_order_update(
    std::string order_id, int timeout_seconds, bool until_stop) {
  const auto deadline = clock_->now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    if (auto it = order_reports.find(order_id); it != order_reports.end()) {
      ExecutionReport report = std::move(it->second);
      order_reports.erase(it);
      const std::string status = string_member(report, "X");
      if (status == "FILLED")
        _record_cycle_fill(report);
      if (status == "FILLED" || status == "CANCELED")
        co_return report;
    }
    const auto now = clock_->now();
    if (now >= deadline || (until_stop && stop_requested))
      co_return std::nullopt;
    if (until_stop) {
      using namespace asio::experimental::awaitable_operators;
      co_await (report_signal_.wait_for(*clock_, deadline - now) || stop_event_.wait());
    } else {
      co_await report_signal_.wait_for(*clock_, deadline - now);
    }
  }
}

}  // namespace alpha
