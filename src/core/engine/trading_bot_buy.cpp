// Buy phase: place a limit buy a little above the last price, track it, cancel and
// buy again, or look at the balance when the cancel is refused.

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
  if (account_unexplained_) {
    _log("🛑 无法确认本次运行的持仓，停止买入并执行最终清扫...",
         "SUMMARY");
    _note_stop_reason("成交回报缺失，账户余额无法与本次运行的成交对应");
    co_return _stop_after_cleanup(TradingState::STOPPED_NETWORK_ERROR, true);
  }

  if (is_new_cycle) {
    cycle_fills.clear();
    is_new_cycle = false;
    is_initial_sell_attempt = true;
    sell_retry_count = 0;
    remaining_sell_qty = Decimal(0);
    cycle_bought_value = Decimal(0);
  }

  // The first price: a Stop ends this wait too, since a price may never come.
  while (latest_price.is_zero()) {
    if (stop_requested)
      co_return TradingState::FINAL_CLEANUP;
    using namespace asio::experimental::awaitable_operators;
    co_await (price_signal_.wait() || stop_event_.wait());
  }

  // What a partly filled buy of this cycle bought is not bought again.
  const Decimal amount = _buy_amount() - cycle_bought_value;
  const Decimal price =
      (latest_price * Decimal("1.002")).quantize(config_->PRICE_PRECISION(), Rounding::Down);
  const Decimal quantity = (amount / price).quantize(config_->QUANTITY_PRECISION(), Rounding::Down);
  if (!remaining_sell_qty.is_zero() && _is_dust(quantity, price)) {
    _log(fmt::format("本轮已买入 {}，剩余金额不足再买，转入卖出。", remaining_sell_qty.to_fixed(2)),
         "INFO");
    co_return TradingState::ATTEMPTING_SELL;
  }

  unseen_buy_counted_ = false;
  cycle_buy_limit_ = price;
  cycle_buy_quantity_ = quantity;
  PlaceOrderResult result = co_await _place_order("BUY", quantity, price);
  if (unseen_buy_counted_) {
    unseen_buy_counted_ = false;
    buy_fail_count = 0;
    co_return TradingState::ATTEMPTING_SELL;
  }
  if (!ambiguous_orders_.empty())
    co_return _stop_after_cleanup(TradingState::STOPPED_FATAL_ERROR, true);
  // A buy that stays unconfirmed is not looked for without end: the sweep settles it
  // from the account, with its own bounded attempts.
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

void TradingBot::_count_bought(const ExecutionReport& report) {
  const Decimal bought = decimal_member(report, "z");
  if (bought <= Decimal(0))
    return;
  Decimal received = bought;
  // Every execution's commission taken in the token, not only the last one's.
  if (string_member(report, "N") == config_->BASE_ASSET())
    received -= _order_fee(report);
  remaining_sell_qty += received;
  cycle_bought_value += decimal_member(report, "Z");
  is_cycle_trade_success = true;
  // The order wait made a "FILLED" report a fill record already.
  if (string_member(report, "X") != "FILLED")
    _record_cycle_fill(report);
}

asio::awaitable<TradingState> TradingBot::_state_tracking_buy() {
  const std::string order_id = tracking_order_id.value();
  _log(fmt::format("跟踪买单 {} (超时5秒)...", order_id), "INFO");
  const auto report = co_await _wait_for_order_update(order_id, 5, true);
  if (report && string_member(*report, "X") == "FILLED") {
    _log(fmt::format("买单 {} 完全成交。", order_id), "INFO");
    _count_bought(*report);
    co_return TradingState::ATTEMPTING_SELL;
  }
  // The final cleanup cancels the open buy and sells what it bought.
  if (!report && stop_requested)
    co_return TradingState::FINAL_CLEANUP;
  if (report)
    _count_bought(*report);
  _log(fmt::format("买单 {} 超时未成交，准备撤销。", order_id), "INFO");
  co_return TradingState::CANCELLING_BUY;
}

