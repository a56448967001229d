#include "frontend/frontend_hooks.h"

#include "common/settings.h"
#include "frontend/clock_sync.h"
#include "frontend/session_import.h"

namespace alpha {

void sync_clock_hook(EventSink& sink) {
  _sync_time_in_thread(sink, default_process_runner(), current_platform(),
                       deployment_settings().TIME_SERVER_HOST);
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
