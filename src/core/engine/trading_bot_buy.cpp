// Buy phase: place a limit buy a little above the last price, track it, cancel and
// buy again, or hand a buy whose cancel was refused to the sweep.

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;
using engine_detail::decimal_member;
using engine_detail::is_balance_refusal;
using engine_detail::string_member;

Decimal TradingBot::_buy_amount() {
  const Decimal trade_amount = config_->TRADE_AMOUNT_USDT();
  if (!config_->AMOUNT_FLOAT_ENABLED())
    return trade_amount;
  const Decimal cent("0.01");
  const double factor = std::clamp(random_->gauss(1.0, 0.02), 0.9, 1.1);
  const double noise = random_->uniform(-0.05, 0.05);
  Decimal amount = (trade_amount * Decimal::from_double(factor) + Decimal::from_double(noise))
                       .quantize(cent, Rounding::HalfEven);
  if (amount <= Decimal(0)) {
    amount = (trade_amount * Decimal("0.95")).quantize(cent, Rounding::HalfEven);
  }
  return amount;
}

asio::awaitable<TradingState> TradingBot::_state_attempting_buy() {
  if (stop_requested)
    co_return TradingState::FINAL_CLEANUP;
  if (pause_requested)
    co_return TradingState::PAUSED;
  if (_cycles_done()) {
    _log("所有交易轮次已完成。", "SUMMARY");
    co_return TradingState::FINAL_CLEANUP;
  }
  // What the run may hold beyond what it can prove is named, never sold; buying more
  // beside it would only add to it. A final report that is only late still closes it.
  if (_holding_unsure()) {
    const auto deadline = clock_->now() + std::chrono::seconds(kLateReportWait);
    for (auto now = clock_->now(); _holding_unsure() && !stop_requested && now < deadline;
         now = clock_->now()) {
      using namespace asio::experimental::awaitable_operators;
      co_await (report_signal_.wait_for(*clock_, deadline - now) || stop_event_.wait());
    }
  }
  if (stop_requested)
    co_return TradingState::FINAL_CLEANUP;
  if (_holding_unsure()) {
    _log(
        "🛑 "
        "无法确认本次运行的持仓（有订单的成交结果未知），停止买入并执行最终清扫...",
        "SUMMARY");
    _note_stop_reason("成交结果未知，无法确认本次运行的持仓");
    co_return _stop_after_cleanup(TradingState::STOPPED_NETWORK_ERROR, true);
  }
  if (never_booked_in_a_row_ >= kMaxNeverBooked) {
    const std::string line =
        fmt::format("连续 {} 次下单结果未知，且交易所没有这些订单", never_booked_in_a_row_);
    _log(fmt::format("🚨 {}，不再下单。", line), "SUMMARY");
    _note_stop_reason(line);
    co_return _stop_after_cleanup(TradingState::STOPPED_FATAL_ERROR, true);
  }

  if (is_new_cycle) {
    is_new_cycle = false;
    is_initial_sell_attempt = true;
    sell_retry_count = 0;
  }

  // The first price: a Stop ends this wait too, since a price may never come.
  while (latest_price.is_zero()) {
    if (stop_requested)
      co_return TradingState::FINAL_CLEANUP;
    using namespace asio::experimental::awaitable_operators;
    co_await (price_signal_.wait() || stop_event_.wait());
  }

  // A buy of the run still open is never joined by a second one: the sweep cancels it.
  if (ledger.buy_may_be_open() && !pending_placement) {
    _log("⚠️ 本次运行的买单可能仍在挂单中，先执行安全检查...", "WARNING");
    co_return TradingState::CHECK_AND_CLEANUP;
  }
  // What a partly filled buy of this cycle bought (or may have) is not bought again.
  const RunLedger::CycleFigures cycle = ledger.cycle(ledger_cycle());
  const Decimal amount = _buy_amount() - cycle.buy_spent_most;
  const Decimal price =
      (latest_price * Decimal("1.002")).quantize(config_->PRICE_PRECISION(), Rounding::Down);
  const Decimal quantity = (amount / price).quantize(config_->QUANTITY_PRECISION(), Rounding::Down);
  const Decimal held = ledger.holding().least;
  if (cycle.bought.least > Decimal(0) && _is_dust(quantity, price)) {
    _log(fmt::format("本轮已买入 {}，剩余金额不足再买，转入卖出。", held.to_fixed(2)), "INFO");
    co_return TradingState::ATTEMPTING_SELL;
  }

  cycle_buy_limit_ = price;
  PlaceOrderResult result = co_await _place_order("BUY", quantity, price);
  if (!ambiguous_orders_.empty())
    co_return _stop_after_cleanup(TradingState::STOPPED_FATAL_ERROR, true);
  // An earlier placement that may have traded: the next attempt stops buying.
  if (_holding_unsure())
    co_return TradingState::ATTEMPTING_BUY;
  // A buy that stays unconfirmed is not looked for without end: the sweep gives it up,
  // with its own bounded attempts.
  if (!pending_placement) {
    unresolved_lookups_ = 0;
  } else if (++unresolved_lookups_ >= kMaxUnresolvedLookups) {
    unresolved_lookups_ = 0;
    _log("⚠️ 结果未知的BUY单多次无法确认，启动安全检查...", "WARNING");
    co_return TradingState::CHECK_AND_CLEANUP;
  }
  if (result.order_id) {
    tracking_order_id = result.order_id;
    buy_fail_count = 0;
    refusals_in_a_row_ = 0;
    co_return TradingState::TRACKING_BUY;
  }
  // Not placed, and no refusal of the order: placed again once the wait is over.
  if (result.rate_limited)
    co_return TradingState::ATTEMPTING_BUY;

  const std::string error = _get_error_message_from_response(result.failed_reply);
  _log(fmt::format("买单失败: {}", error), "WARNING");
  // A refusal that keeps coming back for the same reason will not go away by itself;
  // nor does an exchange that answers every buy with a server error (its pages differ,
  // so the status is the reason).
  const bool server_error = result.outcome != PlaceOutcome::Refused && result.failed_reply &&
                            result.failed_reply->status >= 500;
  if (result.outcome == PlaceOutcome::Refused || server_error) {
    const std::string reason =
        server_error ? fmt::format("HTTP {}", result.failed_reply->status) : error;
    refusals_in_a_row_ = reason == last_refusal_ ? refusals_in_a_row_ + 1 : 1;
    last_refusal_ = reason;
    if (refusals_in_a_row_ >= kMaxRefusalsInARow) {
      refusals_in_a_row_ = 0;
      if (server_error) {
        _log(fmt::format("🚨 买单连续 {} 次收到交易所服务器错误（{}），机器人停止。",
                         kMaxRefusalsInARow, reason),
             "SUMMARY");
        _note_stop_reason(
            fmt::format("买单连续 {} 次收到交易所服务器错误（{}）", kMaxRefusalsInARow, reason));
        ending_after_cleanup = TradingState::STOPPED_NETWORK_ERROR;
      } else {
        _log(fmt::format("🚨 买单连续 {} 次被拒绝（{}），机器人停止。", kMaxRefusalsInARow, error),
             "SUMMARY");
        ending_after_cleanup = TradingState::STOPPED_FATAL_ERROR;
      }
      co_return TradingState::FINAL_CLEANUP;
    }
  }
  const RecoveryOutcome outcome =
      co_await _handle_risk_challenge(RecoverySite::Buy, error, result.failed_reply);
  if (outcome == RecoveryOutcome::Stop)
    co_return TradingState::STOPPED_FATAL_ERROR;
  if (outcome == RecoveryOutcome::Stopped)
    co_return TradingState::FINAL_CLEANUP;
  if (outcome != RecoveryOutcome::NotHandled)
    co_return TradingState::ATTEMPTING_BUY;

  if (is_balance_refusal(error)) {
    ++buy_fail_count;
    if (buy_fail_count >= 2) {
      _log("连续买单失败，启动安全检查...", "INFO");
      buy_fail_count = 0;
      co_return TradingState::CHECK_AND_CLEANUP;
    }
    co_await _sleep_unless_stopped(2);
    co_return TradingState::ATTEMPTING_BUY;
  }
  _log(fmt::format("遇到未知买单错误，2秒后重试: {}", error), "INFO");
  co_await _sleep_unless_stopped(2);
  co_return TradingState::ATTEMPTING_BUY;
}

