#pragma once

// The session operations as the window calls them on its detached threads, bound to the
// process-wide BotConfig, deployment settings, HTTP client and program directory.

#include <string>

namespace alpha {

class EventSink;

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
