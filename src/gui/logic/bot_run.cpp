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
  event.volume_estimated = engine.volume_estimated();
  event.result = outcome.result;
  event.result_estimated = outcome.result_estimated;
  event.account_change = outcome.account_change;
  return event;
}

// The run's own result: exact when every report arrived, else the reports' estimate.
void take_own_result(const EngineHandle& engine, RunOutcome& outcome) {
  outcome.result = engine.own_fill_result();
  if (!outcome.result) {
    outcome.result = engine.own_fill_estimate();
    outcome.result_estimated = outcome.result.has_value();
  }
}

bool reads_final_balance(RunEnd end) {
  return end == RunEnd::Success || end == RunEnd::LossLimit;
}

}  // namespace

std::vector<std::string> run_end_figure_lines(const RunOutcome& outcome, bool balance_asked) {
  std::vector<std::string> lines;
  if (!outcome.result) {
    lines.emplace_back("本次运行盈亏（仅本次运行的成交）: 未知");
  } else if (outcome.result_estimated) {
    lines.push_back(
        fmt::format("本次运行盈亏（仅本次运行的成交）: ≈{} USDT（估算：部分成交回报缺失）",
                    outcome.result->to_fixed(4, /*always_sign=*/true)));
  } else {
    lines.push_back(fmt::format("本次运行盈亏（仅本次运行的成交）: {} USDT",
                                outcome.result->to_fixed(4, /*always_sign=*/true)));
  }
  if (balance_asked) {
    lines.push_back(outcome.account_change
                        ? fmt::format("账户资金变化（含运行期间的其他交易）: {} USDT",
                                      outcome.account_change->to_fixed(4, /*always_sign=*/true))
                        : std::string("账户资金变化（含运行期间的其他交易）: 未知"));
  }
  return lines;
}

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
    const bool balance_asked = !run.recovers && reads_final_balance(end);
    if (run.recovers) {
      // A clean-up's result is what it sold of the earlier run's tokens; USDT that a
      // cancelled buy gives back was the account's already.
      take_own_result(engine, outcome);
    } else if (balance_asked) {
      // The balance's change holds the user's own trades during the run too: the run's
      // result is its own fills.
      take_own_result(engine, outcome);
      sink.log_signal({{"SUMMARY", "等待10秒查询最终余额。"}});
      std::this_thread::sleep_for(balance_wait);
      // An unread balance stays unknown: counting it as 0 would show the whole
      // starting balance as lost.
      if (const auto balance = engine.get_funding_wallet_usdt_balance()) {
        engine.set_final_usdt_balance(*balance);
        outcome.account_change = *balance - engine.initial_usdt_balance();
      }
    } else if (end == RunEnd::AwaitingFunds) {
      outcome.result = Decimal(0);  // refused before any order
    }
    if (run.recovers || balance_asked) {
      LogEntries lines;
      for (std::string& line : run_end_figure_lines(outcome, balance_asked))
        lines.emplace_back("SUMMARY", std::move(line));
      sink.log_signal(lines);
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
    // Only an exact result is written: without one the history estimates from the
    // journal's fills and says so.
    const std::optional<Decimal> exact = outcome.result_estimated ? std::nullopt : outcome.result;
    try {
      run.journal->end_run(journal_run, {journal_now_ms(), engine.final_state_name(),
                                         engine.completed_cycles(), engine.traded_volume(), exact});
      // Cleaned up after: the earlier run is not offered again. A failed clean-up
      // leaves it without an end, to be offered at the next start.
      if (run.recovers && engine.cleanup_succeeded()) {
        std::optional<Decimal> result;
        if (run.earlier.realised && exact)
          result = *run.earlier.realised + *exact;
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
