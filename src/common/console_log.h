#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/log_file.h"

namespace alpha {

enum class LogLevel { Debug, Info, Warning, Error };

std::string_view level_name(LogLevel level);

// The process-wide console log on standard error: "{timestamp} - {level} - {message}",
// local time to the millisecond, threshold INFO. Safe from any thread; each line is
// written whole.
void log_line(LogLevel level, std::string_view message);
inline void log_debug(std::string_view m) {
  log_line(LogLevel::Debug, m);
}
inline void log_info(std::string_view m) {
  log_line(LogLevel::Info, m);
}
inline void log_warning(std::string_view m) {
  log_line(LogLevel::Warning, m);
}
inline void log_error(std::string_view m) {
  log_line(LogLevel::Error, m);
}
// A line of the window's log ("DEBUG", "WARNING", "ERROR"; any other level is INFO).
inline void log_at(std::string_view level, std::string_view m) {
  log_line(level == "DEBUG"     ? LogLevel::Debug
           : level == "WARNING" ? LogLevel::Warning
           : level == "ERROR"   ? LogLevel::Error
                                : LogLevel::Info,
           m);
}

// A failure logged with its details: an ERROR line with an empty message, then the
// failure's kind, message and trace on the following lines.
void log_failure_details(std::string_view kind, std::string_view message,
                         std::string_view trace = {});

// Longest message a log line carries, in bytes. Replies can be as long as the HTTP
// client's cap (64 MiB), and each line is written whole under the one log lock that
// every thread shares, so longer messages are cut.
inline constexpr std::size_t kMaxLogMessageBytes = 4096;

// The message as a log line carries it: unchanged up to kMaxLogMessageBytes; longer
// ones keep their head (cut at a character boundary) followed by
// "…[已截断，共 {N} 字节]", within kMaxLogMessageBytes, so that cutting twice changes
// nothing. The console and the window's log view show the same cut text.
std::string clip_log_message(std::string_view message);

// Outside text as a log line carries it: control characters (C0 but tab, DEL, C1),
// U+2028/U+2029, bidirectional marks and bytes that are not UTF-8 become "\x1b" or
// "\u202e", so that a reply can neither forge lines nor drive the terminal. Every
// console and log-file line goes through it.
std::string escape_log_text(std::string_view text);

// Formats a line as it appears on the console (exposed for tests).
std::string format_console_line(LogLevel level, std::string_view message);

// Observers see every line, DEBUG included, before the threshold applies. Tests use
// them to assert what a component logged; the returned object removes the observer
// when destroyed.
using LogObserver = std::function<void(LogLevel, const std::string&)>;
class ScopedLogObserver {
 public:
  explicit ScopedLogObserver(LogObserver observer);
  ~ScopedLogObserver();
  ScopedLogObserver(const ScopedLogObserver&) = delete;
  ScopedLogObserver& operator=(const ScopedLogObserver&) = delete;

 private:
  int id_;
};

// The log file: from now on every line the console would show (INFO and above, same
// form, same cut) is also appended to `path`, whether or not the console output is on.
// Replaces a file opened before. Returns why it could not be opened; the console goes
// on alone then.
std::optional<std::string> open_log_file(const std::filesystem::path& path,
                                         LogFileLimits limits = {});
void close_log_file();
// The open log file's path; empty when there is none.
std::filesystem::path log_file_path();

// Silences the standard error output (observers still run); tests use it to keep
// their output short.
void set_console_output_enabled(bool enabled);

}  // namespace alpha
