// The simulator's listener, its HTTP/1.1 keep-alive sessions and the Server interface,
// all on one io thread. The WebSocket sessions are in server_ws.cpp: the two halves of
// Beast compile side by side.

#include <boost/asio/as_tuple.hpp>

#include "sim/server_internal.h"

namespace alpha::sim {

using namespace server_detail;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

// Counts frames, not bytes; enqueue closes the connection when a frame arrives and the queue
// already holds this many.
constexpr std::size_t kMaxQueuedFrames = 200000;  // a client that stops reading is dropped
// Set once per request, before the header read, so it covers the idle wait and the arrival of both
// header and body. write_plain replaces it with its own limit.
constexpr auto kIdleKeepAlive = 120s;

}  // namespace

// Rebuilds the mirror from conns instead of patching it, so it must run on the io thread. The set
// keeps duplicates because several sessions may hold one topic: two public sessions on "a" give
// (0, "a") twice and counts {2, 0}.
void Server::Impl::mirror_update() {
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
    // The new state is built before locking, so readers on other threads wait only for the swap.
    std::lock_guard lock(mirror_mutex);
    mirror_topics = std::move(topics);
    mirror_conns[0] = counts[0];
    mirror_conns[1] = counts[1];
  }
  mirror_cv.notify_all();
}

// Io thread only. Frames for a closed connection are silently discarded.
void Server::Impl::enqueue(const std::shared_ptr<Connection>& c, OutFrame frame) {
  if (c->closed)
    return;
  if (c->queue.size() >= kMaxQueuedFrames) {
    c->close_now();
    return;
  }
  c->queue.push_back(std::move(frame));
  // Cancelling the timer ends the writer's wait. If the writer is busy sending instead, the cancel
  // does nothing and the writer finds the frame when it next looks at the queue.
  c->wake.cancel();
}

// Sends one HTTP reply over the TLS layer beneath the WebSocket stream. The response lives in the
// coroutine frame, so it outlasts the asynchronous write.
awaitable<void> Server::Impl::write_plain(std::shared_ptr<Connection> c, const WireResponse& r,
                                          unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::server, "alpha-sim");
  res.set(http::field::content_type, r.content_type);
  for (auto& [name, value] : r.headers)
    res.insert(name, value);
  res.body() = r.body;
  res.keep_alive(keep_alive);
  // Must follow the body assignment, since it derives Content-Length from the body.
  res.prepare_payload();
  auto& tcp_layer = beast::get_lowest_layer(c->ws);
  tcp_layer.expires_after(30s);
  co_await http::async_write(c->ws.next_layer(), res, use_awaitable);
}

// Runs one connection from handshake to removal. The coroutine's shared pointer keeps the
// connection alive even after it leaves conns, and each way out of the loop, exceptions included,
// reaches the cleanup at the end.
awaitable<void> Server::Impl::serve(std::shared_ptr<Connection> c) {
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
    // Declared outside the loop because a read may take in bytes of the next request, which must
    // be kept for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(1024 * 1024);
      tcp_layer.expires_after(kIdleKeepAlive);
      co_await http::async_read_header(c->ws.next_layer(), buffer, parser, use_awaitable);
      // Such a client holds back its body until it sees this interim reply; without it both sides
      // would wait until the deadline.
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
      // The stream deadline is switched off while a reply is held back. close_now cancels the
      // delay timer, so the wait can end early, and the closed flag tells that apart from normal
      // expiry.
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
      // During shutdown the last reply announces that the connection will close, whatever the
      // client asked for.
      bool keep = req.keep_alive() && !stopping;
      co_await write_plain(c, r, req.version(), keep);
      if (!keep) {
        // Limits how long a peer can hold up the TLS closing exchange.
        tcp_layer.expires_after(2s);
        co_await c->ws.next_layer().async_shutdown(asio::as_tuple(use_awaitable));
        break;
      }
    }
  } catch (const std::exception&) {
    // Peer gone, malformed request, TLS failure or a closed socket: end the session.
  }
  // The flag is set before the cancel so that a woken writer sees it and leaves its loop.
  c->closed = true;
  c->wake.cancel();
  bool was_ws = c->is_ws;
  conns.erase(c->id);
  if (was_ws)
    mirror_update();
}

