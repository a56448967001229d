// Report intake: which reports are the run's (by order id; an unknown id waits for the
// placement that may own it) and go to the ledger, and the user's reports, which move
// the account view.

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

// A report as the ledger takes it; nothing when its figures are no numbers, so that a
// garbled report never closes a span.
std::optional<RunLedger::Report> ledger_report(const Json& report) {
  try {
    RunLedger::Report out;
    out.filled = decimal_member(report, "z");
    out.quote = decimal_member(report, "Z");
    out.fee = decimal_member(report, "n");
    if (report.contains("l"))
      out.last = decimal_member(report, "l");
    out.fee_asset = string_member(report, "N");
    out.final = is_final_status(string_member(report, "X"));
    return out;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::optional<Decimal> optional_decimal(const Json& report, const char* key) {
  const auto it = report.find(key);
  if (it == report.end())
    return std::nullopt;
  return Decimal::from_json(*it);
}

}  // namespace

void TradingBot::_forget_old_reports() {
  // Waits are for the order being tracked or placed next; a lookup looks only at orders
  // first reported after its placement.
  for (auto it = order_reports.begin(); it != order_reports.end();) {
    if (it->first != tracking_order_id)
      it = order_reports.erase(it);
    else
      ++it;
  }
}

void TradingBot::_note_seen(const std::string& id, const ExecutionReport& report,
                            const std::optional<RunLedger::Report>& parsed) {
  auto [it, added] = seen_.try_emplace(id);
  Seen& seen = it->second;
  if (added) {
    seen.first = ++reports_seen_;
    seen_order_.push_back(id);
    while (seen_order_.size() > kSeenOrdersKept) {
      seen_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
  }
  if (seen.side.empty())
    seen.side = string_member(report, "S");
  if (!seen.quantity)
    seen.quantity = optional_decimal(report, "q");
  if (!seen.price)
    seen.price = optional_decimal(report, "p");
  // Enough to replay an order's executions; beyond that its latest report tells the rest.
  if (parsed && seen.reports.size() < 64)
    seen.reports.push_back(*parsed);
  else if (parsed)
    seen.reports.back() = *parsed;
}

void TradingBot::_book(RunLedger::Key key, const std::string& order_id) {
  ledger.booked(key, order_id);
  // Its reports may have come before the reply or the lookup that named it.
  if (const auto it = seen_.find(order_id); it != seen_.end()) {
    for (const RunLedger::Report& report : it->second.reports)
      ledger.report(order_id, report);
  }
}

void TradingBot::take_as_own(const std::string& order_id, bool buy, const Decimal& quantity,
                             const Decimal& price) {
  if (ledger.is_own(order_id))
    return;
  const RunLedger::Key key = ledger.place(buy, quantity, price, ledger_cycle());
  _book(key, order_id);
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

bool TradingBot::_late_report_of_absent(const std::string& id) {
  const auto seen = seen_.find(id);
  if (seen == seen_.end())
    return false;
  const Seen& order = seen->second;
  for (auto it = absent_placements_.begin(); it != absent_placements_.end(); ++it) {
    if (order.side != it->side || order.quantity != it->quantity || order.price != it->price ||
        order.first <= it->reports_at)
      continue;
    // Another unknown order reported since could be the late one as well: the user's
    // order of the same size cannot be told from it.
    const bool others = std::any_of(seen_.begin(), seen_.end(), [&](const auto& other) {
      return other.first != id && other.second.first > it->reports_at &&
             !account.is_user_order(other.first) && !account.is_baseline_order(other.first);
    });
    if (others)
      continue;
    // The lookup found nothing, yet the exchange booked it later: the run's after all.
    const RunLedger::Key key = ledger.place(it->side == "BUY", it->quantity, it->price, it->cycle);
    _book(key, id);
    if (journal_ && it->journal_intent != 0)
      journal_->order_outcome(it->journal_intent, JOURNAL_FOUND, id);
    _log(fmt::format("🔎 结果未知的{}单稍后出现在成交回报中: {}，按本次运行的订单计入。", it->side,
                     id),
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

  const std::optional<RunLedger::Report> parsed = ledger_report(report);
  if (journal_) {
    // What the order had told before this report, for the fill's price and the
    // commission so far.
    std::optional<std::pair<Decimal, Decimal>> before;
    Decimal fee;
    if (const RunLedger::Entry* entry = ledger.find(order_id)) {
      before = std::pair(entry->filled, entry->quote);
      fee = entry->fee;
    } else if (const auto seen = seen_.find(order_id); seen != seen_.end()) {
      for (const RunLedger::Report& earlier : seen->second.reports) {
        if (!before || earlier.filled > before->first)
          fee += earlier.fee;
        if (!before || earlier.filled >= before->first)
          before = std::pair(earlier.filled, earlier.quote);
      }
    }
    if (parsed && (!before || parsed->filled > before->first))
      fee += parsed->fee;
    journal_->execution_report(journal_run_, journal_report(report, order_id, fee, before));
  }

  if (ledger.is_own(order_id)) {
    if (parsed)
      ledger.report(order_id, *parsed);
    order_reports.insert_or_assign(std::move(order_id), std::move(report));
    report_signal_.notify_all();
    return;
  }
  _note_seen(order_id, report, parsed);

  const std::string side = string_member(report, "S");
  const bool side_known = side == "BUY" || side == "SELL";
  AccountView::Execution execution;
  execution.buy = side == "BUY";
  execution.side_known = side_known;
  execution.token_known = !symbol.empty() && parsed && side_known;
  if (parsed) {
    execution.filled = parsed->filled;
    execution.last = parsed->last.value_or(parsed->filled);
    if (parsed->fee_asset == config_->BASE_ASSET())
      execution.token_fee = parsed->fee;
  }
  const bool users = account.is_baseline_order(order_id) || account.is_user_order(order_id);
  const std::optional<PendingPlacement>& placing =
      pending_placement ? pending_placement : placement_in_flight_;
  // A report that names another side, size or price than the placement is not its: the
  // user's trade moves the user's part at once, so that a lookup reads the account right.
  const Seen& seen = seen_.at(order_id);
  const bool may_be_placing = placing && !(side_known && side != placing->side) &&
                              !(seen.quantity && *seen.quantity != placing->quantity) &&
                              !(seen.price && *seen.price != placing->price);
  if (!users && may_be_placing) {
    // Perhaps the placement whose reply has not come: kept until it settles.
    account.hold_report(order_id, execution);
  } else {
    // A placement found absent that the exchange booked late is the run's after all.
    const bool late_own = !users && side_known && _late_report_of_absent(order_id);
    if (!late_own && parsed && side_known)
      account.note_user_report(order_id, execution);
  }
  // Kept for a wait until the next placement, should the order turn out the run's.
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
      if (status == "FILLED" || status == "CANCELED") {
        // A final report whose figures are no numbers cannot close the order: the run
        // stops rather than guess what it filled.
        if (!ledger_report(report))
          throw std::invalid_argument("a final execution report whose figures are no numbers");
        co_return report;
      }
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
