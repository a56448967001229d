#pragma once

// Blocking HTTP(S) client shared by the exchange client and the front end (session
// validation, token list download, proxy check). No curl type appears here.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bot_config.h"  // HeaderMap
#include "net/http/http_reply.h"

namespace alpha {

// Head: the reply's status and headers only (no body is read).
enum class HttpMethod { Get, Post, Head };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  // Absolute URL, "https://host[:port]/path". Query parameters go in `query`.
  std::string url;
  // Appended to the URL in this order, names and values percent-encoded.
  std::vector<std::pair<std::string, std::string>> query;
  // Sent as given, in this order. The client adds only what the request itself needs:
  // "Content-Type: application/json" for a body unless a content type is named here,
  // and the body's length (a "Content-Length" given here is replaced by the true one).
  HeaderMap headers;
  // POST body (JSON text). A POST without one sends an empty body.
  std::string body;
  // Limit for the whole exchange: connecting, proxy and TLS handshakes, sending,
  // waiting and reading.
  std::chrono::milliseconds timeout{10000};
  // Optional tighter limits: for the connection alone, and for any silence while the
  // reply is awaited or read (whole seconds).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::seconds> idle_timeout;
  // "http://[user:password@]host:port" or "socks5h://[user:password@]host:port"
  // ("socks5://" too), credentials percent-encoded; nothing for a direct connection.
  // Proxy settings of the environment are never used.
  std::optional<std::string> proxy;
  // Redirects are not followed unless asked for (then at most 30, HTTPS only): a
  // redirect must not carry the session headers to another host.
  bool follow_redirects = false;
  // Longest body read; a longer reply fails as too large. 0: the client's own cap.
  std::size_t max_body_bytes = 0;
};

// The cap for replies read only for their status or a few fields (a webhook's answer,
// the listen key, the IP echo): no honest one comes near it.
inline constexpr std::size_t kSmallReplyBytes = 64u << 10;

// A failure without a usable HTTP reply: no connection, time limit, proxy or TLS
// failure, too many redirects. `description` is the transport's own wording and never
// holds a header value or proxy credentials.
struct HttpError {
  std::string description;
};

// Either the reply (whatever its status) or the failure.
class HttpResult {
 public:
  HttpResult(HttpReply reply) : value_(std::move(reply)) {}  // NOLINT: implicit by design
  HttpResult(HttpError error) : value_(std::move(error)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<HttpReply>(value_); }
  explicit operator bool() const { return ok(); }
  const HttpReply& reply() const& { return std::get<HttpReply>(value_); }
  HttpReply& reply() & { return std::get<HttpReply>(value_); }
  HttpReply&& reply() && { return std::get<HttpReply>(std::move(value_)); }
  const HttpError& error() const { return std::get<HttpError>(value_); }

 private:
  std::variant<HttpReply, HttpError> value_;
};

// What the exchange client and the front end send requests through; tests substitute
// a scripted one.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Blocking; safe to call from several threads at once.
  virtual HttpResult send(const HttpRequest& request) = 0;
};

struct HttpClientOptions {
  // PEM file of an extra trusted authority, trusted beside the system's. Nothing: the
  // deployment setting EXTRA_CA_FILE at the time of each request.
  std::optional<std::string> extra_ca_file;
  // Keep connections open for the next request on the same route (same proxy, same
  // authorities). Off: every request opens and closes its own connection (TLS session
  // resumption and the loaded authorities are still kept).
  bool reuse_connections = true;
  // Idle connection sets kept per route.
  std::size_t max_idle_per_route = 4;
  // Bundle of authorities that stands for the system's; nothing: libcurl's built-in
  // bundle.
  std::optional<std::string> ca_bundle;
  // Fixed name resolutions, "host:port:address" (curl's resolve syntax); tests use
  // them to show which side resolves a name.
  std::vector<std::string> resolve;
};

// libcurl underneath. TLS always verifies the certificate chain and the host name.
class HttpClient final : public HttpTransport {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResult send(const HttpRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client (system authorities plus EXTRA_CA_FILE, connections reused
// across all callers).
HttpClient& default_http_client();

// "https://{host}{path}"; the host may carry a port.
std::string https_url(std::string_view host, std::string_view path);

// 400 to 599: what the callers that test the status treat as a failed request.
inline bool is_http_error_status(long status) {
  return status >= 400 && status <= 599;
}

// Description of an error status for a failure line, e.g. "HTTP 401 错误".
std::string http_status_error_text(long status);

}  // namespace alpha
