/*
 * Exercises the SQLite journal through its own writes and reads, and through a second plain
 * connection that inspects or alters the file from outside. Most record tests begin a run, store
 * an order's intent, then its outcome with the exchange's id, then execution reports. Writes are
 * queued, so a flush comes before the reads that check final contents. The exchange's id ties
 * reports to an order, and the order belongs to the run that stored its intent. The remaining
 * tests cover the file itself: an older schema, permissions, unusable files, simultaneous opening
 * and failing writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/journal/sqlite_journal.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. Callers
// therefore follow it with ASSERT_TRUE before they dereference the result.
std::shared_ptr<SqliteJournal> open_ok(const fs::path& path, JournalErrorHandler on_error = {}) {
  auto opened = open_journal(path, std::move(on_error));
  EXPECT_TRUE(opened.journal) << opened.error;
  return opened.journal;
}

// `commission` is the order's running total as the engine journals it: the sum of each
// execution's "n" counted so far.
JournalReport report(std::string order_id, std::string status, const char* last,
                     const char* cumulative, const char* commission = "0") {
  JournalReport r;
  r.order_id = std::move(order_id);
  r.side = "BUY";
  // Statuses other than NEW and CANCELED, here the partial and full fills, count as TRADE. The
  // comparison must stay above the move of status on the next line, which may leave the string
  // empty.
  r.execution_type = status == "NEW" ? "NEW" : (status == "CANCELED" ? "CANCELED" : "TRADE");
  r.status = std::move(status);
  r.last_quantity = Decimal(last);
  r.last_price = Decimal("0.5");
  r.cumulative_quantity = Decimal(cumulative);
  // The price is fixed at 0.5, so the quote total is half the quantity: 1.04184 gives 0.52092.
  r.cumulative_quote = Decimal(cumulative) * Decimal("0.5");
  r.commission = Decimal(commission);
  r.commission_asset = "KOGE";
  r.event_ms = 1700000000000;
  return r;
}

// Runs one statement on its own connection and returns the first column of each row.
std::vector<std::string> query(const fs::path& path, const char* sql) {
  // A failed open or prepare gives an empty list rather than a test failure; callers that expect
  // rows notice it through their matcher.
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  // The CREATE flag lets tests use this helper to make a database at a path that does not exist
  // yet.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        // A NULL column comes back as a null pointer, from which a std::string must not be built.
        out.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
      }
    }
    // Finalizing comes before closing, because sqlite3_close refuses while a statement is open.
    // After a failed prepare stmt is null, which finalize accepts.
    sqlite3_finalize(stmt);
  }
  // Called after a failed open as well, since SQLite usually hands out a handle even then.
  sqlite3_close(db);
  return out;
}

// Returns 0 when the file cannot be examined, which never equals the 0600 the tests expect. The
// mask drops the file type and keeps the nine permission bits.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return 0;
  }
  return info.st_mode & 0777;
}

TEST(Journal, EveryRecordKindReadsBackAsWritten) {
  TempDir dir;
  const auto path = dir.path() / "journal.db";
  auto journal = open_ok(path);
  ASSERT_TRUE(journal);

  const JournalId run =
      journal->begin_run({1700000000000, "KOGE", R"({"cycles":3,"trade_amount":"50"})", false});
  // The returned id is the journal's own and exists before the exchange has answered; the
  // exchange's id, "1001", is joined to it by the outcome below.
  const JournalId buy = journal->order_intent(
      {run, 1, "BUY", Decimal("47.99180000"), Decimal("1.04184"), 1700000000100});
  journal->order_outcome(buy, JOURNAL_PLACED, std::string("1001"));
  journal->execution_report(run, report("1001", "NEW", "0", "0"));
  journal->execution_report(run, report("1001", "FILLED", "1.04184", "1.04184", "0.00010418"));
  const JournalId sell =
      journal->order_intent({run, 1, "SELL", Decimal("48.1"), Decimal("1.04"), 1700000000200});
  // A refused order never gets an exchange id, so no report can match it: it reads back with an
  // empty status and nothing filled.
  journal->order_outcome(sell, JOURNAL_REFUSED, std::nullopt);
  journal->cancel_result(run, "1001", false);
  journal->end_run(run, {1700000009000, "STOPPED_SUCCESS", 1, Decimal("50.00"), Decimal("-0.02")});
  journal->flush();
  EXPECT_EQ(journal->failed_writes(), 0u);

  const auto runs = journal->runs();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  const JournalRun& r = runs->front();
  EXPECT_EQ(r.id, run);
  EXPECT_EQ(r.start.started_at_ms, 1700000000000);
  EXPECT_EQ(r.start.token, "KOGE");
  EXPECT_EQ(r.start.settings_json, R"({"cycles":3,"trade_amount":"50"})");
  EXPECT_FALSE(r.start.recovery);
  ASSERT_TRUE(r.end);
  EXPECT_EQ(r.end->ended_at_ms, 1700000009000);
  EXPECT_EQ(r.end->ending, "STOPPED_SUCCESS");
  EXPECT_EQ(r.end->completed_cycles, 1);
  EXPECT_EQ(r.end->volume.to_string(), "50.00");
  ASSERT_TRUE(r.end->result);
  EXPECT_EQ(r.end->result->to_string(), "-0.02");

  const auto orders = journal->orders_of_run(run);
  ASSERT_TRUE(orders);
  ASSERT_EQ(orders->size(), 2u);
  const JournalOrder& b = (*orders)[0];
  EXPECT_EQ(b.id, buy);
  EXPECT_EQ(b.run_id, run);
  EXPECT_EQ(b.cycle, 1);
  EXPECT_EQ(b.side, "BUY");
  EXPECT_EQ(b.price.to_string(), "47.99180000");  // the exact text, trailing zeros kept
  EXPECT_EQ(b.quantity.to_string(), "1.04184");
  EXPECT_EQ(b.placed_at_ms, 1700000000100);
  EXPECT_EQ(b.outcome, "placed");
  EXPECT_EQ(b.order_id, "1001");
  EXPECT_EQ(b.status, "FILLED");
  // Totals are compared as numbers, unlike price above, where the stored text itself is checked.
  EXPECT_EQ(b.filled_quantity, Decimal("1.04184"));
  EXPECT_EQ(b.filled_quote, Decimal("0.52092"));
  EXPECT_EQ(b.commission, Decimal("0.00010418"));
  EXPECT_EQ(b.commission_asset, "KOGE");
  const JournalOrder& s = (*orders)[1];
  EXPECT_EQ(s.id, sell);
  EXPECT_EQ(s.outcome, "refused");
  EXPECT_FALSE(s.order_id);
  EXPECT_EQ(s.status, "");
  EXPECT_TRUE(s.filled_quantity.is_zero());

  const auto fills = journal->fills_of_run(run);
  ASSERT_TRUE(fills);
  // Two reports but one fill: the NEW report executed nothing.
  ASSERT_EQ(fills->size(), 1u);
  EXPECT_EQ((*fills)[0].order, buy);
  EXPECT_EQ((*fills)[0].order_id, "1001");
  EXPECT_EQ((*fills)[0].side, "BUY");
  // A fill carries the price of its execution, 0.5, not the order's own 47.9918.
  EXPECT_EQ((*fills)[0].price, Decimal("0.5"));
  EXPECT_EQ((*fills)[0].quantity, Decimal("1.04184"));
  EXPECT_EQ((*fills)[0].commission, Decimal("0.00010418"));
  // The time is the report's event_ms, not the moment the order was placed, which is 100 ms later
  // in this data.
  EXPECT_EQ((*fills)[0].at_ms, 1700000000000);

  const auto cancels = journal->cancels_of_run(run);
  ASSERT_TRUE(cancels);
  ASSERT_EQ(cancels->size(), 1u);
  EXPECT_EQ((*cancels)[0].order_id, "1001");
  EXPECT_FALSE((*cancels)[0].accepted);

  // Money is stored as its exact text, never as a floating-point number.
  EXPECT_THAT(query(path, "SELECT DISTINCT typeof(price) || typeof(quantity) FROM orders"),
              testing::ElementsAre("texttext"));
  EXPECT_THAT(query(path, "SELECT DISTINCT typeof(commission) FROM reports"),
              testing::ElementsAre("text"));
  EXPECT_THAT(query(path, "PRAGMA user_version"),
              testing::ElementsAre(std::to_string(kJournalSchemaVersion)));
  // WAL mode is recorded in the database file, so this separate connection sees it too.
  EXPECT_THAT(query(path, "PRAGMA journal_mode"), testing::ElementsAre("wal"));
}

// What the account held when a run began is kept with the run; a journal of the first
// version gains it on opening, its runs kept and without one.
TEST(Journal, ARunsBaselineReadsBackAndAFirstVersionJournalIsUpdated) {
  TempDir dir;
  const auto path = dir.path() / "old.db";
  // The old journal is built by hand: its runs table has no place for a baseline, and user_version
  // 1, set last, marks it as the first version.
  query(path, "PRAGMA journal_mode=WAL");
  query(path,
        "CREATE TABLE runs(id INTEGER PRIMARY KEY, started_at_ms INTEGER NOT NULL, token TEXT "
        "NOT NULL, settings_json TEXT NOT NULL, recovery INTEGER NOT NULL, ended_at_ms INTEGER, "
        "ending TEXT, completed_cycles INTEGER, volume TEXT, result TEXT)");
  // One call for each statement, because sqlite3_prepare_v2 compiles only the first statement of a
  // string.
  for (const char* sql :
       {"CREATE TABLE orders(id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL, cycle INTEGER NOT "
        "NULL, side TEXT NOT NULL, price TEXT NOT NULL, quantity TEXT NOT NULL, placed_at_ms "
        "INTEGER NOT NULL, outcome TEXT NOT NULL DEFAULT '', order_id TEXT)",
        "CREATE TABLE outcomes(id INTEGER PRIMARY KEY, order_ref INTEGER NOT NULL, outcome TEXT "
        "NOT NULL, order_id TEXT, at_ms INTEGER NOT NULL)",
        "CREATE TABLE cancels(id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL, order_id TEXT NOT "
        "NULL, accepted INTEGER NOT NULL, at_ms INTEGER NOT NULL)",
        "CREATE TABLE reports(id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL, order_id TEXT NOT "
        "NULL, side TEXT NOT NULL, execution_type TEXT NOT NULL, status TEXT NOT NULL, "
        "last_quantity TEXT NOT NULL, last_price TEXT NOT NULL, cumulative_quantity TEXT NOT "
        "NULL, cumulative_quote TEXT NOT NULL, commission TEXT NOT NULL, commission_asset TEXT "
        "NOT NULL, event_ms INTEGER NOT NULL)",
        "INSERT INTO runs(id, started_at_ms, token, settings_json, recovery) VALUES(1, 5, "
        "'KOGE', '{}', 0)",
        "PRAGMA user_version=1"}) {
    query(path, sql);
  }
  auto journal = open_ok(path);
  ASSERT_TRUE(journal);
  const JournalId run = journal->begin_run({10, "KOGE", "{}", false});
  // The baseline is what was held plus the ids of the orders listed at that moment; both must come
  // back exactly, the ids in the same order.
  journal->run_baseline(run, Decimal("5000.5"), {"42", "43"});
  journal->flush();

  const auto runs = journal->runs();
  ASSERT_TRUE(runs);
  // The old row with id 1 and the new run, newest first: index 0 is the new one.
  ASSERT_EQ(runs->size(), 2u);
  ASSERT_TRUE((*runs)[0].baseline);
  EXPECT_EQ((*runs)[0].baseline->holding, Decimal("5000.5"));
  EXPECT_THAT((*runs)[0].baseline->order_ids, testing::ElementsAre("42", "43"));
  EXPECT_FALSE((*runs)[1].baseline);  // written before the journal knew baselines
  // Opening also raises the stored version, so the file is now marked with the current schema.
  EXPECT_THAT(query(path, "PRAGMA user_version"),
              testing::ElementsAre(std::to_string(kJournalSchemaVersion)));
}

TEST(Journal, UnknownOutcomeThenFoundKeepsBothAndTheLaterId) {
  TempDir dir;
  auto journal = open_ok(dir.path() / "journal.db");
  ASSERT_TRUE(journal);
  const JournalId run = journal->begin_run({1, "KOGE", "{}", true});
  const JournalId order = journal->order_intent({run, 0, "SELL", Decimal("1"), Decimal("2"), 2});
  // An unknown outcome has no exchange id yet; the later "found" supplies it. Outcomes are
  // appended, so the history keeps both entries while the order itself shows the latest.
  journal->order_outcome(order, JOURNAL_UNKNOWN, std::nullopt);
  journal->order_outcome(order, JOURNAL_FOUND, std::string("77"));
  journal->end_run(run, {3, "STOPPED_ERROR", 0, Decimal(0), std::nullopt});
  journal->flush();

  const auto outcomes = journal->outcomes_of_order(order);
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_EQ((*outcomes)[0].outcome, "unknown");
  EXPECT_FALSE((*outcomes)[0].order_id);
  EXPECT_EQ((*outcomes)[1].outcome, "found");
  EXPECT_EQ((*outcomes)[1].order_id, "77");
  const auto orders = journal->orders_of_run(run);
  ASSERT_TRUE(orders);
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ((*orders)[0].outcome, "found");
  EXPECT_EQ((*orders)[0].order_id, "77");
  const auto runs = journal->runs();
  // The conditions run left to right, so a failed or empty read fails the assertion instead of
  // being dereferenced.
  ASSERT_TRUE(runs && runs->size() == 1u && (*runs)[0].end);
  EXPECT_TRUE((*runs)[0].start.recovery);
  EXPECT_FALSE((*runs)[0].end->result);  // unknown result stays unknown, not zero
}

// One row of the folding table: reports in order of arrival and what the journal must make of
// them. Order id "1" is the run's own order and any other id is foreign. Quantities are text so
// that they reach Decimal exactly.
struct FoldCase {
  const char* name;
  std::vector<JournalReport> reports;
  const char* status;
  const char* filled;
  const char* commission;
  // Counts distinct executions, not reports: NEW, CANCELED and repeated reports add none.
  std::size_t fills;
  const char* filled_by_fills;  // less than `filled` when an execution is missing
};

TEST(Journal, ReportsFoldIntoStatusFilledAndCommission) {
  // In each row the expected filled quantity and commission are the largest running totals among
  // the order's reports, not the last to arrive. In "out of order" 1.0 and 0.0010 stand although
  // 0.4 and 0.0004 come after them.
  const std::vector<FoldCase> cases = {
      {"no report", {}, "", "0", "0", 0, "0"},
      {"new only", {report("1", "NEW", "0", "0")}, "NEW", "0", "0", 0, "0"},
      {"partial fills",
       {report("1", "NEW", "0", "0"), report("1", "PARTIALLY_FILLED", "0.4", "0.4", "0.0004"),
        report("1", "PARTIALLY_FILLED", "0.3", "0.7", "0.0007")},
       "PARTIALLY_FILLED",
       "0.7",
       "0.0007",
       2,
       "0.7"},
      {"partial then filled",
       {report("1", "PARTIALLY_FILLED", "0.4", "0.4", "0.0004"),
        report("1", "FILLED", "0.6", "1.0", "0.0010")},
       "FILLED",
       "1.0",
       "0.0010",
       2,
       "1.0"},
      {"cancel after partial",
       {report("1", "NEW", "0", "0"), report("1", "PARTIALLY_FILLED", "0.4", "0.4", "0.0004"),
        report("1", "CANCELED", "0", "0.4", "0.0004")},
       "CANCELED",
       "0.4",
       "0.0004",
       1,
       "0.4"},
      // A report that arrives late never turns a finished order back, yet its fill counts.
      {"out of order",
       {report("1", "NEW", "0", "0"), report("1", "FILLED", "0.6", "1.0", "0.0010"),
        report("1", "PARTIALLY_FILLED", "0.4", "0.4", "0.0004")},
       "FILLED",
       "1.0",
       "0.0010",
       2,
       "1.0"},
      // The final report came first: the engine counted its own "n" and the missed 0.4 at
      // its rate; the late report carries the total as it then was.
      {"out of order, the total grown meanwhile",
       {report("1", "FILLED", "0.6", "1.0", "0.0006"),
        report("1", "PARTIALLY_FILLED", "0.4", "0.4", "0.0010")},
       "FILLED",
       "1.0",
       "0.0010",
       2,
       "1.0"},
      {"new after cancel",
       {report("1", "CANCELED", "0", "0"), report("1", "NEW", "0", "0")},
       "CANCELED",
       "0",
       "0",
       0,
       "0"},
      // The same report twice (a stream that resends) is one fill.
      {"repeated report",
       {report("1", "FILLED", "1", "1", "0.001"), report("1", "FILLED", "1", "1", "0.001")},
       "FILLED",
       "1",
       "0.001",
       1,
       "1"},
      // The execution from 0.4 to 0.7 never arrived: the fills say 0.3 less than the
      // order filled.
      {"missing execution",
       {report("1", "PARTIALLY_FILLED", "0.4", "0.4", "0.0004"),
        report("1", "FILLED", "0.3", "1.0", "0.0007")},
       "FILLED",
       "1.0",
       "0.0007",
       2,
       "0.7"},
      // The cancel's report carries the missed execution's commission at the known rate:
      // it goes to the order's latest fill.
      {"missing execution, then cancelled",
       {report("1", "PARTIALLY_FILLED", "0.4", "0.4", "0.0004"),
        report("1", "PARTIALLY_FILLED", "0.3", "1.0", "0.0007"),
        report("1", "CANCELED", "0", "1.0", "0.0010")},
       "CANCELED",
       "1.0",
       "0.0010",
       2,
       "0.7"},
      // Another order's reports stay with that order, which is not the run's: no fill of
      // the run's.
      {"other order",
       {report("2", "FILLED", "5", "5", "0.5"), report("1", "NEW", "0", "0")},
       "NEW",
       "0",
       "0",
       0,
       "0"},
  };
  TempDir dir;
  // All cases share one journal, each under its own run, so the reads below also show that runs do
  // not mix.
  auto journal = open_ok(dir.path() / "journal.db");
  ASSERT_TRUE(journal);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalId run = journal->begin_run({1, "KOGE", "{}", false});
    const JournalId order = journal->order_intent({run, 1, "BUY", Decimal("0.5"), Decimal("1"), 1});
    // Ids are unique per run so that each case sees only its own order's reports.
    const std::string id = std::to_string(run) + "-";
    // For run 3 the own order becomes "3-1" and a foreign one "3-2".
    journal->order_outcome(order, JOURNAL_PLACED, id + "1");
    // Copied by value, because the table is const and the order id is rewritten before journaling.
    for (auto r : c.reports) {
      r.order_id = id + r.order_id;
      journal->execution_report(run, r);
    }
    journal->flush();
    const auto orders = journal->orders_of_run(run);
    ASSERT_TRUE(orders);
    ASSERT_EQ(orders->size(), 1u);
    EXPECT_EQ((*orders)[0].status, c.status);
    EXPECT_EQ((*orders)[0].filled_quantity, Decimal(c.filled));
    EXPECT_EQ((*orders)[0].commission, Decimal(c.commission));
    const auto fills = journal->fills_of_run(run);
    ASSERT_TRUE(fills);
    // This covers every fill of the run, while the sums below take only its own order, so a
    // foreign fill would show here.
    EXPECT_EQ(fills->size(), c.fills);
    // The order's fills add up to its commission, and to its quantity but for a
    // missing execution.
    Decimal quantity;
    Decimal commission;
    for (const JournalFill& fill : *fills) {
      if (fill.order_id == id + "1") {
        quantity += fill.quantity;
        commission += fill.commission;
      }
    }
    // In "missing execution, then cancelled" the fills give 0.4 + 0.3 = 0.7 although 1.0 was
    // filled, yet their commissions must still reach the full 0.0010.
    EXPECT_EQ(quantity, Decimal(c.filled_by_fills));
    EXPECT_EQ(commission, Decimal(c.commission));
  }
}

// The clean-up run cancels the earlier run's order, which fills meanwhile: the fill is
// the earlier run's, counted once, not the clean-up run's too.
TEST(Journal, FillsOfAnEarlierRunsOrderSeenByALaterRunAreTheEarlierRuns) {
  TempDir dir;
  auto journal = open_ok(dir.path() / "journal.db");
  ASSERT_TRUE(journal);
  const JournalId first = journal->begin_run({1, "KOGE", "{}", false});
  const JournalId order =
      journal->order_intent({first, 2, "SELL", Decimal("0.5"), Decimal("1"), 1});
  journal->order_outcome(order, JOURNAL_PLACED, std::string("9"));
  // The first run is left without an end, as after a crash, and this one is marked as recovery.
  const JournalId recovery = journal->begin_run({2, "KOGE", "{}", true});
  // Journaled under the recovery run, but order "9" has its intent under the first run, and that
  // decides who owns the fill.
  journal->execution_report(recovery, report("9", "FILLED", "1", "1", "0.01"));
  journal->flush();
  const auto orders = journal->orders_of_run(first);
  ASSERT_TRUE(orders && orders->size() == 1u);
  EXPECT_EQ((*orders)[0].status, "FILLED");
  const auto fills = journal->fills_of_run(first);
  ASSERT_TRUE(fills);
  ASSERT_EQ(fills->size(), 1u);
  EXPECT_EQ((*fills)[0].order, order);
  const auto recovery_fills = journal->fills_of_run(recovery);
  ASSERT_TRUE(recovery_fills);
  EXPECT_TRUE(recovery_fills->empty());
  const auto runs = journal->runs();
  ASSERT_TRUE(runs && runs->size() == 2u);
  EXPECT_EQ((*runs)[0].id, recovery);  // newest first
  EXPECT_FALSE((*runs)[1].end);        // never ended
}

// A run journals the reports it sees of the token; those of an order it did not place
// (the user's own, filling beside the run) are none of its fills.
TEST(Journal, AUsersOrderReportedDuringARunIsNoFillOfIt) {
  TempDir dir;
  auto journal = open_ok(dir.path() / "journal.db");
  ASSERT_TRUE(journal);
  const JournalId run = journal->begin_run({1, "KOGE", "{}", false});
  // "2002" is already open when the run begins, while "3003" below first appears during it.
  // Neither has an intent in this run.
  journal->run_baseline(run, Decimal(500), {"2002"});
  const JournalId buy = journal->order_intent({run, 1, "BUY", Decimal("0.5"), Decimal("1"), 1});
  journal->order_outcome(buy, JOURNAL_PLACED, std::string("1001"));
  journal->execution_report(run, report("1001", "FILLED", "1", "1", "0.001"));
  JournalReport user_sell = report("2002", "PARTIALLY_FILLED", "30", "30", "0.03");
  user_sell.side = "SELL";
  journal->execution_report(run, user_sell);
  // Keeps the helper's BUY side, the same as the run's own order, so the side alone cannot be what
  // excludes it.
  JournalReport user_buy = report("3003", "FILLED", "50", "50", "0.05");
  journal->execution_report(run, user_buy);
  journal->flush();
  const auto fills = journal->fills_of_run(run);
  ASSERT_TRUE(fills);
  std::vector<std::string> ids;
  for (const JournalFill& fill : *fills)
    ids.push_back(fill.order_id);
  EXPECT_THAT(ids, testing::ElementsAre("1001"));
}

TEST(Journal, ReopenedJournalKeepsItsRecordsAndIdsGrow) {
  TempDir dir;
  const auto path = dir.path() / "journal.db";
  JournalId first_run = 0;
  JournalId first_order = 0;
  {
    auto journal = open_ok(path);
    ASSERT_TRUE(journal);
    first_run = journal->begin_run({1, "KOGE", "{}", false});
    first_order = journal->order_intent({first_run, 1, "BUY", Decimal(1), Decimal(1), 1});
    // A second order, so that the id check after reopening has to count past more than one row.
    journal->order_intent({first_run, 1, "SELL", Decimal(1), Decimal(1), 1});
    // No flush: the destructor drains the queue.
  }
  auto journal = open_ok(path);
  ASSERT_TRUE(journal);
  const JournalId run = journal->begin_run({2, "KOGE", "{}", false});
  const JournalId order = journal->order_intent({run, 1, "BUY", Decimal(1), Decimal(1), 2});
  EXPECT_GT(run, first_run);
  // Ids continue after the highest one stored: if the first two orders were 1 and 2, this one is
  // 3. It also proves that the unflushed SELL reached the file.
  EXPECT_EQ(order, first_order + 2);
  journal->flush();
  const auto runs = journal->runs();
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->size(), 2u);
  const auto earlier = journal->orders_of_run(first_run);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->size(), 2u);
}

TEST(Journal, FilesArePrivateWhateverTheUmask) {
  TempDir dir;
  const auto path = dir.path() / "journal.db";
  // With a umask of 0 nothing is masked from the mode a file is created with, so 0600 can only
  // come from the journal itself. The umask belongs to the whole process and is put back at the
  // end.
  const mode_t old_umask = ::umask(0);
  {
    auto journal = open_ok(path);
    ASSERT_TRUE(journal);
    journal->begin_run({1, "KOGE", "{}", false});
    journal->flush();
    // Checked while the journal is open and after a flushed write, because SQLite normally removes
    // the -wal and -shm files when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      const fs::path file = path.string() + suffix;
      ASSERT_TRUE(fs::exists(file));
      EXPECT_EQ(mode_of(file), 0600u);
    }
  }
  // An existing journal that someone opened up is narrowed again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  {
    auto journal = open_ok(path);
    ASSERT_TRUE(journal);
    EXPECT_EQ(mode_of(path), 0600u);
  }
  ::umask(old_umask);
}

TEST(Journal, UnusableFilesAreErrorValues) {
  TempDir dir;
  const auto garbage = dir.path() / "garbage.db";
  // The temporary stream closes at the end of the statement, so all 4096 bytes are written before
  // the file is opened as a journal. They lack the SQLite header.
  std::ofstream(garbage) << std::string(4096, 'x');
  const auto foreign = dir.path() / "foreign.db";
  // Its user_version is still 0, as in a new file, so its table is what tells it from an empty
  // database.
  query(foreign, "CREATE TABLE other(x)");  // creates a database that is not a journal
  const auto newer = dir.path() / "newer.db";
  // Setting the version creates a valid database that claims a schema above the one this code
  // knows.
  query(newer, "PRAGMA user_version=99");
  const auto folder = dir.path() / "folder.db";
  fs::create_directory(folder);

  struct Case {
    const char* name;
    fs::path path;
  };
  for (const Case& c : {Case{"missing directory", dir.path() / "missing" / "journal.db"},
                        Case{"not a database", garbage}, Case{"another database", foreign},
                        Case{"newer schema", newer}, Case{"a directory", folder}}) {
    SCOPED_TRACE(c.name);
    // An unusable path gives a null journal with a message, not an exception, which would end the
    // test here.
    const auto opened = open_journal(c.path);
    EXPECT_FALSE(opened.journal);
    EXPECT_FALSE(opened.error.empty());
  }
  // The file that was not a database is left as it was.
  EXPECT_EQ(test::read_file(garbage), std::string(4096, 'x'));
}

// Two programs starting at once on a new file (parallel test processes, a second window)
// both get the journal: the tables are created once.
TEST(Journal, TwoOpeningsOfANewFileAtOnceBothSucceed) {
  TempDir dir;
  // The outcome depends on timing, so the race is repeated on twenty fresh files; an existing file
  // would no longer need its tables created.
  for (int round = 0; round < 20; ++round) {
    const auto path = dir.path() / ("journal" + std::to_string(round) + ".db");
    JournalOpenResult first;
    JournalOpenResult second;
    std::thread other([&] { second = open_journal(path); });
    first = open_journal(path);
    // second is written by the other thread, so it may be read only after the join.
    other.join();
    EXPECT_TRUE(first.journal) << first.error;
    EXPECT_TRUE(second.journal) << second.error;
  }
}

TEST(Journal, AFailingWriteIsReportedOnceUntilWritingWorksAgain) {
  TempDir dir;
  const auto path = dir.path() / "journal.db";
  // Guards errors, since the handler may run on a thread other than the test's.
  std::mutex mutex;
  std::vector<std::string> errors;
  auto journal = open_ok(path, [&](const std::string& error) {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  });
  ASSERT_TRUE(journal);
  const JournalId run = journal->begin_run({1, "KOGE", "{}", false});
  journal->flush();
  // Dropped from a second connection while the journal stays open. The other tables remain, so
  // order writes still succeed.
  query(path, "DROP TABLE reports");  // every report write now fails
  for (int i = 0; i < 3; ++i) {
    journal->execution_report(run, report("1", "NEW", "0", "0"));
  }
  journal->flush();
  // Each failure is counted, but the handler hears only of the first in an unbroken series: three
  // failures, one message.
  EXPECT_EQ(journal->failed_writes(), 3u);
  {
    // Released at the end of this block: the handler takes the same mutex, so holding it across
    // the next flush could block both threads.
    std::lock_guard lock(mutex);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], testing::HasSubstr("reports"));
  }
  // This success ends the series, so the failure after it is reported anew: two messages in all,
  // four failed writes.
  journal->order_intent({run, 1, "BUY", Decimal(1), Decimal(1), 1});  // works
  journal->execution_report(run, report("1", "NEW", "0", "0"));       // fails again
  journal->flush();
  std::lock_guard lock(mutex);
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(journal->failed_writes(), 4u);
}

TEST(Journal, ReadsWhileWritingSeeWholeRecords) {
  TempDir dir;
  auto journal = open_ok(dir.path() / "journal.db");
  ASSERT_TRUE(journal);
  const JournalId run = journal->begin_run({1, "KOGE", "{}", false});
  constexpr int kOrders = 200;
  std::atomic<bool> done{false};
  std::atomic<int> failed_reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    // The run only gains orders, so a read that returns fewer than the one before counts as torn.
    std::size_t last = 0;
    while (!done.load()) {
      const auto orders = journal->orders_of_run(run);
      const auto fills = journal->fills_of_run(run);
      if (!orders || !fills) {
        // Counted rather than asserted, so that the loop keeps running and the main thread judges
        // the total after the join.
        ++failed_reads;
        continue;
      }
      if (orders->size() < last) {
        ++torn;
      }
      last = orders->size();
      for (const auto& order : *orders) {
        // Intent, outcome and fill go in separate transactions, so an order may lack its
        // outcome or fill, but never carry a fill without its exchange id.
        if (!order.filled_quantity.is_zero() && !order.order_id) {
          ++torn;
        }
      }
    }
  });
  // No fatal assertion may stand between starting the reader and joining it: an early return would
  // destroy a joinable thread and end the process.
  for (int i = 0; i < kOrders; ++i) {
    // The loop index serves as cycle, timestamp and exchange id, which keeps each order distinct.
    const JournalId order = journal->order_intent({run, i, "BUY", Decimal(1), Decimal(1), i});
    journal->order_outcome(order, JOURNAL_PLACED, std::to_string(i));
    journal->execution_report(run, report(std::to_string(i), "FILLED", "1", "1", "0.001"));
  }
  journal->flush();
  // Set only after the flush, so the reader runs alongside the writes until the queue is empty.
  done = true;
  reader.join();
  EXPECT_EQ(failed_reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  const auto orders = journal->orders_of_run(run);
  ASSERT_TRUE(orders);
  ASSERT_EQ(orders->size(), static_cast<std::size_t>(kOrders));
  // Once flushed, the gaps allowed during writing must be closed: all 200 orders have their final
  // status.
  for (const auto& order : *orders) {
    EXPECT_EQ(order.status, "FILLED");
  }
}

}  // namespace
}  // namespace alpha
