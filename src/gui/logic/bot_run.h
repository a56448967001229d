#pragma once

// One trading run as the window drives it: the engine behind a narrow handle, the event
// loop it runs on, and the body of the bot thread. No widget here.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/bot_config.h"
#include "common/decimal.h"
#include "core/base/alerts.h"
#include "core/base/cleanup_only.h"
#include "core/base/event_sink.h"
#include "core/base/trade_journal.h"

namespace alpha {

// How a run ended, as far as the window cares: sound, dialog, final balance.
// AwaitingFunds: refused at the start for too little USDT, before any order. Other: a
// fatal error, or a run whose engine failed; the final cleanup may not have run.
// LossLimit: stopped at the user's loss limit once the final cleanup had run.
// LoginExpired: the exchange answered 401, the login behind the request headers ended.
enum class RunEnd { Success, NetworkError, AwaitingFunds, LossLimit, LoginExpired, Other };

// What the window needs of the engine. The production handle wraps `TradingBot`;
// tests may script one.
class EngineHandle {
 public:
  virtual ~EngineHandle() = default;
  // Run on the bot thread's loop: the whole run, then the release of its tasks.
  virtual boost::asio::awaitable<void> start() = 0;
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // GUI thread; each only records the request for the engine's loop.
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void stop() = 0;
  // Read on the bot thread once `start` has returned.
  virtual RunEnd run_end() const = 0;
  virtual Decimal initial_usdt_balance() const = 0;
  virtual void set_final_usdt_balance(const Decimal& balance) = 0;
  // Blocking; nothing when the balance could not be read.
  virtual std::optional<Decimal> get_funding_wallet_usdt_balance() = 0;
  // Before start: where the engine writes the run's orders and reports.
  virtual void attach_journal(std::shared_ptr<TradeJournal> /*journal*/, JournalId /*run_id*/) {}
  // Read on the bot thread once `start` has returned, for the journal's end of the run.
  virtual std::string final_state_name() const;
  virtual int completed_cycles() const { return 0; }
  // Read once `start` has returned: why a run that did not succeed stopped (the failing
  // step and the exchange's message); empty when unknown.
  virtual std::string stop_reason() const { return {}; }
  virtual Decimal traded_volume() const { return Decimal(0); }
  // Read once `start` has returned: a clean-up-only run that left the account clean.
  virtual bool cleanup_succeeded() const { return false; }
  // Read once `start` has returned: what the run's own fills realised in USDT (sells
  // minus buys minus commissions); nothing while a report of its orders is missing.
  virtual std::optional<Decimal> own_fill_result() const { return std::nullopt; }
  // The same from the reports that did arrive, for when `own_fill_result` is nothing:
  // an estimate, shown as one; nothing when there is none.
  virtual std::optional<Decimal> own_fill_estimate() const { return std::nullopt; }
  // Read once `start` has returned: a cycle's buy was counted without every report, so
  // `traded_volume` is an estimate.
  virtual bool volume_estimated() const { return false; }
};

// Builds the engine for one run from `config`, the run's own copy of the settings, which
// the engine reads for the whole run; `emitter` and `config` outlive it, and `loop` is
// the event loop that the bot thread will run it on (created beforehand so that parts
// bound to a loop can be built with the engine).
using EngineFactory = std::function<std::unique_ptr<EngineHandle>(
    EventSink& emitter, boost::asio::any_io_executor loop, BotConfig& config)>;

// Likewise for a run that only cleans up after an earlier run that did not end.
using RecoveryEngineFactory = std::function<std::unique_ptr<EngineHandle>(
    EventSink& emitter, boost::asio::any_io_executor loop, BotConfig& config,
    const CleanupOnlyRun& cleanup)>;

// What the window shows at the end of a run.
struct RunOutcome {
  RunEnd end = RunEnd::Other;
  // What the run's own fills realised; nothing when not known. The user's own trades
  // during the run are not in it.
  std::optional<Decimal> result;
  // `result` comes from the reports that arrived, some missing: an estimate.
  bool result_estimated = false;
  // Why it stopped, for an end that is no success; empty when unknown.
  std::string reason;
  // Change of the funding balance, every other trade of the account during the run
  // included; nothing when it is not known (the final balance could not be read, or
  // the run ended in a way that reads none).
  std::optional<Decimal> account_change;
};

// The end's figures in words, for the log: the run's own result ("≈" and "估算" for an
// estimate) and, when the final balance was asked for, the account's change.
std::vector<std::string> run_end_figure_lines(const RunOutcome& outcome, bool balance_asked);

// The engine, the settings it reads and the loop it ran on. The loop outlives the
// engine, whose timers and queues are bound to it, so the window may keep the last run
// until the next Start. The engine's event sink is kept alive here for as long as the
// engine.
struct BotRun {
  std::shared_ptr<EventSink> sink;        // destroyed last
  std::shared_ptr<TradeJournal> journal;  // null: the run is not journaled
  std::shared_ptr<AlertSink> alerts;      // null: no alert at the run's end
  // A clean-up-only run: the earlier run, without an end, that it cleans up after.
  std::optional<JournalId> recovers;
  // That earlier run's figures from its own fills, completed by the clean-up's sales
  // when it ends: it keeps its cycles and volume.
  struct EarlierRun {
    int cycles = 0;
    Decimal volume;
    std::optional<Decimal> realised;  // nothing when its fills could not be read
  };
  EarlierRun earlier;
  std::shared_ptr<BotConfig> config;              // destroyed after the engine
  std::unique_ptr<boost::asio::io_context> loop;  // destroyed after the engine
  std::unique_ptr<EngineHandle> engine;

  // Written by the bot thread before it reports the end, read by the window after.
  void set_outcome(const RunOutcome& outcome);
  std::optional<RunOutcome> outcome() const;

 private:
  mutable std::mutex mutex_;
  std::optional<RunOutcome> outcome_;
};

// A failed write of the journal, reported on its writer thread and shown by the window
// once; the first failure is kept.
class JournalWriteProblem {
 public:
  void report(const std::string& error) {
    std::lock_guard lock(mutex_);
    if (!error_)
      error_ = error;
  }
  // The failure, the first time it is asked for after it happened.
  std::optional<std::string> take_unseen() {
    std::lock_guard lock(mutex_);
    if (!error_ || seen_)
      return std::nullopt;
    seen_ = true;
    return error_;
  }
  std::optional<std::string> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  bool seen_ = false;
};

// The run's settings as the journal keeps them: only the listed trading settings, so
// that no header, cookie, listen key, secret or proxy credential can reach the file.
std::string journal_settings_json(const BotConfig& config);

// The body of the bot thread (which creates the loop when the run has none yet): runs the
// engine to its end, waits `balance_wait` and reads
// the final balance after a successful run, shuts the engine down, then records the
// outcome in `run` and reports the end through `sink` (sound, network dialog, result:
// the change of balance, 0 when it is not known). With a journal, the run's start and end
// are written to it around the engine's run. With an alert sink, an end in success, by a
// serious error or by the network is queued to it. Never throws.
void run_bot_async(BotRun& run, EventSink& sink, std::chrono::milliseconds balance_wait);

}  // namespace alpha
