// The run's ledger: each row is a sequence of the run's order events, the user's trades
// (which never enter the ledger, so they show only in the account) and one account
// reading; what the run may sell now is at most the least it holds and at most what is
// free, and the gap up to the most is named, never sold.

#include "core/engine/run_ledger.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace alpha {
namespace {

using Report = RunLedger::Report;

// A small script over one ledger: placements are known by a name until booked.
struct Book {
  RunLedger ledger{"ALPHA_1"};
  std::map<std::string, RunLedger::Key> keys;

  void place(const std::string& name, const char* side, const char* q, const char* p = "1") {
    keys[name] = ledger.place(std::string(side) == "BUY", Decimal(q), Decimal(p), 1);
  }
  void booked(const std::string& name, const std::string& id) { ledger.booked(keys.at(name), id); }
  void buy(const std::string& id, const char* q, const char* p = "1") {
    place(id, "BUY", q, p);
    booked(id, id);
  }
  void sell(const std::string& id, const char* q, const char* p = "1") {
    place(id, "SELL", q, p);
    booked(id, id);
  }
  void report(const std::string& id, const char* z, bool final, const char* fee = "0",
              const char* asset = "USDT", std::optional<const char*> l = std::nullopt) {
    Report r{Decimal(z),
             l ? std::optional(Decimal(*l)) : std::nullopt,
             Decimal(z) * Decimal("1"),
             Decimal(fee),
             asset,
             final};
    ledger.report(id, r);
  }
  void inherit(const char* side, const char* q, std::optional<std::string> id, const char* z,
               bool final) {
    ledger.inherit(std::string(side) == "BUY", Decimal(q), Decimal(1), id,
                   Report{Decimal(z), std::nullopt, Decimal(z), Decimal(0), "USDT", final});
  }
};

struct LedgerCase {
  const char* name;
  std::function<void(Book&)> events;
  const char* held;  // the account's reading: free, nothing locked
  const char* least;
  const char* most;
  const char* sell_now;  // min(free, least)
  const char* named;     // most - least
};

class Ledger : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(Ledger, SellsAtMostTheLeastAndNamesTheRest) {
  const LedgerCase& c = GetParam();
  Book book;
  c.events(book);
  const RunLedger::Span held = book.ledger.holding();
  EXPECT_EQ(held.least, Decimal(c.least));
  EXPECT_EQ(held.most, Decimal(c.most));
  EXPECT_EQ(std::min(Decimal(c.held), held.least), Decimal(c.sell_now));
  EXPECT_EQ(held.most - held.least, Decimal(c.named));
}

INSTANTIATE_TEST_SUITE_P(
    RunLedger, Ledger,
    ::testing::Values(
        LedgerCase{"BuyFilledThenSold",
                   [](Book& b) {
                     b.buy("1", "10");
                     b.report("1", "10", true);
                     b.sell("2", "10");
                     b.report("2", "10", true);
                   },
                   "500", "0", "0", "0", "0"},
        LedgerCase{"AnOpenSellHoldsNoneOfWhatItOffers",
                   [](Book& b) {
                     b.buy("1", "10");
                     b.report("1", "10", true);
                     b.sell("2", "10");
                     b.report("2", "4", false);
                   },
                   "500", "0", "6", "0", "6"},
        // The user owns 500 and buys more during the run: none of it is the run's.
        LedgerCase{"TheUsersHoldingNeverCounts", [](Book&) {}, "700", "0", "0", "0", "0"},
        // A commission taken in the token is not held.
        LedgerCase{"TokenCommissionNarrowsTheBuy",
                   [](Book& b) {
                     b.buy("1", "10");
                     b.report("1", "10", true, "0.01", "ALPHA_1");
                   },
                   "510", "9.99", "9.99", "9.99", "0"},
        // An execution whose report was lost paid a commission too, at the known rate.
        LedgerCase{"MissedExecutionPaysCommission",
                   [](Book& b) {
                     b.buy("1", "10");
                     b.report("1", "10", true, "0.002", "ALPHA_1", "2");
                   },
                   "510", "9.99", "9.99", "9.99", "0"},
        // Reports out of order: an earlier one never widens what a later one told.
        LedgerCase{"AnOlderReportChangesNothing",
                   [](Book& b) {
                     b.buy("1", "10");
                     b.report("1", "6", false);
                     b.report("1", "3", false);
                   },
                   "500", "6", "10", "6", "4"},
        // the program died between a placement's intent and its outcome, and
        // the user bought 20 since. The clean-up sells what the earlier run surely held.
        LedgerCase{"CrashBetweenIntentAndOutcomeThenUserBuys",
                   [](Book& b) {
                     b.inherit("BUY", "10", "1", "10", true);
                     b.inherit("BUY", "10", std::nullopt, "0", false);
                   },
                   "30", "10", "20", "10", "10"},
        // the clean-up's own sell has no final report after its cancel: it
        // may have sold all of it; the user's 5 are never sold in its place.
        LedgerCase{"CleanupSellWithoutFinalReport",
                   [](Book& b) {
                     b.inherit("BUY", "10", "1", "10", true);
                     b.sell("2", "10");
                     b.ledger.ended("2");
                   },
                   "15", "0", "10", "0", "10"},
        // the earlier run's resting SELL filled after the crash and the user
        // bought 10 since: the 10 in the account are the user's.
        LedgerCase{"CrashedRunsSellFilledAfterCrash",
                   [](Book& b) {
                     b.inherit("BUY", "10", "1", "10", true);
                     b.inherit("SELL", "10", "2", "0", false);
                     b.ledger.ended("2");
                   },
                   "10", "0", "10", "0", "10"},
        // The same for a buy: its resting BUY filled after the crash: not sold, but named.
        LedgerCase{"CrashedRunsBuyFilledAfterCrash",
                   [](Book& b) {
                     b.inherit("BUY", "10", "1", "0", false);
                     b.ledger.ended("1");
                   },
                   "10", "0", "10", "0", "10"},
        // the user buys 7 by hand unseen while the run's buy rests and its
        // cancel is refused: the account's gain is not the run's.
        LedgerCase{"UserBuysWhileTheRunsBuyRests", [](Book& b) { b.buy("1", "10"); }, "7", "0",
                   "10", "0", "10"},
        // part fill of 4, cancel accepted, final report lost; the 4 sold. The
        // user's 20 stay the user's; 6 are named.
        LedgerCase{"PartFillThenLostFinalReportCountsOnce",
                   [](Book& b) {
                     b.buy("1", "10");
                     b.report("1", "4", false);
                     b.ledger.ended("1");
                     b.sell("2", "4");
                     b.report("2", "4", true);
                   },
                   "20", "0", "6", "0", "6"},
        // a buy of unknown outcome while the user's own buy fills: nothing
        // of the gain is sold.
        LedgerCase{"UnknownBuyDuringTheUsersFill",
                   [](Book& b) {
                     b.place("x", "BUY", "10");
                     b.ledger.ended(b.keys.at("x"));
                   },
                   "10", "0", "10", "0", "10"},
        // the sweep's cancel accepted after a part fill of 3: the 3 are sold,
        // not bought again beside.
        LedgerCase{"SweepSellsThePartFill",
                   [](Book& b) {
                     b.buy("1", "10");
                     b.report("1", "3", true);
                   },
                   "3", "3", "3", "3", "0"},
        // the exchange cancelled the run's sell and its report was lost: the
        // tokens back in the account are named, not passed to the user as sold.
        LedgerCase{"SellGoneWithoutReport",
                   [](Book& b) {
                     b.buy("1", "10");
                     b.report("1", "10", true);
                     b.sell("2", "10");
                     b.ledger.ended("2");
                   },
                   "10", "0", "10", "0", "10"},
        // The account only caps: the user sold the run's tokens by hand.
        LedgerCase{"TheAccountCapsASale",
                   [](Book& b) {
                     b.buy("1", "10");
                     b.report("1", "10", true);
                   },
                   "4", "10", "10", "4", "0"},
        // Prices from 0.0001 to 500: quantities of one order of 10 USDT.
        LedgerCase{"TenUsdtAtAPriceOf0.0001",
                   [](Book& b) {
                     b.buy("1", "100000", "0.0001");
                     b.report("1", "99999.5", true);
                   },
                   "200000", "99999.5", "99999.5", "99999.5", "0"},
        LedgerCase{"TenUsdtAtAPriceOf500",
                   [](Book& b) {
                     b.buy("1", "0.02", "500");
                     b.report("1", "0.01", false);
                   },
                   "3.02", "0.01", "0.02", "0.01", "0.01"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == '.')
          c = '_';
      }
      return name;
    });

