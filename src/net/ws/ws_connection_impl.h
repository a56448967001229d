// The WebSocket client's private parts, shared by its two Beast translation units:
// ws_connection.cpp (the TLS context and the opening: tunnels, TLS and WebSocket
// handshakes) and ws_connection_io.cpp (reading, writing and closing). Split so that the
// two halves of Beast compile side by side; nothing else includes this header.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/ws/proxy_tunnel.h"
#include "net/ws/ws_connection.h"

namespace alpha::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;
using boost::system::error_code;

struct WsTlsContext::Impl {
  ssl::context context{ssl::context::tls_client};
  std::optional<std::string> setup_error;
};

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

  // ws_connection_io.cpp
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Impl> self);
};

}  // namespace alpha::net
