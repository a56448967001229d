// Cycle completion: count the cycle, add its buy value to the volume, report it and
// pause before the next one.

#include <fmt/format.h>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;

namespace {

struct SideTotals {
  int records = 0;
  Decimal value;     // sum of "Z"
  Decimal quantity;  // sum of "q"
  // A record settled from the account, not from a report: its price is the order's
  // limit, its value an estimate.
  bool estimated = false;
  Decimal limit;  // that record's limit price
};

SideTotals side_totals(const std::vector<TradingBot::CycleFill>& fills, bool buy) {
  SideTotals totals;
  for (const TradingBot::CycleFill& fill : fills) {
    if (fill.buy != buy)
      continue;
    ++totals.records;
    totals.value += fill.value;
    totals.quantity += fill.quantity;
    if (fill.estimated) {
      totals.estimated = true;
      totals.limit = fill.price;
    }
  }
  return totals;
}

Decimal average_price(const SideTotals& totals) {
  if (totals.records == 0 || totals.quantity <= Decimal(0))
    return Decimal(0);
  return (totals.value / totals.quantity).quantize(-8, Rounding::HalfEven);
}

// A price the reports give, or the order's limit marked as an estimate; never a 0 that
// no fill supports.
std::string price_text(const SideTotals& totals, const Decimal& limit) {
  const Decimal average = average_price(totals);
  if (!totals.estimated && !average.is_zero())
    return average.to_fixed(8) + " USDT";
  const Decimal shown = totals.estimated && !totals.limit.is_zero() ? totals.limit : limit;
  if (shown.is_zero())
    return "未知（无成交回报）";
  return shown.quantize(-8, Rounding::HalfEven).to_fixed(8) + " USDT（挂单价，估算）";
}

}  // namespace

