#pragma once

// The engine with its real exchange clients: the REST client, the stream manager and,
// with a secret, the verification handler, built from the run settings.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/bot_config.h"
#include "core/base/event_sink.h"
#include "core/engine/trading_bot.h"
#include "core/streams/websocket_manager.h"

namespace alpha {

// `loop` is the event loop that will run the engine (the bot thread's): the stream
// manager binds its queues to it. Built on the GUI thread; reads `config` now (headers,
// listen key, stream name, secret) and at every use later (token, amounts, the proxy of
// every request and stream connection), so a run is given a copy of its own that
// outlives the engine. `timings` are the streams' (20 s, 5 s, 1 s unless a test
// shortens them); `order_timeout` is the REST client's limit for placing an order (15 s
// unless a test shortens it). `alerts` (null for none) takes the engine's alert events.
std::unique_ptr<TradingBot> make_trading_bot(
    EventSink* gui_emitter, boost::asio::any_io_executor loop, BotConfig& config = bot_config(),
    StreamTimings timings = {}, std::chrono::milliseconds order_timeout = std::chrono::seconds(15),
    std::shared_ptr<AlertSink> alerts = nullptr);

}  // namespace alpha
