// The WebSocket client's reading, writing and closing: Beast's read, write and close
// operations live here only, beside the opening in ws_connection.cpp.

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/ws/ws_connection_impl.h"

namespace alpha::net {

namespace {
// Errors come back as the first tuple element instead of being thrown, hence the `auto [ec, n]` at
// each call.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// `self` is taken by value, so the coroutine frame keeps the Impl alive while a read is pending.
asio::awaitable<void> WsConnection::Impl::read_loop(std::shared_ptr<Impl> self) {
  beast::flat_buffer buffer;
  for (;;) {
    // async_read appends to the buffer; without this, each message would still carry the ones
    // before it.
    buffer.clear();
    auto [ec, n] = co_await self->ws->async_read(buffer, kTuple);
    if (ec) {
      // The error is stored before the wake, because receive() and wait_for_silence() return it
      // once they see reader_done.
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
    // Once close() has cleared `open`, a late text message goes to the inbox and no longer to the
    // sink.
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

// `text` is owned by the coroutine frame, so its bytes stay valid until the write completes.
// Success is an empty status.
asio::awaitable<WsStatus> WsConnection::send_text(std::string text) {
  auto self = impl_;
  if (!self->open) {
    if (self->reader_done)
      co_return self->reader_error;
    co_return WsError{WsErrorKind::Closed, "not connected"};
  }
  auto [ec, n] = co_await self->ws->async_write(asio::buffer(text), kTuple);
  // Checked before `ec`, so that a cancelled caller gets the cancellation and not a write error.
  co_await throw_if_cancelled();
  if (ec)
    co_return self->map_error("write", ec);
  co_return std::nullopt;
}

// Messages already queued are handed out before a failure or timeout is reported, so a zero
// timeout still takes a waiting message.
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
    // The wait's outcome in `ec` is not examined: whether the timer expired or was cancelled
    // early, the loop checks the state again.
    self->signal.expires_at(deadline);
    error_code ec;
    co_await self->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await throw_if_cancelled();
  }
}

// Timeout is the result for silence reached. With a silence of 5 s and a frame 3 s after the call,
// the timer fires at 5 s, the deadline becomes 8 s and the wait goes on.
asio::awaitable<WsReceive> WsConnection::wait_for_silence(
    std::chrono::steady_clock::duration silence) {
  auto self = impl_;
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    // read_loop() can end on a sink error without setting reader_done, so this needs its own
    // check.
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
    // Cleared before the handshake, so that send_text() refuses new messages and a second close()
    // skips async_close.
    self->open = false;
    // The reader's pending read takes the server's close frame; Beast's handshake
    // timeout bounds the wait.
    auto [ec] = co_await self->ws->async_close(websocket::close_code::normal, kTuple);
    (void)ec;
  }
  // Runs even when the handshake failed or was skipped, and before the cancellation check, which
  // may throw.
  self->drop();
  co_await throw_if_cancelled();
}

}  // namespace alpha::net
