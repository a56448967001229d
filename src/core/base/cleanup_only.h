#pragma once

// What a clean-up-only run is given: the earlier run that did not end, and its orders
// that may still be open.

#include <string>
#include <vector>

#include "core/base/trade_journal.h"

namespace alpha {

struct CleanupOnlyRun {
  JournalId earlier_run = 0;
  std::vector<std::string> order_ids;
  // Without a price the token cannot be valued, so nothing would count as dust.
  int price_wait_seconds = 30;
};

}  // namespace alpha
