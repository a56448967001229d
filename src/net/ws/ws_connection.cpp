// The client's TLS context and the opening of a connection: name resolution, the
// proxy tunnels, the TLS and WebSocket handshakes. One of the two translation units that
// instantiate Beast (ws_connection_io.cpp reads, writes and closes): they cost minutes
// to compile, so keep everything that changes often elsewhere (proxy_tunnel.cpp).

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/file_trust.h"
#include "net/ws/ws_connection_impl.h"

namespace alpha::net {

namespace {
// Makes each awaited operation yield its error_code as the first tuple element instead of
// throwing, so connect() can word the failure itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// ---- TLS context ---------------------------------------------------------------------

WsTlsContext::WsTlsContext() : impl_(std::make_unique<Impl>()) {}
WsTlsContext::~WsTlsContext() = default;

const std::optional<std::string>& WsTlsContext::setup_error() const {
  return impl_->setup_error;
}

std::shared_ptr<WsTlsContext> WsTlsContext::create(const std::string& extra_ca_file) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<WsTlsContext> result(new WsTlsContext());
  auto& ctx = result->impl_->context;
  // With these versions switched off, TLS 1.2 is the oldest that can be negotiated.
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec)
    result->impl_->setup_error = "cannot load the system's certificate authorities";
  if (!extra_ca_file.empty()) {
    // The text read once at start: the path may name another file by now.
    const AuthorityText authority = extra_authority_text(extra_ca_file);
    if (!authority.pem) {
      result->impl_->setup_error = authority.error;
    } else {
      // Adds to the system authorities loaded above rather than replacing them, so servers signed
      // by either are accepted.
      ctx.add_certificate_authority(asio::buffer(*authority.pem), ec);
      if (ec) {
        result->impl_->setup_error = fmt::format(
            "cannot load the certificate authority file {}: {}", extra_ca_file, ec.message());
      }
    }
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return result;
}

// ---- connection ----------------------------------------------------------------------

WsConnection::WsConnection(asio::any_io_executor executor, std::shared_ptr<WsTlsContext> tls,
                           WsOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(tls), options)) {}

WsConnection::~WsConnection() {
  abort();
}

// Works at any stage: drop() cancels a running name lookup and closes the socket only if connect()
// has already created the stream. Impl may live on in a suspended connect() or in the reader,
// which then see their pending operation end with an error.
void WsConnection::abort() noexcept {
  impl_->watchdog.cancel();
  impl_->drop();
  // A read that completed before the drop must not reach a sink whose owner is gone.
  impl_->sink = nullptr;
}

void WsConnection::deliver_to(FrameSink sink) {
  auto& self = *impl_;
  // A sink failure is final for the connection: a later sink is not installed and gets no frames.
  if (self.sink_error)
    return;
  self.sink = std::move(sink);
  // The silence clock starts at the hand-over; replaying the queued frames below does not move it.
  self.last_frame_at = std::chrono::steady_clock::now();
  while (!self.inbox.empty()) {
    // Each frame leaves the queue before the sink sees it, so a failing frame is not kept. With
    // three queued and the second failing, the third is discarded by the clear().
    std::string text = std::move(self.inbox.front());
    self.inbox.pop_front();
    if (!self.to_sink(text)) {
      self.inbox.clear();
      return;
    }
  }
}

// The open flag alone is not enough: once the reader has finished, the connection is unusable even
// if nothing has dropped it yet.
bool WsConnection::is_open() const {
  return impl_->open && !impl_->reader_done;
}

