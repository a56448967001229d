// The history's figures from known journals, the cumulative volume, the totals, the
// cost per 1000 USDT and its display rounding, the UTC times and the CSV export's bytes.

#include "frontend/run_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/comma_locale.h"
#include "support/memory_journal.h"

namespace alpha {
namespace {

using test::journal_fill;
using test::journal_order;
using test::journal_run;
using test::known_journal;

std::optional<Decimal> dec(const char* text) {
  return Decimal(text);
}

TEST(RunHistory, FiguresOfTheKnownJournal) {
  auto journal = known_journal();
  const auto history = load_run_history(journal);
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->incomplete.empty());
  ASSERT_EQ(history->runs.size(), 3u);

  const struct {
    JournalId id;
    bool ended;
    std::string ending;
    int cycles;
    const char* volume;
    const char* fees;
    std::vector<std::string> unvalued;
    std::optional<Decimal> result;
    bool estimated;
    std::optional<Decimal> cost;
  } expected[] = {
      // No result at the end: sells minus buys minus USDT commissions; nothing held.
      {3, true, "STOPPED_ERROR", 1, "10.00", "0.01", {"BNB"}, dec("-0.01"), true, dec("1")},
      // Never ended: volume and cycles from the fills; the 3.996 KOGE still held count
      // at the last fill's 2.5: 9.95004 - 20.0 - 0.01 + 9.99.
      {2, false, "", 1, "20.0", "0.03", {}, dec("-0.06996"), true, dec("3.498")},
      // Ended with its result; the KOGE commissions valued at 0.5.
      {1, true, "STOPPED_SUCCESS", 2, "20.00", "0.04", {}, dec("-0.05"), false, dec("2.5")},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& want = expected[i];
    const RunFigures& run = history->runs[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(run.id, want.id);
    EXPECT_EQ(run.token, "KOGE");
    EXPECT_EQ(run.ended, want.ended);
    EXPECT_EQ(run.ending, want.ending);
    EXPECT_EQ(run.cycles, want.cycles);
    EXPECT_EQ(run.volume.to_string(), want.volume);
    EXPECT_EQ(run.fees, Decimal(want.fees)) << run.fees;
    EXPECT_EQ(run.unvalued_fee_assets, want.unvalued);
    EXPECT_EQ(run.result, want.result);
    EXPECT_EQ(run.result_estimated, want.estimated);
    EXPECT_EQ(run.cost_per_1000, want.cost);
  }
  EXPECT_EQ(history->runs[2].started_at_ms, test::kRun1Start);
}

TEST(RunHistory, FiguresAtTheEdges) {
  const JournalTime t = test::kRun1Start;
  JournalRun ended_empty = journal_run(1, t);
  ended_empty.end = JournalRunEnd{t, "STOPPED_SUCCESS", 0, Decimal("0"), Decimal("0")};
  JournalRun unended = journal_run(2, t);
  JournalRun recovery = journal_run(3, t, true);
  JournalRun profit = journal_run(4, t);
  profit.end = JournalRunEnd{t, "STOPPED_SUCCESS", 1, Decimal("10"), Decimal("0.1")};
  JournalRun no_sell_cycle = journal_run(5, t);

  const struct {
    const char* name;
    JournalRun run;
    std::vector<JournalOrder> orders;
    std::vector<JournalFill> fills;
    int cycles;
    const char* volume;
    std::optional<Decimal> result;
    bool estimated;
    std::optional<Decimal> cost;
  } cases[] = {
      // No volume: no cost, even with a result.
      {"ended without volume", ended_empty, {}, {}, 0, "0", dec("0"), false, std::nullopt},
      // Nothing known at all.
      {"never ended, no fill", unended, {}, {}, 0, "0", std::nullopt, false, std::nullopt},
      // A clean-up selling tokens of an earlier run: selling what it never bought is no
      // gain, so the tokens it gave away count against the sale.
      {"recovery sale",
       recovery,
       {journal_order(7, 3, 0, "SELL", "2.5", "4", t, "9", "FILLED", "4", "10.0", "0", "")},
       {journal_fill(7, "SELL", "2.5", "4", "0", "", t)},
       0,
       "0",
       dec("0"),
       true,
       std::nullopt},
      // A profit is a negative cost.
      {"profit", profit, {}, {}, 1, "10", dec("0.1"), false, dec("-10")},
      // A sell outside a cycle (a sweep, cycle 0) completes no cycle.
      {"sweep sale",
       no_sell_cycle,
       {journal_order(8, 5, 1, "BUY", "2", "5", t, "1", "FILLED", "5", "10", "0", ""),
        journal_order(9, 5, 0, "SELL", "2", "5", t, "2", "FILLED", "5", "10", "0", "")},
       {journal_fill(8, "BUY", "2", "5", "0", "", t),
        journal_fill(9, "SELL", "2", "5", "0", "", t)},
       0,
       "10",
       dec("0"),
       true,
       dec("0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunFigures run = run_figures(c.run, c.orders, c.fills);
    EXPECT_EQ(run.cycles, c.cycles);
    EXPECT_EQ(run.volume.to_string(), c.volume);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.result_estimated, c.estimated);
    EXPECT_EQ(run.cost_per_1000, c.cost);
  }
}

TEST(RunHistory, CostPerThousandAndItsDisplay) {
  const struct {
    const char* result;
    const char* volume;
    std::string shown;
  } cases[] = {
      {"-0.05", "20", "2.50"},
      {"0.1", "10", "-10.00"},
      {"-1", "0", "-"},
      {"-0.02345", "10", "2.34"},  // half-even: 2.345 shows 2.34
      {"-0.02355", "10", "2.36"},  // and 2.355 shows 2.36
      // 28 digits: one third of a cent per 1000 USDT, never via a double.
      {"-1", "3000", "0.33"},
      {"-123456789.123456789", "987654321.987654321", "125.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(format_money(cost_per_1000(Decimal(c.result), Decimal(c.volume))), c.shown);
  }
  EXPECT_EQ(*cost_per_1000(Decimal("-1"), Decimal("3")), Decimal("333.3333333333333333333333333"));
}

TEST(RunHistory, CumulativeVolumeOldestFirstAndTotals) {
  auto journal = known_journal();
  const auto history = load_run_history(journal);
  ASSERT_TRUE(history);
  const auto series = cumulative_volume_series(history->runs);
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].to_string(), "20.00");
  EXPECT_EQ(series[1].to_string(), "40.00");
  EXPECT_EQ(series[2].to_string(), "50.00");

  const HistoryTotals totals = history_totals(history->runs);
  EXPECT_EQ(totals.runs_counted, 3);
  EXPECT_EQ(totals.volume, Decimal("50"));
  EXPECT_EQ(totals.result, Decimal("-0.12996"));
  EXPECT_TRUE(totals.estimated);
  EXPECT_EQ(totals.cost_per_1000, dec("2.5992"));
  EXPECT_EQ(format_money(totals.cost_per_1000), "2.60");

  EXPECT_TRUE(cumulative_volume_series({}).empty());
  EXPECT_FALSE(history_totals({}).cost_per_1000);
}

TEST(RunHistory, UnreadableJournalParts) {
  auto journal = known_journal();
  journal.orders_unreadable.insert(2);
  auto history = load_run_history(journal);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->incomplete, std::vector<JournalId>{2});
  ASSERT_EQ(history->runs.size(), 3u);
  EXPECT_EQ(history->runs[1].cycles, 0);  // its cycles come from the orders