asio::awaitable<TradingState> TradingBot::_state_tracking_buy() {
  const std::string order_id = tracking_order_id.value();
  _log(fmt::format("跟踪买单 {} (超时5秒)...", order_id), "INFO");
  const auto report = co_await _wait_for_order_update(order_id, 5, true);
  if (report && string_member(*report, "X") == "FILLED") {
    _log(fmt::format("买单 {} 完全成交。", order_id), "INFO");
    co_return TradingState::ATTEMPTING_SELL;
  }
  // The final cleanup cancels the open buy and sells what it bought.
  if (!report && stop_requested)
    co_return TradingState::FINAL_CLEANUP;
  _log(fmt::format("买单 {} 超时未成交，准备撤销。", order_id), "INFO");
  co_return TradingState::CANCELLING_BUY;
}

asio::awaitable<TradingState> TradingBot::_state_cancelling_buy() {
  const std::string order_id = tracking_order_id.value();
  _log(fmt::format("正在撤销买单 {}...", order_id), "INFO");
  const bool cancelled = co_await _cancel_order(order_id);
  if (!cancelled) {
    // The buy may still be open and filling: the sweep reads the open orders, cancels
    // it, and sells only what its reports prove.
    _log("撤销买单API失败，启动安全检查...", "ERROR");
    co_return TradingState::CHECK_AND_CLEANUP;
  }
  const auto report = co_await _wait_for_order_update(order_id, 5, true);
  if (report && string_member(*report, "X") == "FILLED") {
    // Filled while the cancel was accepted: sold like any filled buy.
    _log(fmt::format("买单 {} 完全成交。", order_id), "INFO");
    co_return TradingState::ATTEMPTING_SELL;
  }
  const RunLedger::Entry* entry = ledger.find(order_id);
  const Decimal filled = entry != nullptr ? entry->filled
                         : report         ? decimal_member(*report, "z")
                                          : Decimal(0);
  if (!report && !stop_requested) {
    // Without its final report what it bought after its last report is unknown: the
    // least is sold, the rest named.
    _log(fmt::format("⚠️ 买单 {} 撤销后未收到最终回报，按已知成交 {} "
                     "处理，其余可能的成交将在结束时列出。",
                     order_id, filled.to_string()),
         "WARNING");
  } else if (filled > Decimal(0)) {
    _log(fmt::format("买单 {} 撤销前已部分成交 {}。", order_id, filled.to_string()), "INFO");
  }
  // What the run holds is sold before anything is bought again: a second buy beside
  // unsold tokens would hold more than one amount.
  const Decimal held = ledger.holding().least;
  if (!_is_dust(held, latest_price)) {
    _log(fmt::format("买单撤销成功，先卖出本轮已买入的 {}。", held.to_string()), "INFO");
    co_return TradingState::ATTEMPTING_SELL;
  }
  _log("买单撤销成功，重新尝试。", "INFO");
  co_return TradingState::ATTEMPTING_BUY;
}

}  // namespace alpha
