#pragma once

// What the core shows in the window. The Qt front end implements this with queued
// signals (SignalEmitter); the core never includes Qt.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/decimal.h"

namespace alpha {

// (level, text); level is "DEBUG", "INFO", "WARNING", "ERROR" or "SUMMARY".
using LogEntries = std::vector<std::pair<std::string, std::string>>;

struct CycleSummary {
  int completed_cycles = 0;
  int total_cycles = 0;
  Decimal total_trade_volume;
  // What the run's own fills realised so far (sells minus buys minus USDT commissions);
  // nothing while a report is missing.
  std::optional<Decimal> realised;
  // No count bounds the run: it goes on until its volume target.
  bool until_target = false;
  // A cycle's buy was counted without every report: the volume is an estimate.
  bool volume_estimated = false;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void log_signal(const LogEntries& entries) = 0;
  virtual void cycle_summary_signal(const CycleSummary& summary) = 0;
  virtual void bot_finished_signal(const Decimal& result) = 0;
  virtual void network_error_signal() = 0;
  virtual void proxy_test_finished_signal() = 0;
  virtual void update_proxy_ui_signal(const std::string& proxy_type,
                                      const std::string& proxy_string) = 0;
  virtual void play_sound_signal(const std::string& sound_name) = 0;
  // The session's headers were just proven to work (import or start-up check).
  virtual void session_validated_signal() {}
  // What the exchange shows for the token of an earlier run that did not end.
  virtual void recovery_check_signal(const std::vector<std::string>& /*lines*/,
                                     bool /*offers_cleanup*/) {}
};

}  // namespace alpha