  journal.runs_unreadable = true;
  EXPECT_FALSE(load_run_history(journal));
}

TEST(RunHistory, Iso8601Utc) {
  const struct {
    JournalTime ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {test::kRun1Start + 1, "2026-12-14T08:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {4107542399999, "2100-02-28T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_iso8601_utc(c.ms), c.text) << c.ms;
}

TEST(RunHistory, OrdersCsvExactBytes) {
  const JournalTime t = test::kRun2Start;
  std::vector<JournalOrder> orders = known_journal().orders[2];
  orders.resize(2);
  // What a field needs quoting for, an unknown order id, an outcome still unwritten, and
  // decimals whose exact text has an exponent.
  JournalOrder odd = journal_order(24, 2, 0, "SELL", "1E-8", "0E-8", t + 1, "", "A,\"B\"\r\nC", "0",
                                   "0", "1.23E+5", "KO,GE");
  odd.outcome = "";
  odd.order_id = std::nullopt;
  orders.push_back(odd);

  const std::string expected =
      "placed_at,run_id,cycle,side,price,quantity,outcome,order_id,status,filled_quantity,"
      "filled_quote,commission,commission_asset\r\n"
      "2026-12-15T09:30:01.000Z,2,1,BUY,2.5,4,placed,2001,FILLED,4,10.0,0.004,KOGE\r\n"
      "2026-12-15T09:30:06.000Z,2,1,SELL,2.49,3.996,placed,2002,FILLED,3.996,9.95004,0.01,"
      "USDT\r\n"
      "2026-12-15T09:30:00.001Z,2,0,SELL,1E-8,0E-8,,,\"A,\"\"B\"\"\r\nC\",0,0,1.23E+5,"
      "\"KO,GE\"\r\n";
  EXPECT_EQ(orders_csv(orders), expected);
  // The same bytes whatever the numeric locale.
  test::CommaDecimalLocale comma;
  ASSERT_TRUE(comma.active()) << comma.problem();
  EXPECT_EQ(orders_csv(orders), expected);

  EXPECT_EQ(orders_csv({}), std::string(ORDERS_CSV_HEADER) + "\r\n");
}

TEST(RunHistory, CsvQuotesExactlyTheFieldsThatNeedIt) {
  const struct {
    const char* status;
    const char* field;
  } cases[] = {
      {"FILLED", "FILLED"},
      {"", ""},
      {"A,B", "\"A,B\""},
      {"say \"x\"", "\"say \"\"x\"\"\""},
      {"A\nB", "\"A\nB\""},
      {"A\rB", "\"A\rB\""},
      {" padded ", " padded "},
      {"'single'", "'single'"},
      {"\xe6\x88\x90\xe4\xba\xa4", "\xe6\x88\x90\xe4\xba\xa4"},  // UTF-8 as is
  };
  for (const auto& c : cases) {
    JournalOrder order =
        journal_order(1, 2, 3, "BUY", "1", "2", 0, "7", c.status, "0", "0", "0", "USDT");
    EXPECT_EQ(orders_csv({order}), std::string(ORDERS_CSV_HEADER) +
                                       "\r\n1970-01-01T00:00:00.000Z,2,3,BUY,1,2,placed,7," +
                                       c.field + ",0,0,0,USDT\r\n")
        << c.status;
  }
}

// The exchange's texts that a spreadsheet would run as a formula get a leading quote;
// numbers, negative ones too, stay numbers.
TEST(RunHistory, CsvKeepsFormulasOfTheExchangeAsText) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {"=1+2", "'=1+2"},
      {"+SUM(A1)", "'+SUM(A1)"},
      {"-2+3", "'-2+3"},
      {"@cmd", "'@cmd"},
      {"\tX", "'\tX"},
      {"\rX", "\"'\rX\""},
      {"=HYPERLINK(\"a\",\"b\")", "\"'=HYPERLINK(\"\"a\"\",\"\"b\"\")\""},
      {"A=1", "A=1"},
      {"'=x", "'=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JournalOrder order = journal_order(1, 2, 3, c.text, "-0.12", "-1E+2", 0, c.text, c.text, "-0.5",
                                       "-0.12", "-0.001", c.text);
    order.outcome = c.text;
    const std::string f = c.field;
    EXPECT_EQ(orders_csv({order}), std::string(ORDERS_CSV_HEADER) +
                                       "\r\n1970-01-01T00:00:00.000Z,2,3," + f + ",-0.12,-1E+2," +
                                       f + "," + f + "," + f + ",-0.5,-0.12,-0.001," + f + "\r\n");
  }
}

}  // namespace
}  // namespace alpha
