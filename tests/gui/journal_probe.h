// What the tests that kill a trading program read from its journal while it writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sqlite3.h>

namespace alpha::test {

// The exchange id of a BUY that the journal holds as placed and part-filled, read through
// a read-only connection.
inline std::optional<std::string> journaled_resting_buy(const std::filesystem::path& db) {
  sqlite3* handle = nullptr;
  std::optional<std::string> id;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    const char* sql =
        "SELECT r.order_id FROM reports r WHERE r.side = 'BUY' AND r.status = "
        "'PARTIALLY_FILLED' AND EXISTS (SELECT 1 FROM outcomes o WHERE o.order_id = "
        "r.order_id AND o.outcome = 'placed') LIMIT 1";
    if (sqlite3_prepare_v2(handle, sql, -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      id = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(handle);
  return id;
}

}  // namespace alpha::test
