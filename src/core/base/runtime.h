#pragma once

// Primitives of the engine's event loop: unbounded queues, the blocking-call pool
// and the injectable clock. Everything here lives on one io_context thread unless
// stated otherwise.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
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
        // A push may have woken this pop just before it was cancelled: hand that
        // wake-up on, or the item would wait for the next push.
        if (!items_.empty())
          signal_.cancel_one();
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
  // Blocks until every call handed over so far has finished; no call may be handed
  // over afterwards. Lets an owner drain the pool before the loop that the calls
  // report to is destroyed.
  virtual void join() {}
};

// Production: a fixed pool of worker threads.
class ThreadPoolExecutor : public BlockingExecutor {
 public:
  explicit ThreadPoolExecutor(std::size_t threads = 4);
  ~ThreadPoolExecutor() override;
  void execute(std::function<void()> work) override;
  void join() override;

 private:
  asio::thread_pool pool_;
};

// Tests: the call runs at once on the calling thread, so a run in virtual time stays
// single-threaded and deterministic.
class InlineExecutor : public BlockingExecutor {
 public:
  void execute(std::function<void()> work) override { work(); }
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
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice.
  auto initiation = [&pool, work = std::move(work)](auto handler) mutable {
    auto executor = asio::get_associated_executor(handler);
    // std::function needs a copyable target; the completion handler is move-only.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    pool.execute([work = std::move(work), shared, executor]() mutable {
      Outcome result;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          result.value = true;
        } else {
          result.value.emplace(work());
        }
      } catch (const std::exception& e) {
        result.error = detail::BlockingOutcomeError{detail::describe_exception_kind(e), e.what()};
      } catch (...) {
        result.error = detail::BlockingOutcomeError{"unknown", "unknown failure"};
      }
      asio::post(executor, [shared, result = std::move(result)]() mutable {
        std::move (*shared)(std::move(result));
      });
    });
  };
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      initiation, asio::use_awaitable);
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

// Longest wait the engine takes, about 31.7 years: pauses come from the window
// without a range test, and a timer cannot wait a double's range of seconds (1e300
// seconds has no duration, and a wait is added to the clock's time).
inline constexpr double kMaxPauseSeconds = 1e9;

// A pause of any double as the engine takes it: not-a-number counts as 0, anything
// beyond +-kMaxPauseSeconds (infinities included) as +-kMaxPauseSeconds. A negative
// pause is no wait.
double clamp_pause_seconds(double seconds);

// Seconds as a duration of the engine's clock, clamped as clamp_pause_seconds does.
Clock::duration seconds_to_duration(double seconds);

// Real time on steady timers.
class SteadyClock : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_for(duration d) override;
};

// Virtual time for tests. A sleep parks its coroutine on a timer that never expires
// and records its wake-up; `run` polls the loop until nothing is ready, then jumps to
// the earliest wake-up and fires those sleeps, so a 30-second wait costs nothing.
// Single-threaded: the loop, the sleeps and the driver share one thread.
class VirtualClock : public Clock {
 public:
  VirtualClock();
  time_point now() const override { return now_; }
  asio::awaitable<void> sleep_for(duration d) override;

  // Time since the clock was made.
  duration elapsed() const { return now_ - origin_; }
  // Every sleep requested so far, in order.
  const std::vector<duration>& sleeps() const { return sleeps_; }
  std::size_t pending_sleeps() const { return sleepers_.size(); }

  // Drives `ctx` until `done` holds. Returns false when the loop has nothing left to
  // do (no ready handler and no sleep) or virtual time would pass `horizon`.
  bool run(asio::io_context& ctx, const std::function<bool()>& done,
           duration horizon = std::chrono::hours(24));
  // Polls `ctx` until nothing is ready, without moving time.
  void settle(asio::io_context& ctx);
  // Moves time forward by `d`, firing every sleep that falls due on the way.
  void advance(asio::io_context& ctx, duration d);

 private:
  struct Sleeper {
    time_point wake;
    std::uint64_t seq;
    asio::steady_timer* timer;
    bool fired = false;
  };
  using Key = std::pair<time_point, std::uint64_t>;
  void fire_due();

  time_point origin_;
  time_point now_;
  std::uint64_t next_seq_ = 0;
  std::map<Key, std::shared_ptr<Sleeper>> sleepers_;
  std::vector<duration> sleeps_;
};

// A one-thread event: open or closed; `wait` returns once it is open. Binds to the
// loop of its first waiter, so it can be made before that loop exists. All calls on
// the loop's thread.
class AsyncEvent {
 public:
  explicit AsyncEvent(bool open = false) : open_(open) {}
  void set();
  void clear() { open_ = false; }
  bool is_set() const { return open_; }
  asio::awaitable<void> wait();

 private:
  bool open_;
  std::optional<asio::steady_timer> timer_;
};

// Wakes every coroutine waiting at the moment of `notify_all`; a notification with
// nobody waiting is not kept. All calls on the loop's thread.
class AsyncSignal {
 public:
  void notify_all();
  asio::awaitable<void> wait();
  // True when notified, false when `d` passed first.
  asio::awaitable<bool> wait_for(Clock& clock, Clock::duration d);

 private:
  std::optional<asio::steady_timer> timer_;
};

// Gaussian and uniform draws; injectable so tests are deterministic.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double gauss(double mean, double stddev) = 0;
  // A number between a and b (either order), as a + (b - a) * U[0, 1).
  virtual double uniform(double a, double b) = 0;
};

class StdRandomSource : public RandomSource {
 public:
  StdRandomSource();
  double gauss(double mean, double stddev) override;
  double uniform(double a, double b) override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

// A coroutine running on a loop that can be cancelled and joined from another
// coroutine of the same loop.
class TaskHandle {
 public:
  TaskHandle() = default;
  bool valid() const { return state_ != nullptr; }
  bool done() const { return !state_ || state_->finished; }
  // Terminal cancellation; the task ends at its next wait.
  void cancel();
  // Waits until the task has finished, however it ended.
  asio::awaitable<void> join();

  static TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task);

 private:
  struct State {
    asio::cancellation_signal signal;
    bool finished = false;
    AsyncEvent finished_event;
  };
  std::shared_ptr<State> state_;
};

// Runs `ctx` on the calling thread until `task` has completed, and hands back its
// result or raises its failure. Other work left on the loop stays queued for a later
// call, so a run's tasks can be shut down with a second call.
template <class T>
T run_until_complete(asio::io_context& ctx, asio::awaitable<T> task) {
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  bool finished = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
    });
  } else {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e)
        result.emplace(std::move(value));
      finished = true;
    });
  }
  ctx.restart();
  while (!finished) {
    if (ctx.run_one() == 0) {
      if (finished)
        break;
      throw std::logic_error("run_until_complete: the loop ran out of work");
    }
  }
  if (failure)
    std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

}  // namespace alpha
