#pragma once

// Events of an unattended run for the user's alert address. The engine and the window
// only hand an event over; sending happens elsewhere, on a thread of its own, so an
// alert never holds up trading.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/decimal.h"

namespace alpha {

enum class AlertKind {
  RunSucceeded,             // the run ended in success
  FatalStop,                // stopped by a serious error
  NetworkStop,              // stopped for want of the exchange
  LossLimitStop,            // stopped at the user's loss limit, after the final cleanup
  RiskChallengeUnanswered,  // a verification the bot could not pass or make
  RecoveryNeeded,           // at start: an earlier run did not end
  Test,                     // the window's "测试通知"
  LoginExpired,             // stopped: the login behind the request headers has ended
};

// "run_succeeded", "fatal_stop", "network_stop", "loss_limit_stop", "risk_challenge_unanswered",
// "recovery_needed", "test", "login_expired".
std::string_view alert_event_name(AlertKind kind);

// What an alert says. Nothing in it may be a secret: only the token, the run's figures
// and a line of text of the program's own.
struct AlertEvent {
  AlertKind kind = AlertKind::Test;
  std::string token;  // the token's symbol as the window shows it; empty when none
  int cycles = 0;
  Decimal volume;  // USDT
  // A cycle's buy was counted without every report: `volume` is an estimate.
  bool volume_estimated = false;
  // What the run's own fills realised; nothing when not known.
  std::optional<Decimal> result;
  bool result_estimated = false;  // `result` is an estimate: some reports are missing
  // Change of the funding balance, the account's other trades during the run included;
  // nothing when not read.
  std::optional<Decimal> account_change;
  std::chrono::system_clock::time_point when = std::chrono::system_clock::now();
  std::string detail;  // what happened, one readable line
};

// Called on the sender's thread once the event was delivered or given up on.
using AlertDone = std::function<void(bool delivered, const std::string& error)>;

class AlertSink {
 public:
  virtual ~AlertSink() = default;
  // Queues the event and returns at once, whatever becomes of the sending.
  virtual void alert(AlertEvent event, AlertDone done = {}) = 0;
};

}  // namespace alpha
