// Engine core: construction, logging, the two consumers, the order wait, the run loop
// and the lifecycle (start, stop, pause, resume, shutdown, paused and stopped states).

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
    case TradingState::CYCLE_COMPLETE:
      return "CYCLE_COMPLETE";
    case TradingState::PAUSED:
      return "PAUSED";
    case TradingState::FINAL_CLEANUP:
      return "FINAL_CLEANUP";
  }
  return "UNKNOWN";
}

namespace {

// A report's member as a number; what is missing or no number reads as 0, so that the
// journal keeps the rest of the report.
Decimal journal_decimal(const Json& report, const char* key) {
  const auto it = report.find(key);
  if (it == report.end())
    return Decimal(0);
  return Decimal::from_json(*it).value_or(Decimal(0));
}

JournalReport journal_report(const Json& report, std::string order_id) {
  JournalReport out;
  out.order_id = std::move(order_id);
  out.side = engine_detail::string_member(report, "S");
  out.execution_type = engine_detail::string_member(report, "x");
  out.status = engine_detail::string_member(report, "X");
  out.last_quantity = journal_decimal(report, "l");
  out.last_price = journal_decimal(report, "L");
  out.cumulative_quantity = journal_decimal(report, "z");
  out.cumulative_quote = journal_decimal(report, "Z");
  out.commission = journal_decimal(report, "n");
  out.commission_asset = engine_detail::string_member(report, "N");
  if (const auto it = report.find("E"); it != report.end() && it->is_number_integer())
    out.event_ms = it->get<JournalTime>();
  return out;
}

}  // namespace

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

