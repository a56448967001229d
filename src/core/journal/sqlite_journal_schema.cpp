// The journal's schema: the tables of a new file, and the migration of a file of an older
// version, inside the transaction that checks the version.

#include "core/journal/sqlite_journal.h"

#include <optional>
#include <string>

#include "core/journal/sqlite_journal_internal.h"

namespace alpha {
namespace {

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

}  // namespace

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
    // Appended piece by piece: GCC 12 at -O2 takes a chain of operator+ for a write out
    // of bounds (-Warray-bounds), which stops the plain build.
    std::string create = kSchema;
    create += "PRAGMA user_version=";
    create += std::to_string(kJournalSchemaVersion);
    create += ";";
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

}  // namespace alpha
