#pragma once

// The header import, the check of stored headers, the start-up loading and the proxy
// check. Each runs on a detached background thread of the window and reaches the screen
// only through the EventSink. No Qt.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/bot_config.h"
#include "core/base/proxy_parser.h"
#include "frontend/proxy_names.h"

namespace alpha {

class EventSink;
class HttpTransport;

// Everything a background task needs. The referenced objects must outlive the task:
// tasks are detached, so the window hands in objects that live as long as the process.
struct SessionContext {
  BotConfig& config;
  EventSink& sink;
  HttpTransport& http;                // net/http_client.h; default_http_client() in production
  std::filesystem::path config_path;  // _get_config_path()
  std::string web_host;               // EXCHANGE_WEB_HOST, may carry a port
  std::string ip_echo_host;           // IP_ECHO_HOST, may carry a port
  std::chrono::milliseconds timeout{10000};
  // Set when the stored session could not be loaded for want of a working connection (a
  // failed proxy check at start, no reply to the session check): the next successful
  // "检测" loads it. Process-wide in production; null: no such retry.
  std::atomic<bool>* session_waits_for_proxy = nullptr;
};

// Builds the context from the process-wide BotConfig and deployment settings.
SessionContext default_session_context(EventSink& sink);

// Outcome of the validation request (POST of "{}" to the listen-key path).
struct ListenKeyResult {
  std::string listen_key;         // non-empty on success
  std::optional<long> status;     // an HTTP error status (400..599)
  std::string error;              // description of any failure; never a header value or key
  bool transport_failed = false;  // no HTTP reply at all (connection, proxy, time limit)
  bool ok() const { return !listen_key.empty(); }
};

// The validation request with `headers` through `proxies`.
ListenKeyResult request_listen_key(const SessionContext& ctx, const HeaderMap& headers,
                                   const std::optional<ProxyMap>& proxies);

// parse_headers_task: the import of pasted text with the proxy widgets' shown type name
// and (trimmed) text. Stores the proxy, parses, validates, stores the session, saves
// config.json on success; every outcome ends in log lines through the sink.
void parse_headers_task(const SessionContext& ctx, const std::string& pasted_text,
                        const std::string& proxy_type_name, const std::string& proxy_string);

// _validate_headers_task: checks BotConfig's REQUEST_HEADERS, fetching a fresh listen key
// or clearing the session. Never writes config.json.
void _validate_headers_task(const SessionContext& ctx);

// _test_proxy_logic: GET https://{ip_echo_host}/?format=json through the proxy made from
// the string and the shown type name. Returns (success, message for the log view). Reads
// and writes no settings, logs nothing. User name and password are percent-encoded as the
// traffic does, so the check tests the proxy the way the traffic will use it.
std::pair<bool, std::string> _test_proxy_logic(const SessionContext& ctx,
                                               const std::string& proxy_string,
                                               const std::string& proxy_type_name);

// Stores the proxy the button is about to test, runs the check and logs its message
// (steps 1 and 2 of the button's task), for a caller that signals the end itself.
void store_and_check_proxy(const SessionContext& ctx, const std::string& proxy_string,
                           const std::string& proxy_type_name);

// run_proxy_check_for_button: store_and_check_proxy, then proxy_test_finished_signal
// whatever happened.
void run_proxy_check_for_button(const SessionContext& ctx, const std::string& proxy_string,
                                const std::string& proxy_type_name);

// load_and_validate_config_sequence: the start-up loading of config.json, the proxy check
// and the check of the stored headers.
void load_and_validate_config_sequence(const SessionContext& ctx);

}  // namespace alpha
