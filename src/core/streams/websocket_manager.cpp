#include "core/streams/websocket_manager.h"

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/settings.h"
#include "core/base/endpoints.h"
#include "core/base/proxy_parser.h"

namespace alpha {

namespace asio = boost::asio;
using net::WsConnection;
using net::WsError;
using net::WsErrorKind;
using net::WsReceive;

// ---- tasks ---------------------------------------------------------------------------

struct WebSocketManager::TaskState {
  asio::cancellation_signal public_signal;
  asio::cancellation_signal private_signal;
  bool public_started = false;
  bool private_started = false;
  int live = 0;
  // The connection each handler holds right now, so that stop() can drop it at once
  // even where an operation does not react to cancellation by itself.
  WsConnection* public_connection = nullptr;
  WsConnection* private_connection = nullptr;
};

namespace {

// Publishes a handler's current connection for the lifetime of the scope.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<void> owner, WsConnection*& slot, WsConnection& connection)
      : owner_(std::move(owner)), slot_(slot) {
    slot_ = &connection;
  }
  ~ConnectionSlot() { slot_ = nullptr; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<void> owner_;
  WsConnection*& slot_;
};

// Counts a task as live until its frame goes, however that happens.
class LiveGuard {
 public:
  explicit LiveGuard(std::shared_ptr<int> counter) : counter_(std::move(counter)) {}
  ~LiveGuard() { --*counter_; }
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;

