#pragma once

// The engine behind the window's narrow handle.

#include <memory>

#include "core/engine/trading_bot.h"
#include "gui/logic/bot_run.h"

namespace alpha {

// STOPPED_SUCCESS, STOPPED_NETWORK_ERROR, STOPPED_AWAITING_FUNDS, or anything else.
RunEnd run_end_for(TradingState state);

std::unique_ptr<EngineHandle> wrap_trading_bot(std::unique_ptr<TradingBot> bot);

// The production engine (make_trading_bot): real REST client, stream manager bound to
// `loop`, verification handler, all reading the run's own `config`.
std::unique_ptr<EngineHandle> make_real_engine(EventSink& emitter,
                                               boost::asio::any_io_executor loop,
                                               BotConfig& config);

// The same engine as a clean-up-only run after an earlier run that did not end.
std::unique_ptr<EngineHandle> make_real_recovery_engine(EventSink& emitter,
                                                        boost::asio::any_io_executor loop,
                                                        BotConfig& config,
                                                        const CleanupOnlyRun& cleanup);

}  // namespace alpha
