#pragma once

// One trading run as the window drives it: the engine behind a narrow handle, the event
// loop it runs on, and the body of the bot thread. No widget here.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/decimal.h"
#include "core/base/event_sink.h"

namespace alpha {

// How a run ended, as far as the window cares: sound, dialog, final balance.
enum class RunEnd { Success, NetworkError, Other };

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
  // Blocking; 0 when the query fails.
  virtual Decimal get_funding_wallet_usdt_balance() = 0;
};

// Builds the engine for one run from the current BotConfig; `emitter` outlives it, and
// `loop` is the event loop that the bot thread will run it on (created beforehand so
// that parts bound to a loop can be built with the engine).
using EngineFactory = std::function<std::unique_ptr<EngineHandle>(
    EventSink& emitter, boost::asio::any_io_executor loop)>;

// The engine and the loop it ran on. The loop outlives the engine, whose timers and
// queues are bound to it, so the window may keep the last run until the next Start.
// The engine's event sink is kept alive here for as long as the engine.
struct BotRun {
  std::shared_ptr<EventSink> sink;                // destroyed last
  std::unique_ptr<boost::asio::io_context> loop;  // destroyed after the engine
  std::unique_ptr<EngineHandle> engine;
};

// The body of the bot thread (which creates the loop when the run has none yet): runs the
// engine to its end, waits `balance_wait` and reads
// the final balance after a successful run, shuts the engine down, then reports the end
// through `sink` (sound, network dialog, result). Never throws.
void run_bot_async(BotRun& run, EventSink& sink, std::chrono::milliseconds balance_wait);

}  // namespace alpha
