#pragma once

// Primitives of the engine's event loop: unbounded queues, the blocking-call pool
// and the injectable clock. Everything here lives on one io_context thread unless
// stated otherwise.

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace alpha {

namespace asio = boost::asio;

// Unbounded first-in-first-out queue owned by one loop. `push` never blocks; `pop`
// waits while the queue is empty and is cancellable like any Asio operation.
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(asio::any_io_executor executor) : signal_(executor) {
    signal_.expires_at(asio::steady_timer::time_point::max());
  }

  void push(T value) {
    items_.push_back(std::move(value));
    signal_.cancel_one();  // wakes one waiting pop, if any
  }

  std::optional<T> try_pop() {
    if (items_.empty())
      return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  asio::awaitable<T> pop() {
    while (items_.empty()) {
      boost::system::error_code ec;
      co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A wake-up by push and a cancellation of this coroutine both end the wait with
      // operation_aborted; the coroutine's own cancellation state tells them apart.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    T value = std::move(items_.front());
    items_.pop_front();
    co_return value;
  }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::deque<T> items_;
  asio::steady_timer signal_;
};

// Where blocking calls run: a thread pool in production, inline in virtual-time tests.
class BlockingExecutor {
 public:
  virtual ~BlockingExecutor() = default;
  virtual void execute(std::function<void()> work) = 0;
};

// A failure of a blocking call, raised again on the awaiting loop's thread: the
// original exception never leaves the worker thread.
class BlockingCallFailed : public std::runtime_error {
 public:
  BlockingCallFailed(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

namespace detail {
struct BlockingOutcomeError {
  std::string kind;
  std::string message;
};
std::string describe_exception_kind(const std::exception& e);
}  // namespace detail

// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor with the
// result. A failure of `work` is caught on the worker and raised again on the loop as
// BlockingCallFailed.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingExecutor& pool, F work) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  struct Outcome {
    std::optional<Stored> value;
    std::optional<detail::BlockingOutcomeError> error;
  };
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [&pool, work = std::move(work)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        pool.execute([work = std::move(work), handler = std::move(handler), executor]() mutable {
          Outcome result;
          try {
            if constexpr (std::is_void_v<R>) {
              work();
              result.value = true;
            } else {
              result.value.emplace(work());
            }
          } catch (const std::exception& e) {
            result.error =
                detail::BlockingOutcomeError{detail::describe_exception_kind(e), e.what()};
          } catch (...) {
            result.error = detail::BlockingOutcomeError{"unknown", "unknown failure"};
          }
          asio::post(executor,
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
        });
      },
      asio::use_awaitable);
  if (outcome.error)
    throw BlockingCallFailed(outcome.error->kind, outcome.error->message);
  if constexpr (!std::is_void_v<R>)
    co_return std::move(*outcome.value);
}

// The engine's one source of time. Production sleeps on steady timers; tests use a
// virtual clock that jumps to the next wake-up when every task is idle.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Cancellable like any Asio wait.
  virtual asio::awaitable<void> sleep_for(duration d) = 0;
};

}  // namespace alpha
