#include "core/journal/sqlite_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/json_util.h"

namespace alpha {
namespace {

constexpr int kBusyTimeoutMs = 5000;

std::string describe(sqlite3* db, const char* what) {
  return std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// One prepared statement; parameters are bound by position, never spliced into the text.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, const Decimal& value) { bind(index, std::string_view(value.to_string())); }
  void bind(int index, const std::optional<std::string>& text) {
    if (text) {
      bind(index, std::string_view(*text));
    } else {
      sqlite3_bind_null(stmt_, index);
    }
  }
  void bind(int index, const std::optional<Decimal>& value) {
    if (value) {
      bind(index, *value);
    } else {
      sqlite3_bind_null(stmt_, index);
    }
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }

  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) const {
    const auto* data = sqlite3_column_text(stmt_, column);
    return data == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(data),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::optional<std::string> optional_text(int column) const {
    if (is_null(column)) {
      return std::nullopt;
    }
    return text(column);
  }
  // Nothing for text that is no number (a damaged row).
  std::optional<Decimal> decimal(int column) const { return Decimal::parse(text(column)); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql, std::string* error, const char* what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    if (error != nullptr) {
      *error = describe(db, what);
    }
    return false;
  }
  return true;
}

constexpr const char* kSchema = R"sql(
CREATE TABLE runs(
  id INTEGER PRIMARY KEY,
  started_at_ms INTEGER NOT NULL,
  token TEXT NOT NULL,
  settings_json TEXT NOT NULL,
  recovery INTEGER NOT NULL,
  ended_at_ms INTEGER,
  ending TEXT,
  completed_cycles INTEGER,
  volume TEXT,
  result TEXT,
  baseline_holding TEXT,
  baseline_orders TEXT
);
CREATE TABLE orders(
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL,
  cycle INTEGER NOT NULL,
  side TEXT NOT NULL,
  price TEXT NOT NULL,
  quantity TEXT NOT NULL,
  placed_at_ms INTEGER NOT NULL,
  outcome TEXT NOT NULL DEFAULT '',
  order_id TEXT
);
CREATE INDEX orders_by_run ON orders(run_id);
CREATE INDEX orders_by_order_id ON orders(order_id);
CREATE TABLE outcomes(
  id INTEGER PRIMARY KEY,
  order_ref INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  order_id TEXT,
  at_ms INTEGER NOT NULL
);
CREATE INDEX outcomes_by_order ON outcomes(order_ref);
CREATE TABLE cancels(
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL,
  order_id TEXT NOT NULL,
  accepted INTEGER NOT NULL,
  at_ms INTEGER NOT NULL
);
CREATE TABLE reports(
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL,
  order_id TEXT NOT NULL,
  side TEXT NOT NULL,
  execution_type TEXT NOT NULL,
  status TEXT NOT NULL,
  last_quantity TEXT NOT NULL,
  last_price TEXT NOT NULL,
  cumulative_quantity TEXT NOT NULL,
  cumulative_quote TEXT NOT NULL,
  commission TEXT NOT NULL,
  commission_asset TEXT NOT NULL,
  event_ms INTEGER NOT NULL
);
CREATE INDEX reports_by_order_id ON reports(order_id);
CREATE INDEX reports_by_run ON reports(run_id);
)sql";

constexpr const char* kFromVersion1 = R"sql(
ALTER TABLE runs ADD COLUMN baseline_holding TEXT;
ALTER TABLE runs ADD COLUMN baseline_orders TEXT;
PRAGMA user_version=2;
)sql";

