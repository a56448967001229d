/*
 * Keeps what a task reports through the event interface so that a test can compare it afterwards.
 * Signals append to lists or raise counters under one mutex, and the readers take the same mutex
 * and return copies, which stay unchanged while the task goes on. Cycle summaries, the bot's
 * finish, network errors and sounds are ignored.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/event_sink.h"

namespace alpha::testing_support {

// Records what a background task showed, in order; safe from any thread.
class RecordingSink : public EventSink {
 public:
  void log_signal(const LogEntries& entries) override {
    // Held for the whole batch, so lines from one call are never interleaved with another
    // thread's.
    std::lock_guard lock(mutex_);
    for (const auto& e : entries)
      lines_.push_back(e);
  }
  void cycle_summary_signal(const CycleSummary&) override {}
  void bot_finished_signal(const Decimal&) override {}
  void network_error_signal() override {}
  void proxy_test_finished_signal() override {
    std::lock_guard lock(mutex_);
    ++proxy_test_finished_;
  }
  void update_proxy_ui_signal(const std::string& type, const std::string& text) override {
    std::lock_guard lock(mutex_);
    proxy_ui_.emplace_back(type, text);
  }
  void play_sound_signal(const std::string&) override {}
  void session_validated_signal() override {
    std::lock_guard lock(mutex_);
    ++session_validated_;
  }

  LogEntries lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The texts only, for comparing a task's whole output.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [level, text] : lines_)
      out.push_back(text);
    return out;
  }
  // Empties the log lines alone; the two counters and the proxy texts keep running, so a later
  // check must allow for earlier signals.
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  int session_validated() const {
    std::lock_guard lock(mutex_);
    return session_validated_;
  }
  int proxy_test_finished() const {
    std::lock_guard lock(mutex_);
    return proxy_test_finished_;
  }
  std::vector<std::pair<std::string, std::string>> proxy_ui() const {
    std::lock_guard lock(mutex_);
    return proxy_ui_;
  }

 private:
  mutable std::mutex mutex_;
  LogEntries lines_;
  int proxy_test_finished_ = 0;
  int session_validated_ = 0;
  std::vector<std::pair<std::string, std::string>> proxy_ui_;
};

}  // namespace alpha::testing_support
