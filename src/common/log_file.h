#pragma once

// The log file beside the console: the same lines, owner-only, rotated by size. No Qt.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace alpha {

inline constexpr const char* kLogFileName = "alpha-bot.log";

struct LogFileLimits {
  std::uintmax_t max_bytes = 2 * 1024 * 1024;  // a file is rotated before it passes this
  int files = 3;                               // alpha-bot.log, .1, .2
};

// One open log file. Opened (and created) owner-only in append mode, never through a
// symbolic link, only when it is a regular file of this user; a looser mode is set to
// 0600. Rotation renames the older files (a name is replaced, never followed) and starts
// a new file created exclusively.
class RotatingLogFile {
 public:
  // The file, or why it could not be opened.
  static std::variant<std::unique_ptr<RotatingLogFile>, std::string> open(
      const std::filesystem::path& path, LogFileLimits limits = {});
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Appends `line` whole, rotating first when it would take the file past the limit.
  // Returns why it failed; the file is then unusable.
  std::optional<std::string> write(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  RotatingLogFile(std::filesystem::path path, LogFileLimits limits, int dir_fd, int fd,
                  std::uintmax_t size);
  std::optional<std::string> rotate();

  std::filesystem::path path_;
  std::string name_;
  LogFileLimits limits_;
  int dir_fd_ = -1;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

}  // namespace alpha
