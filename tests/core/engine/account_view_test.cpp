// The account view: the user's part of the account moves with the user's own trades as
// their reports say; a balance entry reads as the account shows it.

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

struct BalanceCase {
  const char* name;
  std::optional<Json> entry;
  const char* held;
  const char* free;
  const char* locked;
};

class Balances : public ::testing::TestWithParam<BalanceCase> {};

// What the run may sell of it is the ledger's to say (run_ledger_test): the entry only
// gives the account's figures.
TEST_P(Balances, AreReadAsTheAccountShowsThem) {
  const BalanceCase& c = GetParam();
  const AccountView::Balance balance = AccountView::balance(c.entry);
  EXPECT_EQ(balance.held, Decimal(c.held));
  EXPECT_EQ(balance.free, Decimal(c.free));
  EXPECT_EQ(balance.locked, Decimal(c.locked));
}

INSTANTIATE_TEST_SUITE_P(
    AccountView, Balances,
    ::testing::Values(
        BalanceCase{"NoEntryHoldsNothing", std::nullopt, "0", "0", "0"},
        BalanceCase{"FreeAndLocked", Json{{"amount", "600"}, {"free", "530"}, {"locked", "70"}},
                    "600", "530", "70"},
        // "amount" is not promised: free plus locked is the holding then.
        BalanceCase{"WithoutAmount", Json{{"free", "40"}, {"locked", "560"}}, "600", "40", "560"},
        // An amount behind the other two (a transfer in flight) is no more than they say.
        BalanceCase{"AmountBehind", Json{{"amount", "10"}, {"free", "20"}}, "20", "20", "0"},
        BalanceCase{"NumbersAsJsonNumbers", Json{{"free", 12.5}, {"locked", 0}}, "12.5", "12.5",
                    "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountView, ABalanceThatIsNoNumberIsNoReading) {
  EXPECT_THROW(AccountView::balance(Json{{"free", "lots"}}), std::invalid_argument);
  EXPECT_THROW(AccountView::balance(Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace alpha
