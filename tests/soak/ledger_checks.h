#pragma once

// The soak's money checks on the simulator's ledger and order history after one run.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/decimal.h"
#include "sim/alpha_sim.h"

namespace alpha::soak {

// The smallest quantity the exchange sells, and the least a holding must be worth to be
// worth selling: below either it is dust, whatever the token costs.
inline const Decimal kQuantityStep("0.01");
inline const Decimal kMinSellValue("0.2");

// Dust by value at `price`: below the quantity step or worth less than kMinSellValue.
bool is_dust(const Decimal& quantity, const Decimal& price);

struct LedgerCheck {
  std::string base_asset;
  Decimal usdt_start;   // funding USDT (free + locked) before the run
  Decimal token_start;  // the account's token (free + locked) before the run
  Decimal last_price;   // the simulator's last price of the token at the end
  // The account owner's orders as the user's own trades left them: as placed before the
  // run, or as they stood right after the user filled them or placed them during the run.
  // They must end so: not cancelled, filled no further. Every order the ledger marks
  // "user" is the user's, not the run's, whether listed here or not.
  std::vector<sim::OrderInfo> user_orders;
  // The run ended in its fatal or network stop and its log said so.
  bool failure_ending = false;
  std::set<std::int64_t> reply_lost;  // orders whose placement reply the client never got
  // The exchange refused the session or the address, so the run could not cancel: the
  // orders its last lines named as possibly left may stay open.
  std::set<std::int64_t> named_left;
};

// One text per violation; empty when the run kept the money safe.
std::vector<std::string> check_ledger(const sim::LedgerSnapshot& ledger, const LedgerCheck& check);

// A clean-up-only run after a run that crashed between a placement's intent and its
// outcome. The ledger is judged as one run of the two (the crashed run's orders and the
// clean-up's), the user's orders and trades, made before the crash or after it, apart.
struct CleanupCheck {
  std::set<std::int64_t> before;   // every order on the ledger when the clean-up began
  bool said_clean = false;         // it ended saying the account is clean
  std::vector<std::string> lines;  // its log
  // Set: the account held this much more of the token at its start than the crashed
  // run's start and its journal's fills explain, and the journal holds a BUY of unknown
  // outcome that no open order can be, so whose it is cannot be proved.
  std::optional<Decimal> unprovable;
};

// check_ledger's violations, with an open order of the run allowed only when the clean-up
// named it and the run's holding only when it did not say clean; and the clean-up's own:
// a BUY of its, a clean account said while something of the run is left, something left
// or unprovable without a warning.
std::vector<std::string> check_cleanup(const sim::LedgerSnapshot& ledger, LedgerCheck check,
                                       const CleanupCheck& cleanup);

}  // namespace alpha::soak
