#pragma once

// What of the account is the run's. The user keeps trading while a run goes on: the
// holding and orders noted at Start are the user's, and so is whatever the user's own
// orders trade afterwards, as the private stream reports them. The run's part of a
// balance is what lies above that, and never more than the run's own fills hold when
// every one of them is known.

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

  // The run's part of a balance entry.
  struct Holding {
    Decimal held;    // whole account, free plus locked
    Decimal locked;  // whole account
    Decimal own;     // the run's
    Decimal own_free;
    // The account holds more above the baseline than the run can have bought while
    // reports are missing: the user traded unseen, and up to this much more than `own`
    // may still be the run's.
    Decimal unexplained;
  };

  // What the run's own orders allow it to hold.
  struct RunBounds {
    std::optional<Decimal> most;  // nothing when an order of unknown size may have bought
    Decimal least;                // what it surely holds, counting each unsettled sell as sold
    Decimal in_open_sells;        // what its sells that may be open may still lock
    bool exact = false;           // every order of the run has its final report
    Decimal tolerance;            // a difference below this (dust) explains itself
  };

  // The account at Start: the token held and the token's open orders, with what each
  // had filled by then when the exchange said ("executedQty").
  void set_baseline(Decimal holding, std::map<std::string, std::optional<Decimal>> orders);
  bool has_baseline() const { return noted_; }
  const Decimal& baseline() const { return holding_; }
  std::set<std::string> baseline_order_ids() const;
  bool is_baseline_order(const std::string& id) const { return start_orders_.contains(id); }
  // An order of the account that was open at Start but is the crashed run's to cancel.
  void drop_baseline_order(const std::string& id) { start_orders_.erase(id); }
  // Tokens the account gained that no order of the run can account for.
  void add_to_baseline(const Decimal& quantity);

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

  // The run's part of `entry` (its "amount", "free" and "locked"; no entry holds
  // nothing), within what the run's orders allow. A member that is not a number throws
  // std::invalid_argument.
  Holding read(const std::optional<Json>& entry, const RunBounds& run) const;
  // The same with the run's position known exactly, or (nothing) not at all.
  Holding read(const std::optional<Json>& entry, const std::optional<Decimal>& position) const;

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
