// Engine core: construction, logging, the client calls, the price consumer, the run
// loop and the lifecycle (start, stop, pause, resume, shutdown, paused and stopped
// states). Placements and lookups, report intake and the account readings have files
// of their own.

#include "core/engine/trading_bot.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/console_log.h"

namespace alpha {

namespace asio = boost::asio;

std::string_view trading_state_name(TradingState state) {
  switch (state) {
    case TradingState::ATTEMPTING_BUY:
      return "ATTEMPTING_BUY";
    case TradingState::TRACKING_BUY:
      return "TRACKING_BUY";
    case TradingState::CANCELLING_BUY:
      return "CANCELLING_BUY";
    case TradingState::ATTEMPTING_SELL:
      return "ATTEMPTING_SELL";
    case TradingState::TRACKING_SELL:
      return "TRACKING_SELL";
    case TradingState::CANCELLING_SELL:
      return "CANCELLING_SELL";
    case TradingState::CHECK_AND_CLEANUP:
      return "CHECK_AND_CLEANUP";
    case TradingState::STOPPED_SUCCESS:
      return "STOPPED_SUCCESS";
    case TradingState::STOPPED_AWAITING_FUNDS:
      return "STOPPED_AWAITING_FUNDS";
    case TradingState::STOPPED_FATAL_ERROR:
      return "STOPPED_FATAL_ERROR";
    case TradingState::STOPPED_NETWORK_ERROR:
      return "STOPPED_NETWORK_ERROR";
    case TradingState::STOPPED_LOSS_LIMIT:
      return "STOPPED_LOSS_LIMIT";
    case TradingState::STOPPED_LOGIN_EXPIRED:
      return "STOPPED_LOGIN_EXPIRED";
    case TradingState::CYCLE_COMPLETE:
      return "CYCLE_COMPLETE";
    case TradingState::PAUSED:
      return "PAUSED";
    case TradingState::FINAL_CLEANUP:
      return "FINAL_CLEANUP";
  }
  return "UNKNOWN";
}

namespace engine_detail {

Decimal decimal_member(const Json& object, std::string_view key) {
  if (!object.is_object())
    throw std::invalid_argument("expected an object");
  const auto it = object.find(std::string(key));
  if (it == object.end())
    return Decimal(0);
  if (auto value = Decimal::from_json(*it))
    return *value;
  throw std::invalid_argument(
      fmt::format("invalid decimal value for \"{}\": {}", key, dump_json(*it, JsonStyle::Inline)));
}

std::string id_text(const Json& value) {
  if (value.is_string())
    return value.get<std::string>();
  return dump_json(value, JsonStyle::Inline);
}

const Decimal& DUST_VALUE_THRESHOLD() {
  static const Decimal value("0.2");
  return value;
}

bool is_balance_refusal(const std::string& error_text) {
  std::string lower = error_text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("insufficient") != std::string::npos ||
         error_text.find("余额不足") != std::string::npos;
}

}  // namespace engine_detail

TradingBot::TradingBot(EventSink* emitter, TradingBotParts parts)
    : config_(parts.config ? parts.config : &bot_config()),
      clock_(parts.clock ? parts.clock : std::make_shared<SteadyClock>()),
      executor_(parts.executor ? parts.executor : std::make_shared<ThreadPoolExecutor>()),
      random_(parts.random ? parts.random : std::make_shared<StdRandomSource>()),
      journal_(std::move(parts.journal)),
      journal_run_(parts.journal_run),
      alerts_(std::move(parts.alerts)),
      gui_emitter(emitter) {
  cleanup_only_ = std::move(parts.cleanup_only);
  ledger = RunLedger(config_->BASE_ASSET());
  state_handlers = {
      {TradingState::ATTEMPTING_BUY, &TradingBot::_state_attempting_buy},
      {TradingState::TRACKING_BUY, &TradingBot::_state_tracking_buy},
      {TradingState::CANCELLING_BUY, &TradingBot::_state_cancelling_buy},
      {TradingState::ATTEMPTING_SELL, &TradingBot::_state_attempting_sell},
      {TradingState::TRACKING_SELL, &TradingBot::_state_tracking_sell},
      {TradingState::CANCELLING_SELL, &TradingBot::_state_cancelling_sell},
      {TradingState::CYCLE_COMPLETE, &TradingBot::_state_cycle_complete},
      {TradingState::CHECK_AND_CLEANUP, &TradingBot::_state_check_and_cleanup},
      {TradingState::PAUSED, &TradingBot::_state_paused},
      {TradingState::FINAL_CLEANUP, &TradingBot::_state_final_cleanup},
      {TradingState::STOPPED_SUCCESS, &TradingBot::_state_stopped},
      {TradingState::STOPPED_AWAITING_FUNDS, &TradingBot::_state_stopped},
      {TradingState::STOPPED_FATAL_ERROR, &TradingBot::_state_stopped},
      {TradingState::STOPPED_NETWORK_ERROR, &TradingBot::_state_stopped},
      {TradingState::STOPPED_LOSS_LIMIT, &TradingBot::_state_stopped},
      {TradingState::STOPPED_LOGIN_EXPIRED, &TradingBot::_state_stopped},
  };

  api_client = std::move(parts.api_client);
  if (parts.make_websocket_manager)
    websocket_manager = parts.make_websocket_manager(*api_client);

  std::string secret = config_->TOTP_SECRET();
  if (!secret.empty() && parts.make_verification_handler) {
    try {
      verification_handler = parts.make_verification_handler(secret, *api_client);
      _log("✅ 验证码处理器已成功初始化。", "INFO");
    } catch (const std::exception& e) {
      verification_handler.reset();
      _log(fmt::format("🚨 初始化验证码处理器失败: {}", e.what()), "ERROR");
    }
  }
  secure_wipe(secret);
}

void TradingBot::set_journal(std::shared_ptr<TradeJournal> journal, JournalId run_id) {
  journal_ = std::move(journal);
  journal_run_ = run_id;
}

int TradingBot::_journal_cycle() const {
  if (current_state == TradingState::CHECK_AND_CLEANUP ||
      current_state == TradingState::FINAL_CLEANUP)
    return 0;
  return completed_cycles + 1;
}

TradingBot::~TradingBot() {
  // No wake-up may be posted for an engine that is gone.
  std::lock_guard lock(loop_mutex_);
  loop.reset();
}

void TradingBot::_log(std::string_view message, std::string_view level) {
  std::string upper(level);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The log view gets the text the console shows, cut the same way.
  std::string text = clip_log_message(message);
  if (upper == "WARNING" || upper == "ERROR")
    last_problem_ = text;
  log_line(upper == "DEBUG" ? LogLevel::Debug : LogLevel::Info, text);
  if (gui_emitter != nullptr)
    gui_emitter->log_signal({{upper, std::move(text)}});
}

std::string TradingBot::_get_error_message_from_response(const std::optional<HttpReply>& reply) {
  if (!reply)
    return "网络请求失败或无响应";
  const auto body = parse_json(reply->body);
  if (body && body->is_object()) {
    const auto it = body->find("message");
    if (it != body->end()) {
      if (it->is_string())
        return it->get<std::string>();
      // A null message still has to give text that the handlers can search.
      if (!it->is_null())
        return dump_json(*it, JsonStyle::Inline);
    }
  }
  return reply->body;
}

asio::awaitable<void> TradingBot::_sleep(double seconds) {
  co_await clock_->sleep_for(seconds_to_duration(seconds));
}

asio::awaitable<bool> TradingBot::_sleep_unless_stopped(double seconds) {
  if (!stop_requested && seconds > 0) {
    using namespace asio::experimental::awaitable_operators;
    co_await (clock_->sleep_for(seconds_to_duration(seconds)) || stop_event_.wait());
  }
  co_return stop_requested.load();
}

void TradingBot::_note_exchange_reached(bool reached) {
  if (reached)
    consecutive_network_failures = 0;
  else
    ++consecutive_network_failures;
}

void TradingBot::_note_stop_reason(const std::string& reason) {
  if (stop_reason.empty())
    stop_reason = reason;
}

TradingState TradingBot::_stop_after_cleanup(TradingState ending, bool order_seen_open) {
  // An order may still stand: the final cleanup looks for it first (an outage may have
  // passed by then), then the run ends as it would have.
  if ((order_seen_open || order_placed_in_run) && current_state != TradingState::FINAL_CLEANUP &&
      !ending_after_cleanup) {
    ending_after_cleanup = ending;
    return TradingState::FINAL_CLEANUP;
  }
  return ending;
}

void TradingBot::_post_to_loop(std::function<void()> fn) {
  std::lock_guard lock(loop_mutex_);
  if (loop)
    asio::post(*loop, std::move(fn));
}

// --- client calls ---

asio::awaitable<bool> TradingBot::_cancel_order(std::string order_id) {
  auto call = [api = api_client.get(), order_id, symbol = config_->CANCEL_ID()] {
    return api->cancel_order(order_id, symbol);
  };
  bool cancelled = false;
  // Refused for the rate, the cancel was not carried out: it goes again after the wait.
  do {
    co_await _before_request();
    cancelled = co_await run_blocking(*executor_, call);
  } while (_after_request() && !cancelled);
  if (journal_)
    journal_->cancel_result(journal_run_, order_id, cancelled);
  // An accepted cancel ends the order; what it filled stays open until its final report.
  if (cancelled)
    ledger.ended(order_id);
  // A refusal and a lost request look alike; only an acceptance tells.
  if (cancelled)
    _note_exchange_reached(true);
  co_return cancelled;
}

asio::awaitable<TradingBot::BalanceAnswer> TradingBot::_fetch_balance() {
  auto call = [api = api_client.get(), token = config_->BASE_ASSET()] {
    BalanceAnswer answer;
    answer.entry = api->query_balance(token, &answer.failed);
    return answer;
  };
  BalanceAnswer answer;
  do {
    co_await _before_request();
    answer = co_await run_blocking(*executor_, call);
  } while (_after_request() && answer.failed);
  _note_exchange_reached(!answer.failed);
  co_return answer;
}

asio::awaitable<std::optional<Json>> TradingBot::_query_balance() {
  co_return (co_await _fetch_balance()).entry;
}

asio::awaitable<std::optional<std::vector<Json>>> TradingBot::_get_open_orders() {
  auto call = [api = api_client.get()] { return api->get_open_orders(); };
  std::optional<std::vector<Json>> orders;
  do {
    co_await _before_request();
    orders = co_await run_blocking(*executor_, call);
  } while (_after_request() && !orders);
  _note_exchange_reached(orders.has_value());
  co_return orders;
}

asio::awaitable<std::optional<Decimal>> TradingBot::_get_funding_balance() {
  auto call = [api = api_client.get()] { return api->get_funding_wallet_usdt_balance(); };
  std::optional<Decimal> balance;
  do {
    co_await _before_request();
    balance = co_await run_blocking(*executor_, call);
  } while (_after_request() && !balance);
  _note_exchange_reached(balance.has_value());
  co_return balance;
}

asio::awaitable<bool> TradingBot::_submit_code(std::string biz_no) {
  auto call = [handler = verification_handler.get(), biz_no] {
    return handler->submit_google_auth_code(biz_no);
  };
  // A code is not sent twice: a rate limit only holds the next request.
  co_await _before_request();
  const bool accepted = co_await run_blocking(*executor_, call);
  _after_request();
  co_return accepted;
}

// --- consumers ---

asio::awaitable<void> TradingBot::_price_updater() {
  try {
    while (running) {
      Decimal price = co_await websocket_manager->price_queue().pop();
      latest_price = price;
      price_signal_.notify_all();
    }
  } catch (const boost::system::system_error&) {
    // cancelled
  }
}

// --- run loop ---

asio::awaitable<void> TradingBot::_run_state_machine() {
  _log("交易状态机已启动。");
  enum class Failure { None, Cancelled, Network, Fatal, Refused };
  while (running) {
    const auto found = state_handlers.find(current_state);
    if (found == state_handlers.end()) {
      current_state = TradingState::STOPPED_FATAL_ERROR;
      continue;
    }
    Failure failure = Failure::None;
    std::string kind;
    std::string message;
    std::optional<ExchangeStop> refusal;
    TradingState next = current_state;
    try {
      next = co_await (this->*(found->second))();
    } catch (const ExchangeStop& e) {
      failure = Failure::Refused;
      refusal = e;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        failure = Failure::Cancelled;
      } else {
        failure = Failure::Fatal;
        kind = detail::describe_exception_kind(e);
        message = e.what();
      }
    } catch (const BlockingCallFailed& e) {
      failure = is_request_error(e) ? Failure::Network : Failure::Fatal;
      kind = e.kind();
      message = e.what();
    } catch (const std::exception& e) {
      failure = is_request_error(e) ? Failure::Network : Failure::Fatal;
      kind = detail::describe_exception_kind(e);
      message = e.what();
    } catch (...) {
      failure = Failure::Fatal;
      kind = "unknown";
      message = "unknown failure";
    }

    switch (failure) {
      case Failure::None:
        // The count goes back to 0 with a reply from the exchange, not with a normal
        // return: the client turns its request errors into values, and a run that
        // cannot reach the exchange must still end.
        if (_network_lost() && next != TradingState::STOPPED_NETWORK_ERROR &&
            next != TradingState::STOPPED_SUCCESS && next != TradingState::STOPPED_LOSS_LIMIT &&
            next != TradingState::STOPPED_LOGIN_EXPIRED) {
          _note_stop_reason(last_problem_);
          _log("🚨 连续网络请求失败次数过多，机器人将停止。", "ERROR");
          if (next == TradingState::FINAL_CLEANUP && ending_after_cleanup)
            ending_after_cleanup = TradingState::STOPPED_NETWORK_ERROR;  // still cleans up first
          else
            next = _stop_after_cleanup(TradingState::STOPPED_NETWORK_ERROR);
        }
        if (next == TradingState::STOPPED_FATAL_ERROR ||
            next == TradingState::STOPPED_NETWORK_ERROR ||
            (ending_after_cleanup && *ending_after_cleanup != TradingState::STOPPED_SUCCESS)) {
          _note_stop_reason(last_problem_);
        }
        if (next != current_state) {
          _log(fmt::format("状态转换: {} -> {}", trading_state_name(current_state),
                           trading_state_name(next)),
               "DEBUG");
          current_state = next;
        }
        break;
      case Failure::Cancelled:
        running = false;
        break;
      case Failure::Network:
        ++consecutive_network_failures;
        _log(fmt::format("❌ 状态机遇到网络异常 (第 {}/{} 次): {}", consecutive_network_failures,
                         MAX_NETWORK_FAILURES, message),
             "ERROR");
        if (consecutive_network_failures >= MAX_NETWORK_FAILURES) {
          _note_stop_reason(last_problem_);
          _log("🚨 连续网络请求失败次数过多，机器人将停止。", "ERROR");
          current_state = _stop_after_cleanup(TradingState::STOPPED_NETWORK_ERROR);
        } else {
          _log("🤖 尝试从网络错误中恢复，将在5秒后重试...", "SUMMARY");
          co_await _sleep_unless_stopped(5);
        }
        break;
      case Failure::Refused:
        next = _stop_for_refusal(*refusal);
        _log(fmt::format("状态转换: {} -> {}", trading_state_name(current_state),
                         trading_state_name(next)),
             "DEBUG");
        current_state = next;
        break;
      case Failure::Fatal:
        _note_stop_reason(fmt::format("{}: {}", kind, message));
        _log("❌ 状态机遇到严重错误:", "ERROR");
        log_failure_details(kind, message);
        current_state = TradingState::STOPPED_FATAL_ERROR;
        break;
    }
  }
}

