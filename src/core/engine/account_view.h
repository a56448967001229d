#pragma once

// The account as the user trades it. The user keeps trading while a run goes on: the
// holding and orders noted at Start are the user's, and so is whatever the user's own
// orders trade afterwards, as the private stream reports them. It tells the user's
// orders from the run's; what the run holds is the run's ledger's to say.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/decimal.h"
#include "common/json_util.h"

namespace alpha {

class AccountView {
 public:
  // One report of an order, as far as the holding goes.
  struct Execution {
    bool buy = false;
    Decimal filled;     // "z", the order's cumulative quantity
    Decimal last;       // "l", this execution's quantity
    Decimal token_fee;  // "n" when "N" is the token: this execution's commission
    // The report names the token (its "s"), or the order was among the token's at Start.
    bool token_known = false;
    bool side_known = true;  // its "S" said BUY or SELL
  };

  // A balance entry's figures.
  struct Balance {
    Decimal held;  // free plus locked (or "amount" when larger)
    Decimal free;
    Decimal locked;
  };
  // No entry holds nothing. A member that is not a number throws std::invalid_argument.
  static Balance balance(const std::optional<Json>& entry);

  // The account at Start: the token held and the token's open orders, with what each
  // had filled by then when the exchange said ("executedQty").
  void set_baseline(Decimal holding, std::map<std::string, std::optional<Decimal>> orders);
  bool has_baseline() const { return noted_; }
  const Decimal& baseline() const { return holding_; }
  std::set<std::string> baseline_order_ids() const;
  bool is_baseline_order(const std::string& id) const { return start_orders_.contains(id); }
  // An order of the account that was open at Start but is the crashed run's to cancel.
  void drop_baseline_order(const std::string& id) { start_orders_.erase(id); }

  // A report of an order that is surely not the run's: what it traded since its last
  // report moves the baseline (a buy adds, a sell takes away). Returns the change.
  Decimal note_user_report(const std::string& id, const Execution& execution);
  // A report of an order that may be a placement of the run whose reply has not come.
  void hold_report(const std::string& id, const Execution& execution);
  // A held report that traded without saying its side: the account's gain cannot tell
  // the placement's fill from it.
  bool holds_trade_of_unknown_side() const;
  // The placement settled: `own` (when found) is the run's, every other held order is
  // the user's and moves the baseline now.
  void settle_held(const std::optional<std::string>& own);
  bool is_user_order(const std::string& id) const { return user_orders_.contains(id); }
  bool is_held(const std::string& id) const { return held_.contains(id); }

  // Orders of the user whose reports are kept to take the next one's difference.
  static constexpr std::size_t kUserOrdersKept = 500;
  std::size_t orders_tracked() const { return user_orders_.size() + held_.size(); }

 private:
  struct Held {
    Execution first;
    Decimal start;  // filled before its first report came
    Decimal filled;
    Decimal token_fees;
  };
  Decimal apply(bool buy, const Decimal& traded, const Decimal& token_fees, bool token_known);
  void remember_user_order(const std::string& id, const Decimal& filled);

  bool noted_ = false;
  Decimal holding_;
  // The token's open orders at Start, with what they had filled then when known.
  std::map<std::string, std::optional<Decimal>> start_orders_;
  std::map<std::string, Decimal> user_orders_;  // id -> filled at its last report
  std::deque<std::string> user_order_ids_;      // oldest first, to bound the map
  std::map<std::string, Held> held_;
};

}  // namespace alpha
