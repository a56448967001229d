#pragma once

// The soak's money checks on the simulator's ledger and order history after one run.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/decimal.h"
#include "sim/alpha_sim.h"

namespace alpha::soak {

struct LedgerCheck {
  std::string base_asset;
  Decimal usdt_start;  // funding USDT before the run; the run starts without the token
  Decimal dust;        // the engine's dust threshold
  // The run ended in its fatal or network stop and its log said so.
  bool failure_ending = false;
  std::set<std::int64_t> reply_lost;  // orders whose placement reply the client never got
};

// One text per violation; empty when the run kept the money safe.
std::vector<std::string> check_ledger(const sim::LedgerSnapshot& ledger, const LedgerCheck& check);

}  // namespace alpha::soak
