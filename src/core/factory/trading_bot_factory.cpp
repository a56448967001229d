#include "core/factory/trading_bot_factory.h"

#include "core/exchange/api_client.h"
#include "core/exchange/verification_handler.h"

namespace alpha {

std::unique_ptr<TradingBot> make_trading_bot(EventSink* gui_emitter,
                                             boost::asio::any_io_executor loop, BotConfig& config,
                                             StreamTimings timings,
                                             std::chrono::milliseconds order_timeout,
                                             std::shared_ptr<AlertSink> alerts) {
  // One pool for the engine's REST calls and the streams' listen-key fetches; the
  // engine holds it longer than the stream manager that borrows it.
  auto pool = std::make_shared<ThreadPoolExecutor>(4);
  TradingBotParts parts;
  // Refuses empty headers; the run control builds no engine without them.
  parts.api_client = std::make_unique<BinanceAPIClient>(
      config.REQUEST_HEADERS(), ApiClientOptions{.config = &config, .timeout = order_timeout});
  parts.make_websocket_manager = [loop, &config, pool, timings](ExchangeApi& api) {
    return std::make_unique<WebSocketManager>(loop, config.PUBLIC_STREAM_NAME(),
                                              config.LISTEN_KEY(), api, *pool, timings,
                                              net::WsOptions{}, &config);
  };
  parts.make_verification_handler = [](const std::string& secret, ExchangeApi& api) {
    return std::make_unique<VerificationHandler>(secret, api);
  };
  parts.clock = std::make_shared<SteadyClock>();
  parts.executor = pool;
  parts.random = std::make_shared<StdRandomSource>();
  parts.config = &config;
  parts.alerts = std::move(alerts);
  return std::make_unique<TradingBot>(gui_emitter, std::move(parts));
}

}  // namespace alpha
