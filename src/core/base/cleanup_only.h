#pragma once

// What a clean-up-only run is given: the earlier run that did not end, and its orders
// that may still be open.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/decimal.h"
#include "core/base/trade_journal.h"

namespace alpha {

struct CleanupOnlyRun {
  JournalId earlier_run = 0;
  // The ids of `earlier_orders` that have one.
  std::vector<std::string> order_ids;
  // Without a price the token cannot be valued, so nothing would count as dust.
  int price_wait_seconds = 30;
  // What the account held of the token before the earlier run began, when its journal
  // says; otherwise the run's own position (bought minus sold by its fills) is what is
  // to be sold.
  std::optional<Decimal> earlier_baseline;
  // The token's orders that were open before the earlier run began (the account
  // owner's), when its journal says.
  std::optional<std::set<std::string>> earlier_baseline_orders;
  Decimal earlier_position;
  // Its orders that may still be open, with what they had filled by its journal; one
  // without an id is a placement whose outcome stayed unknown: an open order that says it
  // has its side, quantity and price is its, not the account owner's.
  struct EarlierOrder {
    std::string side;
    Decimal quantity;
    Decimal price;
    std::optional<std::string> order_id;
    Decimal filled;
    Decimal quote;
    Decimal fee;
    std::string fee_asset;
  };
  std::vector<EarlierOrder> earlier_orders;
};

}  // namespace alpha