// Opens one connection with the journal's settings.
sqlite3* connect(const std::filesystem::path& path, std::string* error) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = describe(db, "cannot open the journal");
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL lets the history read while a run writes; FULL syncs at each commit, so every
  // order event is on disk once its transaction ends.
  // Switching a new file to WAL answers "busy" at once, without the busy handler, while
  // another program does the same: that is waited out like any other lock.
  std::string mode;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Statement wal(db, "PRAGMA journal_mode=WAL");
    const int code = wal.ok() ? wal.step() : sqlite3_errcode(db);
    if (code == SQLITE_ROW) {
      mode = wal.text(0);
      break;
    }
    const int primary = code & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
        std::chrono::steady_clock::now() >= give_up) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (mode != "wal") {
    *error = describe(db, "not a journal");
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::string failure;
  if (!exec(db, "PRAGMA synchronous=FULL", &failure, "cannot set synchronous") ||
      !exec(db, "PRAGMA foreign_keys=OFF", &failure, "cannot set foreign keys")) {
    *error = failure;
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

std::optional<std::int64_t> single_integer(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  if (!statement.ok() || statement.step() != SQLITE_ROW) {
    return std::nullopt;
  }
  return statement.integer(0);
}

// Creates the tables of a new file, or checks the version of an existing one. The check
// runs inside the write transaction, so two programs opening a new file at once create
// the tables once.
std::optional<std::string> prepare_schema(sqlite3* db) {
  std::string error;
  if (!exec(db, "BEGIN IMMEDIATE", &error, "cannot open the journal")) {
    return error;
  }
  const auto version = single_integer(db, "PRAGMA user_version");
  const auto tables = single_integer(db, "SELECT COUNT(*) FROM sqlite_master");
  std::optional<std::string> failure;
  if (!version || !tables) {
    failure = describe(db, "not a journal");
  } else if (*version == kJournalSchemaVersion) {
    // Already a journal of this version.
  } else if (*version == 1) {
    // The first version lacks what the account held when a run began.
    if (!exec(db, kFromVersion1, &error, "cannot update the journal")) {
      failure = error;
    }
  } else if (*version != 0 || *tables != 0) {
    failure = "not a journal of this version (user_version " + std::to_string(*version) + ")";
  } else {
    const std::string create =
        std::string(kSchema) + "PRAGMA user_version=" + std::to_string(kJournalSchemaVersion) + ";";
    if (!exec(db, create.c_str(), &error, "cannot create the journal")) {
      failure = error;
    }
  }
  if (failure) {
    exec(db, "ROLLBACK", nullptr, "");
    return failure;
  }
  if (!exec(db, "COMMIT", &error, "cannot create the journal")) {
    exec(db, "ROLLBACK", nullptr, "");
    return error;
  }
  return std::nullopt;
}

// Creates the file with mode 0600 before SQLite sees it (SQLite would use the umask), or
// narrows an existing file's mode.
std::optional<std::string> make_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return "cannot open the journal " + path.string() + ": " + std::strerror(errno);
  }
  struct stat info {};
  std::optional<std::string> error;
  if (::fstat(fd, &info) != 0) {
    error = "cannot read the journal's mode: " + std::string(std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    error = "the journal " + path.string() + " is not a regular file";
  } else if ((info.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    error = "cannot make the journal private: " + std::string(std::strerror(errno));
  }
  ::close(fd);
  return error;
}

// SQLite gives its side files the database's mode; this holds even if that changes.
void make_side_files_private(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path.string() + suffix;
    struct stat info {};
    if (::lstat(side.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & 0777) != 0600) {
      ::chmod(side.c_str(), 0600);
    }
  }
}

int status_rank(std::string_view status) {
  if (status == "NEW") {
    return 0;
  }
  if (status == "PARTIALLY_FILLED" || status == "PENDING_CANCEL") {
    return 1;
  }
  return 2;
}

// One report as read back, with the placement it belongs to (0 when none).
struct StoredReport {
  JournalReport report;
  JournalId order = 0;
};

constexpr const char* kReportColumns =
    "r.order_id, r.side, r.execution_type, r.status, r.last_quantity, r.last_price, "
    "r.cumulative_quantity, r.cumulative_quote, r.commission, r.commission_asset, r.event_ms";

std::optional<JournalReport> read_report(const Statement& row) {
  JournalReport report;
  report.order_id = row.text(0);
  report.side = row.text(1);
  report.execution_type = row.text(2);
  report.status = row.text(3);
  const auto last_quantity = row.decimal(4);
  const auto last_price = row.decimal(5);
  const auto cumulative_quantity = row.decimal(6);
  const auto cumulative_quote = row.decimal(7);
  const auto commission = row.decimal(8);
  if (!last_quantity || !last_price || !cumulative_quantity || !cumulative_quote || !commission) {
    return std::nullopt;
  }
  report.last_quantity = *last_quantity;
  report.last_price = *last_price;
  report.cumulative_quantity = *cumulative_quantity;
  report.cumulative_quote = *cumulative_quote;
  report.commission = *commission;
  report.commission_asset = row.text(9);
  report.event_ms = row.integer(10);
  return report;
}

// Keeps the first report with "l" above zero for each (order, cumulative quantity).
bool is_new_fill(std::set<std::pair<std::string, std::string>>& seen, const JournalReport& r) {
  if (!(r.last_quantity > Decimal(0))) {
    return false;
  }
  return seen.emplace(r.order_id, r.cumulative_quantity.to_string()).second;
}

}  // namespace