// A placement may exist until its reply or a lookup says; dropped (refused, or proved
// absent) it holds nothing. An order ended without its final report keeps its span open.
TEST(RunLedgerEntries, PlacementsAndEndedOrders) {
  Book b;
  b.place("a", "BUY", "10");
  ASSERT_EQ(b.ledger.unsettled().size(), 1u);
  EXPECT_TRUE(b.ledger.unsettled().front()->may_not_exist);
  EXPECT_EQ(b.ledger.holding(), (RunLedger::Span{Decimal(0), Decimal(10)}));
  b.ledger.drop(b.keys.at("a"));
  EXPECT_TRUE(b.ledger.unsettled().empty());
  EXPECT_EQ(b.ledger.holding(), (RunLedger::Span{Decimal(0), Decimal(0)}));

  b.buy("1", "10");
  b.report("1", "2", false);
  b.ledger.ended("1");
  ASSERT_EQ(b.ledger.unsettled().size(), 1u);
  EXPECT_FALSE(b.ledger.unsettled().front()->may_trade);
  EXPECT_EQ(b.ledger.unsettled().front()->fill(), (RunLedger::Span{Decimal(2), Decimal(10)}));
  EXPECT_FALSE(b.ledger.exact());
}

// A settled order leaves the live entries, yet a late report of it is still the run's
// and changes nothing.
TEST(RunLedgerEntries, SettledOrdersStayKnown) {
  Book b;
  b.buy("1", "10");
  b.report("1", "10", true);
  EXPECT_TRUE(b.ledger.entries().empty());
  EXPECT_TRUE(b.ledger.is_own("1"));
  b.report("1", "10", true);
  EXPECT_EQ(b.ledger.holding().least, Decimal(10));
  EXPECT_TRUE(b.ledger.exact());
  EXPECT_FALSE(b.ledger.is_own("2"));
}

