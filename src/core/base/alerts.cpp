/*
 * Gives each alert kind its fixed event name; without a default case, compiler switch warnings can
 * point out a new kind left unnamed.
 */
#include "core/base/alerts.h"

namespace alpha {

std::string_view alert_event_name(AlertKind kind) {
  switch (kind) {
    case AlertKind::RunSucceeded:
      return "run_succeeded";
    case AlertKind::FatalStop:
      return "fatal_stop";
    case AlertKind::NetworkStop:
      return "network_stop";
    case AlertKind::LossLimitStop:
      return "loss_limit_stop";
    case AlertKind::RiskChallengeUnanswered:
      return "risk_challenge_unanswered";
    case AlertKind::RecoveryNeeded:
      return "recovery_needed";
    case AlertKind::Test:
      return "test";
    case AlertKind::LoginExpired:
      return "login_expired";
  }
  // Reached only by a value outside the listed kinds.
  return "unknown";
}

}  // namespace alpha
