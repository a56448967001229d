// Risk-challenge recovery: answers a refused order's verification challenge with the
// authenticator code, shared by the buy, sell and sweep sites.

#include <fmt/format.h>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;

namespace {

constexpr int MAX_VERIFICATION_ATTEMPTS = 3;
constexpr int wait_duration = 30;

// The challenge's business number; none without a reply, for an error status, or
// when the header is missing or empty.
std::optional<std::string> business_number(const std::optional<HttpReply>& failed_reply) {
  if (!failed_reply)
    return std::nullopt;
  if (failed_reply->status >= 400 && failed_reply->status <= 599)
    return std::nullopt;
  auto value = failed_reply->header("risk_challenge_biz_no");
  if (!value || value->empty())
    return std::nullopt;
  return value;
}

}  // namespace

void TradingBot::_alert_unanswered_challenge(std::string detail) {
  if (!alerts_ || challenge_alert_sent_)
    return;
  challenge_alert_sent_ = true;
  AlertEvent event;
  event.kind = AlertKind::RiskChallengeUnanswered;
  event.token = config_->SYMBOL().empty() ? config_->BASE_ASSET() : config_->SYMBOL();
  event.cycles = completed_cycles;
  event.volume = total_trade_usdt;
  event.detail = std::move(detail);
  alerts_->alert(std::move(event));
}

asio::awaitable<TradingBot::RecoveryOutcome> TradingBot::_handle_risk_challenge(
    RecoverySite site, const std::string& error_text,
    const std::optional<HttpReply>& failed_reply) {
  const std::optional<std::string> biz_no = business_number(failed_reply);
  if (error_text.find("认证") == std::string::npos)
    co_return RecoveryOutcome::NotHandled;
  if (!verification_handler) {
    _alert_unanswered_challenge("交易所要求风控验证，但未设置验证密钥，无法自动完成。");
    co_return RecoveryOutcome::NotHandled;
  }

  switch (site) {
    case RecoverySite::Buy:
      _log("检测到认证需求或风控事件，准备处理...", "SUMMARY");
      break;
    case RecoverySite::Sell:
      _log("卖单时检测到认证需求或风控事件，准备处理...", "SUMMARY");
      break;
    case RecoverySite::Sweep:
      _log("清扫时检测到认证需求或风控事件，准备处理...", "SUMMARY");
      break;
  }

  if (!biz_no) {
    _log(fmt::format("遇到风控但未获取到 biz_no，执行 {} 秒长等待并重试...", wait_duration),
         "INFO");
    if (co_await _sleep_unless_stopped(wait_duration))
      co_return RecoveryOutcome::Stopped;
    co_return RecoveryOutcome::RetryWithoutVerification;
  }

  bool passed = false;
  for (int n = 1; n <= MAX_VERIFICATION_ATTEMPTS; ++n) {
    _log(fmt::format("开始第 {}/{} 次验证...", n, MAX_VERIFICATION_ATTEMPTS), "INFO");
    passed = co_await _submit_code(*biz_no);
    if (passed)
      break;
    _log(fmt::format("第 {} 次验证失败。", n), "WARNING");
    if (n < MAX_VERIFICATION_ATTEMPTS) {
      const bool stopped = co_await _sleep_unless_stopped(30);
      if (stopped)
        co_return RecoveryOutcome::Stopped;
    }
  }

  if (!passed) {
    _log(fmt::format("连续 {} 次验证失败，机器人将停止。", MAX_VERIFICATION_ATTEMPTS), "ERROR");
    _alert_unanswered_challenge(
        fmt::format("连续 {} 次验证失败，机器人将停止。", MAX_VERIFICATION_ATTEMPTS));
    co_return RecoveryOutcome::Stop;
  }
  _log(site == RecoverySite::Sweep ? "验证成功，5秒后重试清扫..." : "验证成功，5秒后重试下单...",
       "SUMMARY");
  if (co_await _sleep_unless_stopped(5))
    co_return RecoveryOutcome::Stopped;
  co_return RecoveryOutcome::RetryAfterVerification;
}

}  // namespace alpha