// Runs until the acceptor is closed or the server is stopping; other accept errors do not end it.
awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      if (!acceptor.is_open() || stopping)
        co_return;
      continue;  // e.g. too many open files: keep listening
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Connection>(std::move(socket), ctx, next_id++);
    // Registered before its coroutine starts, so close_all can reach it from the outset.
    conns.emplace(c->id, c);
    asio::co_spawn(ioc, serve(c), asio::detached);
  }
}

// Calls the advance hook, then sleeps until the time it returned. Neither step yields between the
// hook and the wait, so a wake() posted meanwhile runs once the wait is armed and cuts it short.
awaitable<void> Server::Impl::market_clock() {
  while (!stopping) {
    // Used only if the hook throws: the next attempt then comes about 100 ms later.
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

// Io thread only. The stopping flag comes first, because the accept loop, the clock and the HTTP
// sessions test it when their pending operations end.
void Server::Impl::close_all() {
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  clock.cancel();
  auto copy = conns;
  for (auto& [id, c] : copy)
    c->close_now();
}

Server::Server(ServerHooks hooks, TlsMaterial tls)
    : impl_(std::make_shared<Impl>(std::move(hooks), std::move(tls))) {}

Server::~Server() {
  stop();
}

// Setup steps throw on failure, which becomes false plus a message, before any coroutine or thread
// has been started.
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
    // Read back from the socket because port 0 lets the system choose one.
    d.bound_port = d.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    if (error)
      *error = e.what();
    return false;
  }
  // Both coroutines are queued before the thread starts; without pending work run() would return
  // at once.
  asio::co_spawn(d.ioc, d.accept_loop(), asio::detached);
  asio::co_spawn(d.ioc, d.market_clock(), asio::detached);
  d.started = true;
  // The thread owns a share of the Impl, so the loop never outlives the state it uses.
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

// The exchange lets one caller do the shutdown; later calls, including the destructor's, return at
// once. Closing happens on the io thread, followed by a wait of up to 300 x 10 ms, or 3 s, for the
// loop to run dry.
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
  // Touching conns from this thread is allowed only because the io thread has been joined.
  d.conns.clear();
}

// Gives 0 until start has bound the socket.
unsigned short Server::port() const {
  return impl_->bound_port;
}

// Posted work holds a plain pointer: a shared one queued in the Impl's own io_context
// would keep the Impl alive forever once the loop has stopped. Handlers only run on the
// io thread, which holds the Impl.
void Server::publish(StreamKind kind, std::string topic, std::string text) {
  // Kinds are compared exactly, and a session is either Public or Private, so Both reaches nobody
  // here, unlike in send_raw and drop_streams. Silence is tested at delivery, on the io thread.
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
  // The cancelled wait makes market_clock loop and call the advance hook immediately.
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
        // Waiting frames are discarded so that the close frame goes out next, after any write
        // already in progress.
        c->queue.clear();
        impl->enqueue(c, OutFrame{OutFrame::Kind::Close, {}});
      }
    }
  });
}

// Silence holds back published frames and replies to client messages; send_raw ignores it.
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

// Reads the mirror, so a session counts once its upgrade has completed. With two public and one
// private session, Both gives 3.
int Server::connections(StreamKind kind) const {
  std::lock_guard lock(impl_->mirror_mutex);
  int n = 0;
  if (matches(kind, StreamKind::Public))
    n += impl_->mirror_conns[0];
  if (matches(kind, StreamKind::Private))
    n += impl_->mirror_conns[1];
  return n;
}

// Tests the mirror before sleeping, so an existing subscription returns at once, and again after
// each mirror_update. An empty topic accepts any subscription of the kind, but a session without
// topics does not satisfy it. False means the timeout passed.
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