// --- lifecycle ---

asio::awaitable<void> TradingBot::start() {
  running = true;
  // A Stop or Pause pressed between the engine's construction and this moment is
  // kept rather than wiped: the window already shows it.
  pause_controller.set();
  const auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(loop_mutex_);
    loop = executor;
  }
  // The loop may be gone once start returns: from then on stop only sets its flag.
  struct LoopRelease {
    TradingBot* bot;
    ~LoopRelease() {
      std::lock_guard lock(bot->loop_mutex_);
      bot->loop.reset();
    }
  } release{this};
  if (stop_requested)
    stop_event_.set();

  _log("机器人正在启动...");
  std::optional<ExchangeStop> refusal;
  bool started = false;
  try {
    started = co_await _start_up();
  } catch (const ExchangeStop& e) {
    refusal = e;
  }
  if (refusal) {
    current_state = _stop_for_refusal(*refusal);
    co_await _state_stopped();
    co_return;
  }
  if (!started)
    co_return;

  co_await websocket_manager->start();
  _tasks.push_back(TaskHandle::spawn(executor, _price_updater()));
  _tasks.push_back(TaskHandle::spawn(executor, _execution_report_processor()));
  if (cleanup_only_)
    current_state = co_await _enter_cleanup_only();
  co_await _run_state_machine();
  if (cleanup_succeeded())
    _log("✅ 上次运行已清理完毕。", "SUMMARY");
}

