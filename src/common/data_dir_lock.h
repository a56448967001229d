#pragma once

// One program per data directory: an advisory lock (flock) on a file in it, taken before
// any other file there is read or written and held for the life of the process. The
// kernel drops it when the process ends, however it ends, so a crash never leaves it
// stuck. The file carries the holder's process id for the message of the next one.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace alpha {

inline constexpr const char* kLockFileName = "alpha-bot.lock";

class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(int fd) : fd_(fd) {}
  ~DataDirLock();
  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct DataDirLockResult {
  DataDirLock lock;             // held on success
  bool in_use = false;          // another process holds it
  std::optional<pid_t> holder;  // its process id, when the file names one
  std::string error;            // why the lock was not taken; empty on success
};

// Takes the lock of `dir` (which must exist) without waiting. The lock file is created
// 0600 when missing and never followed through a symbolic link; nothing else in the
// directory is touched, whether the lock is taken or not.
// A lock file of another user, or one that group or others may write, is refused
// (`user`: the running user; geteuid() without it).
DataDirLockResult lock_data_directory(const std::filesystem::path& dir);
DataDirLockResult lock_data_directory(const std::filesystem::path& dir, uid_t user);

// The console message for a directory that another program holds.
std::string data_dir_in_use_text(const std::filesystem::path& dir, std::optional<pid_t> holder);

}  // namespace alpha
