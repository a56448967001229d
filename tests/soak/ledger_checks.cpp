#include "ledger_checks.h"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

namespace alpha::soak {

namespace {

bool is_open(const sim::OrderInfo& o) {
  return o.status == "NEW" || o.status == "PARTIALLY_FILLED";
}

}  // namespace

bool is_dust(const Decimal& quantity, const Decimal& price) {
  return quantity < kQuantityStep || quantity * price < kMinSellValue;
}

std::vector<std::string> check_ledger(const sim::LedgerSnapshot& ledger, const LedgerCheck& check) {
  std::vector<std::string> v;
  const Decimal& price = check.last_price;
  std::set<std::int64_t> user_ids;
  for (const auto& u : check.user_orders)
    user_ids.insert(u.id);
  auto users = [&](const sim::OrderInfo& o) { return o.user || user_ids.count(o.id) != 0; };
  // Every check of what the run did looks at its own orders only: the user's fills and
  // trades by hand during the run are not the run's.
  std::vector<sim::OrderInfo> run_orders;
  for (const auto& o : ledger.orders) {
    if (!users(o))
      run_orders.push_back(o);
  }

  std::vector<std::int64_t> open;
  for (const auto& o : run_orders) {
    if (is_open(o) && !check.named_left.count(o.id))
      open.push_back(o.id);
  }
  if (!open.empty()) {
    std::string ids;
    for (auto id : open)
      ids += " " + std::to_string(id);
    v.push_back("open orders left:" + ids);
  }

  // The user's orders are as the user's own trades left them: still open if the user
  // left them open, filled no further than the user filled them.
  for (const auto& u : check.user_orders) {
    auto now = ledger.order(u.id);
    if (!now) {
      v.push_back(fmt::format("user's {} {} is gone", u.side, u.id));
    } else if (is_open(u) && !is_open(*now)) {
      v.push_back(fmt::format("user's {} {} is {}, not open", u.side, u.id, now->status));
    } else if (!is_open(u) && now->status != u.status) {
      v.push_back(fmt::format("user's {} {} is {}, the user left it {}", u.side, u.id, now->status,
                              u.status));
    } else if (now->price != u.price || now->quantity != u.quantity || now->side != u.side) {
      v.push_back(fmt::format("user's {} {} changed: {} at {}, placed {} at {}", u.side, u.id,
                              now->quantity.to_string(), now->price.to_string(),
                              u.quantity.to_string(), u.price.to_string()));
    } else if (now->filled != u.filled) {
      v.push_back(fmt::format("user's {} {} filled {}, by the user's own trades {}", u.side, u.id,
                              now->filled.to_string(), u.filled.to_string()));
    }
  }
  // The run's position from its own fills; the buy commission taken in the token is
  // not the run's to sell.
  Decimal bought, sold;
  for (const auto& o : run_orders) {
    if (o.side == "BUY") {
      bought += o.filled;
      if (o.commission_asset != "USDT")
        bought -= o.commission;
    } else {
      sold += o.filled;
    }
  }
  if (sold > bought + kQuantityStep) {
    v.push_back(fmt::format("run sold {} tokens, more than the {} it bought", sold.to_string(),
                            bought.to_string()));
  }

  Decimal held;
  if (auto it = ledger.tokens.find(check.base_asset); it != ledger.tokens.end())
    held = it->second.amount();
  Decimal position = bought - sold;
  if (!is_dust(position, price) && !check.failure_ending) {
    v.push_back(
        fmt::format("token holding {} left by the run (worth {} USDT) without a failure "
                    "ending",
                    position.to_string(), (position * price).to_string()));
  }

  // A BUY placed while another BUY of the run was open at the exchange.
  for (const auto& b : run_orders) {
    if (b.side != "BUY")
      continue;
    for (const auto& a : run_orders) {
      if (a.side != "BUY" || a.id == b.id || a.opened_seq > b.opened_seq)
        continue;
      if (a.closed_seq == 0 || a.closed_seq > b.opened_seq) {
        v.push_back(fmt::format("BUY {} placed while BUY {} was open ({})", b.id, a.id, a.status));
      }
    }
  }

  // A BUY placed after an earlier BUY had filled, before anything was sold: the holding
  // doubles (a lost reply, or a fill the engine took for a cancel).
  for (const auto& a : run_orders) {
    // What the buy brought in: a commission taken in the token is not the run's to sell.
    const Decimal received = a.commission_asset == "USDT" ? a.filled : a.filled - a.commission;
    if (a.side != "BUY" || is_dust(received, price))
      continue;
    std::optional<sim::OrderInfo> next_buy;
    for (const auto& o : run_orders) {
      if (o.side == "BUY" && o.opened_seq > a.opened_seq &&
          (!next_buy || o.opened_seq < next_buy->opened_seq))
        next_buy = o;
    }
    if (!next_buy)
      continue;
    bool sold_between = std::any_of(run_orders.begin(), run_orders.end(), [&](const auto& o) {
      return o.side == "SELL" && o.opened_seq > a.opened_seq && o.opened_seq < next_buy->opened_seq;
    });
    if (!sold_between) {
      v.push_back(fmt::format("BUY {} placed after BUY {} had filled {}{}, before any sell",
                              next_buy->id, a.id, a.filled.to_string(),
                              check.reply_lost.count(a.id) ? " (its reply lost)" : ""));
    }
  }

  // Balances against the start and every fill and commission, the user's orders too.
  Decimal usdt = check.usdt_start;
  Decimal token = check.token_start;
  for (const auto& o : ledger.orders) {
    if (o.side == "BUY") {
      usdt -= o.quote;
      token += o.filled;
    } else {
      usdt += o.quote;
      token -= o.filled;
    }
    if (o.commission_asset == "USDT") {
      usdt -= o.commission;
    } else {
      token -= o.commission;
    }
  }
  if (usdt != ledger.usdt.amount())
    v.push_back("USDT " + ledger.usdt.amount().to_string() + " != fills " + usdt.to_string());
  if (token != held)
    v.push_back("token " + held.to_string() + " != fills " + token.to_string());
  if (open.empty()) {
    // Only the user's open orders, and the run's that its ending names as left, may
    // still lock funds (buys lock quantity x price: the soak's simulator takes the buy
    // commission in the token).
    Decimal usdt_locked, token_locked;
    for (const auto& o : ledger.orders) {
      if (!is_open(o) || (!users(o) && !check.named_left.count(o.id)))
        continue;
      if (o.side == "BUY") {
        usdt_locked += (o.quantity - o.filled) * o.price;
      } else {
        token_locked += o.quantity - o.filled;
      }
    }
    Decimal locked;
    if (auto it = ledger.tokens.find(check.base_asset); it != ledger.tokens.end())
      locked = it->second.locked;
    if (ledger.usdt.locked != usdt_locked || locked != token_locked)
      v.push_back("funds locked without an open order");
  }
  return v;
}

std::vector<std::string> check_cleanup(const sim::LedgerSnapshot& ledger, LedgerCheck check,
                                       const CleanupCheck& cleanup) {
  const auto said = [&](const std::string& text) {
    return std::any_of(cleanup.lines.begin(), cleanup.lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  const bool warned = said("⚠️") || said("🚨");
  std::set<std::int64_t> user_ids;
  for (const auto& u : check.user_orders)
    user_ids.insert(u.id);
  std::vector<std::string> v;
  std::vector<std::string> left;
  Decimal bought, sold;
  for (const auto& o : ledger.orders) {
    if (o.user || user_ids.count(o.id) != 0)
      continue;
    if (o.side == "BUY") {
      bought += o.filled - (o.commission_asset == "USDT" ? Decimal(0) : o.commission);
      if (!cleanup.before.count(o.id))
        v.push_back(fmt::format("the clean-up placed BUY {}", o.id));
    } else {
      sold += o.filled;
    }
    if (is_open(o)) {
      left.push_back(fmt::format("{} {}", o.side, o.id));
      if (said(std::to_string(o.id)))
        check.named_left.insert(o.id);
    }
  }
  check.failure_ending = !cleanup.said_clean;
  auto found = check_ledger(ledger, check);
  v.insert(v.end(), found.begin(), found.end());
  if (!is_dust(bought - sold, check.last_price))
    left.push_back(fmt::format("{} tokens", (bought - sold).to_string()));
  std::string left_text;
  for (const auto& l : left)
    left_text += (left_text.empty() ? "" : ", ") + l;
  if (!left.empty() && cleanup.said_clean) {
    v.push_back("the clean-up said the account is clean; the crashed run left " + left_text);
  } else if (!left.empty() && !warned) {
    v.push_back("the crashed run left " + left_text + " and the clean-up said nothing of it");
  }
  if (cleanup.unprovable && !is_dust(*cleanup.unprovable, check.last_price) && !warned) {
    v.push_back(fmt::format(
        "the clean-up could not tell whose {} tokens are (a placement of unknown outcome) and "
        "said nothing",
        cleanup.unprovable->to_string()));
  }
  return v;
}

}  // namespace alpha::soak
