#include "gui/logic/bot_run.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "common/json_util.h"
#include "frontend/run_recovery.h"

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

std::string_view run_end_name(RunEnd end) {
  switch (end) {
    case RunEnd::Success:
      return "STOPPED_SUCCESS";
    case RunEnd::NetworkError:
      return "STOPPED_NETWORK_ERROR";
    case RunEnd::AwaitingFunds:
      return "STOPPED_AWAITING_FUNDS";
    case RunEnd::LossLimit:
      return "STOPPED_LOSS_LIMIT";
    case RunEnd::LoginExpired:
      return "STOPPED_LOGIN_EXPIRED";
    case RunEnd::Other:
      break;
  }
  return "STOPPED_FATAL_ERROR";
}

// The end of a run for the alert address. A refusal for want of funds placed nothing and
// is said in the window only.
std::optional<AlertEvent> run_end_alert(const BotRun& run, const EngineHandle& engine,
                                        const RunOutcome& outcome) {
  AlertEvent event;
  switch (outcome.end) {
    case RunEnd::Success:
      event.kind = AlertKind::RunSucceeded;
      event.detail = "✅ 已完成所有任务并成功停止。";
      break;
    case RunEnd::NetworkError:
      event.kind = AlertKind::NetworkStop;
      event.detail = "❌ 机器人因网络连接问题已停止。请检查网络和代理，并到交易所检查挂单和代币。";
      break;
    case RunEnd::LossLimit:
      event.kind = AlertKind::LossLimitStop;
      event.detail = "🛑 已达到亏损上限，机器人已停止，最终清扫已完成。";
      break;
    case RunEnd::LoginExpired:
      event.kind = AlertKind::LoginExpired;
      event.detail =
          "🚨 请求头授权已过期，机器人已停止。请在网站扫码登录后重新抓取请求头，并到交易所检查"
          "挂单和代币。";
      break;
    case RunEnd::Other:
      event.kind = AlertKind::FatalStop;
      event.detail = "❌ 机器人因发生严重错误已停止。请到交易所检查挂单和代币。";
      break;
    case RunEnd::AwaitingFunds:
      return std::nullopt;
  }
  if (run.config) {
    event.token = run.config->SYMBOL().empty() ? run.config->BASE_ASSET() : run.config->SYMBOL();
  }
  if (!outcome.reason.empty())
    event.detail += "\n原因: " + outcome.reason;
  event.cycles = engine.completed_cycles();
  event.volume = engine.traded_volume();
  event.result = outcome.result;
  return event;
}

}  // namespace

std::string EngineHandle::final_state_name() const {
  return std::string(run_end_name(run_end()));
}

std::string journal_settings_json(const BotConfig& config) {
  // A whitelist: a field added to the settings later stays out until it is listed here.
  Json settings = Json::object();
  settings["SYMBOL"] = config.SYMBOL();
  settings["BASE_ASSET"] = config.BASE_ASSET();
  settings["QUOTE_ASSET"] = config.QUOTE_ASSET();
  settings["CANCEL_ID"] = config.CANCEL_ID();
  settings["TRADE_AMOUNT_USDT"] = config.TRADE_AMOUNT_USDT().to_string();
  settings["TOTAL_CYCLES"] = config.TOTAL_CYCLES();
  settings["TARGET_VOLUME_USDT"] = config.TARGET_VOLUME_USDT().to_string();
  settings["LOSS_LIMIT_USDT"] = config.LOSS_LIMIT_USDT().to_string();
  settings["RANDOM_DELAY_ENABLED"] = config.RANDOM_DELAY_ENABLED();
  settings["FIXED_DELAY_SECONDS"] = config.FIXED_DELAY_SECONDS();
  settings["AMOUNT_FLOAT_ENABLED"] = config.AMOUNT_FLOAT_ENABLED();
  settings["PRICE_PRECISION"] = config.PRICE_PRECISION().to_string();
  settings["QUANTITY_PRECISION"] = config.QUANTITY_PRECISION().to_string();
  settings["DUST_THRESHOLD"] = config.DUST_THRESHOLD().to_string();
  // The proxy's kind only: its string may carry a user name and password.
  settings["PROXY_TYPE"] = config.PROXY_TYPE();
  return dump_json(settings, JsonStyle::Inline);
}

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
  std::string thread_failure;
  const auto report_failure = [&](const std::string& what) {
    const std::string line = fmt::format("⚠️ 交易线程异常: {}", what);
    sink.log_signal({{"INFO", line}});
    if (thread_failure.empty())
      thread_failure = line;
  };
  JournalId journal_run = 0;
  try {
    if (!run.loop)
      run.loop = std::make_unique<boost::asio::io_context>(1);
    if (run.journal) {
      JournalRunStart start;
      start.started_at_ms = journal_now_ms();
      if (run.config) {
        start.token = run.config->BASE_ASSET();
        start.settings_json = journal_settings_json(*run.config);
      }
      start.recovery = run.recovers.has_value();
      journal_run = run.journal->begin_run(start);
      engine.attach_journal(run.journal, journal_run);
    }
    run_until_complete(*run.loop, engine.start());
    const RunEnd end = engine.run_end();
    if (run.recovers) {
      // A clean-up's result is what it sold of the earlier run's tokens; USDT that a
      // cancelled buy gives back was the account's already.
      outcome.result = engine.own_fill_result();
    } else if (end == RunEnd::Success || end == RunEnd::LossLimit) {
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
  if (outcome.end != RunEnd::Success) {
    outcome.reason = engine.stop_reason();
    if (outcome.reason.empty())
      outcome.reason = thread_failure;
  }
  if (run.journal && journal_run != 0) {
    try {
      run.journal->end_run(journal_run,
                           {journal_now_ms(), engine.final_state_name(), engine.completed_cycles(),
                            engine.traded_volume(), outcome.result});
      // Cleaned up after: the earlier run is not offered again. A failed clean-up
      // leaves it without an end, to be offered at the next start.
      if (run.recovers && engine.cleanup_succeeded()) {
        std::optional<Decimal> result;
        if (run.earlier.realised && outcome.result)
          result = *run.earlier.realised + *outcome.result;
        run.journal->end_run(*run.recovers, {journal_now_ms(), std::string(RECOVERED_ENDING),
                                             run.earlier.cycles, run.earlier.volume, result});
      }
    } catch (const std::exception& e) {
      report_failure(e.what());
    }
  }
  run.set_outcome(outcome);
  if (run.alerts) {
    try {
      if (auto event = run_end_alert(run, engine, outcome))
        run.alerts->alert(std::move(*event));
    } catch (const std::exception& e) {
      report_failure(e.what());
    }
  }
  switch (outcome.end) {
    case RunEnd::Success:
      sink.play_sound_signal("success");
      break;
    case RunEnd::NetworkError:
      sink.network_error_signal();
      sink.play_sound_signal("error");
      break;
    case RunEnd::AwaitingFunds:
    case RunEnd::LossLimit:
    case RunEnd::LoginExpired:
    case RunEnd::Other:
      sink.play_sound_signal("error");
      break;
  }
  sink.bot_finished_signal(outcome.result.value_or(Decimal(0)));
}

}  // namespace alpha
