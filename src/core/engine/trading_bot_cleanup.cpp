// The diagnostic sweep (mid-cycle) and the final cleanup (end of a run): look at what
// the account really holds and close, rebuy or sell accordingly.

#include <string>
#include <type_traits>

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
  // Until open orders are read, one of the token's may stand (if the run placed any).
  bool order_may_be_open = true;
  bool orders_read = false;

  for (int n = 1; n <= 5; ++n) {
    // The final cleanup does what is left to do, once the user asked to stop.
    if (stop_requested)
      co_return TradingState::FINAL_CLEANUP;
    std::optional<Json> entry = co_await _query_balance();
    if (!entry) {
      if (co_await _sleep_unless_stopped(3))
        co_return TradingState::FINAL_CLEANUP;
      continue;
    }
    const Decimal amount = decimal_member(*entry, "amount");
    const Decimal locked = decimal_member(*entry, "locked");
    Decimal free = decimal_member(*entry, "free");
    const std::optional<std::vector<Json>> open_orders = co_await _get_open_orders();
    if (!open_orders) {
      // Open orders that could not be read are not "none".
      _log(fmt::format("[清扫诊断 {}/5] 查询挂单失败，3秒后重试...", n), "WARNING");
      if (co_await _sleep_unless_stopped(3))
        co_return TradingState::FINAL_CLEANUP;
      continue;
    }
    // What the account shows settles an order whose outcome was unknown.
    pending_placement.reset();
    const std::vector<Json> token_orders = orders_of(*open_orders, base);
    orders_read = true;
    order_may_be_open = !token_orders.empty();

    _log(fmt::format("[清扫诊断 {}/5] amount={}, locked={}, free={}, 挂单数量={}", n,
                     amount.to_string(), locked.to_string(), free.to_string(), token_orders.size()),
         "DEBUG");
    last_state = fmt::format("amount={}, locked={}, free={}, open_orders={}", amount.to_string(),
                             locked.to_string(), free.to_string(),
                             dump_json(Json(*open_orders), JsonStyle::Inline));

    // An open order of the token is never left behind as "clean": a resting buy
    // holds no token yet and would stand beside the next one.
    if (token_orders.empty() && (amount < config_->DUST_THRESHOLD() || free < Decimal(1))) {
      _log("诊断程序确认账户清理完毕或无操作价值。", "INFO");
      co_return TradingState::CYCLE_COMPLETE;
    }

    if (!token_orders.empty()) {
      bool holds_tokens = free >= Decimal(1) || locked >= Decimal(1);
      bool all_cancelled = true;
      for (const Json& order : token_orders) {
        holds_tokens = holds_tokens || string_member(order, "side") == "SELL";
        const std::string order_id = id_text(order.value("orderId", Json()));
        all_cancelled = co_await _cancel_order(order_id) && all_cancelled;
      }
      // An order whose cancel was refused may still be open: nothing is bought or
      // sold beside it; the next attempt reads the account again.
      if (!all_cancelled) {
        _log(fmt::format("[清扫诊断 {}/5] 撤单被拒绝，挂单可能仍在，3秒后重试...", n), "WARNING");
        if (co_await _sleep_unless_stopped(3))
          co_return TradingState::FINAL_CLEANUP;
        continue;
      }
      order_may_be_open = false;
      if (!holds_tokens) {
        _log("发现未成交挂单，已撤单，准备重挂...", "INFO");
        co_await _sleep_unless_stopped(2);
        // Nothing of the cycle is held: the next buy starts from the account.
        remaining_sell_qty = Decimal(0);
        co_return TradingState::ATTEMPTING_BUY;
      }
      // The cycle's tokens sit in its own sell: they are sold, not bought again.
      _log("发现本轮持仓仍在挂单中，已撤单，改为按账户余额清扫卖出...", "INFO");
      if (co_await _sleep_unless_stopped(2))
        co_return TradingState::FINAL_CLEANUP;
      entry = co_await _query_balance();
      if (!entry)
        continue;
      free = decimal_member(*entry, "free");
      if (free < Decimal(1))
        continue;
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
      co_await _sleep_unless_stopped(3);
      co_return TradingState::CYCLE_COMPLETE;
    }

    order_may_be_open = order_may_be_open || result.outcome == PlaceOutcome::Unknown;
    const std::string error = _get_error_message_from_response(result.failed_reply);
    _log(fmt::format("清扫卖单挂单失败: {}", error), "WARNING");
    const RecoveryOutcome outcome =
        co_await _handle_risk_challenge(RecoverySite::Sweep, error, result.failed_reply);
    if (outcome == RecoveryOutcome::Stop)
      co_return TradingState::STOPPED_FATAL_ERROR;
    if (outcome == RecoveryOutcome::Stopped)
      co_return TradingState::FINAL_CLEANUP;
    if (outcome == RecoveryOutcome::NotHandled) {
      _log("清扫时遇到未知错误，3秒后重试...", "INFO");
      if (co_await _sleep_unless_stopped(3))
        co_return TradingState::FINAL_CLEANUP;
    }
  }

  _log(fmt::format("诊断程序多次尝试后仍未清扫干净，机器人停止。最后状态: {}",
                   last_state.value_or("None")),
       "ERROR");
  // Stopping here would leave the order, and the tokens it holds, to the user.
  if (order_may_be_open)
    co_return _stop_after_cleanup(TradingState::STOPPED_FATAL_ERROR, orders_read);
  co_return TradingState::STOPPED_FATAL_ERROR;
}