// The reads before any order; false when the run ended there.
asio::awaitable<bool> TradingBot::_start_up() {
  // A balance that cannot be read is no empty account: it is asked for again like a
  // request error of the run loop, and the run ends as a network error.
  std::optional<Decimal> funding;
  for (;;) {
    funding = co_await _get_funding_balance();
    if (funding)
      break;
    if (!co_await _retry_start_query("资金账户余额查询失败")) {
      co_await _stop_unreachable_at_start();
      co_return false;
    }
  }
  initial_usdt_balance = *funding;
  _log(fmt::format("✅ 记录到初始USDT余额: {}", initial_usdt_balance.to_fixed(2)), "SUMMARY");

  // A clean-up-only run sells and needs no USDT: the balance is read only for the result.
  if (!cleanup_only_) {
    const bool enough = co_await _funds_suffice();
    if (!enough)
      co_return false;
  }

  // Before any order: what the account holds now is never the run's.
  if (!co_await _note_baseline()) {
    co_await _stop_unreachable_at_start();
    co_return false;
  }
  co_return true;
}

// The minimum balance for the run's amount; below it the run ends awaiting funds.
asio::awaitable<bool> TradingBot::_funds_suffice() {
  const Decimal trade_amount = config_->TRADE_AMOUNT_USDT();
  const Decimal minimum = trade_amount * Decimal("1.2");
  const Decimal suggestion = trade_amount * Decimal("1.5");
  if (initial_usdt_balance < minimum) {
    _log(fmt::format("⚠️ USDT余额不满足最低启动金额: {}",
                     initial_usdt_balance.to_fixed(2)),
         "SUMMARY");
    _log(fmt::format("🚨 最低要求: {} USDT (建议补充至 {} USDT)", minimum.to_fixed(2),
                     suggestion.to_fixed(2)),
         "SUMMARY");
    _log(fmt::format("🚨 请至少再转入 {} USDT 到资金账户",
                     (minimum - initial_usdt_balance).to_fixed(2)),
         "SUMMARY");
    current_state = TradingState::STOPPED_AWAITING_FUNDS;
    co_await _state_stopped();
    co_return false;
  }
  _log(fmt::format("✅ USDT余额充足: {} (最低要求 {} USDT)", initial_usdt_balance.to_fixed(2),
                   minimum.to_fixed(2)),
       "SUMMARY");
  co_return true;
}

