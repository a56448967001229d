// The exchange's refusals beyond one request's answer: a lapsed login (HTTP 401), a
// refused region (403, 451) and rate limits (429, 418). Every client call of the engine
// passes here before and after; the run loop and start take the stops raised here.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;

namespace {

constexpr const char* kLoginLapsed = "🚨 请求头授权已过期，请在网站扫码登录后抓取。";
constexpr const char* kRegionRefused = "🚫 交易所拒绝了来自当前地区/IP 的访问，请设置代理后重试。";
// Longer than this the run does not wait: it ends as a network stop.
constexpr auto kLongestRateWait = std::chrono::minutes(10);

long long whole_seconds(Clock::duration wait) {
  return std::chrono::ceil<std::chrono::seconds>(wait).count();
}

}  // namespace

asio::awaitable<void> TradingBot::_before_request() {
  // A lapsed login or a refused region that another caller met (the listen-key refresh)
  // counts like one of the engine's. Its rate limit does not start a wait here: the
  // client holds the request back and says how much of the wait is left.
  _take_refusals(false);
  if (login_lapsed_ && current_state != TradingState::FINAL_CLEANUP)
    throw ExchangeStop{ExchangeStop::Kind::LoginLapsed, {}};
  while (hold_until_) {
    const Clock::time_point now = clock_->now();
    if (now >= *hold_until_) {
      hold_until_.reset();
      break;
    }
    co_await clock_->sleep_for(*hold_until_ - now);
  }
}

bool TradingBot::_take_refusals(bool own_call) {
  const ExchangeRefusal now = api_client->refusal();
  if (now.region_refused > seen_refusal_.region_refused) {
    seen_refusal_.region_refused = now.region_refused;
    throw ExchangeStop{
        ExchangeStop::Kind::RegionRefused,
        fmt::format("交易所拒绝了来自当前地区/IP 的访问（HTTP {}）", now.region_status)};
  }
  if (now.login_lapsed > seen_refusal_.login_lapsed) {
    seen_refusal_.login_lapsed = now.login_lapsed;
    login_lapsed_ = true;
    throw ExchangeStop{ExchangeStop::Kind::LoginLapsed, {}};
  }
  if (now.rate_limited <= seen_refusal_.rate_limited)
    return false;
  seen_refusal_.rate_limited = now.rate_limited;
  if (!own_call)
    return false;
  const auto wait = std::chrono::duration_cast<Clock::duration>(now.wait);
  ++rate_limits_in_a_row_;
  rate_wait_in_a_row_ += wait;
  if (wait > kLongestRateWait || rate_wait_in_a_row_ > kLongestRateWait ||
      rate_limits_in_a_row_ > kMaxRateLimitsInARow) {
    const long long asked = whole_seconds(std::max(wait, rate_wait_in_a_row_));
    throw ExchangeStop{ExchangeStop::Kind::RateLimited,
                       fmt::format("请求过于频繁，交易所要求等待 {} 秒", asked)};
  }
  const Clock::time_point until = clock_->now() + wait;
  if (!hold_until_ || *hold_until_ < until)
    hold_until_ = until;
  _log(fmt::format("⏳ 交易所要求暂停请求（HTTP {}），{} 秒后继续。",
                   now.rate_status != 0 ? now.rate_status : 429, whole_seconds(wait)),
       "WARNING");
  return true;
}

bool TradingBot::_after_request() {
  if (_take_refusals(true))
    return true;
  rate_wait_in_a_row_ = {};
  rate_limits_in_a_row_ = 0;
  return false;
}

TradingState TradingBot::_stop_for_refusal(const ExchangeStop& stop) {
  if (stop.kind == ExchangeStop::Kind::LoginLapsed) {
    login_lapsed_ = true;
    stop_reason = "请求头授权已过期（HTTP 401）";
    // Nothing more is placed. What the run placed is cancelled while the exchange still
    // answers; a further 401 ends the final cleanup too.
    if (current_state != TradingState::FINAL_CLEANUP && _may_have_left()) {
      _log("🚨 交易所返回 HTTP 401，登录已失效：不再下单，尝试撤销本次运行的挂单...", "ERROR");
      ending_after_cleanup = TradingState::STOPPED_LOGIN_EXPIRED;
      return TradingState::FINAL_CLEANUP;
    }
    return TradingState::STOPPED_LOGIN_EXPIRED;
  }
  // Asking again would meet the same refusal, or break the exchange's wait: the run ends
  // here, without a final cleanup.
  stop_reason = stop.reason;
  if (stop.kind == ExchangeStop::Kind::RegionRefused)
    _log(kRegionRefused, "SUMMARY");
  else
    _log(fmt::format("🚨 {}，机器人停止。", stop.reason), "SUMMARY");
  if (_may_have_left())
    _log_what_may_be_left();
  return TradingState::STOPPED_NETWORK_ERROR;
}

void TradingBot::_log_login_lapsed() {
  _log(kLoginLapsed, "SUMMARY");
  if (!cleanup_clean_ && _may_have_left())
    _log_what_may_be_left();
}

bool TradingBot::_may_have_left() const {
  return order_placed_in_run || !ledger.entries().empty() || ledger.holding().most > Decimal(0) ||
         !ambiguous_orders_.empty();
}

void TradingBot::_log_what_may_be_left() {
  std::set<std::string> open;
  for (const auto& [key, entry] : ledger.entries()) {
    if (entry.order_id && entry.may_trade)
      open.insert(*entry.order_id);
  }
  open.insert(ambiguous_orders_.begin(), ambiguous_orders_.end());
  std::string ids;
  for (const std::string& id : open)
    ids += (ids.empty() ? "" : ", ") + id;
  // What the run surely holds, and the most it may hold where an outcome is unknown.
  const RunLedger::Span held = ledger.holding();
  const std::string amount =
      held.least == held.most ? " " + held.least.to_string()
      : held.least.is_zero()
          ? "最多 " + held.most.to_string()
          : fmt::format(" {}，最多 {}", held.least.to_string(), held.most.to_string());
  std::string line = fmt::format(
      "⚠️ 账户中可能仍有: 本次运行持有的{} {}，可能未撤销的挂单: {}",
      amount, config_->BASE_ASSET(), ids.empty() ? "无" : ids);
  if (pending_placement)
    line += fmt::format("，另有一笔结果未知的{}单", pending_placement->side);
  _log(line, "SUMMARY");
}

}  // namespace alpha
