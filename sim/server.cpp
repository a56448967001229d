// The simulator's only Beast translation unit: TLS listener, HTTP/1.1 keep-alive
// sessions and WebSocket sessions, all on one io thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "sim/wire.h"

namespace alpha::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

constexpr std::size_t kMaxQueuedFrames = 200000;  // a client that stops reading is dropped
constexpr auto kIdleKeepAlive = 120s;

struct OutFrame {
  enum class Kind { Text, Close } kind = Kind::Text;
  std::string text;
};

std::string path_of(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

bool matches(StreamKind filter, StreamKind kind) {
  return filter == StreamKind::Both || filter == kind;
}

}  // namespace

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

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(ServerHooks h, TlsMaterial t) : hooks(std::move(h)), tls(std::move(t)) {}

  ServerHooks hooks;
  TlsMaterial tls;
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer clock{ioc};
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

  void mirror_update() {
    std::multiset<std::pair<int, std::string>> topics;
    int counts[2] = {0, 0};
    for (auto& [id, c] : conns) {
      if (!c->is_ws || c->closed)
        continue;
      counts[slot(c->kind)]++;
      for (auto& t : c->topics)
        topics.emplace(slot(c->kind), t);
    }
    {
      std::lock_guard lock(mirror_mutex);
      mirror_topics = std::move(topics);
      mirror_conns[0] = counts[0];
      mirror_conns[1] = counts[1];
    }
    mirror_cv.notify_all();
  }

  bool silent(StreamKind k) const {
    return k == StreamKind::Private ? silent_private : silent_public;
  }

  void enqueue(const std::shared_ptr<Connection>& c, OutFrame frame) {
    if (c->closed)
      return;
    if (c->queue.size() >= kMaxQueuedFrames) {
      c->close_now();
      return;
    }
    c->queue.push_back(std::move(frame));
    c->wake.cancel();
  }

  awaitable<void> writer(std::shared_ptr<Connection> c) {
    try {
      while (!c->closed) {
        if (c->queue.empty()) {
          c->wake.expires_at(asio::steady_timer::time_point::max());
          co_await c->wake.async_wait(asio::as_tuple(use_awaitable));
          continue;
        }
        OutFrame frame = std::move(c->queue.front());
        c->queue.pop_front();
        if (frame.kind == OutFrame::Kind::Close) {
          co_await c->ws.async_close(websocket::close_code::going_away, use_awaitable);
          break;
        }
        c->ws.text(true);
        co_await c->ws.async_write(asio::buffer(frame.text), use_awaitable);
        sent.fetch_add(1, std::memory_order_relaxed);
      }
    } catch (const std::exception&) {
      c->close_now();
    }
  }

  awaitable<void> write_plain(std::shared_ptr<Connection> c, const WireResponse& r,
                              unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::server, "alpha-sim");
    res.set(http::field::content_type, r.content_type);
    for (auto& [name, value] : r.headers)
      res.insert(name, value);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto& tcp_layer = beast::get_lowest_layer(c->ws);
    tcp_layer.expires_after(30s);
    co_await http::async_write(c->ws.next_layer(), res, use_awaitable);
  }

  awaitable<void> run_websocket(std::shared_ptr<Connection> c, http::request<http::string_body> req,
                                WireRequest wire) {
    auto path = path_of(wire.target);
    StreamKind kind;
    if (path == "/w3w/wsa/stream") {
      kind = StreamKind::Public;
    } else if (path == "/w3w/stream") {
      kind = StreamKind::Private;
    } else {
      WireResponse nf;
      nf.status = 404;
      nf.body = R"({"code":"404","message":"not found","success":false})";
      co_await write_plain(c, nf, req.version(), false);
      co_return;
    }
    if (auto refusal = hooks.upgrade(kind, wire)) {
      if (refusal->delay.count() > 0) {
        c->delay.expires_after(refusal->delay);
        co_await c->delay.async_wait(asio::as_tuple(use_awaitable));
        if (c->closed)
          co_return;
      }
      if (refusal->close_connection) {
        c->close_now();
        co_return;
      }
      if (refusal->status != 101) {  // 101: accept, only later
        co_await write_plain(c, *refusal, req.version(), false);
        co_return;
      }
    }
    beast::get_lowest_layer(c->ws).expires_never();
    c->ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
    c->ws.read_message_max(64 * 1024);
    co_await c->ws.async_accept(req, use_awaitable);
    c->is_ws = true;
    c->kind = kind;
    mirror_update();
    asio::co_spawn(ioc, writer(c), asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      co_await c->ws.async_read(buffer, use_awaitable);
      if (!c->ws.got_text())
        continue;
      std::string text = beast::buffers_to_string(buffer.data());
      StreamAction action = hooks.stream_message(kind, text);
      if (action.reply && !silent(kind))
        enqueue(c, OutFrame{OutFrame::Kind::Text, *action.reply});
      for (auto& t : action.unsubscribe)
        c->topics.erase(t);
      for (auto& t : action.subscribe)
        c->topics.insert(t);
      if (!action.subscribe.empty() || !action.unsubscribe.empty())
        mirror_update();
    }
  }

  awaitable<void> serve(std::shared_ptr<Connection> c) {
    try {
      std::string peer;
      {
        beast::error_code ec;
        auto ep = beast::get_lowest_layer(c->ws).socket().remote_endpoint(ec);
        if (!ec)
          peer = ep.address().to_string();
      }
      auto& tcp_layer = beast::get_lowest_layer(c->ws);
      tcp_layer.expires_after(15s);
      co_await c->ws.next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(1024 * 1024);
        tcp_layer.expires_after(kIdleKeepAlive);
        co_await http::async_read_header(c->ws.next_layer(), buffer, parser, use_awaitable);
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          co_await http::async_write(c->ws.next_layer(), cont, use_awaitable);
        }
        if (!parser.is_done()) {
          co_await http::async_read(c->ws.next_layer(), buffer, parser, use_awaitable);
        }
        http::request<http::string_body> req = parser.release();
        WireRequest wire;
        wire.method = std::string(req.method_string());
        wire.target = std::string(req.target());
        wire.body = req.body();
        wire.peer_address = peer;
        for (auto& field : req) {
          wire.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        if (websocket::is_upgrade(req)) {
          co_await run_websocket(c, std::move(req), std::move(wire));
          break;
        }
        WireResponse r = hooks.http(wire);
        if (r.delay.count() > 0) {
          tcp_layer.expires_never();
          c->delay.expires_after(r.delay);
          co_await c->delay.async_wait(asio::as_tuple(use_awaitable));
          if (c->closed)
            break;
        }
        if (r.close_connection) {
          c->close_now();
          break;
        }
        bool keep = req.keep_alive() && !stopping;
        co_await write_plain(c, r, req.version(), keep);
        if (!keep) {
          tcp_layer.expires_after(2s);
          co_await c->ws.next_layer().async_shutdown(asio::as_tuple(use_awaitable));
          break;
        }
      }
    } catch (const std::exception&) {
      // Peer gone, malformed request, TLS failure or a closed socket: end the session.
    }
    c->closed = true;
    c->wake.cancel();
    bool was_ws = c->is_ws;
    conns.erase(c->id);
    if (was_ws)
      mirror_update();
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) {
        if (!acceptor.is_open() || stopping)
          co_return;
        continue;  // e.g. too many open files: keep listening
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto c = std::make_shared<Connection>(std::move(socket), ctx, next_id++);
      conns.emplace(c->id, c);
      asio::co_spawn(ioc, serve(c), asio::detached);
    }
  }

  awaitable<void> market_clock() {
    while (!stopping) {
      auto next = std::chrono::steady_clock::now() + 100ms;
      try {
        next = hooks.advance(std::chrono::steady_clock::now());
      } catch (const std::exception&) {
        // A failing tick must not stop the market; try again shortly.
      }
      clock.expires_at(next);
      co_await clock.async_wait(asio::as_tuple(use_awaitable));
    }
  }

  void close_all() {
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    clock.cancel();
    auto copy = conns;
    for (auto& [id, c] : copy)
      c->close_now();
  }
};

