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

namespace alpha {
namespace {

RunFigures day_run(JournalTime start, const char* volume, const char* fees,
                   std::optional<Decimal> result, bool estimated = false) {
  RunFigures run;
  run.started_at_ms = start;
  run.volume = Decimal(volume);
  run.fees = Decimal(fees);
  run.result = std::move(result);
  run.result_estimated = estimated;
  return run;
}

// Days of a fixed zone: the test does not depend on the machine's.
std::string utc_day(JournalTime ms) {
  return format_iso8601_utc(ms).substr(0, 10);
}

TEST(RunHistory, DaysAddTheirRunsNewestDayFirst) {
  constexpr JournalTime kDay = 86'400'000;
  constexpr JournalTime kMonday = 1797235200000;  // 2026-12-14 08:00 UTC
  // Newest first, as the journal lists them; the first day ends just before midnight.
  const std::vector<RunFigures> runs = {
      day_run(kMonday + kDay + 1000, "30", "0.03", dec("-0.09"), true),
      day_run(kMonday + 16 * 3'600'000 - 1, "10", "0.01", std::nullopt),
      day_run(kMonday + 60'000, "20", "0.02", dec("-0.05")),
      day_run(kMonday, "20", "0.02", dec("-0.03")),
  };
  const auto days = day_figures(runs, utc_day);
  ASSERT_EQ(days.size(), 2u);
  const struct {
    const char* day;
    int runs;
    const char* volume;
    const char* fees;
    const char* result;
    int with_result;
    bool estimated;
    std::optional<Decimal> cost;
  } expected[] = {
      {"2026-12-15", 1, "30", "0.03", "-0.09", 1, true, dec("3")},
      // The run without a result adds its volume, not to the cost: 0.08 / 40 x 1000.
      {"2026-12-14", 3, "50", "0.05", "-0.08", 2, false, dec("2")},
  };
  for (std::size_t i = 0; i < days.size(); ++i) {
    SCOPED_TRACE(expected[i].day);
    EXPECT_EQ(days[i].day, expected[i].day);
    EXPECT_EQ(days[i].runs, expected[i].runs);
    EXPECT_EQ(days[i].volume, Decimal(expected[i].volume));
    EXPECT_EQ(days[i].fees, Decimal(expected[i].fees));
    EXPECT_EQ(days[i].result, Decimal(expected[i].result));
    EXPECT_EQ(days[i].runs_with_result, expected[i].with_result);
    EXPECT_EQ(days[i].estimated, expected[i].estimated);
    EXPECT_EQ(days[i].cost_per_1000, expected[i].cost);
  }
  EXPECT_EQ(volume_of_day(runs, "2026-12-14", utc_day), Decimal(50));
  EXPECT_EQ(volume_of_day(runs, "2026-12-16", utc_day), Decimal(0));
}

TEST(RunHistory, EndingsAndOutcomesInTheWindowsWords) {
  const struct {
    bool ended;
    bool recovery;
    const char* ending;
    const char* shown;
  } endings[] = {
      {true, false, "STOPPED_SUCCESS", "成功完成"},
      {true, false, "STOPPED_FATAL_ERROR", "异常终止"},
      {true, false, "STOPPED_NETWORK_ERROR", "网络中断"},
      {true, false, "STOPPED_AWAITING_FUNDS", "余额不足"},
      {true, false, "STOPPED_LOSS_LIMIT", "达到亏损上限"},
      {true, false, "STOPPED_LOGIN_EXPIRED", "登录已失效"},
      {true, false, "RECOVERED", "已恢复"},
      {false, false, "", "未结束"},
      {true, true, "STOPPED_SUCCESS", "恢复: 成功完成"},
      {true, false, "STOPPED_ELSEWHERE", "其他 (STOPPED_ELSEWHERE)"},
  };
  for (const auto& e : endings) {
    RunFigures run;
    run.ended = e.ended;
    run.recovery = e.recovery;
    run.ending = e.ending;
    EXPECT_EQ(ending_text(run), e.shown) << e.ending;
  }
  const std::pair<const char*, const char*> outcomes[] = {
      {"placed", "已下单"}, {"unknown", "未知"}, {"found", "已找到"},  {"refused", "被拒绝"},
      {"absent", "未找到"}, {"", "-"},           {"odd", "其他 (odd)"}};
  for (const auto& [outcome, shown] : outcomes)
    EXPECT_EQ(outcome_text(outcome), shown) << outcome;
}

// The one rule of the run's figures across token prices, checked against Python's
// decimal (28 digits, half-even): buy q at p x 1.002 with 0.1% of q in the token, sell
// what is left at p with 0.1% of the proceeds in USDT.
TEST(RunHistory, FillSumsAcrossTokenPrices) {
  const struct {
    const char* price;
    const char* quantity;
    const char* realised;    // sells - buys - USDT commissions
    const char* held;        // after the buy's commission and the sell
    const char* fees;        // USDT and token commissions in USDT
    const char* result_low;  // the held tokens at half the price
  } cases[] = {
      {"0.0001", "100000", "-0.0399900000", "0.000", "0.0200100000", "-0.0399900000"},
      {"0.5", "20", "-0.0399900", "0.000", "0.0200100", "-0.0399900"},
      {"3.2", "3.12", "-0.039926016", "0.00000", "0.019977984", "-0.039926016"},
      {"500", "0.02", "-0.03999000", "0.00000", "0.02001000", "-0.03999000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    const Decimal p(c.price);
    const Decimal q(c.quantity);
    const Decimal buy_price = p * Decimal("1.002");
    const Decimal token_fee = q * Decimal("0.001");
    const Decimal sold = q - token_fee;
    const Decimal proceeds = sold * p;
    const std::vector<JournalFill> fills = {
        {1, "1", "BUY", buy_price, q, token_fee, "KOGE", 1},
        {2, "2", "SELL", p, sold, proceeds * Decimal("0.001"), "USDT", 2},
    };
    const FillSums sums = fill_sums(fills, "KOGE");
    EXPECT_EQ(realised_result(sums).to_string(), c.realised);
    EXPECT_EQ(tokens_held(sums).to_string(), c.held);
    EXPECT_EQ(fees_in_usdt(sums).to_string(), c.fees);
    EXPECT_EQ(result_at_price(sums, p / Decimal(2)).to_string(), c.result_low);
  }
}

TEST(RunHistory, LossLimitReachedAtAndBeyondTheLimitOnly) {
  const struct {
    const char* result;
    const char* limit;
    bool reached;
  } cases[] = {
      {"-0.5", "0.5", true}, {"-0.50000001", "0.5", true}, {"-0.49999999", "0.5", false},
      {"0.2", "0.5", false}, {"-100", "0", false},         {"-100", "-1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loss_limit_reached(Decimal(c.result), Decimal(c.limit)), c.reached)
        << c.result << " " << c.limit;
}

}  // namespace
}  // namespace alpha
