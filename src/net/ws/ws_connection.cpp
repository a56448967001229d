// The only translation unit of the client that instantiates Beast: it costs minutes
// to compile, so keep everything that changes often elsewhere (proxy_tunnel.cpp).

#include "net/ws/ws_connection.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/ws/proxy_tunnel.h"

namespace alpha::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// ---- TLS context ---------------------------------------------------------------------

struct WsTlsContext::Impl {
  ssl::context context{ssl::context::tls_client};
  std::optional<std::string> setup_error;
};

WsTlsContext::WsTlsContext() : impl_(std::make_unique<Impl>()) {}
WsTlsContext::~WsTlsContext() = default;

const std::optional<std::string>& WsTlsContext::setup_error() const {
  return impl_->setup_error;
}

std::shared_ptr<WsTlsContext> WsTlsContext::create(const std::string& extra_ca_file) {
  std::shared_ptr<WsTlsContext> result(new WsTlsContext());
  auto& ctx = result->impl_->context;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec)
    result->impl_->setup_error = "cannot load the system's certificate authorities";
  if (!extra_ca_file.empty()) {
    ctx.load_verify_file(extra_ca_file, ec);
    if (ec) {
      result->impl_->setup_error = fmt::format("cannot load the certificate authority file {}: {}",
                                               extra_ca_file, ec.message());
    }
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return result;
}

// ---- connection ----------------------------------------------------------------------

struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
  using Stream = websocket::stream<ssl::stream<tcp::socket>>;

  Impl(asio::any_io_executor ex, std::shared_ptr<WsTlsContext> tls_context, WsOptions opts)
      : executor(ex),
        tls(std::move(tls_context)),
        options(opts),
        resolver(ex),
        watchdog(ex),
        signal(ex) {}

  asio::any_io_executor executor;
  std::shared_ptr<WsTlsContext> tls;
  WsOptions options;
  tcp::resolver resolver;
  asio::steady_timer watchdog;
  std::optional<Stream> ws;

  bool connect_called = false;
  bool open = false;  // handshakes done, not yet closed or dropped
  bool open_timed_out = false;

  // Filled by the reader, drained by receive().
  std::deque<std::string> inbox;
  asio::steady_timer signal;
  bool reader_done = false;
  WsError reader_error;

  // Set by deliver_to(): frames bypass the inbox.
  WsConnection::FrameSink sink;
  std::optional<WsError> sink_error;
  std::chrono::steady_clock::time_point last_frame_at{};

  tcp::socket& socket() { return beast::get_lowest_layer(*ws); }

  void drop() noexcept {
    error_code ignored;
    resolver.cancel();
    if (ws)
      socket().close(ignored);
    open = false;
  }

  WsError map_error(std::string_view what, const error_code& ec) const {
    if (ec == websocket::error::closed) {
      auto reason = ws->reason();
      std::string text = fmt::format("connection closed by the server (code {}", reason.code);
      if (!reason.reason.empty())
        text += fmt::format(", reason \"{}\"", reason.reason.c_str());
      text += ")";
      return {WsErrorKind::Closed, text};
    }
    if (ec == beast::error::timeout) {
      return {WsErrorKind::Closed, "no data from the server within the keep-alive time"};
    }
    if (ec == asio::error::operation_aborted)
      return {WsErrorKind::Closed, "connection dropped"};
    if (is_closed_or_refused(ec)) {
      return {WsErrorKind::Closed, fmt::format("{}: {}", what, ec.message())};
    }
    return {WsErrorKind::Other, fmt::format("{}: {}", what, ec.message())};
  }

  // During the opening every failure but a refusal counts as "other"; the watchdog's
  // drop shows up as operation_aborted.
  WsError open_error(std::string_view what, const error_code& ec) const {
    if (open_timed_out)
      return {WsErrorKind::Other, "opening the connection timed out"};
    if (ec == asio::error::connection_refused) {
      return {WsErrorKind::Closed, fmt::format("{}: {}", what, ec.message())};
    }
    return {WsErrorKind::Other, fmt::format("{}: {}", what, ec.message())};
  }

  void wake() { signal.cancel(); }

  // False once the sink has failed; the failure wakes wait_for_silence().
  bool to_sink(std::string_view text) {
    try {
      sink_error = sink(text);
    } catch (const std::exception& e) {
      sink_error = WsError{WsErrorKind::Other, e.what()};
    }
    if (sink_error) {
      sink = nullptr;
      wake();
      return false;
    }
    return true;
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await self->ws->async_read(buffer, kTuple);
      if (ec) {
        self->reader_error = self->map_error("read", ec);
        self->reader_done = true;
        self->open = false;
        self->wake();
        co_return;
      }
      if (!self->ws->got_text())
        continue;
      if (self->sink_error)
        co_return;  // delivery has ended; close() reads on by itself
      const auto data = buffer.data();
      if (self->sink && self->open) {
        self->last_frame_at = std::chrono::steady_clock::now();
        if (!self->to_sink({static_cast<const char*>(data.data()), data.size()}))
          co_return;
        continue;
      }
      self->inbox.emplace_back(static_cast<const char*>(data.data()), data.size());
      self->wake();
    }
  }
};

