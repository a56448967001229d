// The engine's readings of the account: the baseline noted at Start (with the start-up
// reads and their bounded retries), the clean-up-only run's inherited orders, and what
// a balance lets the run sell of what its ledger holds.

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
                                    const Decimal& quantity, const Decimal& price, bool* full) {
  if (full != nullptr) {
    *full = !string_member(order, "side").empty() && order.contains("origQty") &&
            order.contains("price");
  }
  return side_agrees(order, side) && hint_agrees(order, "origQty", quantity) &&
         hint_agrees(order, "price", price);
}

asio::awaitable<std::optional<AccountView::Balance>> TradingBot::_read_balance() {
  const BalanceAnswer answer = co_await _fetch_balance();
  if (answer.failed)
    co_return std::nullopt;
  try {
    co_return AccountView::balance(answer.entry);
  } catch (const std::invalid_argument&) {
    co_return std::nullopt;
  }
}

Decimal TradingBot::_sellable(const AccountView::Balance& balance) const {
  const Decimal least = ledger.holding().least;
  return std::min(least, balance.free).quantize(config_->QUANTITY_PRECISION(), Rounding::Down);
}

bool TradingBot::_holding_unsure() const {
  return !_is_dust(ledger.unresolved(), latest_price);
}

bool TradingBot::_is_dust(const Decimal& quantity, const Decimal& price) const {
  return quantity.quantize(config_->QUANTITY_PRECISION(), Rounding::Down) <= Decimal(0) ||
         quantity * price < engine_detail::DUST_VALUE_THRESHOLD();
}

void TradingBot::_inherit_crashed_orders(const std::vector<Json>& token_orders,
                                         std::map<std::string, std::optional<Decimal>>& start) {
  // The crashed run's orders enter the ledger with what they had filled by its journal;
  // what its ended orders left held is carried. Only their own reports move them on.
  Decimal inherited_net;
  for (const CleanupOnlyRun::EarlierOrder& order : cleanup_only_->earlier_orders) {
    if (!order.order_id)
      continue;
    start.erase(*order.order_id);
    RunLedger::Report so_far;
    so_far.filled = order.filled;
    so_far.quote = order.quote;
    so_far.fee = order.fee;
    so_far.fee_asset = order.fee_asset;
    ledger.inherit(order.side == "BUY", order.quantity, order.price, order.order_id, so_far);
    const Decimal fee = order.fee_asset == config_->BASE_ASSET() ? order.fee : Decimal(0);
    inherited_net += order.side == "BUY" ? order.filled - fee : Decimal(0) - order.filled - fee;
  }
  ledger.carry(cleanup_only_->earlier_position - inherited_net);
  // An id its journal gave without the order's figures: cancelled as the crashed run's,
  // its fills already in what that run held.
  for (const std::string& id : cleanup_only_->order_ids) {
    if (!ledger.is_own(id)) {
      start.erase(id);
      ledger.inherit(true, Decimal(0), Decimal(0), id, {});
    }
  }
  // Its placements of unknown outcome: an open order that was not the account's before
  // that run began, that says it has the placement's side, quantity and price, is the
  // placement when it is the only such order. An order that says too little to tell is
  // named, never touched.
  const auto& before = cleanup_only_->earlier_baseline_orders;
  std::set<std::string> claimed;
  for (const CleanupOnlyRun::EarlierOrder& unknown : cleanup_only_->earlier_orders) {
    if (unknown.order_id)
      continue;
    std::vector<std::string> full;
    std::vector<std::string> bare;
    for (const Json& order : token_orders) {
      const std::string id = id_text(order.at("orderId"));
      if (ledger.is_own(id) || claimed.contains(id) || (before && before->contains(id)))
        continue;
      bool tells = false;
      if (!_open_order_may_be(order, unknown.side, unknown.quantity, unknown.price, &tells))
        continue;
      (tells ? full : bare).push_back(id);
    }
    if (full.size() == 1 && bare.empty()) {
      start.erase(full.front());
      claimed.insert(full.front());
      ledger.inherit(unknown.side == "BUY", unknown.quantity, unknown.price, full.front(), {});
      continue;
    }
    // Not found, or not to be told apart: it may exist, and may have filled.
    const RunLedger::Key key =
        ledger.inherit(unknown.side == "BUY", unknown.quantity, unknown.price, std::nullopt, {});
    ledger.ended(key);
    for (const std::vector<std::string>* ids : {&full, &bare}) {
      for (const std::string& id : *ids) {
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
        held = AccountView::balance(balance.entry).held;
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