Server::Server(ServerHooks hooks, TlsMaterial tls)
    : impl_(std::make_shared<Impl>(std::move(hooks), std::move(tls))) {}

Server::~Server() {
  stop();
}

bool Server::start(const std::string& bind_address, unsigned short port, std::string* error) {
  auto& d = *impl_;
  try {
    d.ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::single_dh_use);
    d.ctx.use_certificate_chain(asio::buffer(d.tls.certificate_chain_pem));
    d.ctx.use_private_key(asio::buffer(d.tls.private_key_pem), ssl::context::pem);
    tcp::endpoint ep{asio::ip::make_address(bind_address), port};
    d.acceptor.open(ep.protocol());
    d.acceptor.set_option(asio::socket_base::reuse_address(true));
    d.acceptor.bind(ep);
    d.acceptor.listen(asio::socket_base::max_listen_connections);
    d.bound_port = d.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    if (error)
      *error = e.what();
    return false;
  }
  asio::co_spawn(d.ioc, d.accept_loop(), asio::detached);
  asio::co_spawn(d.ioc, d.market_clock(), asio::detached);
  d.started = true;
  d.thread = std::thread([impl = impl_] {
    for (;;) {
      try {
        impl->ioc.run();
        break;
      } catch (const std::exception&) {
        // A handler threw past its coroutine: keep serving.
      }
    }
  });
  return true;
}

