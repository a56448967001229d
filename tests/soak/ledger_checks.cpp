#include "ledger_checks.h"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

namespace alpha::soak {

std::vector<std::string> check_ledger(const sim::LedgerSnapshot& ledger, const LedgerCheck& check) {
  std::vector<std::string> v;
  const Decimal& dust = check.dust;
  std::vector<std::int64_t> open;
  for (const auto& o : ledger.open_orders())
    open.push_back(o.id);
  if (!open.empty()) {
    std::string ids;
    for (auto id : open)
      ids += " " + std::to_string(id);
    v.push_back("open orders left:" + ids);
  }

  Decimal held;
  if (auto it = ledger.tokens.find(check.base_asset); it != ledger.tokens.end())
    held = it->second.amount();
  if (held >= dust && !check.failure_ending)
    v.push_back("token holding " + held.to_string() + " left without a failure ending");

  // A BUY placed while another BUY of the run was open at the exchange.
  for (const auto& b : ledger.orders) {
    if (b.side != "BUY")
      continue;
    for (const auto& a : ledger.orders) {
      if (a.side != "BUY" || a.id == b.id || a.opened_seq > b.opened_seq)
        continue;
      if (a.closed_seq == 0 || a.closed_seq > b.opened_seq) {
        v.push_back(fmt::format("BUY {} placed while BUY {} was open ({})", b.id, a.id, a.status));
      }
    }
  }

  // A BUY placed after an earlier BUY had filled, before anything was sold: the holding
  // doubles (a lost reply, or a fill the engine took for a cancel).
  for (const auto& a : ledger.orders) {
    if (a.side != "BUY" || a.filled < dust)
      continue;
    std::optional<sim::OrderInfo> next_buy;
    for (const auto& o : ledger.orders) {
      if (o.side == "BUY" && o.opened_seq > a.opened_seq &&
          (!next_buy || o.opened_seq < next_buy->opened_seq))
        next_buy = o;
    }
    if (!next_buy)
      continue;
    bool sold_between = std::any_of(ledger.orders.begin(), ledger.orders.end(), [&](const auto& o) {
      return o.side == "SELL" && o.opened_seq > a.opened_seq && o.opened_seq < next_buy->opened_seq;
    });
    if (!sold_between) {
      v.push_back(fmt::format("BUY {} placed after BUY {} had filled {}{}, before any sell",
                              next_buy->id, a.id, a.filled.to_string(),
                              check.reply_lost.count(a.id) ? " (its reply lost)" : ""));
    }
  }

  // Balances against the fills and commissions.
  Decimal usdt = check.usdt_start;
  Decimal token;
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
    Decimal token_locked;
    if (auto it = ledger.tokens.find(check.base_asset); it != ledger.tokens.end())
      token_locked = it->second.locked;
    if (!ledger.usdt.locked.is_zero() || !token_locked.is_zero())
      v.push_back("funds locked without an open order");
  }
  return v;
}

}  // namespace alpha::soak
