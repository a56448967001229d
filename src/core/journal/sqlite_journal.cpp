// Opening the journal: the file made private, the writing and the reading connection with
// the journal's settings, the schema checked. The schema, the writer and the readers are
// in the other sqlite_journal_*.cpp files.

#include "core/journal/sqlite_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/journal/sqlite_journal_internal.h"

namespace alpha {
namespace {

constexpr int kBusyTimeoutMs = 5000;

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

}  // namespace alpha
