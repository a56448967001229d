// The loop primitives the engine stands on: virtual time, events, queues, tasks and
// blocking calls on a real pool.

#include <atomic>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/base/request_error.h"
#include "core/base/runtime.h"

namespace alpha {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Converts to fractional seconds so the tests can compare with plain numbers; the whole-second
// values used here, such as 5 or 60, are exact in a double, so EXPECT_EQ is enough.
double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The result saturates at a billion seconds either way: 1e9 passes unchanged, while 1e300 and
// infinity come out the same as 1e9. A billion seconds is 1e18 nanoseconds, inside a signed 64-bit
// count (about 9.2e18). NaN, which no range comparison catches, becomes zero.
TEST(SecondsToDuration, AnyDoubleBecomesAWaitATimerCanTake) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, Clock::duration> cases[] = {
      {1.5, 1500ms},
      {0.0, 0ns},
      {-1.0, -1s},
      {1e9, 1'000'000'000s},
      {1e300, 1'000'000'000s},
      {std::numeric_limits<double>::max(), 1'000'000'000s},
      {inf, 1'000'000'000s},
      {-1e300, -1'000'000'000s},
      {-inf, -1'000'000'000s},
      {std::numeric_limits<double>::quiet_NaN(), 0ns},
  };
  for (const auto& [input, expected] : cases) {
    // All the cases share one EXPECT line, so a failure needs the input to say which it was.
    SCOPED_TRACE(input);
    EXPECT_EQ(seconds_to_duration(input), expected);
  }
}

TEST(VirtualClock, JumpsToEachWakeUpInOrder) {
  asio::io_context ctx;
  VirtualClock clock;
  std::vector<std::pair<std::string, double>> woke;
  // Held in a variable because the coroutines reach the captured references through the lambda
  // object; the name and duration are parameters, which each coroutine frame copies.
  auto sleeper = [&](std::string name, Clock::duration d) -> asio::awaitable<void> {
    co_await clock.sleep_for(d);
    woke.emplace_back(name, seconds(clock.elapsed()));
    co_await clock.sleep_for(d);
    woke.emplace_back(name + "2", seconds(clock.elapsed()));
  };
  asio::co_spawn(ctx, sleeper("a", 30s), asio::detached);
  asio::co_spawn(ctx, sleeper("b", 5s), asio::detached);
  // "b" starts its second sleep at 5, due at 10, so it must overtake the 30 that "a" registered
  // earlier: 5, 10, 30, 60.
  EXPECT_TRUE(clock.run(ctx, [&] { return woke.size() == 4; }));
  EXPECT_THAT(woke, ElementsAre(std::pair<std::string, double>{"b", 5},
                                std::pair<std::string, double>{"b2", 10},
                                std::pair<std::string, double>{"a", 30},
                                std::pair<std::string, double>{"a2", 60}));
  EXPECT_EQ(clock.pending_sleeps(), 0u);
}

TEST(VirtualClock, RunReportsALoopWithNothingLeftToDo) {
  asio::io_context ctx;
  VirtualClock clock;
  AsyncEvent never;
  asio::co_spawn(ctx, never.wait(), asio::detached);
  // The one coroutine waits on an event nobody sets and no sleep is pending, so there is no time
  // to jump to: run() must return false instead of spinning, with the clock unmoved.
  EXPECT_FALSE(clock.run(ctx, [] { return false; }));
  EXPECT_EQ(clock.elapsed(), Clock::duration::zero());
}

TEST(VirtualClock, CancelledSleepLeavesNoWakeUpBehind) {
  asio::io_context ctx;
  VirtualClock clock;
  AsyncSignal signal;
  std::optional<bool> notified;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { notified = co_await signal.wait_for(clock, 5s); },
      asio::detached);
  // Lets the coroutine reach its wait first; a notify_all() before that would find no waiter.
  clock.settle(ctx);
  EXPECT_EQ(clock.pending_sleeps(), 1u);
  // 2s is short of the 5s timeout, so only the notification can end the wait.
  clock.advance(ctx, 2s);
  signal.notify_all();
  clock.settle(ctx);
  ASSERT_TRUE(notified.has_value());
  EXPECT_TRUE(*notified);
  // The timeout due at 5s is withdrawn with the wait, not left for the clock to jump to.
  EXPECT_EQ(clock.pending_sleeps(), 0u);
}

TEST(AsyncSignal, WaitForTimesOutAfterExactlyItsDuration) {
  asio::io_context ctx;
  VirtualClock clock;
  AsyncSignal signal;
  std::optional<bool> notified;
  // No elapsed time is negative, so a coroutine that never got past its wait cannot pass for one
  // that did.
  double at = -1;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        notified = co_await signal.wait_for(clock, 5s);
        at = seconds(clock.elapsed());
      },
      asio::detached);
  EXPECT_TRUE(clock.run(ctx, [&] { return notified.has_value(); }));
  EXPECT_FALSE(*notified);
  EXPECT_EQ(at, 5);
}

TEST(AsyncEvent, OpensEveryWaiterAndStaysOpenUntilCleared) {
  asio::io_context ctx;
  AsyncEvent event;
  int woke = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await event.wait();
          ++woke;
        },
        asio::detached);
  }
  ctx.poll();
  EXPECT_EQ(woke, 0);
  event.set();
  // poll() leaves the context stopped once it is out of work, and a stopped context runs nothing
  // until restart().
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(woke, 2);
  // Open: a new waiter passes at once.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await event.wait();
        ++woke;
      },
      asio::detached);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(woke, 3);
}

