// The server's WebSocket sessions: the upgrade, the reader of client messages and the
// writer of queued frames. Beast's WebSocket templates live here only, so that they
// compile beside the HTTP half in server.cpp.

#include <boost/asio/as_tuple.hpp>

#include "sim/server_internal.h"

namespace alpha::sim {

using namespace server_detail;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

// Without a query find gives npos and substr keeps the whole target; "/w3w/stream?x=1" becomes
// "/w3w/stream".
std::string path_of(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

}  // namespace

// Sends all data frames of a session from one place, since Beast permits only one write at a time
// on a stream. Others just queue frames.
awaitable<void> Server::Impl::writer(std::shared_ptr<Connection> c) {
  try {
    while (!c->closed) {
      if (c->queue.empty()) {
        // The timer is set never to expire, so only a cancel ends the wait; the loop then checks
        // the closed flag and the queue again.
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      // Moved out before the write suspends, because drop_streams may clear the queue meanwhile
      // and the buffer must stay valid.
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
    // Closing the socket also fails the reader's pending read, which leads serve to its cleanup.
    c->close_now();
  }
}

// Refusals are sent as plain HTTP before the upgrade. After it, the read loop has no exit of its
// own: a failed or closed read throws into serve, which removes the session.
awaitable<void> Server::Impl::run_websocket(std::shared_ptr<Connection> c,
                                            http::request<http::string_body> req,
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
  // The deadline left from the HTTP phase would otherwise cut the session; the WebSocket stream
  // applies its own timeouts, 30 s for handshakes and none for idling.
  beast::get_lowest_layer(c->ws).expires_never();
  c->ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
  c->ws.read_message_max(64 * 1024);
  co_await c->ws.async_accept(req, use_awaitable);
  // Set only after the handshake, so publish and the other broadcasts skip the connection until it
  // can carry frames.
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
    // Removals come first, so a topic in both lists ends up subscribed.
    for (auto& t : action.unsubscribe)
      c->topics.erase(t);
    for (auto& t : action.subscribe)
      c->topics.insert(t);
    if (!action.subscribe.empty() || !action.unsubscribe.empty())
      mirror_update();
  }
}

}  // namespace alpha::sim