asio::awaitable<TradingState> TradingBot::_state_cancelling_buy() {
  const std::string order_id = tracking_order_id.value();
  _log(fmt::format("正在撤销买单 {}...", order_id), "INFO");
  const bool cancelled = co_await _cancel_order(order_id);
  if (cancelled) {
    const auto report = co_await _wait_for_order_update(order_id, 5, true);
    if (report && string_member(*report, "X") == "FILLED") {
      // Filled while the cancel was accepted: sold like any filled buy.
      _log(fmt::format("买单 {} 完全成交。", order_id), "INFO");
      _count_bought(*report);
      co_return TradingState::ATTEMPTING_SELL;
    }
    if (!report && !stop_requested) {
      // Without its final report (a silent stream) only the account tells what the
      // buy bought before the cancel (its last report, if any, is in the account too).
      const std::optional<OwnHolding> holding = co_await _read_own_holding();
      if (!holding) {
        _log(
            "⚠️ "
            "买单撤销后无法确认成交（查询余额失败），启动安全检查...",
            "WARNING");
        co_return TradingState::CHECK_AND_CLEANUP;
      }
      const Decimal gained = holding->own - leftover_ - remaining_sell_qty;
      if (!_is_dust(gained, latest_price)) {
        _log(fmt::format("买单 {} 撤销前已部分成交 {}（按代币余额）。", order_id,
                         gained.to_string()),
             "INFO");
        _count_unseen_buy(std::min(gained, cycle_buy_quantity_), cycle_buy_limit_, order_id);
        unseen_buy_counted_ = false;
      }
    }
    if (report && decimal_member(*report, "z") > Decimal(0)) {
      _log(fmt::format("买单 {} 撤销前已部分成交 {}。", order_id,
                       decimal_member(*report, "z").to_string()),
           "INFO");
      _count_bought(*report);
    }
    // What the cycle bought is sold before anything is bought again: a second buy
    // beside unsold tokens would hold more than one amount.
    if (!_is_dust(remaining_sell_qty, latest_price)) {
      _log(fmt::format("买单撤销成功，先卖出本轮已买入的 {}。", remaining_sell_qty.to_string()),
           "INFO");
      co_return TradingState::ATTEMPTING_SELL;
    }
    _log("买单撤销成功，重新尝试。", "INFO");
    co_return TradingState::ATTEMPTING_BUY;
  }

  _log("撤销买单API失败，启动清扫检查余额...", "ERROR");
  const std::string base = config_->BASE_ASSET();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Only what the run holds above the account's own holding counts.
    const std::optional<OwnHolding> holding = co_await _read_own_holding();
    if (holding) {
      const Decimal amount = holding->own;
      if (!_is_dust(amount, latest_price)) {
        _log(fmt::format("清扫发现余额 {}，算本轮买单成功。", amount.to_string()), "INFO");
        is_cycle_trade_success = true;
        // Only what this buy can have bought counts as bought: not the run's leftovers
        // of earlier cycles, nor what a report of it counted already.
        const Decimal gained = amount - leftover_ - remaining_sell_qty;
        if (!_is_dust(gained, cycle_buy_limit_)) {
          const Decimal bought = std::min(gained, cycle_buy_quantity_);
          cycle_bought_value += bought * cycle_buy_limit_;
          cycle_fills.push_back(
              CycleFill{true, bought, bought * cycle_buy_limit_, cycle_buy_limit_, true});
          // Its estimate stands for the order until a final report of it comes.
          estimated_fill_of_.insert_or_assign(order_id, std::pair{bought, cycle_buy_limit_});
          estimate_may_be_short_.insert(order_id);
        }
        const Decimal quantity =
            holding->own_free.quantize(config_->QUANTITY_PRECISION(), Rounding::Down);
        const Decimal price = latest_price;
        // What is not free may sit in a sell of the run already: the sweep looks at it.
        if (_is_dust(quantity, price))
          break;
        cycle_sell_limit_ = price;
        PlaceOrderResult result = co_await _place_order("SELL", quantity, price);
        if (result.order_id) {
          _log(fmt::format("清扫卖单已挂出 {} {}", amount.to_string(), base), "INFO");
        }
        break;
      }
    }
    if (co_await _sleep_unless_stopped(2))
      co_return TradingState::FINAL_CLEANUP;
  }
  co_return TradingState::CHECK_AND_CLEANUP;
}

}  // namespace alpha