void TradingBot::_journal_lookup(std::string_view outcome,
                                 const std::optional<std::string>& order_id) {
  if (journal_ && pending_placement && pending_placement->journal_intent != 0)
    journal_->order_outcome(pending_placement->journal_intent, outcome, order_id);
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

asio::awaitable<PlaceOrderResult> TradingBot::_place_order_once(const std::string& side,
                                                                Decimal quantity, Decimal price) {
  auto call = [api = api_client.get(), side, base = config_->BASE_ASSET(),
               quote = config_->QUOTE_ASSET(), quantity,
               price] { return api->place_order(side, base, quote, quantity, price); };
  // The intent is on its way to disk before the request leaves.
  last_journal_intent_ = 0;
  if (journal_) {
    last_journal_intent_ = journal_->order_intent(
        {journal_run_, _journal_cycle(), side, price, quantity, journal_now_ms()});
  }
  PlaceOrderResult result = co_await run_blocking(*executor_, call);
  _note_exchange_reached(result.order_id.has_value() || result.failed_reply.has_value());
  if (result.outcome != PlaceOutcome::Refused)
    order_placed_in_run = true;
  if (result.order_id)
    _add_own_order(*result.order_id);
  if (journal_) {
    const std::string_view outcome = result.order_id                           ? JOURNAL_PLACED
                                     : result.outcome == PlaceOutcome::Refused ? JOURNAL_REFUSED
                                                                               : JOURNAL_UNKNOWN;
    journal_->order_outcome(last_journal_intent_, outcome, result.order_id);
  }
  co_return result;
}

// An order whose outcome is unknown may stand on the exchange: it is looked for before
// anything is placed again, and one that is found is handed back as if its reply had
// arrived. While it can be neither found nor shown absent, nothing is placed.
asio::awaitable<PlaceOrderResult> TradingBot::_place_order(const char* side, Decimal quantity,
                                                           Decimal price) {
  const std::string side_text(side);
  if (pending_placement) {
    const Lookup earlier = co_await _find_pending_order();
    if (earlier.kind == Lookup::Kind::Unresolved)
      co_return PlaceOrderResult{};
    const PendingPlacement pending = *pending_placement;
    const bool same_side = pending.side == side_text;
    pending_placement.reset();
    if (earlier.kind == Lookup::Kind::Filled) {
      _count_unseen_buy(earlier.bought, pending.price);
      if (same_side)
        co_return PlaceOrderResult{};
    }
    if (earlier.kind == Lookup::Kind::Found && same_side)
      co_return PlaceOrderResult{earlier.order_id, std::nullopt, PlaceOutcome::Placed};
  }
  // What the cycle holds before the placement: a buy that fills at once while its
  // reply is lost shows neither in the open orders nor, with a silent stream, in a
  // report; the account's gain over this tells it.
  const Decimal holding_before = remaining_sell_qty;
  const std::uint64_t reports_before = reports_seen_;
  _forget_old_reports();
  PlaceOrderResult result = co_await _place_order_once(side_text, quantity, price);
  if (result.order_id || result.outcome != PlaceOutcome::Unknown)
    co_return result;
  pending_placement = PendingPlacement{
      side_text, quantity, price, holding_before, last_journal_intent_, reports_before};
  const Lookup lookup = co_await _find_pending_order();
  if (lookup.kind == Lookup::Kind::Unresolved)
    co_return result;
  pending_placement.reset();
  if (lookup.kind == Lookup::Kind::Found)
    co_return PlaceOrderResult{lookup.order_id, std::nullopt, PlaceOutcome::Placed};
  if (lookup.kind == Lookup::Kind::Filled) {
    _count_unseen_buy(lookup.bought, price);
    co_return PlaceOrderResult{};
  }
  co_return result;
}

asio::awaitable<std::optional<TradingBot::OwnHolding>> TradingBot::_read_own_holding() {
  const BalanceAnswer answer = co_await _fetch_balance();
  if (answer.failed)
    co_return std::nullopt;
  try {
    co_return _own_holding(answer.entry);
  } catch (const std::invalid_argument&) {
    co_return std::nullopt;
  }
}

void TradingBot::_count_unseen_buy(const Decimal& bought, const Decimal& price) {
  const Decimal value = bought * price;
  remaining_sell_qty += bought;
  cycle_bought_value += value;
  is_cycle_trade_success = true;
  unseen_buy_counted_ = true;
  // Settled from the account: the limit price stands in for the fill's.
  cycle_fills.push_back(Json{{"S", "BUY"},
                             {"q", bought.to_string()},
                             {"Z", value.to_string()},
                             {"p", price.to_string()},
                             {"estimated", true}});
}

namespace {

// A member that `item` must have and that must equal the expected value: a missing one
// proves nothing, so it is no match.
bool same_decimal(const Json& item, const char* key, const Decimal& expected) {
  if (!item.is_object() || !item.contains(key))
    return false;
  const auto value = Decimal::from_json(item.at(key));
  return value && *value == expected;
}

}  // namespace

std::optional<std::string> TradingBot::_matches_pending(const Json& order) const {
  if (!pending_placement ||
      engine_detail::string_member(order, "baseAsset") != config_->BASE_ASSET() ||
      engine_detail::string_member(order, "side") != pending_placement->side ||
      !order.contains("orderId"))
    return std::nullopt;
  std::string id = engine_detail::id_text(order.at("orderId"));
  if (own_order_ids.contains(id) || inherited_order_ids_.contains(id) ||
      (baseline && baseline->order_ids.contains(id)))
    return std::nullopt;
  if (!same_decimal(order, "origQty", pending_placement->quantity) ||
      !same_decimal(order, "price", pending_placement->price))
    return std::nullopt;
  return id;
}

std::vector<Json> TradingBot::_own_open_orders(const std::vector<Json>& open_orders) {
  const std::string base = config_->BASE_ASSET();
  std::vector<Json> own;
  for (const Json& order : open_orders) {
    if (engine_detail::string_member(order, "baseAsset") != base || !order.contains("orderId"))
      continue;
    if (const std::optional<std::string> adopted = _matches_pending(order)) {
      _adopt_found_order(pending_placement->side, *adopted);
      pending_placement.reset();
    }
    const std::string id = engine_detail::id_text(order.at("orderId"));
    if (own_order_ids.contains(id) || inherited_order_ids_.contains(id))
      own.push_back(order);
  }
  // An own order not among the open ones has ended, whether or not its final report came.
  std::set<std::string> open_ids;
  for (const Json& order : open_orders) {
    if (order.is_object() && order.contains("orderId"))
      open_ids.insert(engine_detail::id_text(order.at("orderId")));
  }
  std::vector<std::string> gone;
  for (const std::string& id : own_order_ids) {
    if (!open_ids.contains(id) && !ended_fill_of_.contains(id))
      gone.push_back(id);
  }
  for (const std::string& id : gone)
    _end_own_order(id);
  return own;
}

bool TradingBot::_is_dust(const Decimal& quantity, const Decimal& price) const {
  return quantity.quantize(config_->QUANTITY_PRECISION(), Rounding::Down) <= Decimal(0) ||
         quantity * price < engine_detail::DUST_VALUE_THRESHOLD();
}

TradingBot::OwnHolding TradingBot::_own_holding(const std::optional<Json>& entry) const {
  OwnHolding holding;
  if (!entry)
    return holding;  // the wallet has no entry for the token: nothing held
  const Decimal free = engine_detail::decimal_member(*entry, "free");
  const Decimal locked = engine_detail::decimal_member(*entry, "locked");
  const Decimal amount = engine_detail::decimal_member(*entry, "amount");
  holding.held = std::max(amount, free + locked);
  const Decimal before = baseline ? baseline->holding : Decimal(0);
  holding.own = holding.held > before ? holding.held - before : Decimal(0);
  holding.own_free = std::min(free, holding.own);
  return holding;
}

asio::awaitable<bool> TradingBot::_note_baseline() {
  const std::string base = config_->BASE_ASSET();
  for (;;) {
    const BalanceAnswer balance = co_await _fetch_balance();
    std::optional<std::vector<Json>> orders;
    if (!balance.failed)
      orders = co_await _get_open_orders();
    std::optional<AccountBaseline> noted;
    if (!balance.failed && orders) {
      try {
        noted = AccountBaseline{_own_holding(balance.entry).held, {}};
      } catch (const std::invalid_argument&) {
      }
    }
    if (noted) {
      for (const Json& order : *orders) {
        if (engine_detail::string_member(order, "baseAsset") == base && order.contains("orderId"))
          noted->order_ids.insert(engine_detail::id_text(order.at("orderId")));
      }
      if (cleanup_only_) {
        // The earlier run's position is what it left above its own start; what is open
        // of its orders is its to cancel, the rest is the account owner's.
        for (const std::string& id : cleanup_only_->order_ids) {
          noted->order_ids.erase(id);
          inherited_order_ids_.insert(id);
        }
        for (const Json& order : *orders) {
          if (engine_detail::string_member(order, "baseAsset") != base ||
              !order.contains("orderId"))
            continue;
          for (const CleanupOnlyRun::UnknownOrder& unknown : cleanup_only_->unknown_orders) {
            if (engine_detail::string_member(order, "side") == unknown.side &&
                same_decimal(order, "origQty", unknown.quantity) &&
                same_decimal(order, "price", unknown.price)) {
              const std::string id = engine_detail::id_text(order.at("orderId"));
              noted->order_ids.erase(id);
              inherited_order_ids_.insert(id);
            }
          }
        }
        if (cleanup_only_->earlier_baseline) {
          noted->holding = *cleanup_only_->earlier_baseline;
        } else {
          const Decimal left = cleanup_only_->earlier_position;
          noted->holding = noted->holding > left ? noted->holding - left : Decimal(0);
        }
      }
      baseline = std::move(noted);
      if (journal_) {
        journal_->run_baseline(journal_run_, baseline->holding,
                               {baseline->order_ids.begin(), baseline->order_ids.end()});
      }
      if (!baseline->holding.is_zero() || !baseline->order_ids.empty()) {
        _log(fmt::format("ℹ️ 账户原有 {} {}、该代币挂单 {} "
                         "个，不属于本次运行，不会被卖出或撤销。",
                         baseline->holding.to_string(), base, baseline->order_ids.size()),
             "SUMMARY");
      }
      co_return true;
    }
    // A failed query counted itself; an answer that is no number counts here.
    if (!balance.failed && orders)
      ++consecutive_network_failures;
    if (!co_await _retry_start_query("代币余额或挂单查询失败"))
      co_return false;
  }
}

asio::awaitable<bool> TradingBot::_retry_start_query(std::string_view what) {
  _log(fmt::format("❌ 状态机遇到网络异常 (第 {}/{} 次): {}", consecutive_network_failures,
                   MAX_NETWORK_FAILURES, what),
       "ERROR");
  if (_network_lost() || stop_requested)
    co_return false;
  _log("🤖 尝试从网络错误中恢复，将在5秒后重试...", "SUMMARY");
  co_await _sleep_unless_stopped(5);
  co_return true;
}

asio::awaitable<void> TradingBot::_stop_unreachable_at_start() {
  _note_stop_reason(last_problem_);
  if (_network_lost())
    _log("🚨 连续网络请求失败次数过多，机器人将停止。", "ERROR");
  current_state = TradingState::STOPPED_NETWORK_ERROR;
  co_await _state_stopped();
}

TradingBot::LatestFill TradingBot::_latest_fill_of(const ExecutionReport& report) {
  LatestFill fill;
  fill.buy = engine_detail::string_member(report, "S") == "BUY";
  fill.status = engine_detail::string_member(report, "X");
  fill.fee_asset = engine_detail::string_member(report, "N");
  try {
    fill.filled = engine_detail::decimal_member(report, "z");
    fill.quote = engine_detail::decimal_member(report, "Z");
    fill.fee = engine_detail::decimal_member(report, "n");
  } catch (const std::invalid_argument&) {
    fill.numbers_valid = false;
  }
  return fill;
}

namespace {

bool is_final_status(const std::string& status) {
  return status == "FILLED" || status == "CANCELED" || status == "REJECTED" ||
         status.starts_with("EXPIRED");
}

}  // namespace

void TradingBot::_add_fill(FillTotals& totals, const LatestFill& fill, int sign) const {
  if (!is_final_status(fill.status))
    totals.unfinished += sign;
  if (!fill.numbers_valid) {
    totals.invalid += sign;
    return;
  }
  const bool other_fee =
      !fill.fee.is_zero() && fill.fee_asset != "USDT" && fill.fee_asset != config_->BASE_ASSET();
  if (other_fee)
    totals.other_fees += sign;
  // The average price of the order values a commission taken in the token.
  const Decimal price = fill.filled.is_zero() ? Decimal(0) : fill.quote / fill.filled;
  add_fill_line(
      totals.sums,
      {fill.buy, fill.filled, fill.quote, price, other_fee ? Decimal(0) : fill.fee, fill.fee_asset},
      config_->BASE_ASSET(), sign);
}

TradingBot::OwnFills TradingBot::own_fills() const {
  FillTotals totals = ended_totals_;
  for (const std::string& id : own_order_ids) {
    if (ended_fill_of_.contains(id))
      continue;  // in the totals already
    if (const auto it = latest_report_of_.find(id); it != latest_report_of_.end())
      _add_fill(totals, it->second, 1);
  }
  OwnFills fills;
  fills.sums = totals.sums;
  fills.bought = totals.sums.bought;
  fills.sold = totals.sums.sold;
  fills.buy_quote = totals.sums.buy_quote;
  fills.sell_quote = totals.sums.sell_quote;
  fills.usdt_fees = totals.sums.usdt_fees;
  fills.other_fees = totals.other_fees > 0;
  fills.complete = totals.unfinished == 0 && totals.invalid == 0;
  return fills;
}

void TradingBot::_add_own_order(const std::string& id) {
  if (!own_order_ids.insert(id).second)
    return;
  // Its reports may have come before the reply that named it.
  const auto it = latest_report_of_.find(id);
  if (it != latest_report_of_.end() && is_final_status(it->second.status))
    _end_own_order(id);
}

void TradingBot::_end_own_order(const std::string& id) {
  std::optional<LatestFill> fill;
  if (const auto it = latest_report_of_.find(id); it != latest_report_of_.end()) {
    fill = std::move(it->second);
    latest_report_of_.erase(it);
    _add_fill(ended_totals_, *fill, 1);
  }
  ended_fill_of_.insert_or_assign(id, std::move(fill));
  ended_order_ids_.push_back(id);
  while (ended_order_ids_.size() > kEndedOrdersKept) {
    const std::string& oldest = ended_order_ids_.front();
    ended_fill_of_.erase(oldest);
    own_order_ids.erase(oldest);
    ended_order_ids_.pop_front();
  }
}

void TradingBot::_note_own_report(const std::string& id) {
  const auto latest = latest_report_of_.find(id);
  if (latest == latest_report_of_.end())
    return;
  const auto ended = ended_fill_of_.find(id);
  if (ended == ended_fill_of_.end()) {
    if (is_final_status(latest->second.status))
      _end_own_order(id);
    return;
  }
  // A late report of an ended order replaces its figures, as any later report does.
  if (ended->second)
    _add_fill(ended_totals_, *ended->second, -1);
  if (is_final_status(latest->second.status)) {
    _add_fill(ended_totals_, latest->second, 1);
    ended->second = std::move(latest->second);
    latest_report_of_.erase(latest);
    return;
  }
  // Not final after all: the order counts as open again.
  ended_fill_of_.erase(ended);
  ended_order_ids_.erase(std::find(ended_order_ids_.begin(), ended_order_ids_.end(), id));
}

void TradingBot::_forget_old_reports() {
  // Waits are for the order being tracked or placed next; a lookup looks only at orders
  // first reported after its placement.
  for (auto it = order_reports.begin(); it != order_reports.end();) {
    if (it->first != tracking_order_id)
      it = order_reports.erase(it);
    else
      ++it;
  }
  while (seen_order_ids_.size() > kSeenOrdersKept) {
    const std::string& oldest = seen_order_ids_.front();
    first_report_of_.erase(oldest);
    if (!own_order_ids.contains(oldest))
      latest_report_of_.erase(oldest);
    seen_order_ids_.pop_front();
  }
}

void TradingBot::_adopt_found_order(const std::string& side, const std::string& id) {
  _note_exchange_reached(true);
  _add_own_order(id);
  _journal_lookup(JOURNAL_FOUND, id);
  _log(fmt::format("🔎 结果未知的{}单已在交易所找到: {}，按已下单处理。", side, id), "INFO");
}

asio::awaitable<TradingBot::Lookup> TradingBot::_find_pending_order() {
  const PendingPlacement pending = *pending_placement;
  const std::string symbol = config_->CANCEL_ID();
  const std::string base = config_->BASE_ASSET();
  const auto found = [&](const std::string& id) {
    _adopt_found_order(pending.side, id);
    return Lookup{Lookup::Kind::Found, id};
  };

  // The stream reports an accepted order within moments; a short wait lets a late
  // report arrive.
  const auto deadline = clock_->now() + std::chrono::seconds(5);
  for (;;) {
    for (const auto& [id, report] : order_reports) {
      if (own_order_ids.contains(id) || inherited_order_ids_.contains(id) ||
          engine_detail::string_member(report, "S") != pending.side ||
          engine_detail::string_member(report, "s") != symbol)
        continue;
      // An order whose first report came before this placement was sent is an earlier one.
      const auto first = first_report_of_.find(id);
      if (first == first_report_of_.end() || first->second <= pending.reports_before)
        continue;
      if (same_decimal(report, "q", pending.quantity) && same_decimal(report, "p", pending.price))
        co_return found(id);
    }
    const auto now = clock_->now();
    // After a Stop the open orders alone decide; the final cleanup follows.
    if (now >= deadline || stop_requested)
      break;
    using namespace asio::experimental::awaitable_operators;
    co_await (report_signal_.wait_for(*clock_, deadline - now) || stop_event_.wait());
  }

  const std::optional<std::vector<Json>> orders = co_await _get_open_orders();
  if (!orders) {
    _log(fmt::format("⚠️ "
                     "结果未知的{}单暂时无法确认（查询挂单失败），不重新下单。",
                     pending.side),
         "WARNING");
    co_return Lookup{};
  }
  for (const Json& order : *orders) {
    if (const std::optional<std::string> id = _matches_pending(order))
      co_return found(*id);
  }
  if (pending.side == "BUY") {
    // Filled at once, the buy is not open; without its report only the account's
    // gain since before the placement tells a fill from an order never booked.
    const std::optional<OwnHolding> holding = co_await _read_own_holding();
    if (!holding) {
      _log(
          "⚠️ "
          "结果未知的BUY单暂时无法确认（查询余额失败），不重新下单。",
          "WARNING");
      co_return Lookup{};
    }
    // Dust is no fill; a doubt reads as filled, which sells, rather than as absent,
    // which would buy a second time.
    const Decimal gained = holding->own - leftover_ - pending.holding_before;
    if (!_is_dust(gained, pending.price)) {
      // It was booked and filled; its id stays unknown. More than it could buy, beyond
      // dust, is not the run's: the account's owner keeps it.
      const Decimal bought = std::min(gained, pending.quantity);
      if (!_is_dust(gained - bought, pending.price)) {
        const Decimal foreign = gained - bought;
        baseline->holding += foreign;
        _log(fmt::format("⚠️ 账户中多出 {} "
                         "{}，无法归属于本次运行的订单，不会卖出。",
                         foreign.to_string(), base),
             "SUMMARY");
      }
      _journal_lookup(JOURNAL_FOUND, std::nullopt);
      _log(fmt::format("🔎 结果未知的BUY单已成交（代币余额增加 {}），按已买入处理。",
                       bought.to_string()),
           "INFO");
      co_return Lookup{Lookup::Kind::Filled, {}, bought};
    }
  }
  _journal_lookup(JOURNAL_ABSENT, std::nullopt);
  _log(fmt::format("🔎 结果未知的{}单不在交易所，确认未下单。", pending.side), "INFO");
  co_return Lookup{Lookup::Kind::Absent, {}, {}};
}

asio::awaitable<bool> TradingBot::_cancel_order(std::string order_id) {
  auto call = [api = api_client.get(), order_id, symbol = config_->CANCEL_ID()] {
    return api->cancel_order(order_id, symbol);
  };
  const bool cancelled = co_await run_blocking(*executor_, call);
  if (journal_)
    journal_->cancel_result(journal_run_, order_id, cancelled);
  // An accepted cancel ends the order, whether or not its final report comes.
  if (cancelled && own_order_ids.contains(order_id) && !ended_fill_of_.contains(order_id))
    _end_own_order(order_id);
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
  BalanceAnswer answer = co_await run_blocking(*executor_, call);
  _note_exchange_reached(!answer.failed);
  co_return answer;
}

asio::awaitable<std::optional<Json>> TradingBot::_query_balance() {
  co_return (co_await _fetch_balance()).entry;
}

asio::awaitable<std::optional<std::vector<Json>>> TradingBot::_get_open_orders() {
  auto call = [api = api_client.get()] { return api->get_open_orders(); };
  std::optional<std::vector<Json>> orders = co_await run_blocking(*executor_, call);
  _note_exchange_reached(orders.has_value());
  co_return orders;
}

asio::awaitable<std::optional<Decimal>> TradingBot::_get_funding_balance() {
  auto call = [api = api_client.get()] { return api->get_funding_wallet_usdt_balance(); };
  std::optional<Decimal> balance = co_await run_blocking(*executor_, call);
  _note_exchange_reached(balance.has_value());
  co_return balance;
}

asio::awaitable<bool> TradingBot::_submit_code(std::string biz_no) {
  auto call = [handler = verification_handler.get(), biz_no] {
    return handler->submit_google_auth_code(biz_no);
  };
  co_return co_await run_blocking(*executor_, call);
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

asio::awaitable<void> TradingBot::_execution_report_processor() {
  try {
    while (running) {
      ExecutionReport report = co_await websocket_manager->execution_report_queue().pop();
      // A report without an order id cannot be waited for; dropping it keeps the
      // consumer alive for the ones that can.
      if (!report.is_object() || !report.contains("i"))
        continue;
      std::string order_id = engine_detail::id_text(report["i"]);
      // The account's trading in other tokens is none of the run's business.
      const std::string symbol = engine_detail::string_member(report, "s");
      if (symbol != config_->CANCEL_ID() && !(symbol.empty() && own_order_ids.contains(order_id)))
        continue;
      if (journal_)
        journal_->execution_report(journal_run_, journal_report(report, order_id));
      if (first_report_of_.try_emplace(order_id, ++reports_seen_).second)
        seen_order_ids_.push_back(order_id);
      latest_report_of_.insert_or_assign(order_id, _latest_fill_of(report));
      if (own_order_ids.contains(order_id))
        _note_own_report(order_id);
      order_reports.insert_or_assign(std::move(order_id), std::move(report));
      report_signal_.notify_all();
    }
  } catch (const boost::system::system_error&) {
    // cancelled
  }
}

// Wakes on every report instead of polling every 0.1 s; it looks at the same moments
// a poll would find something new, so the results are the same.
asio::awaitable<std::optional<ExecutionReport>> TradingBot::_wait_for_order_update(
    std::string order_id, int timeout_seconds, bool until_stop) {
  const auto deadline = clock_->now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    if (auto it = order_reports.find(order_id); it != order_reports.end()) {
      ExecutionReport report = std::move(it->second);
      order_reports.erase(it);
      const std::string status = engine_detail::string_member(report, "X");
      if (status == "FILLED")
        cycle_fills.push_back(report);
      if (status == "FILLED" || status == "CANCELED")
        co_return report;
    }
    const auto now = clock_->now();
    if (now >= deadline || (until_stop && stop_requested))
      co_return std::nullopt;
    if (until_stop) {
      using namespace asio::experimental::awaitable_operators;
      co_await (report_signal_.wait_for(*clock_, deadline - now) || stop_event_.wait());
    } else {
      co_await report_signal_.wait_for(*clock_, deadline - now);
    }
  }
}

// --- run loop ---

asio::awaitable<void> TradingBot::_run_state_machine() {
  _log("交易状态机已启动。");
  enum class Failure { None, Cancelled, Network, Fatal };
  while (running) {
    const auto found = state_handlers.find(current_state);
    if (found == state_handlers.end()) {
      current_state = TradingState::STOPPED_FATAL_ERROR;
      continue;
    }
    Failure failure = Failure::None;
    std::string kind;
    std::string message;
    TradingState next = current_state;
    try {
      next = co_await (this->*(found->second))();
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
            next != TradingState::STOPPED_SUCCESS && next != TradingState::STOPPED_LOSS_LIMIT) {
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
  // A balance that cannot be read is no empty account: it is asked for again like a
  // request error of the run loop, and the run ends as a network error.
  std::optional<Decimal> funding;
  for (;;) {
    funding = co_await _get_funding_balance();
    if (funding)
      break;
    if (!co_await _retry_start_query("资金账户余额查询失败")) {
      co_await _stop_unreachable_at_start();
      co_return;
    }
  }
  initial_usdt_balance = *funding;
  _log(fmt::format("✅ 记录到初始USDT余额: {}", initial_usdt_balance.to_fixed(2)), "SUMMARY");

  // A clean-up-only run sells and needs no USDT: the balance is read only for the result.
  if (!cleanup_only_) {
    const bool enough = co_await _funds_suffice();
    if (!enough)
      co_return;
  }

  // Before any order: what the account holds now is never the run's.
  if (!co_await _note_baseline()) {
    co_await _stop_unreachable_at_start();
    co_return;
  }

  co_await websocket_manager->start();
  _tasks.push_back(TaskHandle::spawn(executor, _price_updater()));
  _tasks.push_back(TaskHandle::spawn(executor, _execution_report_processor()));
  if (cleanup_only_)
    current_state = co_await _enter_cleanup_only();
  co_await _run_state_machine();
  if (cleanup_succeeded())
    _log("✅ 上次运行已清理完毕。", "SUMMARY");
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
    default:
      break;
  }
  running = false;
  co_return current_state;
}

}  // namespace alpha