void Server::stop() {
  auto& d = *impl_;
  if (!d.started.exchange(false))
    return;
  asio::post(d.ioc, [impl = impl_.get()] { impl->close_all(); });
  // Sessions finish once their sockets are closed; a stuck one must not hang the caller.
  for (int i = 0; i < 300 && !d.ioc.stopped(); ++i)
    std::this_thread::sleep_for(10ms);
  d.ioc.stop();
  if (d.thread.joinable())
    d.thread.join();
  d.conns.clear();
}

unsigned short Server::port() const {
  return impl_->bound_port;
}

// Posted work holds a plain pointer: a shared one queued in the Impl's own io_context
// would keep the Impl alive forever once the loop has stopped. Handlers only run on the
// io thread, which holds the Impl.
void Server::publish(StreamKind kind, std::string topic, std::string text) {
  asio::post(impl_->ioc,
             [impl = impl_.get(), kind, topic = std::move(topic), text = std::move(text)] {
               if (impl->silent(kind))
                 return;
               for (auto& [id, c] : impl->conns) {
                 if (!c->is_ws || c->kind != kind || !c->topics.count(topic))
                   continue;
                 impl->enqueue(c, OutFrame{OutFrame::Kind::Text, text});
               }
             });
}

void Server::wake() {
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->clock.cancel(); });
}

void Server::drop_streams(StreamKind kind, bool abrupt) {
  asio::post(impl_->ioc, [impl = impl_.get(), kind, abrupt] {
    auto copy = impl->conns;
    for (auto& [id, c] : copy) {
      if (!c->is_ws || !matches(kind, c->kind) || c->closed)
        continue;
      if (abrupt) {
        c->close_now();
      } else {
        c->queue.clear();
        impl->enqueue(c, OutFrame{OutFrame::Kind::Close, {}});
      }
    }
  });
}

void Server::set_silent(StreamKind kind, bool silent) {
  asio::post(impl_->ioc, [impl = impl_.get(), kind, silent] {
    if (matches(kind, StreamKind::Public))
      impl->silent_public = silent;
    if (matches(kind, StreamKind::Private))
      impl->silent_private = silent;
  });
}

void Server::send_raw(StreamKind kind, std::string text) {
  asio::post(impl_->ioc, [impl = impl_.get(), kind, text = std::move(text)] {
    for (auto& [id, c] : impl->conns) {
      if (!c->is_ws || !matches(kind, c->kind))
        continue;
      impl->enqueue(c, OutFrame{OutFrame::Kind::Text, text});
    }
  });
}

int Server::connections(StreamKind kind) const {
  std::lock_guard lock(impl_->mirror_mutex);
  int n = 0;
  if (matches(kind, StreamKind::Public))
    n += impl_->mirror_conns[0];
  if (matches(kind, StreamKind::Private))
    n += impl_->mirror_conns[1];
  return n;
}

bool Server::wait_for_subscription(StreamKind kind, const std::string& topic,
                                   std::chrono::milliseconds timeout) const {
  auto& d = *impl_;
  std::unique_lock lock(d.mirror_mutex);
  return d.mirror_cv.wait_for(lock, timeout, [&] {
    for (auto& [k, t] : d.mirror_topics) {
      bool kind_ok = kind == StreamKind::Both || k == Impl::slot(kind);
      if (!kind_ok)
        continue;
      if (topic.empty() || t == topic)
        return true;
    }
    return false;
  });
}

std::uint64_t Server::frames_sent() const {
  return impl_->sent.load();
}

}  // namespace alpha::sim
