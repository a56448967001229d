#pragma once

// A WebSocket client connection over TLS, optionally through an HTTP (CONNECT) or
// SOCKS5 proxy. Coroutine API for one io_context thread; Beast and OpenSSL stay in the
// .cpp so that including this header is cheap.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace alpha::net {

// What went wrong, as the stream handlers need to tell it: a connection that the peer
// (or the network) closed or refused, against everything else (name resolution, proxy,
// TLS, handshake, time limits while opening, bad URLs).
enum class WsErrorKind { Closed, Other };

struct WsError {
  WsErrorKind kind = WsErrorKind::Other;
  std::string message;  // never holds credentials

  bool closed() const { return kind == WsErrorKind::Closed; }
};

// Trusted authorities for the stream connections: the system's store plus an optional
// extra PEM file. Built once and shared by every connection made with it.
class WsTlsContext {
 public:
  // An unreadable extra file is not fatal here: every connection made with this
  // context then fails with a message that names the problem.
  static std::shared_ptr<WsTlsContext> create(const std::string& extra_ca_file = {});
  ~WsTlsContext();
  WsTlsContext(const WsTlsContext&) = delete;
  WsTlsContext& operator=(const WsTlsContext&) = delete;

  // Set when the context cannot verify anything as configured.
  const std::optional<std::string>& setup_error() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  WsTlsContext();
  std::unique_ptr<Impl> impl_;
};

struct WsOptions {
  // Whole opening: name resolution, TCP, proxy handshake, TLS and WebSocket handshakes.
  std::chrono::steady_clock::duration open_timeout = std::chrono::seconds(10);
  // Closing handshake.
  std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(5);
  // A ping goes out after half of this much silence; the connection counts as closed
  // when nothing at all arrives for this long. Zero turns keep-alive off.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(40);
  std::size_t max_message_size = 1 << 20;
};

// Outcome of a send/connect: nothing on success.
using WsStatus = std::optional<WsError>;

struct WsReceive {
  enum class Kind { Message, Timeout, Failed };
  Kind kind = Kind::Failed;
  std::string text;              // Message
  std::optional<WsError> error;  // Failed
};

// One connection. Not thread-safe: use it from the coroutines of one io_context
// thread. Cancelling the awaiting coroutine ends the pending call by throwing
// boost::system::system_error(operation_aborted), as Asio operations do; every other
// failure comes back as a value. The destructor drops an open connection at once.
class WsConnection {
 public:
  WsConnection(boost::asio::any_io_executor executor, std::shared_ptr<WsTlsContext> tls,
               WsOptions options = {});
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // url: "wss://host[:port][/path]". proxy_url: "http://[user:pass@]host:port" or
  // "socks5://[user:pass@]host:port" (credentials percent-encoded), nothing for a
  // direct connection. One connect per object.
  boost::asio::awaitable<WsStatus> connect(std::string url, std::optional<std::string> proxy_url);

  boost::asio::awaitable<WsStatus> send_text(std::string text);

  // The next text frame, in arrival order. With a timeout, a Timeout result when none
  // arrives in time; the connection stays usable (frames are read by one long-lived
  // reader and queued here, so giving up on a wait never disturbs the stream).
  boost::asio::awaitable<WsReceive> receive(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

  // Hands every text frame to `sink` on the reader itself, in arrival order: first those
  // queued for receive(), then each as it arrives, so that a busy stream costs no
  // hand-off per frame. receive() sees no frame afterwards. An error from the sink (or
  // an exception, as an Other error) stops the delivery: no later frame reaches it and
  // wait_for_silence() reports that error. The sink must outlive the connection's use.
  using FrameSink = std::function<std::optional<WsError>(std::string_view text)>;
  void deliver_to(FrameSink sink);

  // With a sink: waits until the connection fails (Failed, as receive() reports it) or
  // until `silence` has passed since the later of this call and the last frame
  // (Timeout; the connection stays usable).
  boost::asio::awaitable<WsReceive> wait_for_silence(std::chrono::steady_clock::duration silence);

  // Closing handshake within the close time limit, then the socket is closed. Never
  // fails; a no-op when not open.
  boost::asio::awaitable<void> close();

  // Drops the connection at once, without a closing handshake.
  void abort() noexcept;

  bool is_open() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Throws operation_aborted when the awaiting coroutine has been cancelled: an
// operation that ended with an error value may have ended because of that.
boost::asio::awaitable<void> throw_if_cancelled();

}  // namespace alpha::net