asio::awaitable<TradingState> TradingBot::_state_cycle_complete() {
  if (!is_cycle_trade_success) {
    _log("本轮没有买单成功，跳过计数。", "INFO");
    is_new_cycle = true;
    sell_retry_count = 0;
    co_return TradingState::ATTEMPTING_BUY;
  }

  ++completed_cycles;
  is_new_cycle = true;
  // What the cycle's sells left unsold stays with the account, the run's.
  leftover_ += remaining_sell_qty;
  if (leftover_ < Decimal(0))
    leftover_ = Decimal(0);
  remaining_sell_qty = Decimal(0);
  sell_retry_count = 0;

  const SideTotals buys = side_totals(cycle_fills, true);
  const SideTotals sells = side_totals(cycle_fills, false);
  // A profit is shown only where reports tell both sides of the cycle.
  const Decimal unsold = buys.quantity > sells.quantity ? buys.quantity - sells.quantity
                                                        : sells.quantity - buys.quantity;
  const bool profit_known = !buys.estimated && !sells.estimated && buys.records > 0 &&
                            sells.records > 0 && _is_dust(unsold, latest_price);
  const Decimal round_profit = (sells.value - buys.value).quantize(-8, Rounding::HalfEven);
  total_trade_usdt += buys.value;
  is_cycle_trade_success = false;

  const int total_cycles = config_->TOTAL_CYCLES();
  const OwnFills fills = own_fills();
  const Decimal realised = realised_result(fills.sums);
  if (gui_emitter != nullptr) {
    CycleSummary summary{completed_cycles, total_cycles, total_trade_usdt};
    // Only a figure that every report of the run supports.
    if (fills.complete && !fills.other_fees)
      summary.realised = realised;
    summary.until_target = total_cycles <= 0 && config_->TARGET_VOLUME_USDT() > Decimal(0);
    gui_emitter->cycle_summary_signal(summary);
  }

  _log("───────────────────", "SUMMARY");
  const std::string total_text = total_cycles <= 0 && config_->TARGET_VOLUME_USDT() > Decimal(0)
                                     ? std::string("∞")
                                     : std::to_string(total_cycles);
  _log(fmt::format("    🌀 第 {}/{} 轮完成 🌀", completed_cycles, total_text), "SUMMARY");
  _log(fmt::format("   本轮买入: {} USDT", buys.value.to_fixed(2)), "SUMMARY");
  _log(fmt::format("   买入价格: {}", price_text(buys, cycle_buy_limit_)), "SUMMARY");
  _log(fmt::format("   卖出价格: {}", price_text(sells, cycle_sell_limit_)), "SUMMARY");
  if (profit_known) {
    _log(fmt::format("   本轮利润: {} USDT", round_profit.to_fixed(8, true)), "SUMMARY");
  } else {
    _log("   本轮利润: 未知（成交回报不全，已按账户余额结算）", "SUMMARY");
  }
  _log(fmt::format("   累计交易: {} USDT", total_trade_usdt.to_fixed(2)), "SUMMARY");
  _log(fmt::format("   ALPHA*4: {} USDT", (total_trade_usdt * Decimal(4)).to_fixed(2)), "SUMMARY");

  // Both are checked before the pause: a run that ends does not wait for a next cycle.
  if (const auto result = _loss_limit_hit(latest_price))
    co_return _stop_at_loss_limit(*result);
  if (_target_reached()) {
    _log(fmt::format("🎯 已达到目标交易量 {} USDT（累计 {} USDT），准备执行最终清扫...",
                     config_->TARGET_VOLUME_USDT().to_string(), total_trade_usdt.to_fixed(2)),
         "SUMMARY");
    co_return TradingState::FINAL_CLEANUP;
  }

  // The window takes any finite double; 1.5 times a huge one would be infinite.
  const double fixed_delay = clamp_pause_seconds(config_->FIXED_DELAY_SECONDS());
  const double delay = clamp_pause_seconds(
      config_->RANDOM_DELAY_ENABLED() ? random_->uniform(0.5 * fixed_delay, 1.5 * fixed_delay)
                                      : fixed_delay);
  _log(fmt::format("等待延迟 {} 秒后开始下一轮...", Decimal::from_double(delay).to_fixed(2)),
       "INFO");
  // A Stop ends the pause; the next buy attempt then goes to the final cleanup.
  if (delay > 0)
    co_await _sleep_unless_stopped(delay);

  if (_cycles_done()) {
    _log("已达到总轮次，准备执行最终清扫...", "SUMMARY");
    co_return TradingState::FINAL_CLEANUP;
  }
  co_return TradingState::ATTEMPTING_BUY;
}

bool TradingBot::_cycles_done() const {
  const int total = config_->TOTAL_CYCLES();
  if (total <= 0 && config_->TARGET_VOLUME_USDT() > Decimal(0))
    return false;
  return completed_cycles >= total;
}

bool TradingBot::_target_reached() const {
  const Decimal target = config_->TARGET_VOLUME_USDT();
  return target > Decimal(0) && total_trade_usdt >= target;
}

std::optional<Decimal> TradingBot::_loss_limit_hit(const Decimal& price) const {
  const Decimal limit = config_->LOSS_LIMIT_USDT();
  if (limit <= Decimal(0))
    return std::nullopt;
  // An order of the run that no report tells of counts at its worst: a buy's whole
  // value spent for nothing.
  const OwnFills fills = own_fills();
  const Decimal result = result_at_price(fills.sums, price) - fills.unreported_buy_value;
  if (!loss_limit_reached(result, limit))
    return std::nullopt;
  return result;
}

TradingState TradingBot::_stop_at_loss_limit(const Decimal& result) {
  _log(fmt::format("🛑 已达到亏损上限 {} USDT（本次运行盈亏 {} "
                   "USDT），停止交易并执行最终清扫...",
                   config_->LOSS_LIMIT_USDT().to_string(), result.to_fixed(4, true)),
       "SUMMARY");
  ending_after_cleanup = TradingState::STOPPED_LOSS_LIMIT;
  return TradingState::FINAL_CLEANUP;
}

}  // namespace alpha
