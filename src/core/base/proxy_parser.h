#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/ordered_map.hpp>

namespace alpha {

class BotConfig;

// {"http": url, "https": url}: the same proxy for destinations of both schemes.
using ProxyMap = nlohmann::ordered_map<std::string, std::string>;

// Percent-encodes a proxy user name or password: every byte but ASCII letters, digits,
// "_", ".", "-", "~" and "/" becomes %XX (upper-case hex).
std::string percent_encode_userinfo(std::string_view text);

// Builds "{scheme}://[{user}:{password}@]{host}:{port}" from a proxy string of 2 or 4
// ":"-separated fields; nothing for any other number of fields.
std::optional<std::string> build_proxy_url(std::string_view scheme, std::string_view proxy_string);

// Proxy for the HTTP client: scheme "socks5h" for SOCKS5 (the proxy resolves names),
// "http" otherwise; nothing for "none", an empty string or a malformed one.
std::optional<ProxyMap> get_requests_proxies(const BotConfig& config);
std::optional<ProxyMap> get_requests_proxies();  // the process-wide record

// Proxy for the WebSocket client: scheme "socks5" (the client resolves names) or "http".
std::optional<std::string> get_stream_proxy(const BotConfig& config);
std::optional<std::string> get_stream_proxy();

}  // namespace alpha