struct JournalOpener {
  static JournalOpenResult open(const std::filesystem::path& path, JournalErrorHandler on_error) {
    if (sqlite3_threadsafe() == 0) {
      return {nullptr, "SQLite was built without thread support"};
    }
    if (auto error = make_private_file(path)) {
      return {nullptr, *error};
    }
    std::string error;
    sqlite3* writer = connect(path, &error);
    if (writer == nullptr) {
      return {nullptr, error + " (" + path.string() + ")"};
    }
    if (auto failure = prepare_schema(writer)) {
      sqlite3_close_v2(writer);
      return {nullptr, *failure + " (" + path.string() + ")"};
    }
    const auto max_run = single_integer(writer, "SELECT COALESCE(MAX(id), 0) FROM runs");
    const auto max_order = single_integer(writer, "SELECT COALESCE(MAX(id), 0) FROM orders");
    if (!max_run || !max_order) {
      error = describe(writer, "cannot read the journal");
      sqlite3_close_v2(writer);
      return {nullptr, error};
    }
    sqlite3* reader = connect(path, &error);
    if (reader == nullptr) {
      sqlite3_close_v2(writer);
      return {nullptr, error + " (" + path.string() + ")"};
    }
    make_side_files_private(path);
    return {std::shared_ptr<SqliteJournal>(
                new SqliteJournal(path, writer, reader, *max_run, *max_order, std::move(on_error))),
            ""};
  }
};

JournalOpenResult open_journal(const std::filesystem::path& path, JournalErrorHandler on_error) {
  return JournalOpener::open(path, std::move(on_error));
}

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

