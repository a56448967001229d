// Cycle completion: count the cycle, add its buy value to the volume, report it and
// pause before the next one.

#include <fmt/format.h>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;

namespace {

// A price the reports give, or the order's limit marked as an estimate; never a 0 that
// no fill supports.
std::string price_text(const Decimal& filled, const Decimal& quote, bool exact,
                       const Decimal& limit) {
  if (filled > Decimal(0) && !quote.is_zero()) {
    const std::string average = (quote / filled).quantize(-8, Rounding::HalfEven).to_fixed(8);
    return exact ? average + " USDT" : average + " USDT（估算）";
  }
  if (limit.is_zero())
    return "未知（无成交回报）";
  return limit.quantize(-8, Rounding::HalfEven).to_fixed(8) + " USDT（挂单价，估算）";
}

}  // namespace

asio::awaitable<TradingState> TradingBot::_state_cycle_complete() {
  const RunLedger::CycleFigures cycle = ledger.cycle(ledger_cycle());
  // A cycle counts only when its buy surely bought something.
  if (cycle.bought.least <= Decimal(0)) {
    _log("本轮没有买单成功，跳过计数。", "INFO");
    is_new_cycle = true;
    sell_retry_count = 0;
    co_return TradingState::ATTEMPTING_BUY;
  }

  ++completed_cycles;
  is_new_cycle = true;
  sell_retry_count = 0;

  // The volume is what the reports say was bought; without every report an estimate.
  const bool exact = cycle.exact;
  if (!cycle.buy_exact)
    volume_estimated_ = true;
  const std::string mark = cycle.buy_exact ? "" : "≈";
  const std::string vol_mark = volume_estimated_ ? "≈" : "";
  // A profit is shown only where reports tell both sides of the cycle in full.
  const Decimal unsold = cycle.buy_filled > cycle.sell_filled
                             ? cycle.buy_filled - cycle.sell_filled
                             : cycle.sell_filled - cycle.buy_filled;
  const bool profit_known = exact && cycle.buy_filled > Decimal(0) &&
                            cycle.sell_filled > Decimal(0) && _is_dust(unsold, latest_price);
  const Decimal round_profit =
      (cycle.sell_quote - cycle.buy_quote).quantize(-8, Rounding::HalfEven);
  total_trade_usdt += cycle.buy_quote;

  const int total_cycles = config_->TOTAL_CYCLES();
  if (gui_emitter != nullptr) {
    CycleSummary summary{completed_cycles, total_cycles, total_trade_usdt};
    // Only a figure that every report of the run supports.
    const FillSums sums = ledger.sums();
    if (ledger.exact() && sums.unvalued_fee_assets.empty())
      summary.realised = realised_result(sums);
    summary.until_target = total_cycles <= 0 && config_->TARGET_VOLUME_USDT() > Decimal(0);
    summary.volume_estimated = volume_estimated_;
    gui_emitter->cycle_summary_signal(summary);
  }

  _log("───────────────────", "SUMMARY");
  const std::string total_text = total_cycles <= 0 && config_->TARGET_VOLUME_USDT() > Decimal(0)
                                     ? std::string("∞")
                                     : std::to_string(total_cycles);
  _log(fmt::format("    🌀 第 {}/{} 轮完成 🌀", completed_cycles, total_text), "SUMMARY");
  _log(fmt::format("   本轮买入: {}{} USDT", mark, cycle.buy_quote.to_fixed(2)), "SUMMARY");
  _log(fmt::format("   买入价格: {}", price_text(cycle.buy_filled, cycle.buy_quote, cycle.buy_exact,
                                                 cycle_buy_limit_)),
       "SUMMARY");
  _log(fmt::format("   卖出价格: {}",
                   price_text(cycle.sell_filled, cycle.sell_quote, exact, cycle_sell_limit_)),
       "SUMMARY");
  if (profit_known) {
    _log(fmt::format("   本轮利润: {} USDT", round_profit.to_fixed(8, true)), "SUMMARY");
  } else {
    _log("   本轮利润: 未知（成交回报不全）", "SUMMARY");
  }
  _log(fmt::format("   累计交易: {}{} USDT", vol_mark, total_trade_usdt.to_fixed(2)), "SUMMARY");
  _log(fmt::format("   ALPHA*4: {}{} USDT", vol_mark, (total_trade_usdt * Decimal(4)).to_fixed(2)),
       "SUMMARY");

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
  // What a buy of the run may have bought beyond its reports counts at its worst: spent
  // for nothing.
  const Decimal result = result_at_price(ledger.sums(), price) - ledger.unsettled_buy_value();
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
