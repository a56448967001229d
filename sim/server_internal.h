// The simulator server's private parts, shared by its two Beast translation units:
// server.cpp (listener, HTTP sessions, the Server interface) and server_ws.cpp (the
// WebSocket sessions). Split so that the two halves of Beast compile side by side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "sim/wire.h"

namespace alpha::sim {

namespace server_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct OutFrame {
  enum class Kind { Text, Close } kind = Kind::Text;
  std::string text;
};

inline bool matches(StreamKind filter, StreamKind kind) {
  return filter == StreamKind::Both || filter == kind;
}

// One TLS connection; after an upgrade it carries a WebSocket session.
struct Connection {
  Connection(tcp::socket socket, ssl::context& ctx, std::uint64_t id_)
      : ws(std::move(socket), ctx), wake(ws.get_executor()), delay(ws.get_executor()), id(id_) {}
  WsStream ws;
  asio::steady_timer wake;   // wakes the WebSocket writer
  asio::steady_timer delay;  // scripted reply delays
  std::uint64_t id;
  bool is_ws = false;
  bool closed = false;
  StreamKind kind = StreamKind::Public;
  std::set<std::string> topics;
  std::deque<OutFrame> queue;

  void close_now() {
    closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    wake.cancel();
    delay.cancel();
  }
};

}  // namespace server_detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  using Connection = server_detail::Connection;
  using OutFrame = server_detail::OutFrame;
  template <typename T>
  using awaitable = boost::asio::awaitable<T>;

  Impl(ServerHooks h, TlsMaterial t) : hooks(std::move(h)), tls(std::move(t)) {}

  ServerHooks hooks;
  TlsMaterial tls;
  boost::asio::io_context ioc;
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  boost::asio::steady_timer clock{ioc};
  std::thread thread;
  std::atomic<unsigned short> bound_port{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> started{false};
  bool stopping = false;  // io thread only

  // io thread only
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> conns;
  std::uint64_t next_id = 1;
  bool silent_public = false;
  bool silent_private = false;

  // Mirror of the subscriptions for other threads.
  mutable std::mutex mirror_mutex;
  mutable std::condition_variable mirror_cv;
  std::multiset<std::pair<int, std::string>> mirror_topics;
  int mirror_conns[2] = {0, 0};

  static int slot(StreamKind k) { return k == StreamKind::Private ? 1 : 0; }

  void mirror_update();

  bool silent(StreamKind k) const {
    return k == StreamKind::Private ? silent_private : silent_public;
  }

  void enqueue(const std::shared_ptr<Connection>& c, OutFrame frame);

  // server_ws.cpp
  awaitable<void> writer(std::shared_ptr<Connection> c);
  awaitable<void> run_websocket(std::shared_ptr<Connection> c,
                                server_detail::http::request<server_detail::http::string_body> req,
                                WireRequest wire);

  // server.cpp
  awaitable<void> write_plain(std::shared_ptr<Connection> c, const WireResponse& r,
                              unsigned version, bool keep_alive);
  awaitable<void> serve(std::shared_ptr<Connection> c);
  awaitable<void> accept_loop();
  awaitable<void> market_clock();
  void close_all();
};

}  // namespace alpha::sim
