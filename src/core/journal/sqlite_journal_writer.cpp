// The journal's writer: the callers' records queued in call order, and the one thread
// that writes each in its own transaction, reports the first of a run of failures, and
// drains the queue before the journal closes.

#include "core/journal/sqlite_journal.h"

#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/json_util.h"
#include "core/journal/sqlite_journal_internal.h"

namespace alpha {

SqliteJournal::SqliteJournal(std::filesystem::path path, sqlite3* writer, sqlite3* reader,
                             JournalId max_run, JournalId max_order, JournalErrorHandler on_error)
    : path_(std::move(path)),
      writer_db_(writer),
      reader_db_(reader),
      on_error_(std::move(on_error)),
      next_run_(max_run + 1),
      next_order_(max_order + 1) {
  writer_ = std::thread([this] { writer_loop(); });
}

SqliteJournal::~SqliteJournal() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  sqlite3_close_v2(reader_db_);
  sqlite3_close_v2(writer_db_);
}

JournalId SqliteJournal::begin_run(const JournalRunStart& start) {
  const JournalId id = next_run_.fetch_add(1);
  enqueue(RunStartRecord{id, start});
  return id;
}

JournalId SqliteJournal::order_intent(const JournalOrderIntent& intent) {
  const JournalId id = next_order_.fetch_add(1);
  enqueue(IntentRecord{id, intent});
  return id;
}

void SqliteJournal::order_outcome(JournalId intent, std::string_view outcome,
                                  const std::optional<std::string>& order_id) {
  enqueue(OutcomeRecord{intent, std::string(outcome), order_id, journal_now_ms()});
}

void SqliteJournal::cancel_result(JournalId run_id, const std::string& order_id, bool accepted) {
  enqueue(CancelRecord{run_id, order_id, accepted, journal_now_ms()});
}

void SqliteJournal::execution_report(JournalId run_id, const JournalReport& report) {
  enqueue(ReportRecord{run_id, report});
}

void SqliteJournal::end_run(JournalId run_id, const JournalRunEnd& end) {
  enqueue(RunEndRecord{run_id, end});
}

void SqliteJournal::run_baseline(JournalId run_id, const Decimal& holding,
                                 const std::vector<std::string>& order_ids) {
  enqueue(BaselineRecord{run_id, JournalBaseline{holding, order_ids}});
}

void SqliteJournal::enqueue(Record record) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(record));
    ++queued_;
  }
  wake_.notify_one();
}

void SqliteJournal::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  drained_.wait(lock, [&] { return written_ >= target; });
}

void SqliteJournal::writer_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;  // stopping, and everything is written
    }
    Record record = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const auto error = write(record);
    if (error) {
      failed_writes_.fetch_add(1);
      if (!failing_ && on_error_) {
        on_error_(*error);
      }
      failing_ = true;
    } else {
      failing_ = false;
    }
    lock.lock();
    ++written_;
    drained_.notify_all();
  }
}