void TradingBot::stop() {
  _log("收到停止请求...", "SUMMARY");
  stop_requested = true;
  _post_to_loop([this] {
    pause_controller.set();
    stop_event_.set();
  });
}

void TradingBot::pause() {
  _log("收到暂停请求...", "SUMMARY");
  pause_requested = true;
}

void TradingBot::resume() {
  bool expected = true;
  if (pause_requested.compare_exchange_strong(expected, false)) {
    _post_to_loop([this] { pause_controller.set(); });
  }
}

asio::awaitable<void> TradingBot::shutdown() {
  running = false;
  if (websocket_manager)
    websocket_manager->stop();
  for (auto& task : _tasks) {
    if (!task.done())
      task.cancel();
  }
  for (auto& task : _tasks)
    co_await task.join();
  co_await _sleep(0.1);
  _log("机器人已完全关闭。");
  // Blocking calls still in flight report to this loop: let them finish while it
  // exists.
  executor_->join();
}

asio::awaitable<TradingState> TradingBot::_state_paused() {
  _log("机器人已暂停...", "SUMMARY");
  // The controller is closed only while the request stands, and both flags are
  // tested before every wait: a Resume or Stop that came in between is not lost.
  while (pause_requested && !stop_requested) {
    pause_controller.clear();
    co_await pause_controller.wait();
  }
  _log("机器人已恢复。", "SUMMARY");
  co_return TradingState::ATTEMPTING_BUY;
}

asio::awaitable<TradingState> TradingBot::_state_stopped() {
  switch (current_state) {
    case TradingState::STOPPED_SUCCESS:
      _log("✅ 已完成所有任务并成功停止。", "SUMMARY");
      break;
    case TradingState::STOPPED_NETWORK_ERROR:
      _log("❌ 机器人因网络连接问题已停止。", "SUMMARY");
      _note_stop_reason(last_problem_);
      break;
    case TradingState::STOPPED_FATAL_ERROR:
      _log("❌ 机器人因发生严重错误已停止。", "SUMMARY");
      _note_stop_reason(last_problem_);
      break;
    case TradingState::STOPPED_LOSS_LIMIT:
      _log("🛑 已达到亏损上限，机器人已停止。", "SUMMARY");
      break;
    case TradingState::STOPPED_LOGIN_EXPIRED:
      _log_login_lapsed();
      break;
    default:
      break;
  }
  running = false;
  co_return current_state;
}

}  // namespace alpha
