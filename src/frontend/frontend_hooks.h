#pragma once

// The session operations as the window calls them on its detached threads, bound to the
// process-wide BotConfig, deployment settings, HTTP client and program directory.

#include <string>

#include "core/base/event_sink.h"

namespace alpha {

// The window's start lines (the clock, the session check, the proxy check) also belong in
// the log file a user is asked to send: every event goes on to `inner`, and each log line
// is also written to the console log at its level (SUMMARY as INFO), escaped as every
// console line is.
class ConsoleEcho final : public EventSink {
 public:
  explicit ConsoleEcho(EventSink& inner) : inner_(inner) {}
  void log_signal(const LogEntries& entries) override;
  void cycle_summary_signal(const CycleSummary& s) override { inner_.cycle_summary_signal(s); }
  void bot_finished_signal(const Decimal& result) override { inner_.bot_finished_signal(result); }
  void network_error_signal() override { inner_.network_error_signal(); }
  void proxy_test_finished_signal() override { inner_.proxy_test_finished_signal(); }
  void update_proxy_ui_signal(const std::string& type, const std::string& text) override {
    inner_.update_proxy_ui_signal(type, text);
  }
  void play_sound_signal(const std::string& sound) override { inner_.play_sound_signal(sound); }
  void session_validated_signal() override { inner_.session_validated_signal(); }
  void recovery_check_signal(const std::vector<std::string>& lines, bool offers) override {
    inner_.recovery_check_signal(lines, offers);
  }

 private:
  EventSink& inner_;
};

// _sync_time_in_thread on this system with TIME_SERVER_HOST, then the first measurement
// of the clock offset (which also sets up its sources).
void sync_clock_hook(EventSink& sink);
// A later measurement of the clock offset (every 30 minutes).
void measure_clock_hook(EventSink& sink);
// The process tracker's sources: an SNTP query to TIME_SERVER_HOST, else the Date header
// of https://EXCHANGE_WEB_HOST/ through the proxy in force at that moment.
void configure_clock_offset();
// load_and_validate_config_sequence.
void load_config_hook(EventSink& sink);
// parse_headers_task: pasted text, shown proxy type name, proxy string (trimmed).
void import_headers_hook(EventSink& sink, const std::string& pasted_text,
                         const std::string& proxy_type_name, const std::string& proxy_string);
// The "检测" button's check: proxy string (trimmed), shown proxy type name. Does not emit
// proxy_test_finished_signal; the window does that after it returns.
void check_proxy_hook(EventSink& sink, const std::string& proxy_string,
                      const std::string& proxy_type_name);

}  // namespace alpha