// A pop woken by a push and cancelled before it ran must hand the item on to the next
// waiting pop instead of leaving it in the queue.
TEST(AsyncQueue, CancelledPopPassesItsWakeUpOn) {
  asio::io_context ctx;
  AsyncQueue<int> queue(ctx.get_executor());
  asio::cancellation_signal cancel_first;
  std::optional<int> second;
  // The slot belongs to this pop alone, so the signal below cannot touch the second one.
  asio::co_spawn(ctx, queue.pop(),
                 asio::bind_cancellation_slot(cancel_first.slot(), [](std::exception_ptr, int) {}));
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { second = co_await queue.pop(); }, asio::detached);
  // Both pops are now waiting, in the order they were spawned.
  ctx.poll();
  // On the loop, as a group of waits would: the push wakes the first pop, which is
  // cancelled before it runs.
  asio::post(ctx, [&] {
    queue.push(7);
    // Push and cancel share one handler, so the woken pop cannot resume between them. A coroutine
    // started by co_spawn accepts terminal cancellation by default.
    cancel_first.emit(asio::cancellation_type::terminal);
  });
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(second, 7);
}

TEST(TaskHandle, CancelEndsTheTaskAndJoinWaitsForIt) {
  asio::io_context ctx;
  AsyncEvent never;
  bool ended_by_cancel = false;
  // The coroutine outlives the statement that spawns it: its lambda must too.
  auto body = [&]() -> asio::awaitable<void> {
    try {
      co_await never.wait();
    } catch (const boost::system::system_error&) {
      // Cancellation surfaces as an exception out of the wait; catching it lets the body finish
      // normally.
      ended_by_cancel = true;
    }
  };
  auto task = TaskHandle::spawn(ctx.get_executor(), body());
  bool joined = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await task.join();
        joined = true;
      },
      asio::detached);
  ctx.poll();
  // Both coroutines are suspended here, the task on the event and the other in join().
  EXPECT_FALSE(task.done());
  task.cancel();
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(ended_by_cancel);
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(joined);
}

TEST(RunBlocking, RunsOnAWorkerAndResumesOnTheLoop) {
  asio::io_context ctx;
  ThreadPoolExecutor pool(2);
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker_thread;
  std::thread::id resumed_thread;
  // The lambda is a temporary called in place: it lives until the full statement ends, which is
  // after run_until_complete() has returned.
  const int result = run_until_complete(ctx, [&]() -> asio::awaitable<int> {
    int value = co_await run_blocking(pool, [&] {
      worker_thread = std::this_thread::get_id();
      return 42;
    });
    resumed_thread = std::this_thread::get_id();
    co_return value;
  }());
  EXPECT_EQ(result, 42);
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(RunBlocking, AFailureComesBackAsAValueOnTheLoop) {
  asio::io_context ctx;
  ThreadPoolExecutor pool(1);
  auto call = [&](auto work) {
    return run_until_complete(ctx, [&]() -> asio::awaitable<std::string> {
      try {
        co_await run_blocking(pool, work);
        co_return "no failure";
      } catch (const BlockingCallFailed& e) {
        co_return std::string(is_request_error(e) ? "request error: " : "other: ") + e.what();
      }
    }());
  };
  EXPECT_EQ(call([] { throw RequestError("timed out"); }), "request error: timed out");
  EXPECT_EQ(call([] { throw std::invalid_argument("bad"); }), "other: bad");
  // The same check also accepts an exception that was never wrapped.
  EXPECT_TRUE(is_request_error(RequestError("direct")));
  EXPECT_FALSE(is_request_error(std::runtime_error("x")));
}

TEST(SteadyClock, SleepsInRealTime) {
  asio::io_context ctx;
  SteadyClock clock;
  const auto before = clock.now();
  run_until_complete(ctx, clock.sleep_for(20ms));
  // Only a lower bound: a real timer may fire late on a busy machine, but not early.
  EXPECT_GE(clock.now() - before, 20ms);
}

}  // namespace
}  // namespace alpha