asio::awaitable<WsStatus> WsConnection::connect(std::string url,
                                                std::optional<std::string> proxy_url) {
  // Keeps Impl alive across every suspension below, even if the WsConnection is destroyed
  // meanwhile.
  auto self = impl_;
  if (self->connect_called)
    co_return WsError{WsErrorKind::Other, "already connected once"};
  // Set before the checks that follow, so even a call rejected for a bad address uses up the
  // object's single attempt.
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

  // Must come before the first use of socket(), which dereferences ws.
  self->ws.emplace(self->executor, self->tls->impl().context);
  self->watchdog.expires_after(self->options.open_timeout);
  // The weak pointer keeps a pending timer from prolonging Impl's life. On expiry, open_timed_out
  // is set before drop(), so that the operation ended by the drop is reported by open_error() as a
  // timeout.
  self->watchdog.async_wait([weak = std::weak_ptr<Impl>(self)](error_code ec) {
    if (ec)
      return;
    if (auto s = weak.lock()) {
      s->open_timed_out = true;
      s->drop();
    }
  });
  // Stops the timer on every way out, including a cancellation exception; otherwise it would later
  // drop a connection that had opened successfully.
  struct WatchdogGuard {
    Impl& impl;
    ~WatchdogGuard() { impl.watchdog.cancel(); }
  } guard{*self};

  auto& socket = self->socket();
  if (!proxy) {
    auto [ec, endpoints] =
        co_await self->resolver.async_resolve(target->host, target->port, kTuple);
    // Cancelling the coroutine and a drop by the watchdog both end the operation with an error.
    // This throws for the former, leaving the latter to be returned as a value; the same check
    // follows each awaited step below.
    co_await throw_if_cancelled();
    if (ec)
      co_return self->open_error("name resolution", ec);
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kTuple);
    co_await throw_if_cancelled();
    if (cec)
      co_return self->open_error("connect", cec);
  } else {
    // Only the proxy's own name is resolved here; both tunnels receive target->host as it stands.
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
      // The tunnel knows nothing of the watchdog and would report just a broken socket. When
      // open_timed_out is set, open_error() ignores its arguments, hence the empty ones.
      if (status && self->open_timed_out)
        co_return self->open_error("", {});
      if (status)
        co_return *status;
    } else {
      // "socks5": the proxy gets the host name and resolves it, as for REST, so that
      // the exchange's name is never looked up from here.
      auto [cec, ep] = co_await asio::async_connect(socket, proxy_endpoints, kTuple);
      co_await throw_if_cancelled();
      if (cec)
        co_return self->open_error("connect to proxy", cec);
      auto status = co_await open_socks5_tunnel(socket, *proxy, target->host, target->port);
      if (status && self->open_timed_out)
        co_return self->open_error("", {});
      if (status)
        co_return *status;
    }
  }

  auto& tls_stream = self->ws->next_layer();
  error_code not_an_address;
  asio::ip::make_address(target->host, not_an_address);
  // An error here means the host is not an IP literal, so it is a name and is sent as SNI.
  if (not_an_address) {
    // SNI carries host names only (RFC 6066).
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target->host.c_str())) {
      co_return WsError{WsErrorKind::Other, "cannot set the TLS server name"};
    }
  }
  tls_stream.set_verify_mode(ssl::verify_peer);
  // OpenSSL calls this for the certificates of the chain; the host name is compared only on the
  // server's own one, and a chain failure is passed through with its original error code.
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
    // Picks up the chain error or the mismatch set in the callback. X509_V_OK means the handshake
    // failed for some other reason, so nothing is appended.
    long verify = SSL_get_verify_result(tls_stream.native_handle());
    if (!self->open_timed_out && verify != X509_V_OK) {
      error.message += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    co_return error;
  }

  auto& ws = *self->ws;
  websocket::stream_base::timeout timeouts{};
  // Beast applies this one limit to the opening upgrade as well as to the close. With the defaults
  // the upgrade gets at most 5 of the 10 seconds the watchdog allows for everything.
  timeouts.handshake_timeout = self->options.close_timeout;
  if (self->options.idle_timeout > std::chrono::steady_clock::duration::zero()) {
    timeouts.idle_timeout = self->options.idle_timeout;
    timeouts.keep_alive_pings = true;
  } else {
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
  }
  ws.set_option(timeouts);
  // A larger incoming message makes the read fail; the default is 1,048,576 bytes.
  ws.read_message_max(self->options.max_message_size);
  auto [hec] = co_await ws.async_handshake(target->host_header, target->target, kTuple);
  co_await throw_if_cancelled();
  if (hec)
    co_return self->open_error("WebSocket handshake", hec);
  ws.text(true);

  self->open = true;
  // The reader gets its own shared_ptr to Impl and runs independently of this call. It starts only
  // after the handshake, as that also reads from the stream.
  asio::co_spawn(self->executor, Impl::read_loop(self), asio::detached);
  co_return std::nullopt;
}

}  // namespace alpha::net
