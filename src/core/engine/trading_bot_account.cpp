// The engine's readings of the account: the baseline noted at Start (with the start-up
// reads and their bounded retries), and the run's part of a balance, through the
// account view.

#include <algorithm>

#include <fmt/format.h>

#include "core/engine/trading_bot.h"

namespace alpha {

namespace asio = boost::asio;
using engine_detail::id_text;
using engine_detail::string_member;

namespace {

// A member `order` may carry: when it does, it must equal `expected`. The exchange
// promises only "orderId" and "baseAsset", so a missing member proves nothing either way.
bool hint_agrees(const Json& order, const char* key, const Decimal& expected) {
  const auto it = order.find(key);
  if (it == order.end() || it->is_null())
    return true;
  const auto value = Decimal::from_json(*it);
  return value && *value == expected;
}

bool side_agrees(const Json& order, const std::string& side) {
  const std::string given = string_member(order, "side");
  return given.empty() || given == side;
}

}  // namespace

bool TradingBot::_open_order_may_be(const Json& order, const std::string& side,
                                    const Decimal& quantity, const Decimal& price) {
  return side_agrees(order, side) && hint_agrees(order, "origQty", quantity) &&
         hint_agrees(order, "price", price);
}

std::optional<Decimal> TradingBot::_position() const {
  const OwnFills fills = own_fills();
  if (!fills.complete) {
    // Reports are missing (a silent stream hides the user's trades too): the run holds
    // at most what its buys can have bought, never the user's fills that it cannot see.
    if (cleanup_only_ || !fills.unreported_buy_quantity)
      return std::nullopt;
    return fills.bought + *fills.unreported_buy_quantity - fills.sold -
           fills.vanished_sell_quantity;
  }
  if (cleanup_only_) {
    // What the crashed run held by its journal, as far as its journal knows: a placement
    // of unknown outcome may have bought more, and then only the account can tell.
    if (!cleanup_only_->unknown_orders.empty())
      return std::nullopt;
    return cleanup_only_->earlier_position + fills.bought - fills.sold;
  }
  return fills.bought - fills.sold;
}

AccountView::RunBounds TradingBot::_run_bounds() const {
  AccountView::RunBounds bounds;
  bounds.most = _position();
  const OwnFills fills = own_fills();
  bounds.exact = fills.complete;
  bounds.in_open_sells = fills.open_sell_quantity;
  // Less than the dust threshold of difference is rounding, not a trade.
  bounds.tolerance = config_->QUANTITY_PRECISION();
  if (latest_price > Decimal(0))
    bounds.tolerance =
        std::max(bounds.tolerance, engine_detail::DUST_VALUE_THRESHOLD() / latest_price);
  // Buys without a final report bought nothing for sure; sells without one may have
  // sold everything they offered.
  if (bounds.most && fills.unreported_buy_quantity && fills.unsettled_sell_quantity &&
      !cleanup_only_)
    bounds.least = *bounds.most - *fills.unreported_buy_quantity - *fills.unsettled_sell_quantity;
  return bounds;
}

TradingBot::OwnHolding TradingBot::_own_holding(const std::optional<Json>& entry) {
  OwnHolding holding = account.read(entry, _run_bounds());
  last_own_seen_ = holding.own;
  if (!holding.unexplained.is_zero() && !account_unexplained_) {
    account_unexplained_ = true;
    _log(fmt::format("⚠️ 成交回报不全，且账户中的 {} "
                     "比本次运行可能买入的更多：有未收到回报的成交"
                     "（可能是手动交易），无法区分哪些属于本次运行。只卖出确定属于本次运行的部分，"
                     "不再买入。",
                     config_->BASE_ASSET()),
         "SUMMARY");
  }
  return holding;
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

bool TradingBot::_is_dust(const Decimal& quantity, const Decimal& price) const {
  return quantity.quantize(config_->QUANTITY_PRECISION(), Rounding::Down) <= Decimal(0) ||
         quantity * price < engine_detail::DUST_VALUE_THRESHOLD();
}

void TradingBot::_inherit_crashed_orders(const std::vector<Json>& token_orders,
                                         std::map<std::string, std::optional<Decimal>>& start) {
  // The crashed run's orders with an id are its to cancel; what is open of the rest is
  // the account owner's.
  for (const std::string& id : cleanup_only_->order_ids) {
    start.erase(id);
    inherited_order_ids_.insert(id);
  }
  // Its placements of unknown outcome: an open order that was not the account's before
  // that run began, that no member contradicts, is the placement when it is the only
  // such order. Without the earlier run's baseline, only an order whose side, quantity
  // and price all agree can tell.
  const auto& before = cleanup_only_->earlier_baseline_orders;
  std::set<std::string> claimed;
  for (const CleanupOnlyRun::UnknownOrder& unknown : cleanup_only_->unknown_orders) {
    std::vector<std::string> candidates;
    for (const Json& order : token_orders) {
      const std::string id = id_text(order.at("orderId"));
      if (inherited_order_ids_.contains(id) || claimed.contains(id))
        continue;
      if (before) {
        if (before->contains(id) ||
            !_open_order_may_be(order, unknown.side, unknown.quantity, unknown.price))
          continue;
      } else if (string_member(order, "side") != unknown.side || !order.contains("origQty") ||
                 !order.contains("price") ||
                 !_open_order_may_be(order, unknown.side, unknown.quantity, unknown.price)) {
        continue;
      }
      candidates.push_back(id);
    }
    if (candidates.size() == 1) {
      start.erase(candidates.front());
      inherited_order_ids_.insert(candidates.front());
      claimed.insert(candidates.front());
    } else if (candidates.size() > 1) {
      // Which of them is the crashed run's cannot be told: none is touched.
      for (const std::string& id : candidates) {
        start.erase(id);
        ambiguous_orders_.insert(id);
      }
    }
  }
}

asio::awaitable<bool> TradingBot::_note_baseline() {
  const std::string base = config_->BASE_ASSET();
  for (;;) {
    const BalanceAnswer balance = co_await _fetch_balance();
    std::optional<std::vector<Json>> orders;
    if (!balance.failed)
      orders = co_await _get_open_orders();
    std::optional<Decimal> held;
    if (!balance.failed && orders) {
      try {
        held = AccountView().read(balance.entry, std::nullopt).held;
      } catch (const std::invalid_argument&) {
      }
    }
    if (held) {
      std::map<std::string, std::optional<Decimal>> start;
      std::vector<Json> token_orders;
      for (const Json& order : *orders) {
        if (!order.is_object() || string_member(order, "baseAsset") != base ||
            !order.contains("orderId"))
          continue;
        token_orders.push_back(order);
        std::optional<Decimal> executed;
        if (const auto it = order.find("executedQty"); it != order.end())
          executed = Decimal::from_json(*it);
        start.emplace(id_text(order.at("orderId")), executed);
      }
      Decimal holding = *held;
      if (cleanup_only_) {
        _inherit_crashed_orders(token_orders, start);
        // The earlier run's position is what it left above its own start.
        if (cleanup_only_->earlier_baseline) {
          holding = *cleanup_only_->earlier_baseline;
        } else {
          const Decimal left = cleanup_only_->earlier_position;
          holding = holding > left ? holding - left : Decimal(0);
        }
      }
      account.set_baseline(holding, std::move(start));
      start_failures_ = 0;
      const std::set<std::string> ids = account.baseline_order_ids();
      if (journal_)
        journal_->run_baseline(journal_run_, holding, {ids.begin(), ids.end()});
      if (!holding.is_zero() || !ids.empty()) {
        _log(fmt::format("ℹ️ 账户原有 {} {}、该代币挂单 {} "
                         "个，不属于本次运行，不会被卖出或撤销。",
                         holding.to_string(), base, ids.size()),
             "SUMMARY");
      }
      co_return true;
    }
    if (!co_await _retry_start_query("代币余额或挂单查询失败"))
      co_return false;
  }
}

asio::awaitable<bool> TradingBot::_retry_start_query(std::string_view what) {
  // Every failed start-up read counts, whichever it was: a balance that answers between
  // failing order reads does not start the count again.
  ++start_failures_;
  _log(fmt::format("❌ 状态机遇到网络异常 (第 {}/{} 次): {}", start_failures_, MAX_NETWORK_FAILURES,
                   what),
       "ERROR");
  if (start_failures_ >= MAX_NETWORK_FAILURES) {
    _log("🚨 连续网络请求失败次数过多，机器人将停止。", "ERROR");
    _log(fmt::format("🚨 启动时连续 {} 次查询失败（{}），机器人停止，未下任何订单。",
                     start_failures_, what),
         "SUMMARY");
    co_return false;
  }
  if (stop_requested)
    co_return false;
  _log("🤖 尝试从网络错误中恢复，将在5秒后重试...", "SUMMARY");
  co_await _sleep_unless_stopped(5);
  co_return true;
}

asio::awaitable<void> TradingBot::_stop_unreachable_at_start() {
  _note_stop_reason(last_problem_);
  current_state = TradingState::STOPPED_NETWORK_ERROR;
  co_await _state_stopped();
}

}  // namespace alpha
