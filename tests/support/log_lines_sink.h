#pragma once

// An event sink that keeps the engine's log lines ("LEVEL text") for assertions and for
// printing when a test or a soak run fails; everything else it drops. Thread-safe: the
// engine logs from the bot thread.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/event_sink.h"

namespace alpha {

class LogLinesSink : public EventSink {
 public:
  void log_signal(const LogEntries& entries) override {
    std::lock_guard lock(mutex_);
    for (const auto& [level, text] : entries)
      lines_.push_back(level + " " + text);
  }
  void cycle_summary_signal(const CycleSummary&) override {}
  void bot_finished_signal(const Decimal&) override {}
  void network_error_signal() override {}
  void proxy_test_finished_signal() override {}
  void update_proxy_ui_signal(const std::string&, const std::string&) override {}
  void play_sound_signal(const std::string&) override {}

  bool has(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Every line, each ended by a newline.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const std::string& line : lines_)
      out += line + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace alpha
