#include "gui/logic/bot_run.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

namespace alpha {
namespace {

// Runs the loop until `task` has returned (other tasks stay parked on the loop), and
// raises the task's failure here.
void run_until_complete(boost::asio::io_context& loop, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  loop.restart();
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    loop.stop();
  });
  loop.run();
  if (failure)
    std::rethrow_exception(failure);
  if (!done)
    throw std::runtime_error("事件循环意外结束");
}

}  // namespace

void BotRun::set_outcome(const RunOutcome& outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = outcome;
}

std::optional<RunOutcome> BotRun::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

void run_bot_async(BotRun& run, EventSink& sink, std::chrono::milliseconds balance_wait) {
  EngineHandle& engine = *run.engine;
  RunOutcome outcome;
  const auto report_failure = [&](const std::string& what) {
    sink.log_signal({{"INFO", fmt::format("⚠️ 交易线程异常: {}", what)}});
  };
  try {
    if (!run.loop)
      run.loop = std::make_unique<boost::asio::io_context>(1);
    run_until_complete(*run.loop, engine.start());
    const RunEnd end = engine.run_end();
    if (end == RunEnd::Success) {
      sink.log_signal({{"SUMMARY", "等待10秒查询最终余额。"}});
      std::this_thread::sleep_for(balance_wait);
      // An unread balance stays unknown: counting it as 0 would show the whole
      // starting balance as lost.
      if (const auto balance = engine.get_funding_wallet_usdt_balance()) {
        engine.set_final_usdt_balance(*balance);
        outcome.result = *balance - engine.initial_usdt_balance();
      }
    } else if (end == RunEnd::AwaitingFunds) {
      outcome.result = Decimal(0);  // refused before any order
    }
    run_until_complete(*run.loop, engine.shutdown());
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("未知异常");
  }
  outcome.end = engine.run_end();
  run.set_outcome(outcome);
  switch (outcome.end) {
    case RunEnd::Success:
      sink.play_sound_signal("success");
      break;
    case RunEnd::NetworkError:
      sink.network_error_signal();
      sink.play_sound_signal("error");
      break;
    case RunEnd::AwaitingFunds:
    case RunEnd::Other:
      sink.play_sound_signal("error");
      break;
  }
  sink.bot_finished_signal(outcome.result.value_or(Decimal(0)));
}

}  // namespace alpha
