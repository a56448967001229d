/*
 * Implements the clocks, waits, blocking pool and task handles the engine's coroutines run on.
 * Events, signals and virtual sleeps wait on a timer that never expires, and cancelling it is the
 * wake-up. As a cancelled coroutine's wait ends with the same error, the waiter checks its own
 * state afterwards to tell the two apart. Tests drive VirtualClock by letting the loop go idle,
 * moving time to a wake-up and firing what is due.
 */
#include "core/base/runtime.h"

#include "core/base/request_error.h"

#include <cxxabi.h>
#include <algorithm>
#include <cmath>
#include <memory>
#include <typeinfo>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace alpha::detail {

std::string describe_exception_kind(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

}  // namespace alpha::detail

namespace alpha {

namespace {
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}
}  // namespace

double clamp_pause_seconds(double seconds) {
  // std::clamp would hand not-a-number back unchanged, and it has no integer duration.
  if (std::isnan(seconds))
    return 0;
  return std::clamp(seconds, -kMaxPauseSeconds, kMaxPauseSeconds);
}

Clock::duration seconds_to_duration(double seconds) {
  // With nanosecond ticks the largest pause is 1e18 ticks, within the 9.2e18 a 64-bit count holds.
  return std::chrono::round<Clock::duration>(
      std::chrono::duration<double>(clamp_pause_seconds(seconds)));
}

// --- SteadyClock ---

asio::awaitable<void> SteadyClock::sleep_for(duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// --- VirtualClock ---

VirtualClock::VirtualClock() : origin_(std::chrono::steady_clock::now()), now_(origin_) {}

asio::awaitable<void> VirtualClock::sleep_for(duration d) {
  sleeps_.push_back(d);
  auto executor = co_await asio::this_coro::executor;
  // Even an empty sleep goes through the loop once, so other ready handlers get a turn.
  if (d <= duration::zero()) {
    co_await asio::post(executor, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  // The sequence number keeps sleeps due at the same instant apart and in request order. The timer
  // lives in this coroutine's frame, so the entry must leave the map before the sleep ends.
  auto sleeper = std::make_shared<Sleeper>(Sleeper{now_ + d, next_seq_++, &timer});
  const Key key{sleeper->wake, sleeper->seq};
  sleepers_.emplace(key, sleeper);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The wait ends with an error either way; only fire_due sets `fired`, so without it the sleep
  // itself was cancelled.
  if (!sleeper->fired) {
    sleepers_.erase(key);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Cancelling a timer only queues its coroutine; the sleepers resume at the next settle.
void VirtualClock::fire_due() {
  while (!sleepers_.empty() && sleepers_.begin()->first.first <= now_) {
    auto sleeper = sleepers_.begin()->second;
    sleepers_.erase(sleepers_.begin());
    sleeper->fired = true;
    sleeper->timer->cancel();
  }
}

void VirtualClock::settle(asio::io_context& ctx) {
  // A context that ran out of work counts as stopped, and poll would return 0 until it is
  // restarted.
  ctx.restart();
  while (ctx.poll() > 0)
    ctx.restart();
}

bool VirtualClock::run(asio::io_context& ctx, const std::function<bool()>& done, duration horizon) {
  for (;;) {
    settle(ctx);
    if (done())
      return true;
    if (sleepers_.empty())
      return false;
    const time_point wake = sleepers_.begin()->first.first;
    // The horizon is measured from the clock's creation, not from this call.
    if (wake - origin_ > horizon)
      return false;
    now_ = wake;
    fire_due();
  }
}

// With sleeps due in 3 and 12 seconds, advancing by 10 stops at 3, fires that one and ends at 10.
// A 4-second sleep begun at 3 is fired too, at 7.
void VirtualClock::advance(asio::io_context& ctx, duration d) {
  const time_point target = now_ + d;
  for (;;) {
    settle(ctx);
    if (sleepers_.empty() || sleepers_.begin()->first.first > target)
      break;
    now_ = sleepers_.begin()->first.first;
    fire_due();
  }
  now_ = target;
  settle(ctx);
}

// --- ThreadPoolExecutor ---

ThreadPoolExecutor::ThreadPoolExecutor(std::size_t threads) : pool_(threads) {}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  pool_.join();
}

void ThreadPoolExecutor::execute(std::function<void()> work) {
  asio::post(pool_, std::move(work));
}

void ThreadPoolExecutor::join() {
  pool_.join();
}

// --- AsyncEvent ---

void AsyncEvent::set() {
  open_ = true;
  if (timer_)
    timer_->cancel();
}

asio::awaitable<void> AsyncEvent::wait() {
  // Checked again after each wake-up: if clear runs before a woken waiter resumes, it goes back to
  // waiting.
  while (!open_) {
    if (!timer_) {
      timer_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

// --- AsyncSignal ---

void AsyncSignal::notify_all() {
  if (timer_)
    timer_->cancel();
}

asio::awaitable<void> AsyncSignal::wait() {
  if (!timer_) {
    timer_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  }
  boost::system::error_code ec;
  co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<bool> AsyncSignal::wait_for(Clock& clock, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever side finishes first cancels the other; index 0 is the notification.
  auto outcome = co_await (wait() || clock.sleep_for(d));
  co_return outcome.index() == 0;
}

// --- StdRandomSource ---

StdRandomSource::StdRandomSource() : engine_(std::random_device{}()) {}

double StdRandomSource::gauss(double mean, double stddev) {
  std::lock_guard lock(mutex_);
  return std::normal_distribution<double>(mean, stddev)(engine_);
}

double StdRandomSource::uniform(double a, double b) {
  std::lock_guard lock(mutex_);
  // Scaling a unit draw allows b below a: from 5 to 2, a draw of 0.5 gives 3.5.
  return a + (b - a) * std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
}

// --- TaskHandle ---

TaskHandle TaskHandle::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>();
  auto state = handle.state_;
  // The completion handler shares the state, so the signal outlives the task even if the handle is
  // dropped. The task's exception is discarded here, so join doesn't report it.
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   state->finished = true;
                   state->finished_event.set();
                 }));
  return handle;
}

void TaskHandle::cancel() {
  if (state_ && !state_->finished)
    state_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskHandle::join() {
  if (!state_)
    co_return;
  // This copy keeps the event alive during the wait if the handle is reassigned meanwhile.
  auto state = state_;
  co_await state->finished_event.wait();
}

}  // namespace alpha

namespace alpha {

bool is_request_error(const std::exception& e) {
  if (dynamic_cast<const RequestError*>(&e) != nullptr)
    return true;
  if (const auto* failed = dynamic_cast<const BlockingCallFailed*>(&e)) {
    // Only the type's name survives a blocking call, so the expected name is built with the
    // function run_blocking uses.
    static const std::string kind = detail::describe_exception_kind(RequestError(""));
    return failed->kind() == kind;
  }
  return false;
}

}  // namespace alpha
