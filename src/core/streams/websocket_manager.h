#pragma once

// The public trade stream and the private account stream of one run: connect,
// subscribe, read, reconnect, and feed the engine's two queues.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/json_util.h"
#include "core/base/exchange_api.h"
#include "core/base/runtime.h"
#include "core/streams/stream_frames.h"
#include "net/ws/ws_connection.h"

namespace alpha {

class BotConfig;

struct StreamTimings {
  // Silence after which the public stream warns and the private stream checks its key.
  std::chrono::steady_clock::duration silence_timeout = std::chrono::seconds(20);
  // Wait after a failure, then the extra wait before the next connection.
  std::chrono::steady_clock::duration reconnect_wait = std::chrono::seconds(5);
  std::chrono::steady_clock::duration extra_wait = std::chrono::seconds(1);
};

class WebSocketManager : public StreamManager {
 public:
  // `loop` is the event loop on which start(), stop() and the queues are used. The
  // stream host and the extra certificate authority come from the deployment settings.
  // `config` holds the proxy, read at every connection (nothing: bot_config()); it
  // outlives the manager.
  WebSocketManager(boost::asio::any_io_executor loop, std::string public_stream_name,
                   std::string listen_key, ExchangeApi& api_client, BlockingExecutor& pool,
                   StreamTimings timings = {}, net::WsOptions connection_options = {},
                   const BotConfig* config = nullptr);
  ~WebSocketManager() override;

  boost::asio::awaitable<void> start() override;
  void stop() override;
  AsyncQueue<Decimal>& price_queue() override { return price_queue_; }
  AsyncQueue<ExecutionReport>& execution_report_queue() override { return execution_report_queue_; }

  const std::string& public_stream_name() const { return public_stream_name_; }
  bool running() const { return running_; }
  // Handler tasks that have been started and not yet ended.
  int live_tasks() const;

  std::string PUBLIC_WSS_URI;
  std::string PRIVATE_WSS_URI;

 private:
  // What the tasks touch while they unwind: it lives as long as the last of them, so
  // that a frame destroyed with its loop never reaches into a dropped manager.
  struct TaskState;

  // The log lines that tell one stream's connection endings apart.
  struct StreamLines {
    const char* cancelled;
    const char* closed;   // "{}" takes the failure's text
    const char* unknown;  // likewise
    const char* exit;
    const char* not_json;  // "{}" the reader's error, then the raw frame
  };

  // Connects, runs `session` on the connection, and reconnects after the prescribed
  // waits until stopped; `slot_member` publishes the live connection to stop().
  boost::asio::awaitable<void> run_with_reconnection(
      net::WsConnection* TaskState::*slot_member, const StreamLines& lines,
      std::function<boost::asio::awaitable<std::optional<net::WsError>>(net::WsConnection&)>
          session);
  // Clears `running` and cancels both tasks, dropping their live connections at once.
  void cancel_tasks();
  boost::asio::awaitable<void> _public_stream_handler();
  boost::asio::awaitable<void> _private_stream_handler();
  boost::asio::awaitable<std::optional<std::string>> fetch_listen_key();
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

  boost::asio::any_io_executor loop_;
  std::string public_stream_name_;
  std::string listen_key_;
  ExchangeApi& api_client_;
  BlockingExecutor& pool_;
  StreamTimings timings_;
  net::WsOptions connection_options_;
  const BotConfig* config_;
  std::shared_ptr<net::WsTlsContext> ssl_context_;
  bool running_ = false;
  AsyncQueue<Decimal> price_queue_;
  AsyncQueue<ExecutionReport> execution_report_queue_;
  std::shared_ptr<TaskState> tasks_;
};

}  // namespace alpha
