#include "core/streams/trade_probe.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/bot_config.h"
#include "common/settings.h"
#include "core/base/endpoints.h"
#include "core/base/proxy_parser.h"
#include "core/streams/stream_frames.h"
#include "net/ws/ws_connection.h"

namespace alpha {

namespace asio = boost::asio;

TradeProbe probe_public_trades(const std::string& base_asset,
                               std::chrono::steady_clock::duration within,
                               const BotConfig& config) {
  const auto settings = deployment_settings();
  const std::string url = "wss://" + settings.EXCHANGE_STREAM_HOST + endpoints::kPublicStream;
  std::string stream = base_asset;
  for (char& c : stream)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  stream += "usdt@aggTrade";
  const auto choice = get_stream_proxy(config);
  TradeProbe probe;
  if (choice.is_refused()) {
    probe.error = proxy_refusal_text(choice.problem());
    return probe;
  }
  const std::optional<std::string> proxy = choice.readable();
  const auto deadline = std::chrono::steady_clock::now() + within;

  asio::io_context io;
  net::WsOptions options;
  options.open_timeout = within;
  options.close_timeout = std::chrono::seconds(1);
  auto connection = std::make_shared<net::WsConnection>(
      io.get_executor(), net::WsTlsContext::create(settings.EXTRA_CA_FILE), options);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (auto error = co_await connection->connect(url, proxy)) {
          probe.error = error->message;
          co_return;
        }
        if (auto error =
                co_await connection->send_text(make_subscription_message("SUBSCRIBE", stream, 1))) {
          probe.error = error->message;
          co_return;
        }
        // The subscription's answer, then trades: any frame with a price is one.
        while (true) {
          const auto left = deadline - std::chrono::steady_clock::now();
          if (left <= std::chrono::steady_clock::duration::zero())
            break;
          net::WsReceive got = co_await connection->receive(left);
          if (got.kind == net::WsReceive::Kind::Timeout)
            break;
          if (got.kind == net::WsReceive::Kind::Failed) {
            probe.error = got.error ? got.error->message : "closed";
            break;
          }
          if (parse_public_frame(got.text).price) {
            probe.trade_seen = true;
            break;
          }
        }
        co_await connection->close();
      },
      [&probe](const std::exception_ptr& failure) {
        if (!failure)
          return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          probe.error = e.what();
        }
      });
  io.run();
  return probe;
}

}  // namespace alpha
