// The diagnostic sweep (mid-cycle) and the final cleanup (end of a run): look at what
// the account really holds and close, rebuy or sell accordingly.

#include <fmt/format.h>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;
using engine_detail::decimal_member;
using engine_detail::id_text;
using engine_detail::string_member;

namespace {

const Decimal& minimum_order_value() {
  static const Decimal value("0.2");
  return value;
}
const Decimal& DUST_VALUE_THRESHOLD() {
  static const Decimal value("0.2");
  return value;
}

std::vector<Json> orders_of(const std::vector<Json>& orders, const std::string& base_asset) {
  std::vector<Json> mine;
  for (const Json& order : orders) {
    if (string_member(order, "baseAsset") == base_asset)
      mine.push_back(order);
  }
  return mine;
}

}  // namespace

asio::awaitable<TradingState> TradingBot::_state_check_and_cleanup() {
  _log("启动最终诊断与清扫程序...", "ERROR");
  std::optional<std::string> last_state;
  const std::string base = config_->BASE_ASSET();

  for (int n = 1; n <= 5; ++n) {
    const std::optional<Json> entry = co_await _query_balance();
    if (!entry) {
      co_await _sleep(3);
      continue;
    }
    const Decimal amount = decimal_member(*entry, "amount");
    const Decimal locked = decimal_member(*entry, "locked");
    const Decimal free = decimal_member(*entry, "free");
    const std::vector<Json> open_orders = co_await _get_open_orders();
    const std::vector<Json> token_orders = orders_of(open_orders, base);

    _log(fmt::format("[清扫诊断 {}/5] amount={}, locked={}, free={}, 挂单数量={}", n,
                     amount.to_string(), locked.to_string(), free.to_string(), token_orders.size()),
         "DEBUG");
    last_state = fmt::format("amount={}, locked={}, free={}, open_orders={}", amount.to_string(),
                             locked.to_string(), free.to_string(),
                             dump_json(Json(open_orders), JsonStyle::Inline));

    if (amount < config_->DUST_THRESHOLD() || (token_orders.empty() && free < Decimal(1))) {
      _log("诊断程序确认账户清理完毕或无操作价值。", "INFO");
      co_return TradingState::CYCLE_COMPLETE;
    }

    if (!token_orders.empty()) {
      for (const Json& order : token_orders) {
        const std::string order_id = id_text(order.value("orderId", Json()));
        co_await _cancel_order(order_id);
      }
      _log("发现未成交挂单，已撤单，准备重挂...", "INFO");
      co_await _sleep(2);
      co_return TradingState::ATTEMPTING_BUY;
    }

    const Decimal price = latest_price;
    const Decimal value = free * price;
    if (value < minimum_order_value()) {
      _log(fmt::format("清扫发现可用余额 {} {} (价值 {} USDT) 低于最低下单金额，视为粉尘。",
                       free.to_string(), base, value.to_fixed(4)),
           "INFO");
      co_return TradingState::CYCLE_COMPLETE;
    }

    is_cycle_trade_success = true;
    const Decimal quantity = free.quantize(config_->QUANTITY_PRECISION(), Rounding::Down);
    PlaceOrderResult result = co_await _place_order("SELL", quantity, price);
    if (result.order_id) {
      _log(fmt::format("清扫卖单已挂出 {} {}", quantity.to_string(), base), "INFO");
      cycle_fills.push_back(Json{
          {"S", "SELL"}, {"Z", value.quantize(Decimal("0.01"), Rounding::HalfEven).to_string()}});
      co_await _sleep(3);
      co_return TradingState::CYCLE_COMPLETE;
    }

    const std::string error = _get_error_message_from_response(result.failed_reply);
    _log(fmt::format("清扫卖单挂单失败: {}", error), "WARNING");
    const RecoveryOutcome outcome =
        co_await _handle_risk_challenge(RecoverySite::Sweep, error, result.failed_reply);
    if (outcome == RecoveryOutcome::Stop)
      co_return TradingState::STOPPED_FATAL_ERROR;
    if (outcome == RecoveryOutcome::NotHandled) {
      _log("清扫时遇到未知错误，3秒后重试...", "INFO");
      co_await _sleep(3);
    }
  }

  _log(fmt::format("诊断程序多次尝试后仍未清扫干净，机器人停止。最后状态: {}",
                   last_state.value_or("None")),
       "ERROR");
  co_return TradingState::STOPPED_FATAL_ERROR;
}

// Cancels only the traded token's open orders, like the sweep: the account's orders
// on other tokens are the user's own business.
asio::awaitable<TradingState> TradingBot::_state_final_cleanup() {
  _log("程序准备退出，启动最终清扫流程...", "SUMMARY");
  const std::string base = config_->BASE_ASSET();

  for (int n = 1; n <= 10; ++n) {
    const std::vector<Json> open_orders = co_await _get_open_orders();
    const std::vector<Json> token_orders = orders_of(open_orders, base);
    if (!token_orders.empty()) {
      _log(fmt::format("清扫发现 {} 个未成交挂单，正在取消...", token_orders.size()), "INFO");
      for (const Json& order : token_orders) {
        const std::string order_id = id_text(order.value("orderId", Json()));
        co_await _cancel_order(order_id);
      }
      co_await _sleep(2);
    }

    const std::optional<Json> entry = co_await _query_balance();
    if (!entry) {
      _log("🚨 清扫时无法获取余额，正在重试...", "WARNING");
      co_await _sleep(5);
      continue;
    }

    const Decimal free = decimal_member(*entry, "free");
    if (free > Decimal(0)) {
      const Decimal price = latest_price;
      const Decimal value = free * price;
      if (value < DUST_VALUE_THRESHOLD()) {
        _log(fmt::format("✅ 剩余余额 {} {} (价值 {} USDT) 低于粉尘阈值，清扫完成。",
                         free.to_string(), base, value.to_fixed(4)),
             "SUMMARY");
        co_return TradingState::STOPPED_SUCCESS;
      }
      const Decimal quantity = free.quantize(config_->QUANTITY_PRECISION(), Rounding::Down);
      _log(fmt::format("清扫：正在挂出最终卖单，数量={}...", quantity.to_string()), "INFO");
      PlaceOrderResult result = co_await _place_order("SELL", quantity, price);
      if (result.order_id) {
        _log(fmt::format("清扫卖单 {} 已挂出。", *result.order_id), "INFO");
        co_await _wait_for_order_update(*result.order_id, 5);
      } else {
        _log(fmt::format("清扫卖单失败: {}，正在重试...",
                         _get_error_message_from_response(result.failed_reply)),
             "WARNING");
        co_await _sleep(3);
        continue;
      }
    }

    const std::optional<Json> recheck = co_await _query_balance();
    if (recheck && decimal_member(*recheck, "free") * latest_price < DUST_VALUE_THRESHOLD()) {
      _log("✅ 最终清扫完成，账户已清理干净。", "SUMMARY");
      co_return TradingState::STOPPED_SUCCESS;
    }
    _log(fmt::format("清扫：第 {} 次尝试未完全清理，正在等待重试...", n), "INFO");
    co_await _sleep(5);
  }

  _log("🚨 最终清扫失败，机器人将停止。请手动处理剩余持仓。", "ERROR");
  co_return TradingState::STOPPED_FATAL_ERROR;
}

}  // namespace alpha