std::optional<std::vector<JournalRun>> SqliteJournal::runs() {
  std::lock_guard lock(reader_mutex_);
  Statement s(reader_db_,
              "SELECT id, started_at_ms, token, settings_json, recovery, ended_at_ms, ending, "
              "completed_cycles, volume, result, baseline_holding, baseline_orders FROM runs "
              "ORDER BY id DESC");
  if (!s.ok()) {
    return std::nullopt;
  }
  std::vector<JournalRun> out;
  int step;
  while ((step = s.step()) == SQLITE_ROW) {
    JournalRun run;
    run.id = s.integer(0);
    run.start.started_at_ms = s.integer(1);
    run.start.token = s.text(2);
    run.start.settings_json = s.text(3);
    run.start.recovery = s.integer(4) != 0;
    if (!s.is_null(5)) {
      JournalRunEnd end;
      end.ended_at_ms = s.integer(5);
      end.ending = s.text(6);
      end.completed_cycles = static_cast<int>(s.integer(7));
      const auto volume = s.decimal(8);
      if (!volume) {
        return std::nullopt;
      }
      end.volume = *volume;
      if (!s.is_null(9)) {
        end.result = s.decimal(9);
        if (!end.result) {
          return std::nullopt;
        }
      }
      run.end = std::move(end);
    }
    if (!s.is_null(10)) {
      JournalBaseline baseline;
      const auto holding = s.decimal(10);
      const auto ids = parse_json(s.text(11));
      if (!holding || !ids || !ids->is_array()) {
        return std::nullopt;
      }
      baseline.holding = *holding;
      for (const Json& id : *ids) {
        if (!id.is_string()) {
          return std::nullopt;
        }
        baseline.order_ids.push_back(id.get<std::string>());
      }
      run.baseline = std::move(baseline);
    }
    out.push_back(std::move(run));
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<JournalOrder>> SqliteJournal::orders_of_run(JournalId run_id) {
  std::lock_guard lock(reader_mutex_);
  // One read transaction, so the orders and their reports are of the same moment.
  if (!exec(reader_db_, "BEGIN", nullptr, "")) {
    return std::nullopt;
  }
  struct EndRead {
    sqlite3* db;
    ~EndRead() { exec(db, "COMMIT", nullptr, ""); }
  } end_read{reader_db_};

  Statement s(reader_db_,
              "SELECT id, run_id, cycle, side, price, quantity, placed_at_ms, outcome, order_id "
              "FROM orders WHERE run_id = ? ORDER BY id");
  if (!s.ok()) {
    return std::nullopt;
  }
  s.bind(1, run_id);
  std::vector<JournalOrder> out;
  std::unordered_map<std::string, std::size_t> by_order_id;
  int step;
  while ((step = s.step()) == SQLITE_ROW) {
    JournalOrder order;
    order.id = s.integer(0);
    order.run_id = s.integer(1);
    order.cycle = static_cast<int>(s.integer(2));
    order.side = s.text(3);
    const auto price = s.decimal(4);
    const auto quantity = s.decimal(5);
    if (!price || !quantity) {
      return std::nullopt;
    }
    order.price = *price;
    order.quantity = *quantity;
    order.placed_at_ms = s.integer(6);
    order.outcome = s.text(7);
    order.order_id = s.optional_text(8);
    if (order.order_id) {
      by_order_id.emplace(*order.order_id, out.size());
    }
    out.push_back(std::move(order));
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }

  Statement r(reader_db_, (std::string("SELECT ") + kReportColumns +
                           " FROM reports r WHERE r.order_id IN (SELECT order_id FROM orders "
                           "WHERE run_id = ? AND order_id IS NOT NULL) ORDER BY r.id")
                              .c_str());
  if (!r.ok()) {
    return std::nullopt;
  }
  r.bind(1, run_id);
  std::vector<int> ranks(out.size(), -1);
  while ((step = r.step()) == SQLITE_ROW) {
    const auto report = read_report(r);
    if (!report) {
      return std::nullopt;
    }
    const auto found = by_order_id.find(report->order_id);
    if (found == by_order_id.end()) {
      continue;
    }
    JournalOrder& order = out[found->second];
    int& rank = ranks[found->second];
    const int report_rank = status_rank(report->status);
    const bool further =
        rank < 0 || report->cumulative_quantity > order.filled_quantity ||
        (report->cumulative_quantity == order.filled_quantity && report_rank >= rank);
    if (further) {
      order.status = report->status;
      order.filled_quantity = report->cumulative_quantity;
      order.filled_quote = report->cumulative_quote;
      order.commission = report->commission;
      if (!report->commission_asset.empty()) {
        order.commission_asset = report->commission_asset;
      }
      rank = report_rank;
    }
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<JournalFill>> SqliteJournal::fills_of_run(JournalId run_id) {
  std::lock_guard lock(reader_mutex_);
  // The fills of the run's orders, whichever run saw them, and those the run saw of
  // orders it did not place.
  Statement r(reader_db_, (std::string("SELECT ") + kReportColumns +
                           ", (SELECT o.id FROM orders o WHERE o.order_id = r.order_id "
                           "ORDER BY o.id DESC LIMIT 1) FROM reports r WHERE r.run_id = ? OR "
                           "r.order_id IN (SELECT order_id FROM orders WHERE run_id = ? AND "
                           "order_id IS NOT NULL) ORDER BY r.id")
                              .c_str());
  if (!r.ok()) {
    return std::nullopt;
  }
  r.bind(1, run_id);
  r.bind(2, run_id);
  std::vector<JournalFill> out;
  std::vector<Decimal> cumulative;  // each fill's "z"
  std::set<std::pair<std::string, std::string>> seen;
  int step;
  while ((step = r.step()) == SQLITE_ROW) {
    const auto report = read_report(r);
    if (!report) {
      return std::nullopt;
    }
    if (!is_new_fill(seen, *report)) {
      continue;
    }
    JournalFill fill;
    fill.order = r.is_null(11) ? 0 : r.integer(11);
    fill.order_id = report->order_id;
    fill.side = report->side;
    fill.price = report->last_price;
    fill.quantity = report->last_quantity;
    fill.commission = report->commission;  // cumulative until the step below
    fill.commission_asset = report->commission_asset;
    fill.at_ms = report->event_ms;
    out.push_back(std::move(fill));
    cumulative.push_back(report->cumulative_quantity);
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }
  // Each fill's commission is what its order's cumulative "n" grew by since the fill
  // before it in "z" order, whatever order the reports came in.
  std::map<std::string, std::vector<std::size_t>> by_order;
  for (std::size_t i = 0; i < out.size(); ++i) {
    by_order[out[i].order_id].push_back(i);
  }
  std::vector<Decimal> own(out.size());
  for (auto& [order_id, indices] : by_order) {
    std::sort(indices.begin(), indices.end(),
              [&](std::size_t a, std::size_t b) { return cumulative[a] < cumulative[b]; });
    Decimal before;
    for (const std::size_t i : indices) {
      own[i] = out[i].commission - before;
      before = out[i].commission;
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].commission = own[i];
  }
  return out;
}

std::optional<std::vector<JournalOutcome>> SqliteJournal::outcomes_of_order(JournalId order) {
  std::lock_guard lock(reader_mutex_);
  Statement s(reader_db_,
              "SELECT outcome, order_id, at_ms FROM outcomes WHERE order_ref = ? ORDER BY id");
  if (!s.ok()) {
    return std::nullopt;
  }
  s.bind(1, order);
  std::vector<JournalOutcome> out;
  int step;
  while ((step = s.step()) == SQLITE_ROW) {
    out.push_back({s.text(0), s.optional_text(1), s.integer(2)});
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<JournalCancel>> SqliteJournal::cancels_of_run(JournalId run_id) {
  std::lock_guard lock(reader_mutex_);
  Statement s(reader_db_,
              "SELECT order_id, accepted, at_ms FROM cancels WHERE run_id = ? ORDER BY id");
  if (!s.ok()) {
    return std::nullopt;
  }
  s.bind(1, run_id);
  std::vector<JournalCancel> out;
  int step;
  while ((step = s.step()) == SQLITE_ROW) {
    out.push_back({s.text(0), s.integer(1) != 0, s.integer(2)});
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }
  return out;
}

}  // namespace alpha
