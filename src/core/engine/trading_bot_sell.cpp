// Sell phase: sell what the buy brought in at the last price, track, cancel and
// repost until less than the dust threshold is left.

#include <fmt/format.h>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;
using engine_detail::decimal_member;
using engine_detail::is_balance_refusal;

// What is to be sold is the least the run holds by its ledger (net of a commission taken
// in the token); an account that shows less refuses the sell, and the sweep caps it.
asio::awaitable<TradingState> TradingBot::_state_attempting_sell() {
  // The final cleanup cancels and sells whatever the cycle still holds.
  if (stop_requested)
    co_return TradingState::FINAL_CLEANUP;
  if (is_initial_sell_attempt) {
    is_initial_sell_attempt = false;
    if (co_await _sleep_unless_stopped(0.5))
      co_return TradingState::FINAL_CLEANUP;
  }

  const Decimal price = latest_price;
  const Decimal held = ledger.holding().least;
  const Decimal quantity = held.quantize(config_->QUANTITY_PRECISION(), Rounding::Down);
  if (quantity <= Decimal(0)) {
    // A sell of 0.00 is never sent: the account itself says what is left.
    _log(fmt::format("剩余 {} 不足最小卖出数量，交由诊断程序按账户余额处理。", held.to_string()),
         "INFO");
    co_return TradingState::CHECK_AND_CLEANUP;
  }
  _log(fmt::format("准备使用最新市价 {} 挂出卖单 {}...", price.to_string(), quantity.to_fixed(2)),
       "INFO");

  cycle_sell_limit_ = price;
  PlaceOrderResult result = co_await _place_order("SELL", quantity, price);
  if (result.order_id) {
    tracking_order_id = result.order_id;
    co_return TradingState::TRACKING_SELL;
  }
  if (result.rate_limited)
    co_return TradingState::ATTEMPTING_SELL;

  const std::string error = _get_error_message_from_response(result.failed_reply);
  _log(fmt::format("卖单失败: {}", error), "WARNING");
  const RecoveryOutcome outcome =
      co_await _handle_risk_challenge(RecoverySite::Sell, error, result.failed_reply);
  if (outcome == RecoveryOutcome::Stop)
    co_return TradingState::STOPPED_FATAL_ERROR;
  if (outcome == RecoveryOutcome::Stopped)
    co_return TradingState::FINAL_CLEANUP;
  if (outcome != RecoveryOutcome::NotHandled)
    co_return TradingState::ATTEMPTING_SELL;

  if (is_balance_refusal(error) && sell_retry_count < 3) {
    ++sell_retry_count;
    _log(fmt::format("轻量重试 {}/3...", sell_retry_count), "INFO");
    co_await _sleep_unless_stopped(1);
    co_return TradingState::ATTEMPTING_SELL;
  }
  _log(fmt::format("遇到未知卖单错误或重试耗尽，放弃交易: {}", error), "ERROR");
  co_return TradingState::CHECK_AND_CLEANUP;
}

asio::awaitable<TradingState> TradingBot::_state_tracking_sell() {
  const std::string order_id = tracking_order_id.value();
  _log(fmt::format("跟踪卖单 {} (超时5秒)...", order_id), "INFO");
  const auto report = co_await _wait_for_order_update(order_id, 5, true);
  // Only a final report tells what is left: an open sell counts as selling all it offered.
  const Decimal held = ledger.holding().least;
  if (report && _is_dust(held, latest_price)) {
    _log("全部持仓已卖出。", "INFO");
    co_return TradingState::CYCLE_COMPLETE;
  }
  // The final cleanup cancels the open sell and sells the rest.
  if (stop_requested)
    co_return TradingState::FINAL_CLEANUP;
  if (report)
    co_return TradingState::ATTEMPTING_SELL;
  const RunLedger::Entry* entry = ledger.find(order_id);
  const Decimal rest = entry != nullptr ? entry->quantity - entry->filled : held;
  _log(fmt::format("卖单超时，剩余 {} 未成交，准备撤销重挂。", rest.to_fixed(2)), "INFO");
  co_return TradingState::CANCELLING_SELL;
}

asio::awaitable<TradingState> TradingBot::_state_cancelling_sell() {
  const std::string order_id = tracking_order_id.value();
  _log(fmt::format("正在撤销卖单 {}...", order_id), "INFO");
  const bool cancelled = co_await _cancel_order(order_id);
  if (!cancelled) {
    _log("撤销卖单API失败，启动安全检查。", "ERROR");
    co_return TradingState::CHECK_AND_CLEANUP;
  }
  // The cancelled order's final report tells what it sold before the cancel.
  const auto report = co_await _wait_for_order_update(order_id, 5, true);
  if (!report && !stop_requested) {
    // Late or lost: it counts as having sold all it offered; what it may not have sold
    // is named at the end, never offered again.
    const RunLedger::Entry* entry = ledger.find(order_id);
    _log(fmt::format("⚠️ 卖单 {} 撤销后未收到最终回报，已知成交 "
                     "{}，其余按已卖出计，结束时列出。",
                     order_id, entry != nullptr ? entry->filled.to_string() : std::string("0")),
         "WARNING");
  }
  // Sold in full while the cancel went through: nothing is offered again.
  if (_is_dust(ledger.holding().least, latest_price)) {
    _log("全部持仓已卖出。", "INFO");
    co_return TradingState::CYCLE_COMPLETE;
  }
  // Each repost sells lower in a falling market: the loss it would realise now is
  // checked before it goes out, and nothing of the run is open at this point.
  if (const auto result = _loss_limit_hit(latest_price))
    co_return _stop_at_loss_limit(*result);
  _log("卖单撤销成功，重新尝试。", "INFO");
  co_return TradingState::ATTEMPTING_SELL;
}

}  // namespace alpha
