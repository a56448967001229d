// The account view: the user's part of the account moves with the user's own trades as
// their reports say, and the run's part of a balance is never more than its fills hold.

#include "core/engine/account_view.h"

#include <gtest/gtest.h>

namespace alpha {
namespace {

AccountView::Execution execution(bool buy, const char* z, const char* l, const char* fee = "0",
                                 bool token_known = true) {
  return {buy, Decimal(z), Decimal(l), Decimal(fee), token_known};
}

struct ReportCase {
  const char* name;
  // The user's orders open at Start: id -> what they had filled then, when said.
  std::map<std::string, std::optional<Decimal>> at_start;
  std::vector<std::pair<std::string, AccountView::Execution>> reports;
  const char* baseline;  // after the reports, from 500 at Start
};

class UserReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(UserReports, MoveTheBaseline) {
  const ReportCase& c = GetParam();
  AccountView view;
  view.set_baseline(Decimal(500), c.at_start);
  for (const auto& [id, e] : c.reports)
    view.note_user_report(id, e);
  EXPECT_EQ(view.baseline(), Decimal(c.baseline));
}

INSTANTIATE_TEST_SUITE_P(
    AccountView, UserReports,
    ::testing::Values(
        // The user's BUY open at Start fills 50 in two executions, 0.05 each in the token.
        ReportCase{"BuyOpenAtStartFills",
                   {{"42", std::nullopt}},
                   {{"42", execution(true, "20", "20", "0.02", false)},
                    {"42", execution(true, "50", "30", "0.03", false)}},
                   "549.95"},
        // It had filled 20 before Start (in the holding then): only the rest counts, even
        // when the first report seen is a later execution.
        ReportCase{"PartFilledBeforeStart",
                   {{"42", Decimal(20)}},
                   {{"42", execution(true, "50", "10", "0", false)}},
                   "530"},
        // Without a word of what it filled before, the first report's own execution is
        // all that is new.
        ReportCase{"FirstReportSeenLate",
                   {{"42", std::nullopt}},
                   {{"42", execution(true, "50", "10", "0", false)}},
                   "510"},
        ReportCase{"ManualSellDuringTheRun",
                   {},
                   {{"77", execution(false, "0", "0")}, {"77", execution(false, "120", "120")}},
                   "380"},
        // A repeated report trades nothing more and pays no second commission.
        ReportCase{"RepeatedReport",
                   {},
                   {{"78", execution(true, "10", "10", "0.01")},
                    {"78", execution(true, "10", "10", "0.01")}},
                   "509.99"},
        // A report that does not name its token may be of another one.
        ReportCase{"TokenUnknown", {}, {{"79", execution(true, "10", "10", "0", false)}}, "500"},
        ReportCase{"NeverBelowZero", {}, {{"80", execution(false, "900", "900")}}, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountView, HeldReportsWaitForThePlacementToSettle) {
  AccountView view;
  view.set_baseline(Decimal(500), {});
  // The run's own buy filled before its reply named it; a user's buy came meanwhile.
  view.hold_report("1", execution(true, "99.8", "99.8"));
  view.hold_report("9", execution(true, "5", "5"));
  EXPECT_EQ(view.baseline(), Decimal(500));
  view.settle_held(std::string("1"));
  EXPECT_EQ(view.baseline(), Decimal(505));
  EXPECT_TRUE(view.is_user_order("9"));
  EXPECT_FALSE(view.is_user_order("1"));
  // The user's order reports again: only what it filled since.
  view.note_user_report("9", execution(true, "8", "3"));
  EXPECT_EQ(view.baseline(), Decimal(508));
}

struct ReadCase {
  const char* name;
  Json entry;
  std::optional<Decimal> position;
  const char* own;
  const char* own_free;
};

class Reading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reading, TheRunsPart) {
  const ReadCase& c = GetParam();
  AccountView view;
  view.set_baseline(Decimal(500), {});
  const AccountView::Holding holding = view.read(c.entry, c.position);
  EXPECT_EQ(holding.own, Decimal(c.own));
  EXPECT_EQ(holding.own_free, Decimal(c.own_free));
}

INSTANTIATE_TEST_SUITE_P(
    AccountView, Reading,
    ::testing::Values(
        ReadCase{"AboveTheBaseline",
                 {{"amount", "600"}, {"free", "550"}, {"locked", "50"}},
                 std::nullopt,
                 "100",
                 "100"},
        // The fills say 60: a deposit or the user's unreported buy is not the run's.
        ReadCase{"BoundedByTheFills",
                 {{"amount", "600"}, {"free", "600"}, {"locked", "0"}},
                 Decimal(60),
                 "60",
                 "60"},
        ReadCase{"LockedIsNotFree",
                 {{"amount", "600"}, {"free", "530"}, {"locked", "70"}},
                 std::nullopt,
                 "100",
                 "100"},
        ReadCase{"MostlyLocked", {{"free", "40"}, {"locked", "560"}}, std::nullopt, "100", "40"},
        // The user sold 110 of the baseline unseen; the run's 60, known by its fills,
        // are still in the account.
        ReadCase{"BelowTheBaseline",
                 {{"amount", "450"}, {"free", "450"}, {"locked", "0"}},
                 Decimal(60),
                 "60",
                 "60"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BoundsCase {
  const char* name;
  Json entry;
  AccountView::RunBounds run;
  const char* own;
  const char* own_free;
  const char* unexplained;
};

class ReadingWithinBounds : public ::testing::TestWithParam<BoundsCase> {};

// The baseline is 500, of which the user holds 300 free.
TEST_P(ReadingWithinBounds, TheRunsPart) {
  const BoundsCase& c = GetParam();
  AccountView view;
  view.set_baseline(Decimal(500), {});
  const AccountView::Holding holding = view.read(c.entry, c.run);
  EXPECT_EQ(holding.own, Decimal(c.own));
  EXPECT_EQ(holding.own_free, Decimal(c.own_free));
  EXPECT_EQ(holding.unexplained, Decimal(c.unexplained));
}

AccountView::RunBounds bounds(std::optional<Decimal> most, const char* least, const char* in_sells,
                              bool exact) {
  return AccountView::RunBounds{std::move(most), Decimal(least), Decimal(in_sells), exact,
                                Decimal("0.01")};
}

INSTANTIATE_TEST_SUITE_P(
    AccountView, ReadingWithinBounds,
    ::testing::Values(
        // The run's 100 sit in its open sell: the user's free tokens are not sold beside it.
        BoundsCase{"AnOpenSellLocksTheRunsPart",
                   {{"amount", "600"}, {"free", "500"}, {"locked", "100"}},
                   bounds(Decimal(100), "100", "100", true),
                   "100",
                   "0",
                   "0"},
        // Its report is missing, the exchange has not locked it yet: still not free.
        BoundsCase{"ASellWithoutReportsIsNotFreeEither",
                   {{"amount", "600"}, {"free", "600"}, {"locked", "0"}},
                   bounds(Decimal(100), "0", "100", false),
                   "100",
                   "0",
                   "0"},
        // Reports missing, the account within what the run can hold: the account tells.
        BoundsCase{"WithinTheBoundsTheAccountTells",
                   {{"amount", "560"}, {"free", "560"}, {"locked", "0"}},
                   bounds(Decimal(100), "0", "0", false),
                   "60",
                   "60",
                   "0"},
        // The user's fill came unseen: 1300 above the baseline, the run can have 100 and
        // surely has 20. Only the 20 are the run's; the other 80 are named, not sold.
        BoundsCase{"MoreThanTheRunCanHoldIsUnexplained",
                   {{"amount", "1800"}, {"free", "1800"}, {"locked", "0"}},
                   bounds(Decimal(100), "20", "0", false),
                   "20",
                   "20",
                   "80"},
        BoundsCase{"NothingSureIsNothingToSell",
                   {{"amount", "1800"}, {"free", "1800"}, {"locked", "0"}},
                   bounds(Decimal(100), "-40", "0", false),
                   "0",
                   "0",
                   "100"},
        // The user sold 300 unseen: the account shows less above the baseline than the
        // run surely holds. Selling what it surely holds never takes the user's.
        BoundsCase{"LessThanTheRunSurelyHoldsIsUnexplained",
                   {{"amount", "350"}, {"free", "350"}, {"locked", "0"}},
                   bounds(Decimal(100), "50", "0", false),
                   "50",
                   "50",
                   "50"},
        // A commission's rounding is no trade of the user's.
        BoundsCase{"DustExplainsItself",
                   {{"amount", "549.995"}, {"free", "549.995"}, {"locked", "0"}},
                   bounds(Decimal(100), "50", "0", false),
                   "49.995",
                   "49.995",
                   "0"},
        // With every report known the fills are the run's position, whatever the account.
        BoundsCase{"ExactFillsNeedNoExplaining",
                   {{"amount", "1800"}, {"free", "1800"}, {"locked", "0"}},
                   bounds(Decimal(100), "100", "0", true),
                   "100",
                   "100",
                   "0"},
        // Every report known, the user sold 250 unseen: the run's 100 are still there.
        BoundsCase{"ExactFillsUnderAnUnseenSaleOfTheUsers",
                   {{"amount", "350"}, {"free", "350"}, {"locked", "0"}},
                   bounds(Decimal(100), "100", "0", true),
                   "100",
                   "100",
                   "0"},
        // Less in the account than the run bought: no more than the account holds.
        BoundsCase{"ExactFillsNeverAboveTheAccount",
                   {{"amount", "60"}, {"free", "40"}, {"locked", "20"}},
                   bounds(Decimal(100), "100", "0", true),
                   "60",
                   "40",
                   "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountView, ABalanceThatIsNoNumberIsNoReading) {
  AccountView view;
  view.set_baseline(Decimal(0), {});
  EXPECT_THROW(view.read(Json{{"free", "lots"}}, std::nullopt), std::invalid_argument);
  EXPECT_EQ(view.read(std::nullopt, std::nullopt).own, Decimal(0));
}

}  // namespace
}  // namespace alpha
