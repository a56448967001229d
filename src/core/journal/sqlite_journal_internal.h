#pragma once

// What the journal's files (sqlite_journal*.cpp) share and nothing else uses: the
// prepared statement, running plain SQL, and the error text of a connection.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/journal/sqlite_journal.h"

namespace alpha {

inline std::string describe(sqlite3* db, const char* what) {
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

inline bool exec(sqlite3* db, const char* sql, std::string* error, const char* what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    if (error != nullptr) {
      *error = describe(db, what);
    }
    return false;
  }
  return true;
}

inline std::optional<std::int64_t> single_integer(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  if (!statement.ok() || statement.step() != SQLITE_ROW) {
    return std::nullopt;
  }
  return statement.integer(0);
}

// Creates the tables of a new file or brings an older one up to date
// (sqlite_journal_schema.cpp); the error when it cannot.
std::optional<std::string> prepare_schema(sqlite3* db);

}  // namespace alpha
