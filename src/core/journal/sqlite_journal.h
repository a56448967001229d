#pragma once

// The trade journal in SQLite. One writer thread makes each record durable in call order
// (WAL, synchronous=FULL, one transaction per record); the callers only queue. Reading
// uses its own connection, so the history window may read while a run writes.
//
// Folding the execution reports of one order (orders_of_run): reports are matched to a
// placement by the exchange's order id, whichever run recorded them. "z" and "Z" are
// cumulative for the order; the commission column holds the order's running total, the
// sum of each execution's "n" as the engine has counted it when it wrote the report (the
// exchange's "n" is that one execution's). The order's status and cumulative amounts
// come from the report with the highest "z", and among equal ones the most final status
// (NEW < PARTIALLY_FILLED < any other); so a report that arrives out of order never turns
// a filled or cancelled order back. Its commission is the largest running total. Fills
// (fills_of_run) are the reports with "l" above zero, one per distinct "z" of an order, so
// a repeated report is counted once and a late one still counts; each carries what the
// running total grew by when it was written (growth on a report without a trade goes to
// the order's latest fill), so an order's fills add up to its commission. An execution
// that was never journaled leaves the fills short of the order's "z": the history then
// shows the fees as an estimate.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/base/trade_journal.h"

struct sqlite3;

namespace alpha {

// The schema version kept in PRAGMA user_version.
inline constexpr int kJournalSchemaVersion = 2;

// Called on the writer thread with the description of a failed write: once for the first
// failure after open or after a write that succeeded, so a full disk gives one line.
using JournalErrorHandler = std::function<void(const std::string&)>;

// One recorded outcome of a placement, in the order written.
struct JournalOutcome {
  std::string outcome;
  std::optional<std::string> order_id;
  JournalTime at_ms = 0;
};

// One answer to a cancel.
struct JournalCancel {
  std::string order_id;
  bool accepted = false;
  JournalTime at_ms = 0;
};

class SqliteJournal final : public TradeJournal, public JournalSource {
 public:
  ~SqliteJournal() override;  // drains the queue, then closes
  SqliteJournal(const SqliteJournal&) = delete;
  SqliteJournal& operator=(const SqliteJournal&) = delete;

  JournalId begin_run(const JournalRunStart& start) override;
  JournalId order_intent(const JournalOrderIntent& intent) override;
  void order_outcome(JournalId intent, std::string_view outcome,
                     const std::optional<std::string>& order_id) override;
  void cancel_result(JournalId run_id, const std::string& order_id, bool accepted) override;
  void execution_report(JournalId run_id, const JournalReport& report) override;
  void end_run(JournalId run_id, const JournalRunEnd& end) override;
  void run_baseline(JournalId run_id, const Decimal& holding,
                    const std::vector<std::string>& order_ids) override;

  std::optional<std::vector<JournalRun>> runs() override;
  std::optional<std::vector<JournalOrder>> orders_of_run(JournalId run_id) override;
  std::optional<std::vector<JournalFill>> fills_of_run(JournalId run_id) override;
  // Every outcome written for one placement, oldest first.
  std::optional<std::vector<JournalOutcome>> outcomes_of_order(JournalId order);
  // The cancel answers written during one run, oldest first.
  std::optional<std::vector<JournalCancel>> cancels_of_run(JournalId run_id);

  // Returns once everything queued before the call is on disk (or failed).
  void flush();
  // Writes that failed since open.
  std::uint64_t failed_writes() const { return failed_writes_.load(); }
  const std::filesystem::path& path() const { return path_; }

  struct RunEndRecord {
    JournalId run_id;
    JournalRunEnd end;
  };
  struct OutcomeRecord {
    JournalId order;
    std::string outcome;
    std::optional<std::string> order_id;
    JournalTime at_ms;
  };
  struct CancelRecord {
    JournalId run_id;
    std::string order_id;
    bool accepted;
    JournalTime at_ms;
  };
  struct ReportRecord {
    JournalId run_id;
    JournalReport report;
  };
  struct RunStartRecord {
    JournalId id;
    JournalRunStart start;
  };
  struct IntentRecord {
    JournalId id;
    JournalOrderIntent intent;
  };
  struct BaselineRecord {
    JournalId run_id;
    JournalBaseline baseline;
  };
  using Record = std::variant<RunStartRecord, IntentRecord, OutcomeRecord, CancelRecord,
                              ReportRecord, RunEndRecord, BaselineRecord>;

 private:
  friend struct JournalOpener;
  SqliteJournal(std::filesystem::path path, sqlite3* writer, sqlite3* reader, JournalId max_run,
                JournalId max_order, JournalErrorHandler on_error);

  void enqueue(Record record);
  void writer_loop();
  std::optional<std::string> write(const Record& record);

  std::filesystem::path path_;
  sqlite3* writer_db_;
  sqlite3* reader_db_;
  std::mutex reader_mutex_;  // one connection, one reader at a time
  JournalErrorHandler on_error_;
  std::atomic<JournalId> next_run_;
  std::atomic<JournalId> next_order_;
  std::atomic<std::uint64_t> failed_writes_{0};
  bool failing_ = false;  // writer thread only

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Record> queue_;
  std::uint64_t queued_ = 0;   // records ever queued
  std::uint64_t written_ = 0;  // records ever handled by the writer
  bool stopping_ = false;
  std::thread writer_;
};

struct JournalOpenResult {
  std::shared_ptr<SqliteJournal> journal;  // null on failure
  std::string error;                       // why not, without any secret
};

// Opens (creating with mode 0600 when missing) the journal at `path`. The directory must
// exist. An existing file is made 0600; a file that is not a journal is an error.
JournalOpenResult open_journal(const std::filesystem::path& path,
                               JournalErrorHandler on_error = {});

}  // namespace alpha