std::optional<std::string> SqliteJournal::write(const Record& record) {
  sqlite3* db = writer_db_;
  std::string error;
  if (!exec(db, "BEGIN IMMEDIATE", &error, "journal write failed")) {
    return error;
  }
  // Each statement is prepared for its record: a few microseconds beside the fsync.
  auto run = [&](const char* sql, const auto& bind) -> bool {
    Statement statement(db, sql);
    if (!statement.ok()) {
      return false;
    }
    bind(statement);
    return statement.step() == SQLITE_DONE;
  };
  const bool ok = std::visit(
      [&](const auto& r) -> bool {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, RunStartRecord>) {
          return run(
              "INSERT INTO runs(id, started_at_ms, token, settings_json, recovery) "
              "VALUES(?, ?, ?, ?, ?)",
              [&](Statement& s) {
                s.bind(1, r.id);
                s.bind(2, r.start.started_at_ms);
                s.bind(3, std::string_view(r.start.token));
                s.bind(4, std::string_view(r.start.settings_json));
                s.bind(5, std::int64_t{r.start.recovery ? 1 : 0});
              });
        } else if constexpr (std::is_same_v<T, IntentRecord>) {
          return run(
              "INSERT INTO orders(id, run_id, cycle, side, price, quantity, placed_at_ms) "
              "VALUES(?, ?, ?, ?, ?, ?, ?)",
              [&](Statement& s) {
                s.bind(1, r.id);
                s.bind(2, r.intent.run_id);
                s.bind(3, std::int64_t{r.intent.cycle});
                s.bind(4, std::string_view(r.intent.side));
                s.bind(5, r.intent.price);
                s.bind(6, r.intent.quantity);
                s.bind(7, r.intent.at_ms);
              });
        } else if constexpr (std::is_same_v<T, OutcomeRecord>) {
          return run("INSERT INTO outcomes(order_ref, outcome, order_id, at_ms) VALUES(?, ?, ?, ?)",
                     [&](Statement& s) {
                       s.bind(1, r.order);
                       s.bind(2, std::string_view(r.outcome));
                       s.bind(3, r.order_id);
                       s.bind(4, r.at_ms);
                     }) &&
                 run("UPDATE orders SET outcome = ?, order_id = COALESCE(?, order_id) "
                     "WHERE id = ?",
                     [&](Statement& s) {
                       s.bind(1, std::string_view(r.outcome));
                       s.bind(2, r.order_id);
                       s.bind(3, r.order);
                     });
        } else if constexpr (std::is_same_v<T, CancelRecord>) {
          return run("INSERT INTO cancels(run_id, order_id, accepted, at_ms) VALUES(?, ?, ?, ?)",
                     [&](Statement& s) {
                       s.bind(1, r.run_id);
                       s.bind(2, std::string_view(r.order_id));
                       s.bind(3, std::int64_t{r.accepted ? 1 : 0});
                       s.bind(4, r.at_ms);
                     });
        } else if constexpr (std::is_same_v<T, ReportRecord>) {
          return run(
              "INSERT INTO reports(run_id, order_id, side, execution_type, status, "
              "last_quantity, last_price, cumulative_quantity, cumulative_quote, commission, "
              "commission_asset, event_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              [&](Statement& s) {
                const JournalReport& p = r.report;
                s.bind(1, r.run_id);
                s.bind(2, std::string_view(p.order_id));
                s.bind(3, std::string_view(p.side));
                s.bind(4, std::string_view(p.execution_type));
                s.bind(5, std::string_view(p.status));
                s.bind(6, p.last_quantity);
                s.bind(7, p.last_price);
                s.bind(8, p.cumulative_quantity);
                s.bind(9, p.cumulative_quote);
                s.bind(10, p.commission);
                s.bind(11, std::string_view(p.commission_asset));
                s.bind(12, p.event_ms);
              });
        } else if constexpr (std::is_same_v<T, BaselineRecord>) {
          return run("UPDATE runs SET baseline_holding = ?, baseline_orders = ? WHERE id = ?",
                     [&](Statement& s) {
                       s.bind(1, r.baseline.holding);
                       const std::string ids =
                           dump_json(Json(r.baseline.order_ids), JsonStyle::Inline);
                       s.bind(2, std::string_view(ids));
                       s.bind(3, r.run_id);
                     });
        } else {
          return run(
              "UPDATE runs SET ended_at_ms = ?, ending = ?, completed_cycles = ?, volume = ?, "
              "result = ? WHERE id = ?",
              [&](Statement& s) {
                s.bind(1, r.end.ended_at_ms);
                s.bind(2, std::string_view(r.end.ending));
                s.bind(3, std::int64_t{r.end.completed_cycles});
                s.bind(4, r.end.volume);
                s.bind(5, r.end.result);
                s.bind(6, r.run_id);
              });
        }
      },
      record);
  if (!ok) {
    error = describe(db, "journal write failed");
    exec(db, "ROLLBACK", nullptr, "");
    return error;
  }
  if (!exec(db, "COMMIT", &error, "journal write failed")) {
    exec(db, "ROLLBACK", nullptr, "");
    return error;
  }
  return std::nullopt;
}

}  // namespace alpha
