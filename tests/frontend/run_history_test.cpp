// The history's figures from known journals, the cumulative volume, the totals, the
// cost per 1000 USDT and its display rounding, the UTC times and the CSV export's bytes.

#include "frontend/run_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/comma_locale.h"
#include "support/memory_journal.h"
#include "support/time_zone.h"

namespace alpha {
namespace {

using test::journal_fill;
using test::journal_order;
using test::journal_run;
using test::known_journal;

std::optional<Decimal> dec(const char* text) {
  return Decimal(text);
}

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

// Fees are an estimate where an execution of an order is missing (its fills add up to
// less than the order's last "z") or a buy was counted without reports; a day with such
// a run says so too.
TEST(RunHistory, FeesWithAMissingExecutionAreAnEstimate) {
  const JournalTime t = test::kRun1Start;
  JournalOrder found_buy = journal_order(3, 1, 1, "BUY", "2", "5", t, "", "", "0", "0", "0", "");
  found_buy.order_id = std::nullopt;
  found_buy.outcome = std::string(JOURNAL_FOUND);
  const auto buy = [t](const char* filled) {
    return journal_order(1, 1, 1, "BUY", "2", "5", t, "1", "FILLED", filled, "10", "0.005", "KOGE");
  };
  const struct {
    const char* name;
    std::vector<JournalOrder> orders;
    std::vector<JournalFill> fills;
    const char* fees;
    bool estimated;
  } cases[] = {
      {"every execution",
       {buy("5")},
       {journal_fill(1, "BUY", "2", "2", "0.002", "KOGE", t),
        journal_fill(1, "BUY", "2", "3", "0.003", "KOGE", t)},
       "0.010",
       false},
      // z went from 2 to 5 in one report that said l = 2: one execution never arrived.
      {"gap in z",
       {buy("5")},
       {journal_fill(1, "BUY", "2", "2", "0.002", "KOGE", t),
        journal_fill(1, "BUY", "2", "2", "0.002", "KOGE", t)},
       "0.008",
       true},
      // Only a report without a trade told what the order filled.
      {"no execution seen", {buy("5")}, {}, "0", true},
      {"nothing filled", {buy("0")}, {}, "0", false},
      {"buy found without reports", {found_buy}, {}, "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunFigures run = run_figures(test::journal_run(1, t), c.orders, c.fills);
    EXPECT_EQ(run.fees, Decimal(c.fees));
    EXPECT_EQ(run.fees_estimated, c.estimated);
    RunFigures exact = run;
    exact.fees_estimated = false;
    const auto days = day_figures({exact, run}, utc_day);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].fees_estimated, c.estimated);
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

const std::string kBom = "\xEF\xBB\xBF";
const std::string kOrdersHeaderUtc =
    kBom +
    "下单时间 (UTC),轮次,方向,价格,数量,结果,订单号,状态,成交数量,成交额,手续费,手续费币种\r\n";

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

  const std::string rows =
      ",1,BUY,2.5,4,已下单,2001,FILLED,4,10.0,0.004,KOGE\r\n"
      "{1},1,SELL,2.49,3.996,已下单,2002,FILLED,3.996,9.95004,0.01,USDT\r\n"
      "{2},0,SELL,1E-8,0E-8,,,\"A,\"\"B\"\"\r\nC\",0,0,1.23E+5,\"KO,GE\"\r\n";
  const auto with_times = [&](const std::string& first, const std::string& second,
                              const std::string& third) {
    std::string text = first + rows;
    text.replace(text.find("{1}"), 3, second);
    text.replace(text.find("{2}"), 3, third);
    return text;
  };
  const std::string expected_utc =
      kOrdersHeaderUtc +
      with_times("2026-12-15 09:30:01.000", "2026-12-15 09:30:06.000", "2026-12-15 09:30:00.001");
  EXPECT_EQ(orders_csv(orders, DayClock::Exchange), expected_utc);
  // The same bytes whatever the numeric locale.
  {
    test::CommaDecimalLocale comma;
    ASSERT_TRUE(comma.active()) << comma.problem();
    EXPECT_EQ(orders_csv(orders, DayClock::Exchange), expected_utc);
  }
  // On the local calendar, in Shanghai: eight hours on, and the header says so.
  test::TimeZone shanghai("Asia/Shanghai");
  EXPECT_EQ(orders_csv(orders, DayClock::Local),
            kBom +
                "下单时间 (本地时间),轮次,方向,价格,数量,结果,订单号,状态,成交数量,成交额,"
                "手续费,手续费币种\r\n" +
                with_times("2026-12-15 17:30:01.000", "2026-12-15 17:30:06.000",
                           "2026-12-15 17:30:00.001"));

  EXPECT_EQ(orders_csv({}, DayClock::Exchange), kOrdersHeaderUtc);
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
    EXPECT_EQ(orders_csv({order}, DayClock::Exchange),
              kOrdersHeaderUtc + "1970-01-01 00:00:00.000,3,BUY,1,2,已下单,7," + c.field +
                  ",0,0,0,USDT\r\n")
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
      // One cell too where ";" separates the list, and no formula after any separator.
      {"a;b", "\"a;b\""},
      {"X;=HYPERLINK(\"a\")", "\"X;'=HYPERLINK(\"\"a\"\")\""},
      {"X,+1;@c", "\"X,'+1;'@c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JournalOrder order = journal_order(1, 2, 3, c.text, "-0.12", "-1E+2", 0, c.text, c.text, "-0.5",
                                       "-0.12", "-0.001", c.text);
    const std::string f = c.field;
    EXPECT_EQ(orders_csv({order}, DayClock::Exchange),
              kOrdersHeaderUtc + "1970-01-01 00:00:00.000,3," + f + ",-0.12,-1E+2,已下单," + f +
                  "," + f + ",-0.5,-0.12,-0.001," + f + "\r\n");

    // The token of a run, from the token list, is guarded the same way.
    RunFigures run;
    run.token = c.text;
    run.ended = true;
    run.ending = "STOPPED_SUCCESS";
    run.unvalued_fee_assets = {c.text};
    const std::string runs = runs_csv({run}, DayClock::Exchange);
    EXPECT_EQ(runs.substr(runs.find("\r\n") + 2),
              "1970-01-01 00:00:00," + f + ",0,0,0,未知,-,成功完成,否," + f + ",否\r\n");
  }
}

// The runs and days tables as a user keeps them: the window's column names, exact
// figures, "未知" for a result nobody knows, an estimate said in its own column.
TEST(RunHistory, RunsAndDaysCsvExactBytes) {
  auto journal = known_journal();
  const auto history = load_run_history(journal);
  ASSERT_TRUE(history);
  std::vector<RunFigures> runs = history->runs;
  RunFigures never = runs.back();  // a run with neither an end's result nor a fill
  never.id = 9;
  never.token = "A,B";
  never.result = std::nullopt;
  never.cost_per_1000 = std::nullopt;
  never.result_estimated = false;
  never.volume = Decimal(0);
  never.fees = Decimal(0);
  never.unvalued_fee_assets.clear();
  never.ended = false;
  never.fees_estimated = true;
  runs.insert(runs.begin(), never);

  const std::string runs_expected =
      kBom +
      "开始时间 (UTC),代币,轮次,成交量 (USDT),手续费 (USDT),净结果 (USDT),每1000 USDT成本,"
      "结束状态,净结果为估算,未计价的手续费币种,手续费为估算\r\n"
      "2026-12-14 08:00:00,\"A,B\",2,0,0,未知,-,未结束,否,,是\r\n"
      "2026-12-16 10:15:00,KOGE,1,10.00,0.01,-0.01,1.00,其他 (STOPPED_ERROR),是,BNB,否\r\n"
      "2026-12-15 09:30:00,KOGE,1,20.0,0.0300,-0.06996,3.50,未结束,是,,否\r\n"
      "2026-12-14 08:00:00,KOGE,2,20.00,0.040,-0.05,2.50,成功完成,否,,否\r\n";
  EXPECT_EQ(runs_csv(runs, DayClock::Exchange), runs_expected);

  const std::string days_expected =
      kBom +
      "日期 (UTC),运行次数,成交量 (USDT),手续费 (USDT),净结果 (USDT),每1000 USDT成本,"
      "净结果为估算,手续费为估算\r\n"
      "2026-12-16,1,10.00,0.01,-0.01,1.00,是,否\r\n"
      "2026-12-15,1,20.0,0.0300,-0.06996,3.50,是,否\r\n"
      "2026-12-14,2,20.00,0.040,-0.05,2.50,否,是\r\n";
  EXPECT_EQ(days_csv(day_figures(runs, DayClock::Exchange), DayClock::Exchange), days_expected);

  EXPECT_EQ(days_csv({}, DayClock::Local),
            kBom +
                "日期 (本地时间),运行次数,成交量 (USDT),手续费 (USDT),净结果 (USDT),"
                "每1000 USDT成本,净结果为估算,手续费为估算\r\n");
}

// The exchange's day begins at 00:00 UTC, 08:00 in Shanghai; the local day at local
// midnight, 16:00 UTC. Runs on either side of both boundaries, on both calendars.
TEST(RunHistory, DayBoundariesAtUtcAndLocalMidnight) {
  test::TimeZone shanghai("Asia/Shanghai");
  const struct {
    JournalTime start;
    const char* volume;
    const char* utc_time;
    const char* local_time;
  } runs_at[] = {
      {1797206399999, "1", "2026-12-13 23:59:59", "2026-12-14 07:59:59"},
      {1797206400000, "2", "2026-12-14 00:00:00", "2026-12-14 08:00:00"},
      {1797263999999, "4", "2026-12-14 15:59:59", "2026-12-14 23:59:59"},
      {1797264000000, "8", "2026-12-14 16:00:00", "2026-12-15 00:00:00"},
  };
  std::vector<RunFigures> runs;  // newest first
  for (const auto& r : runs_at) {
    SCOPED_TRACE(r.utc_time);
    EXPECT_EQ(time_on(DayClock::Exchange, r.start), r.utc_time);
    EXPECT_EQ(time_on(DayClock::Local, r.start), r.local_time);
    EXPECT_EQ(day_on(DayClock::Exchange, r.start), std::string(r.utc_time).substr(0, 10));
    EXPECT_EQ(day_on(DayClock::Local, r.start), std::string(r.local_time).substr(0, 10));
    runs.insert(runs.begin(), day_run(r.start, r.volume, "0", dec("-0.01")));
  }

  const struct {
    DayClock clock;
    std::vector<std::pair<std::string, std::string>> days;  // day, volume; newest first
  } calendars[] = {
      {DayClock::Exchange, {{"2026-12-14", "14"}, {"2026-12-13", "1"}}},
      {DayClock::Local, {{"2026-12-15", "8"}, {"2026-12-14", "7"}}},
  };
  for (const auto& calendar : calendars) {
    SCOPED_TRACE(day_clock_name(calendar.clock));
    const auto days = day_figures(runs, calendar.clock);
    ASSERT_EQ(days.size(), calendar.days.size());
    for (std::size_t i = 0; i < days.size(); ++i) {
      EXPECT_EQ(days[i].day, calendar.days[i].first);
      EXPECT_EQ(days[i].volume, Decimal(calendar.days[i].second));
    }
  }

  // "今日" at 07:00 in Shanghai: the exchange's day is still yesterday's (it began at
  // 08:00 the day before); the local day began seven hours ago.
  const struct {
    JournalTime now;
    DayClock clock;
    const char* today;
  } todays[] = {
      {1797202800000, DayClock::Exchange, "1"},               // 12-13 23:00 UTC
      {1797202800000, DayClock::Local, "7"},                  // 12-14 07:00 local
      {1797206400000, DayClock::Exchange, "14"},              // 12-14 00:00 UTC
      {1797264000000 - 1, DayClock::Local, "7"},              // 12-14 23:59:59.999 local
      {1797264000000, DayClock::Local, "8"},                  // 12-15 00:00 local
      {1797264000000 + 28'800'000, DayClock::Exchange, "0"},  // 12-15 00:00 UTC
  };
  for (const auto& t : todays) {
    EXPECT_EQ(volume_of_today(runs, t.now, t.clock), Decimal(t.today))
        << t.now << " " << day_clock_name(t.clock);
  }
}

TEST(RunHistory, DayClockSetting) {
  EXPECT_EQ(day_clock_from_setting("local"), DayClock::Local);
  EXPECT_EQ(day_clock_from_setting("utc"), DayClock::Exchange);
  EXPECT_EQ(day_clock_from_setting(""), DayClock::Exchange);
  EXPECT_EQ(day_clock_from_setting("Local"), DayClock::Exchange);
  EXPECT_EQ(day_clock_setting(DayClock::Local), "local");
  EXPECT_EQ(day_clock_setting(DayClock::Exchange), "utc");
}

}  // namespace
}  // namespace alpha

namespace alpha {
namespace {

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
