/*
 * Connects the window's clock, config, header import and proxy check actions to the functions that
 * do the work, handing each the caller's EventSink. The clock path has an order: sync_clock_hook
 * runs the sync, gives the shared offset tracker its sources, then reports the first measurement.
 * measure_clock_hook reports from that same tracker and sets up nothing itself, so it relies on
 * the sources given earlier. ConsoleEcho stands apart as a sink that wraps another one.
 */
#include "frontend/frontend_hooks.h"

#include "common/console_log.h"
#include "common/settings.h"
#include "core/base/clock_offset.h"
#include "core/base/proxy_parser.h"
#include "frontend/clock_sync.h"
#include "frontend/session_import.h"
#include "net/http/http_client.h"

namespace alpha {

// The inner sink gets the batch whole and after the console copy, so its grouping and order stay
// as emitted.
void ConsoleEcho::log_signal(const LogEntries& entries) {
  for (const auto& [level, text] : entries)
    log_at(level, text);
  inner_.log_signal(entries);
}

void configure_clock_offset() {
  const DeploymentSettings settings = deployment_settings();
  ClockOffsetSources sources;
  sources.time_server = settings.TIME_SERVER_HOST;
  sources.ntp_timeout = std::chrono::seconds(3);
  // Reads bot_config() at each call, so a proxy chosen later counts without configuring again; the
  // hosts are copied once.
  sources.proxy_in_use = [] { return proxy_chosen(bot_config()); };
  // The URL is captured by value because the tracker keeps this callback after `settings` is gone.
  sources.http_date = [url = https_url(settings.EXCHANGE_WEB_HOST,
                                       "/")]() -> std::optional<std::chrono::milliseconds> {
    // A proxy chosen that cannot be read: no measurement rather than a direct request.
    const auto proxy = get_https_proxy(bot_config());
    if (proxy.is_refused())
      return std::nullopt;
    return http_date_offset(default_http_client(), url, proxy.readable(), std::chrono::seconds(5));
  };
  clock_offset_tracker().configure(std::move(sources));
}

void sync_clock_hook(EventSink& sink) {
  ClockSyncPlatform platform = current_platform();
  platform.behind_proxy = proxy_chosen(bot_config());
  const ClockSync sync = _sync_time_in_thread(sink, default_process_runner(), platform,
                                              deployment_settings().TIME_SERVER_HOST);
  // Set or not, the clock is measured: the codes are made at the time it gives.
  configure_clock_offset();
  report_clock_offset(sink, clock_offset_tracker(), sync);
}

void measure_clock_hook(EventSink& sink) {
  report_clock_offset(sink, clock_offset_tracker());
}

void load_config_hook(EventSink& sink) {
  load_and_validate_config_sequence(default_session_context(sink));
}

void import_headers_hook(EventSink& sink, const std::string& pasted_text,
                         const std::string& proxy_type_name, const std::string& proxy_string) {
  parse_headers_task(default_session_context(sink), pasted_text, proxy_type_name, proxy_string);
}

void check_proxy_hook(EventSink& sink, const std::string& proxy_string,
                      const std::string& proxy_type_name) {
  store_and_check_proxy(default_session_context(sink), proxy_string, proxy_type_name);
}

}  // namespace alpha