 private:
  std::shared_ptr<int> counter_;
};

// How one connection's life ended.
struct Outcome {
  std::optional<WsError> failure;  // nothing: stopped normally
  bool cancelled = false;
};

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// Queues a frame's item, logs a frame that is not JSON, and turns a frame that breaks
// the protocol into the failure that ends the connection.
template <class Frame, class Item>
std::optional<WsError> deliver(const Frame& frame, std::optional<Item>& item,
                               AsyncQueue<Item>& queue, const char* not_json_line,
                               std::string_view raw) {
  switch (frame.kind) {
    case FrameKind::Item:
      queue.push(std::move(*item));
      break;
    case FrameKind::Skipped:
      break;
    case FrameKind::NotJson:
      log_debug(fmt::format(fmt::runtime(not_json_line), frame.error, raw));
      break;
    case FrameKind::Invalid:
      return WsError{WsErrorKind::Other, frame.error};
  }
  return std::nullopt;
}

}  // namespace

WebSocketManager::WebSocketManager(asio::any_io_executor loop, std::string public_stream_name,
                                   std::string listen_key, ExchangeApi& api_client,
                                   BlockingExecutor& pool, StreamTimings timings,
                                   net::WsOptions connection_options, const BotConfig* config)
    : loop_(loop),
      public_stream_name_(std::move(public_stream_name)),
      listen_key_(std::move(listen_key)),
      api_client_(api_client),
      pool_(pool),
      timings_(timings),
      connection_options_(connection_options),
      config_(config != nullptr ? config : &bot_config()),
      price_queue_(loop),
      execution_report_queue_(loop),
      tasks_(std::make_shared<TaskState>()) {
  const auto settings = deployment_settings();
  PUBLIC_WSS_URI = "wss://" + settings.EXCHANGE_STREAM_HOST + endpoints::kPublicStream;
  PRIVATE_WSS_URI = "wss://" + settings.EXCHANGE_STREAM_HOST + endpoints::kPrivateStream;
  ssl_context_ = net::WsTlsContext::create(settings.EXTRA_CA_FILE);
}

WebSocketManager::~WebSocketManager() {
  // Normally stopped already. Otherwise the tasks unwind when the loop next runs; their
  // cancellation paths touch only the shared task state, never this object.
  if (running_)
    cancel_tasks();
}

int WebSocketManager::live_tasks() const {
  return tasks_->live;
}

asio::awaitable<void> WebSocketManager::start() {
  log_info("WebSocket管理器正在启动...");
  running_ = true;
  // The loop given to the constructor: the queues already belong to it.
  auto tasks = tasks_;
  auto counter = std::shared_ptr<int>(tasks, &tasks->live);
  ++tasks->live;
  tasks->public_started = true;
  asio::co_spawn(
      loop_,
      [this, counter]() -> asio::awaitable<void> {
        LiveGuard live(counter);
        co_await _public_stream_handler();
      },
      asio::bind_cancellation_slot(tasks->public_signal.slot(), asio::detached));
  ++tasks->live;
  tasks->private_started = true;
  asio::co_spawn(
      loop_,
      [this, counter]() -> asio::awaitable<void> {
        LiveGuard live(counter);
        co_await _private_stream_handler();
      },
      asio::bind_cancellation_slot(tasks->private_signal.slot(), asio::detached));
  co_return;
}

void WebSocketManager::stop() {
  log_info("WebSocket管理器正在停止...");
  cancel_tasks();
}

void WebSocketManager::cancel_tasks() {
  running_ = false;
  auto& tasks = *tasks_;
  if (tasks.public_started)
    tasks.public_signal.emit(asio::cancellation_type::terminal);
  if (tasks.private_started)
    tasks.private_signal.emit(asio::cancellation_type::terminal);
  if (tasks.public_connection)
    tasks.public_connection->abort();
  if (tasks.private_connection)
    tasks.private_connection->abort();
}

asio::awaitable<void> WebSocketManager::sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> WebSocketManager::fetch_listen_key() {
  // The blocking call cannot be interrupted: it runs on the pool and reports back
  // through a timer, so that a stop does not have to wait for the request's time limit.
  struct Fetch {
    explicit Fetch(asio::any_io_executor ex) : done_signal(ex) {}
    asio::steady_timer done_signal;
    bool done = false;
    std::optional<std::string> key;
    std::optional<std::string> failure;
  };
  auto executor = co_await asio::this_coro::executor;
  auto fetch = std::make_shared<Fetch>(executor);
  fetch->done_signal.expires_at(asio::steady_timer::time_point::max());
  pool_.execute([fetch, executor, &api = api_client_]() mutable {
    std::optional<std::string> key;
    std::optional<std::string> failure;
    try {
      key = api.get_new_listen_key();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    // The timer belongs to the loop: hand the state over whole, keep no copy here.
    asio::post(executor, [fetch = std::move(fetch), key = std::move(key),
                          failure = std::move(failure)]() mutable {
      fetch->key = std::move(key);
      fetch->failure = std::move(failure);
      fetch->done = true;
      fetch->done_signal.cancel();
    });
  });
  while (!fetch->done) {
    boost::system::error_code ec;
    co_await fetch->done_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await net::throw_if_cancelled();
  }
  if (fetch->failure)
    throw std::runtime_error(*fetch->failure);
  co_return fetch->key;
}

asio::awaitable<void> WebSocketManager::run_with_reconnection(
    net::WsConnection* TaskState::*slot_member, const StreamLines& lines,
    std::function<asio::awaitable<std::optional<WsError>>(WsConnection&)> session) {
  auto tasks = tasks_;
  while (running_) {
    Outcome outcome;
    {
      WsConnection connection(loop_, ssl_context_, connection_options_);
      ConnectionSlot slot(tasks, (*tasks).*slot_member, connection);
      try {
        outcome.failure = co_await session(connection);
        co_await connection.close();
      } catch (const boost::system::system_error& e) {
        if (is_cancellation(e)) {
          outcome.cancelled = true;
        } else {
          outcome.failure = WsError{WsErrorKind::Other, e.what()};
        }
      } catch (const std::exception& e) {
        outcome.failure = WsError{WsErrorKind::Other, e.what()};
      }
      connection.abort();
    }
    if (outcome.cancelled) {
      log_info(lines.cancelled);
      co_return;
    }
    bool exit = false;
    try {
      if (outcome.failure) {
        if (outcome.failure->closed()) {
          log_warning(fmt::format(fmt::runtime(lines.closed), outcome.failure->message));
        } else {
          log_error(fmt::format(fmt::runtime(lines.unknown), outcome.failure->message));
        }
        co_await sleep(timings_.reconnect_wait);
      }
      if (running_)
        co_await sleep(timings_.extra_wait);
    } catch (const boost::system::system_error&) {
      exit = true;
    }
    if (exit) {
      log_info(lines.exit);
      co_return;
    }
  }
}

asio::awaitable<void> WebSocketManager::_public_stream_handler() {
  static const StreamLines lines{
      .cancelled = "公开频道处理任务已取消。",
      .closed = "公开频道连接断开: {}, 5秒后自动重连...",
      .unknown = "公开频道发生未知异常: {}, 5秒后重连...",
      .exit = "公开频道处理任务退出。",
      .not_json = "公开频道解析消息异常: {}, 原始消息: {}",
  };
  const std::string subscription = make_subscription_message("SUBSCRIBE", public_stream_name_, 1);
  co_await run_with_reconnection(
      &TaskState::public_connection, lines,
      [&](WsConnection& connection) -> asio::awaitable<std::optional<WsError>> {
        // A proxy chosen but unreadable: no connection at all, never a direct one.
        const auto proxy = get_stream_proxy(*config_);
        if (proxy.is_refused())
          co_return WsError{WsErrorKind::Other, proxy_refusal_text(proxy.problem())};
        if (auto error = co_await connection.connect(PUBLIC_WSS_URI, proxy.readable()))
          co_return error;
        log_info(fmt::format("已连接公开频道，正在订阅: {}", public_stream_name_));
        if (auto error = co_await connection.send_text(subscription))
          co_return error;
        // The subscription's answer.
        auto first = co_await connection.receive();
        if (first.kind == WsReceive::Kind::Failed)
          co_return first.error;
        // Trades are parsed and queued on the connection's reader as they arrive; a
        // frame that breaks the protocol ends the delivery and comes back here.
        connection.deliver_to([this](std::string_view text) {
          auto frame = parse_public_frame(text);
          return deliver(frame, frame.price, price_queue_, lines.not_json, text);
        });
        while (running_) {
          auto waited = co_await connection.wait_for_silence(timings_.silence_timeout);
          if (waited.kind != WsReceive::Kind::Timeout)
            co_return waited.error;
          log_warning("20秒未收到公开频道消息，继续等待...");
        }
        co_return std::nullopt;
      });
}

asio::awaitable<void> WebSocketManager::_private_stream_handler() {
  static const StreamLines lines{
      .cancelled = "私人频道处理任务已取消。",
      .closed = "私人频道连接断开: {}, 5秒后将自动重连...",
      .unknown = "私人频道发生未知异常: {}, 5秒后重连...",
      .exit = "私人频道处理任务退出。",
      .not_json = "私人频道解析消息异常: {}, 原始消息: {}",
  };
  co_await run_with_reconnection(
      &TaskState::private_connection, lines,
      [&](WsConnection& connection) -> asio::awaitable<std::optional<WsError>> {
        auto subscribe = [&]() -> asio::awaitable<std::optional<WsError>> {
          auto message = make_subscription_message("SUBSCRIBE", "alpha@" + listen_key_, 2);
          if (auto error = co_await connection.send_text(std::move(message)))
            co_return error;
          log_info("私人频道订阅成功");
          co_return std::nullopt;
        };
        // A proxy chosen but unreadable: no connection at all, never a direct one.
        const auto proxy = get_stream_proxy(*config_);
        if (proxy.is_refused())
          co_return WsError{WsErrorKind::Other, proxy_refusal_text(proxy.problem())};
        if (auto error = co_await connection.connect(PRIVATE_WSS_URI, proxy.readable()))
          co_return error;
        if (auto error = co_await subscribe())
          co_return error;
        while (running_) {
          auto received = co_await connection.receive(timings_.silence_timeout);
          if (received.kind == WsReceive::Kind::Failed)
            co_return received.error;
          if (received.kind == WsReceive::Kind::Message) {
            auto frame = parse_private_frame(received.text);
            if (auto error = deliver(frame, frame.report, execution_report_queue_, lines.not_json,
                                     received.text))
              co_return error;
            continue;
          }
          log_info("20秒未收到私人频道消息，检查ListenKey是否更新...");
          const ExchangeRefusal before = api_client_.refusal();
          auto key = co_await fetch_listen_key();
          const ExchangeRefusal after = api_client_.refusal();
          if (after.login_lapsed > before.login_lapsed) {
            // The engine ends the run at its next request.
            log_error("🚨 ListenKey 更新失败：登录已失效 (HTTP 401)，请求头授权已过期。");
          } else if (after.region_refused > before.region_refused) {
            log_error("🚫 ListenKey 更新失败：交易所拒绝了来自当前地区/IP 的访问。");
          } else if (after.rate_limited > before.rate_limited) {
            log_warning("ListenKey 更新被交易所要求暂停，稍后再检查...");
          } else if (key && !key->empty() && *key != listen_key_) {
            log_info("ListenKey已更新，正在重新订阅私人频道...");
            auto unsubscribe = make_subscription_message("UNSUBSCRIBE", "alpha@" + listen_key_, 3);
            if (auto error = co_await connection.send_text(std::move(unsubscribe)))
              log_warning(fmt::format("退订旧ListenKey失败: {}", error->message));
            listen_key_ = std::move(*key);
            if (auto error = co_await subscribe())
              co_return error;
          } else {
            log_info("ListenKey未变化，无需操作，继续监听...");
          }
        }
        co_return std::nullopt;
      });
}

}  // namespace alpha