WsConnection::WsConnection(asio::any_io_executor executor, std::shared_ptr<WsTlsContext> tls,
                           WsOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(tls), options)) {}

WsConnection::~WsConnection() {
  abort();
}

void WsConnection::abort() noexcept {
  impl_->watchdog.cancel();
  impl_->drop();
  // A read that completed before the drop must not reach a sink whose owner is gone.
  impl_->sink = nullptr;
}

void WsConnection::deliver_to(FrameSink sink) {
  auto& self = *impl_;
  if (self.sink_error)
    return;
  self.sink = std::move(sink);
  self.last_frame_at = std::chrono::steady_clock::now();
  while (!self.inbox.empty()) {
    std::string text = std::move(self.inbox.front());
    self.inbox.pop_front();
    if (!self.to_sink(text)) {
      self.inbox.clear();
      return;
    }
  }
}

bool WsConnection::is_open() const {
  return impl_->open && !impl_->reader_done;
}

asio::awaitable<WsStatus> WsConnection::connect(std::string url,
                                                std::optional<std::string> proxy_url) {
  auto self = impl_;
  if (self->connect_called)
    co_return WsError{WsErrorKind::Other, "already connected once"};
  self->connect_called = true;
  if (!self->tls)
    co_return WsError{WsErrorKind::Other, "no TLS context"};
  if (self->tls->setup_error())
    co_return WsError{WsErrorKind::Other, *self->tls->setup_error()};
  auto target = parse_wss_url(url);
  if (!target)
    co_return WsError{WsErrorKind::Other, "invalid stream address"};
  std::optional<ProxyAddress> proxy;
  if (proxy_url) {
    proxy = parse_proxy_url(*proxy_url);
    // The address may carry credentials: never echo it.
    if (!proxy)
      co_return WsError{WsErrorKind::Other, "invalid proxy address"};
  }

  self->ws.emplace(self->executor, self->tls->impl().context);
  self->watchdog.expires_after(self->options.open_timeout);
  self->watchdog.async_wait([weak = std::weak_ptr<Impl>(self)](error_code ec) {
    if (ec)
      return;
    if (auto s = weak.lock()) {
      s->open_timed_out = true;
      s->drop();
    }
  });
  struct WatchdogGuard {
    Impl& impl;
    ~WatchdogGuard() { impl.watchdog.cancel(); }
  } guard{*self};

  auto& socket = self->socket();
  if (!proxy) {
    auto [ec, endpoints] =
        co_await self->resolver.async_resolve(target->host, target->port, kTuple);
    co_await throw_if_cancelled();
    if (ec)
      co_return self->open_error("name resolution", ec);
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kTuple);
    co_await throw_if_cancelled();
    if (cec)
      co_return self->open_error("connect", cec);
  } else {
    auto [pec, proxy_endpoints] =
        co_await self->resolver.async_resolve(proxy->host, proxy->port, kTuple);
    co_await throw_if_cancelled();
    if (pec)
      co_return self->open_error("proxy name resolution", pec);
    if (proxy->scheme == ProxyAddress::Scheme::Http) {
      auto [cec, ep] = co_await asio::async_connect(socket, proxy_endpoints, kTuple);
      co_await throw_if_cancelled();
      if (cec)
        co_return self->open_error("connect to proxy", cec);
      auto status = co_await open_http_tunnel(socket, *proxy, target->host, target->port);
      if (status && self->open_timed_out)
        co_return self->open_error("", {});
      if (status)
        co_return *status;
    } else {
      // "socks5": the client resolves the destination and hands the proxy an address;
      // each address gets its own proxy connection until one is accepted.
      auto [dec, destinations] =
          co_await self->resolver.async_resolve(target->host, target->port, kTuple);
      co_await throw_if_cancelled();
      if (dec)
        co_return self->open_error("name resolution", dec);
      WsStatus last;
      for (const auto& destination : destinations) {
        error_code ignored;
        socket.close(ignored);
        auto [cec, ep] = co_await asio::async_connect(socket, proxy_endpoints, kTuple);
        co_await throw_if_cancelled();
        if (cec)
          co_return self->open_error("connect to proxy", cec);
        last = co_await open_socks5_tunnel(socket, *proxy, destination.endpoint());
        if (!last)
          break;
        if (self->open_timed_out)
          co_return self->open_error("", {});
      }
      if (last)
        co_return *last;
    }
  }

  auto& tls_stream = self->ws->next_layer();
  error_code not_an_address;
  asio::ip::make_address(target->host, not_an_address);
  if (not_an_address) {
    // SNI carries host names only (RFC 6066).
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target->host.c_str())) {
      co_return WsError{WsErrorKind::Other, "cannot set the TLS server name"};
    }
  }
  tls_stream.set_verify_mode(ssl::verify_peer);
  tls_stream.set_verify_callback([check = ssl::host_name_verification(target->host)](
                                     bool preverified, ssl::verify_context& ctx) mutable {
    bool ok = check(preverified, ctx);
    // Name the reason: OpenSSL would only report a failed verification.
    if (preverified && !ok) {
      X509_STORE_CTX_set_error(ctx.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return ok;
  });
  auto [tec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
  co_await throw_if_cancelled();
  if (tec) {
    auto error = self->open_error("TLS handshake", tec);
    long verify = SSL_get_verify_result(tls_stream.native_handle());
    if (!self->open_timed_out && verify != X509_V_OK) {
      error.message += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    co_return error;
  }

  auto& ws = *self->ws;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = self->options.close_timeout;
  if (self->options.idle_timeout > std::chrono::steady_clock::duration::zero()) {
    timeouts.idle_timeout = self->options.idle_timeout;
    timeouts.keep_alive_pings = true;
  } else {
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
  }
  ws.set_option(timeouts);
  ws.read_message_max(self->options.max_message_size);
  auto [hec] = co_await ws.async_handshake(target->host_header, target->target, kTuple);
  co_await throw_if_cancelled();
  if (hec)
    co_return self->open_error("WebSocket handshake", hec);
  ws.text(true);

  self->open = true;
  asio::co_spawn(self->executor, Impl::read_loop(self), asio::detached);
  co_return std::nullopt;
}

asio::awaitable<WsStatus> WsConnection::send_text(std::string text) {
  auto self = impl_;
  if (!self->open) {
    if (self->reader_done)
      co_return self->reader_error;
    co_return WsError{WsErrorKind::Closed, "not connected"};
  }
  auto [ec, n] = co_await self->ws->async_write(asio::buffer(text), kTuple);
  co_await throw_if_cancelled();
  if (ec)
    co_return self->map_error("write", ec);
  co_return std::nullopt;
}

asio::awaitable<WsReceive> WsConnection::receive(
    std::optional<std::chrono::steady_clock::duration> timeout) {
  auto self = impl_;
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (!self->inbox.empty()) {
      WsReceive result{WsReceive::Kind::Message, std::move(self->inbox.front()), std::nullopt};
      self->inbox.pop_front();
      co_return result;
    }
    if (self->reader_done) {
      co_return WsReceive{WsReceive::Kind::Failed, {}, self->reader_error};
    }
    if (!self->open) {
      co_return WsReceive{
          WsReceive::Kind::Failed, {}, WsError{WsErrorKind::Closed, "not connected"}};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return WsReceive{WsReceive::Kind::Timeout, {}, std::nullopt};
    }
    self->signal.expires_at(deadline);
    error_code ec;
    co_await self->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await throw_if_cancelled();
  }
}

asio::awaitable<WsReceive> WsConnection::wait_for_silence(
    std::chrono::steady_clock::duration silence) {
  auto self = impl_;
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    if (self->sink_error)
      co_return WsReceive{WsReceive::Kind::Failed, {}, self->sink_error};
    if (self->reader_done)
      co_return WsReceive{WsReceive::Kind::Failed, {}, self->reader_error};
    if (!self->open) {
      co_return WsReceive{
          WsReceive::Kind::Failed, {}, WsError{WsErrorKind::Closed, "not connected"}};
    }
    // The reader only stamps each frame; the timer is re-armed when it fires early.
    const auto deadline = std::max(since, self->last_frame_at) + silence;
    if (std::chrono::steady_clock::now() >= deadline)
      co_return WsReceive{WsReceive::Kind::Timeout, {}, std::nullopt};
    self->signal.expires_at(deadline);
    error_code ec;
    co_await self->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await throw_if_cancelled();
  }
}

asio::awaitable<void> WsConnection::close() {
  auto self = impl_;
  if (self->open && !self->reader_done) {
    self->open = false;
    // The reader's pending read takes the server's close frame; Beast's handshake
    // timeout bounds the wait.
    auto [ec] = co_await self->ws->async_close(websocket::close_code::normal, kTuple);
    (void)ec;
  }
  self->drop();
  co_await throw_if_cancelled();
}

}  // namespace alpha::net
