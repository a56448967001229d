// The diagnostic sweep (mid-cycle) and the final cleanup (end of a run): look at what
// the account really holds and close, rebuy or sell accordingly.

#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;
using engine_detail::decimal_member;
using engine_detail::DUST_VALUE_THRESHOLD;
using engine_detail::id_text;
using engine_detail::string_member;

asio::awaitable<TradingState> TradingBot::_state_check_and_cleanup() {
  _log("启动最终诊断与清扫程序...", "ERROR");
  std::optional<std::string> last_state;
  const std::string base = config_->BASE_ASSET();
  // Until open orders are read, one of the run's may stand (if it placed any).
  bool order_may_be_open = true;
  bool orders_read = false;

  for (int n = 1; n <= 5; ++n) {
    // The final cleanup does what is left to do, once the user asked to stop.
    if (stop_requested)
      co_return TradingState::FINAL_CLEANUP;
    const BalanceAnswer answer = co_await _fetch_balance();
    // A member that is no number is a failure of the exchange's answer: it ends the run.
    std::optional<AccountView::Balance> balance;
    if (!answer.failed)
      balance = AccountView::balance(answer.entry);
    if (!balance) {
      if (co_await _sleep_unless_stopped(3))
        co_return TradingState::FINAL_CLEANUP;
      continue;
    }
    const Json entry = answer.entry.value_or(Json::object());
    const Decimal amount = decimal_member(entry, "amount");
    const std::optional<std::vector<Json>> open_orders = co_await _get_open_orders();
    if (!open_orders) {
      // Open orders that could not be read are not "none".
      _log(fmt::format("[清扫诊断 {}/5] 查询挂单失败，3秒后重试...", n), "WARNING");
      if (co_await _sleep_unless_stopped(3))
        co_return TradingState::FINAL_CLEANUP;
      continue;
    }
    // Only the run's own orders are looked at; an order of unknown outcome that shows
    // among the open ones is adopted, otherwise it is given up as unknown.
    const std::vector<Json> own_orders = _own_open_orders(*open_orders);
    if (!ambiguous_orders_.empty())
      co_return _stop_after_cleanup(TradingState::STOPPED_FATAL_ERROR, true);
    _give_up_pending();
    orders_read = true;
    order_may_be_open = !own_orders.empty();

    _log(fmt::format("[清扫诊断 {}/5] amount={}, locked={}, free={}, 挂单数量={}", n,
                     amount.to_string(), balance->locked.to_string(), balance->free.to_string(),
                     own_orders.size()),
         "DEBUG");
    last_state = fmt::format("amount={}, locked={}, free={}, open_orders={}", amount.to_string(),
                             balance->locked.to_string(), balance->free.to_string(),
                             dump_json(Json(*open_orders), JsonStyle::Inline));

    const Decimal price = latest_price;
    if (!own_orders.empty()) {
      bool holds_tokens = !_is_dust(ledger.holding().least, price);
      bool all_cancelled = true;
      for (const Json& order : own_orders) {
        const std::string order_id = id_text(order.value("orderId", Json()));
        if (const RunLedger::Entry* own = ledger.find(order_id); own && !own->buy)
          holds_tokens = true;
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
      // The sweep decides after its cancels, from what they reported: a buy that filled
      // in between is sold, not bought again.
      if (co_await _sleep_unless_stopped(2))
        co_return TradingState::FINAL_CLEANUP;
      holds_tokens = holds_tokens || !_is_dust(ledger.holding().least, latest_price);
      if (!holds_tokens) {
        _log("发现未成交挂单，已撤单，准备重挂...", "INFO");
        co_return TradingState::ATTEMPTING_BUY;
      }
      _log("发现本轮持仓仍在挂单中，已撤单，改为按本次运行的成交清扫卖出...", "INFO");
      balance = co_await _read_balance();
      if (!balance)
        continue;
    }

    const Decimal quantity = _sellable(*balance);
    if (_is_dust(quantity, price)) {
      const Decimal rest = std::min(ledger.holding().least, balance->free);
      if (rest <= Decimal(0)) {
        _log("诊断程序确认账户清理完毕或无操作价值。", "INFO");
      } else {
        _log(fmt::format("清扫发现可用余额 {} {} (价值 {} USDT) 低于最低下单金额，视为粉尘。",
                         rest.to_string(), base, (rest * price).to_fixed(4)),
             "INFO");
      }
      co_return TradingState::CYCLE_COMPLETE;
    }

    cycle_sell_limit_ = price;
    PlaceOrderResult result = co_await _place_order("SELL", quantity, price);
    if (result.order_id) {
      _log(fmt::format("清扫卖单已挂出 {} {}", quantity.to_string(), base), "INFO");
      co_await _sleep_unless_stopped(3);
      co_return TradingState::CYCLE_COMPLETE;
    }
    // Not placed: the account is read again once the wait is over.
    if (result.rate_limited)
      continue;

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

// Cancels only the run's own open orders and sells at most the least its ledger holds,
// capped by what the account has free: the rest is the account owner's. The account
// counts as clean only when both queries answered, every cancel went through, what the
// run surely holds is dust and nothing it may hold is unknown.
asio::awaitable<TradingState> TradingBot::_state_final_cleanup() {
  _log("程序准备退出，启动最终清扫流程...", "SUMMARY");
  const std::string base = config_->BASE_ASSET();
  const TradingState cleaned = ending_after_cleanup.value_or(TradingState::STOPPED_SUCCESS);
  // What may be left of the run's, as last seen; nothing where the query failed.
  std::optional<std::size_t> open_left;
  std::optional<Decimal> free_left;
  std::optional<Decimal> locked_left;
  const auto note_left = [&](const AccountView::Balance& balance) {
    const Decimal most = ledger.holding().most;
    locked_left = std::min(balance.locked, most);
    free_left = most - *locked_left;
  };
  // Not clean: what the run may hold beyond what it can prove is named, never sold, and
  // the run ends as stopped by the missing reports.
  const auto unsure = [&]() {
    const Decimal gap = ledger.unresolved();
    if (_is_dust(gap, latest_price))
      return false;
    _log(fmt::format("⚠️ 成交回报不全：本次运行可能还持有最多 {} {}，"
                     "无法与账户原有的代币区分，未卖出，请核对。",
                     gap.to_string(), base),
         "SUMMARY");
    if (!ending_after_cleanup || ending_after_cleanup == TradingState::STOPPED_SUCCESS)
      ending_after_cleanup = TradingState::STOPPED_NETWORK_ERROR;
    return true;
  };

  for (int n = 1; n <= 10; ++n) {
    const std::optional<std::vector<Json>> open_orders = co_await _get_open_orders();
    if (!open_orders) {
      open_left.reset();
      _log("🚨 清扫时无法获取挂单，正在重试...", "WARNING");
      co_await _sleep(5);
      continue;
    }
    const std::vector<Json> own_orders = _own_open_orders(*open_orders);
    // An order of unknown outcome not found by now is given up: named at the end.
    _give_up_pending();
    std::size_t not_cancelled = 0;
    if (!own_orders.empty()) {
      _log(fmt::format("清扫发现 {} 个未成交挂单，正在取消...", own_orders.size()), "INFO");
      for (const Json& order : own_orders) {
        const std::string order_id = id_text(order.value("orderId", Json()));
        if (!co_await _cancel_order(order_id))
          ++not_cancelled;
      }
      co_await _sleep(2);
    }
    const bool orders_gone = not_cancelled == 0;
    open_left = not_cancelled;
    if (!ambiguous_orders_.empty()) {
      // Nothing is sold beside an order that may be the run's: its tokens may be the
      // ones that are free.
      open_left = not_cancelled + ambiguous_orders_.size();
      if (const std::optional<AccountView::Balance> balance = co_await _read_balance())
        note_left(*balance);
      break;
    }

    const std::optional<AccountView::Balance> balance = co_await _read_balance();
    if (!balance) {
      free_left.reset();
      locked_left.reset();
      _log("🚨 清扫时无法获取余额，正在重试...", "WARNING");
      co_await _sleep(5);
      continue;
    }
    note_left(*balance);

    const Decimal price = latest_price;
    const Decimal least = ledger.holding().least;
    if (least > Decimal(0)) {
      const Decimal value = least * price;
      const bool below_value = value < DUST_VALUE_THRESHOLD();
      const Decimal quantity = below_value ? Decimal(0) : _sellable(*balance);
      if (below_value && orders_gone) {
        if (unsure())
          break;
        _log(fmt::format("✅ 剩余余额 {} {} (价值 {} USDT) 低于粉尘阈值，清扫完成。",
                         least.to_string(), base, value.to_fixed(4)),
             "SUMMARY");
        cleanup_clean_ = true;
        co_return cleaned;
      }
      const bool below_step =
          !below_value && least.quantize(config_->QUANTITY_PRECISION(), Rounding::Down).is_zero();
      if (below_step && orders_gone) {
        if (unsure())
          break;
        // Below the smallest quantity that can be sold: left over, not an error.
        _log(fmt::format("✅ 剩余余额 {} {} 低于最小卖出数量 {}，无法卖出，已留在账户中。",
                         least.to_string(), base, config_->QUANTITY_PRECISION().to_string()),
             "SUMMARY");
        cleanup_clean_ = true;
        co_return cleaned;
      }
      // After a 401 nothing is placed: the tokens are left, and the ending names them.
      if (!quantity.is_zero() && login_lapsed_)
        break;
      if (!_is_dust(quantity, price)) {
        _log(fmt::format("清扫：正在挂出最终卖单，数量={}...", quantity.to_string()), "INFO");
        cycle_sell_limit_ = price;
        PlaceOrderResult result = co_await _place_order("SELL", quantity, price);
        if (result.order_id) {
          _log(fmt::format("清扫卖单 {} 已挂出。", *result.order_id), "INFO");
          // Still open after the wait, it is one more order that may be left.
          if (!co_await _wait_for_order_update(*result.order_id, 5))
            ++*open_left;
        } else {
          if (result.rate_limited)
            continue;
          if (result.outcome == PlaceOutcome::Unknown)
            open_left.reset();
          _log(fmt::format("清扫卖单失败: {}，正在重试...",
                           _get_error_message_from_response(result.failed_reply)),
               "WARNING");
          co_await _sleep(3);
          continue;
        }
      }
    }

    if (const std::optional<AccountView::Balance> recheck = co_await _read_balance()) {
      note_left(*recheck);
      // A sell placed just now that is still open, or did not report its end, is
      // cancelled on the next round first.
      const Decimal left = ledger.holding().least;
      const bool settled =
          orders_gone && open_left == std::size_t{0} &&
          (_is_dust(left, latest_price) || _is_dust(_sellable(*recheck), latest_price));
      if (settled) {
        if (unsure())
          break;
        if (!_is_dust(left, latest_price)) {
          // The run's fills say it holds more than the account has: the user sold or
          // moved tokens by hand.
          _log(fmt::format(
                   "⚠️ 按本次运行的成交应持有 {} {}，账户中只找到可用 {}，"
                   "差额可能已被手动卖出或转出，请核对。",
                   left.to_string(), base, recheck->free.to_string()),
               "SUMMARY");
        } else {
          _log("✅ 最终清扫完成，账户已清理干净。", "SUMMARY");
          cleanup_clean_ = true;
        }
        co_return cleaned;
      }
    }
    _log(fmt::format("清扫：第 {} 次尝试未完全清理，正在等待重试...", n), "INFO");
    co_await _sleep(5);
  }

  // The lapsed login's ending says what may be left.
  if (login_lapsed_)
    co_return TradingState::STOPPED_LOGIN_EXPIRED;
  if (!ambiguous_orders_.empty()) {
    std::string ids;
    for (const std::string& id : ambiguous_orders_)
      ids += (ids.empty() ? "" : ", ") + id;
    _log(fmt::format("⚠️ "
                     "以下挂单可能属于本次运行（下单结果未知），未撤销，请手动核对: "
                     "{}",
                     ids),
         "SUMMARY");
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
  // A loss-limit stop that could not clean up is a failed cleanup like any other.
  if (ending_after_cleanup == TradingState::STOPPED_LOSS_LIMIT)
    co_return TradingState::STOPPED_FATAL_ERROR;
  co_return ending_after_cleanup.value_or(TradingState::STOPPED_FATAL_ERROR);
}

asio::awaitable<TradingState> TradingBot::_enter_cleanup_only() {
  const std::string base = config_->BASE_ASSET();
  _log(fmt::format(
           "🤖 清理上次运行: 撤销 {} 的挂单并卖出剩余代币，不会买入。",
           base),
       "SUMMARY");
  if (!cleanup_only_->order_ids.empty()) {
    std::string ids;
    for (const std::string& id : cleanup_only_->order_ids)
      ids += (ids.empty() ? "" : ", ") + id;
    _log(fmt::format("🤖 上次运行可能仍在挂单的订单: {}", ids), "SUMMARY");
  }
  // The final cleanup values what is left at the last price; before the first one every
  // holding would pass for dust and the run would end as clean with nothing sold.
  const int wait_seconds = cleanup_only_->price_wait_seconds;
  const auto deadline = clock_->now() + std::chrono::seconds(wait_seconds);
  while (latest_price.is_zero() && !stop_requested) {
    const auto now = clock_->now();
    if (now >= deadline)
      break;
    using namespace asio::experimental::awaitable_operators;
    co_await (price_signal_.wait_for(*clock_, deadline - now) || stop_event_.wait());
  }
  if (latest_price.is_zero() && stop_requested) {
    _log("❌ 清理上次运行在收到价格前已停止，未做任何操作。", "SUMMARY");
    co_return TradingState::STOPPED_FATAL_ERROR;
  }
  if (latest_price.is_zero()) {
    _log(fmt::format("🚨 {} 秒内未收到 {} 的价格，无法估算剩余代币的价值，清理中止。", wait_seconds,
                     base),
         "SUMMARY");
    co_return TradingState::STOPPED_FATAL_ERROR;
  }
  co_return TradingState::FINAL_CLEANUP;
}

}  // namespace alpha