// Cancels only the traded token's open orders, like the sweep: the account's orders
// on other tokens are the user's own business. The account counts as clean only when
// both queries answered, every cancel went through and the token held, free plus
// locked in orders, is worth less than the dust value.
asio::awaitable<TradingState> TradingBot::_state_final_cleanup() {
  _log("程序准备退出，启动最终清扫流程...", "SUMMARY");
  const std::string base = config_->BASE_ASSET();
  const TradingState cleaned = ending_after_cleanup.value_or(TradingState::STOPPED_SUCCESS);
  // What may be left, as last seen; nothing where the query failed.
  std::optional<std::size_t> open_left;
  std::optional<Decimal> free_left;
  std::optional<Decimal> locked_left;

  for (int n = 1; n <= 10; ++n) {
    const std::optional<std::vector<Json>> open_orders = co_await _get_open_orders();
    if (!open_orders) {
      open_left.reset();
      _log("🚨 清扫时无法获取挂单，正在重试...", "WARNING");
      co_await _sleep(5);
      continue;
    }
    // Whatever an order of unknown outcome did shows in the account from here on.
    pending_placement.reset();
    const std::vector<Json> token_orders = orders_of(*open_orders, base);
    bool orders_gone = true;
    if (!token_orders.empty()) {
      _log(fmt::format("清扫发现 {} 个未成交挂单，正在取消...", token_orders.size()), "INFO");
      for (const Json& order : token_orders) {
        const std::string order_id = id_text(order.value("orderId", Json()));
        const bool cancelled = co_await _cancel_order(order_id);
        orders_gone = orders_gone && cancelled;
      }
      co_await _sleep(2);
    }
    open_left = orders_gone ? 0 : token_orders.size();

    const std::optional<Json> entry = co_await _query_balance();
    if (!entry) {
      free_left.reset();
      locked_left.reset();
      _log("🚨 清扫时无法获取余额，正在重试...", "WARNING");
      co_await _sleep(5);
      continue;
    }

    const Decimal free = decimal_member(*entry, "free");
    const Decimal locked = decimal_member(*entry, "locked");
    free_left = free;
    locked_left = locked;
    const Decimal price = latest_price;
    if (free > Decimal(0) || locked > Decimal(0)) {
      const Decimal held = free + locked;
      const Decimal value = held * price;
      const bool dust = value < DUST_VALUE_THRESHOLD();
      if (dust && orders_gone) {
        _log(fmt::format("✅ 剩余余额 {} {} (价值 {} USDT) 低于粉尘阈值，清扫完成。",
                         held.to_string(), base, value.to_fixed(4)),
             "SUMMARY");
        co_return cleaned;
      }
      // Dust behind an order that would not cancel is not sold; the order is tried again.
      const Decimal quantity =
          dust ? Decimal(0) : free.quantize(config_->QUANTITY_PRECISION(), Rounding::Down);
      if (!dust && locked.is_zero() && quantity.is_zero() && orders_gone) {
        // Below the smallest quantity that can be sold: left over, not an error.
        _log(fmt::format("✅ 剩余余额 {} {} 低于最小卖出数量 {}，无法卖出，已留在账户中。",
                         free.to_string(), base, config_->QUANTITY_PRECISION().to_string()),
             "SUMMARY");
        co_return cleaned;
      }
      if (!quantity.is_zero()) {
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
    }

    const std::optional<Json> recheck = co_await _query_balance();
    if (recheck) {
      free_left = decimal_member(*recheck, "free");
      locked_left = decimal_member(*recheck, "locked");
      if (orders_gone && (*free_left + *locked_left) * latest_price < DUST_VALUE_THRESHOLD()) {
        _log("✅ 最终清扫完成，账户已清理干净。", "SUMMARY");
        co_return cleaned;
      }
    }
    _log(fmt::format("清扫：第 {} 次尝试未完全清理，正在等待重试...", n), "INFO");
    co_await _sleep(5);
  }

  _log("🚨 最终清扫失败，机器人将停止。请手动处理剩余持仓。", "ERROR");
  const auto shown = [](const auto& value) -> std::string {
    if (!value)
      return "未知";
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, Decimal>)
      return value->to_string();
    else
      return std::to_string(*value);
  };
  _log(
      fmt::format("⚠️ 账户中可能仍有: {} 可用 {}，冻结 {}，未撤销挂单 {} 个",
                  base, shown(free_left), shown(locked_left), shown(open_left)),
      "SUMMARY");
  co_return ending_after_cleanup.value_or(TradingState::STOPPED_FATAL_ERROR);
}

}  // namespace alpha