// The cycle's figures: what its buys and sells filled and their values; an open span
// makes them estimates.
TEST(RunLedgerEntries, CycleFigures) {
  Book b;
  b.buy("1", "10", "2");
  b.ledger.report("1",
                  Report{Decimal(10), Decimal(10), Decimal(20), Decimal("0.02"), "USDT", true});
  b.sell("2", "10", "2");
  b.ledger.report("2", Report{Decimal(4), Decimal(4), Decimal("8.4"), Decimal(0), "USDT", false});
  RunLedger::CycleFigures cycle = b.ledger.cycle(1);
  EXPECT_EQ(cycle.buy_quote, Decimal(20));
  EXPECT_EQ(cycle.bought.least, Decimal(10));
  EXPECT_EQ(cycle.sell_filled, Decimal(4));
  EXPECT_FALSE(cycle.exact);
  b.ledger.report("2", Report{Decimal(10), Decimal(6), Decimal("20.4"), Decimal(0), "USDT", true});
  cycle = b.ledger.cycle(1);
  EXPECT_TRUE(cycle.exact);
  EXPECT_EQ(cycle.sell_quote, Decimal("20.4"));
  EXPECT_EQ(realised_result(b.ledger.sums()), Decimal("0.38"));
}

}  // namespace
}  // namespace alpha
