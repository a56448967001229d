#pragma once

// What the run holds: one entry for each order it placed, may have placed (a placement
// whose outcome is unknown) or took over from a run that did not end, with what that
// order filled as a span [least, most]. Only the order's own events narrow its span; a
// reading of the account never widens one. The run holds the sum of the spans: it sells
// at most the least of it, and names the gap between least and most.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/decimal.h"
#include "core/base/run_result.h"

namespace alpha {

class RunLedger {
 public:
  using Key = std::uint64_t;

  struct Span {
    Decimal least;
    Decimal most;
    bool operator==(const Span&) const = default;
  };

  // One execution report of an order, as far as its fill goes ("z", "l", "Z", "n",
  // "N" and whether "X" is final).
  struct Report {
    Decimal filled;               // z
    std::optional<Decimal> last;  // l; nothing when not given
    Decimal quote;                // Z
    Decimal fee;                  // n: this execution's commission
    std::string fee_asset;
    bool final = false;
  };

  struct Entry {
    Key key = 0;
    bool buy = false;
    Decimal quantity;
    Decimal price;
    int cycle = 0;
    std::optional<std::string> order_id;  // nothing while its placement's outcome is unknown
    // Its placement's outcome is unknown: it may never have been booked.
    bool may_not_exist = false;
    // It may still trade: no final report, no accepted cancel, not seen gone from the
    // open orders.
    bool may_trade = true;
    bool final = false;  // a final report told what it filled
    // Taken over from an earlier run: `filled` counts from what it had filled then.
    bool inherited = false;
    Decimal filled;  // the last "z": what it surely filled
    Decimal quote;   // the last "Z"
    Decimal fee;     // the sum of its "n" (missed executions at the known rate)
    std::string fee_asset;

    // The token it moved: [least, most] bought, or [least, most] sold.
    Span fill() const;
    // The span is closed: what it did is known.
    bool settled() const { return final; }
  };

  explicit RunLedger(std::string token = {}) : token_(std::move(token)) {}

  // A placement about to be sent: an entry that may not exist until its reply says.
  Key place(bool buy, const Decimal& quantity, const Decimal& price, int cycle);
  // The exchange booked it under `order_id` (its reply, or a lookup that found it).
  void booked(Key key, const std::string& order_id);
  // It was never booked (refused, or a lookup proved it absent): the entry goes.
  void drop(Key key);
  // Taken for an order placed earlier, found later (a late report, a lookup): an entry
  // that is known to exist.
  Key adopt(bool buy, const Decimal& quantity, const Decimal& price, int cycle,
            const std::string& order_id);
  // An order of an earlier run, with what it had filled by then. `order_id` nothing: a
  // placement of that run whose outcome stayed unknown.
  // Its figures are the earlier run's: they count in what is held, not in this run's sums.
  Key inherit(bool buy, const Decimal& quantity, const Decimal& price,
              const std::optional<std::string>& order_id, const Report& so_far);
  // What the earlier run's ended orders left held, known from their fills.
  void carry(const Decimal& held) { carried_ += held; }

  // A report of an order of the run; false when the id is none of the run's.
  bool report(const std::string& order_id, const Report& report);
  // The order can trade no more (an accepted cancel, gone from the open orders):
  // whatever it filled before stays inside its span.
  void ended(const std::string& order_id);
  void ended(Key key);

  bool is_own(const std::string& order_id) const;
  const Entry* find(const std::string& order_id) const;
  const Entry* find(Key key) const;
  const std::map<Key, Entry>& entries() const { return entries_; }

  // What the run holds of the token: [least, most]; `except`: without that entry (what
  // it held apart from a placement being looked up).
  Span holding(std::optional<Key> except = std::nullopt) const;
  // The part of the holding that nothing will tell any more: orders that ended without
  // their final report, placements given up as unknown. Named, never sold.
  Decimal unresolved() const;
  // A buy of the run is open or may be (booked and trading, or of unknown outcome).
  bool buy_may_be_open() const;
  // Orders that may still trade, and placements that may exist.
  std::vector<const Entry*> unsettled() const;
  // The figures of every fill the reports told, for the result and the costs; and
  // whether every order's span is closed (else they are estimates).
  FillSums sums() const;
  bool exact() const;
  // The most USDT that the run's buys without a closed span may still have spent beyond
  // what their reports say (at their limit price).
  Decimal unsettled_buy_value() const;
  // What the orders placed in one cycle traded: by their reports ("z", "Z"), and the
  // token they moved net of commissions as spans.
  struct CycleFigures {
    Span bought;
    Decimal buy_filled;
    Decimal buy_quote;
    Span sold;
    Decimal sell_filled;
    Decimal sell_quote;
    // The most the cycle's buys may have spent: their "Z", and what an open span may
    // still have bought at its limit price.
    Decimal buy_spent_most;
    bool exact = true;      // every order of the cycle has its span closed
    bool buy_exact = true;  // every buy of the cycle has
  };
  CycleFigures cycle(int cycle) const;

  // Settled orders kept, so that a late report of one is still known as the run's.
  static constexpr std::size_t kSettledKept = 500;
  // Orders that ended without telling what they filled, kept one by one for a late
  // report; beyond this many the oldest join one open span that never closes.
  static constexpr std::size_t kOpenEndedKept = 500;
  std::size_t orders_tracked() const { return entries_.size() + settled_ids_.size(); }

 private:
  Entry* entry_of(const std::string& order_id);
  // A settled entry leaves the live ones: its figures go into the totals.
  void fold(Key key);
  // The oldest ended entries beyond kOpenEndedKept join the open span of the totals.
  void absorb_old_ended();

  std::string token_;
  Key next_key_ = 1;
  std::map<Key, Entry> entries_;
  std::map<std::string, Key> key_of_;
  // Settled and folded: their figures and what they left held.
  FillSums folded_;
  Decimal folded_held_;
  Decimal carried_;
  // Ended entries whose spans never closed, beyond those kept one by one.
  Span absorbed_;
  Decimal absorbed_buy_value_;
  bool absorbed_any_ = false;
  std::map<int, CycleFigures> folded_cycles_;
  std::set<std::string> settled_ids_;
  std::deque<std::string> settled_order_;
};

}  // namespace alpha
