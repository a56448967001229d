#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/ordered_map.hpp>

namespace alpha {

class BotConfig;

// {"http": url, "https": url}: the same proxy for destinations of both schemes.
using ProxyMap = nlohmann::ordered_map<std::string, std::string>;

// Percent-encodes a proxy user name or password: every byte but ASCII letters, digits,
// "_", ".", "-", "~" and "/" becomes %XX (upper-case hex).
std::string percent_encode_userinfo(std::string_view text);

// A proxy string read: "{host}:{port}" or "{host}:{port}:{user}:{password}". The host
// is a name, an IPv4 address or an IPv6 literal in brackets; the password is the rest
// of the string, ":" included. In the user name and the password "%XX" stands for the
// byte XX, so that a ":" in a user name (%3A), a "%" (%25) or white space at the end of
// the string (%20, which trimming would drop) can be written.
struct ProxyParts {
  std::string host;                 // an IPv6 literal without its brackets
  std::string port;                 // 1-65535
  std::optional<std::string> user;  // decoded; present together with the password
  std::optional<std::string> password;
};

// The parts, or what is wrong with the string in the user's words (never a part of it,
// so never the password).
struct ProxyStringRead {
  std::optional<ProxyParts> parts;
  std::string problem;
};
ProxyStringRead parse_proxy_string(std::string_view proxy_string);

// "{scheme}://[{user}:{password}@]{host}:{port}", user and password percent-encoded,
// an IPv6 host in brackets.
std::string build_proxy_url(std::string_view scheme, const ProxyParts& parts);

// Thrown when the proxy of a refused choice is asked for: the request or connection
// then fails instead of going out directly.
class ProxyRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's line for a refused proxy: "代理设置无法识别：{problem}…".
std::string proxy_refusal_text(std::string_view problem);

// The proxy for one connection as the settings give it: through a proxy, direct (no
// proxy chosen), or refused: a proxy is chosen but its string cannot be read. Nothing
// may go out then, neither through a proxy nor directly: one session seen from two
// addresses is how accounts get flagged. Reads like an optional proxy, except that a
// refused choice counts as "a proxy" and throws ProxyRefused when it is read.
template <class Proxy>
class ProxyChoice {
 public:
  static ProxyChoice direct() { return ProxyChoice(std::nullopt, {}); }
  static ProxyChoice through(Proxy proxy) { return ProxyChoice(std::move(proxy), {}); }
  static ProxyChoice refused(std::string problem) {
    return ProxyChoice(std::nullopt, std::move(problem));
  }

  bool is_refused() const { return !problem_.empty(); }
  // What is wrong with the proxy string; empty unless refused.
  const std::string& problem() const { return problem_; }
  // A proxy is chosen (refused or not): nothing may go around it.
  bool has_value() const { return proxy_.has_value() || is_refused(); }
  explicit operator bool() const { return has_value(); }
  const Proxy& operator*() const { return readable().value(); }
  const Proxy* operator->() const { return &readable().value(); }
  // The proxy, or nothing for a direct connection.
  const std::optional<Proxy>& readable() const {
    if (is_refused())
      throw ProxyRefused(proxy_refusal_text(problem_));
    return proxy_;
  }
  operator std::optional<Proxy>() const { return readable(); }  // NOLINT: read as optional

 private:
  ProxyChoice(std::optional<Proxy> proxy, std::string problem)
      : proxy_(std::move(proxy)), problem_(std::move(problem)) {}
  std::optional<Proxy> proxy_;
  std::string problem_;
};

// A proxy is chosen: a type other than "none" and a non-empty string, readable or not.
// Whatever would bypass a proxy (a time query over UDP) stays off then.
bool proxy_chosen(const BotConfig& config);

// Proxy for the HTTP client: scheme "socks5h" for SOCKS5 (the proxy resolves names),
// "http" otherwise; direct for "none" or an empty string.
ProxyChoice<ProxyMap> get_requests_proxies(const BotConfig& config);
ProxyChoice<ProxyMap> get_requests_proxies();  // the process-wide record

// The "https" entry of get_requests_proxies: what a request to an HTTPS address uses.
ProxyChoice<std::string> get_https_proxy(const BotConfig& config);

// Proxy for the WebSocket client, "socks5" or "http". The stream client hands the host
// name to a SOCKS5 proxy as the HTTP client does, so neither resolves it locally.
ProxyChoice<std::string> get_stream_proxy(const BotConfig& config);
ProxyChoice<std::string> get_stream_proxy();

}  // namespace alpha
