#include "common/console_log.h"
#include "common/debug_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include <fmt/format.h>

namespace alpha {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::map<int, LogObserver>& observers() {
  static std::map<int, LogObserver> o;
  return o;
}

std::atomic<bool> g_output_enabled{true};
std::unique_ptr<RotatingLogFile> g_log_file;  // guarded by log_mutex()
int g_next_observer_id = 0;
std::atomic<int> g_observer_count{0};

std::string timestamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto t = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{},{:03d}", buf, static_cast<int>(ms));
}

// `escaped`: the message's outside parts are escaped already and its own line breaks
// stay (failure details with their trace).
void emit(LogLevel level, std::string_view full_message, bool escaped = false) {
  const std::string message =
      clip_log_message(escaped ? std::string(full_message) : escape_log_text(full_message));
  // Only a line that is written needs its timestamp.
  const bool shown = level >= LogLevel::Info;
  const bool write = shown && g_output_enabled.load();
  std::lock_guard lock(log_mutex());
  const bool to_file = shown && g_log_file != nullptr;
  std::string line = write || to_file ? format_console_line(level, message) + '\n' : std::string();
  for (const auto& [id, observer] : observers())
    observer(level, message);
  if (write) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (to_file) {
    if (auto failed = g_log_file->write(line)) {
      // Said once on the console; logging it would come back here.
      const std::string note =
          format_console_line(LogLevel::Warning, *failed + "，日志只写到控制台。") + '\n';
      std::fwrite(note.data(), 1, note.size(), stderr);
      g_log_file.reset();
    }
  }
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARNING";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string clip_log_message(std::string_view message) {
  if (message.size() <= kMaxLogMessageBytes)
    return std::string(message);
  const std::string marker = fmt::format("…[已截断，共 {} 字节]", message.size());
  std::size_t keep = kMaxLogMessageBytes - marker.size();
  // Never end inside a UTF-8 sequence: step back over its continuation bytes (at
  // most three; text that is not UTF-8 is cut where it is).
  for (int step = 0; step < 3 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80;
       ++step) {
    --keep;
  }
  std::string out(message.substr(0, keep));
  out += marker;
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
  if (len == 0 || i + len > text.size())
    return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
      return 0;
  }
  return len;
}

char32_t decode_utf8(std::string_view text, std::size_t i, std::size_t len) {
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
  };
  switch (len) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

// Characters that move the cursor, end the line, drive the terminal or reorder what
// follows it.
bool must_escape(char32_t c) {
  return (c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C ||
         c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_length(text, i);
    if (len == 0) {
      // Not UTF-8: the byte as it is would be a C1 control to some terminals.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t c = decode_utf8(text, i, len);
    if (!must_escape(c))
      out.append(text.substr(i, len));
    else if (c < 0x80)
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    else
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    i += len;
  }
  return out;
}

std::string format_console_line(LogLevel level, std::string_view message) {
  return fmt::format("{} - {} - {}", timestamp_now(), level_name(level), message);
}

bool debug_wanted() {
  return g_observer_count.load(std::memory_order_relaxed) > 0;
}

void log_line(LogLevel level, std::string_view message) {
  emit(level, message);
}

void log_failure_details(std::string_view kind, std::string_view message, std::string_view trace) {
  // The trace keeps its line breaks; every line of it is escaped on its own.
  std::string details;
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string_view::npos)
      end = trace.size();
    details += escape_log_text(trace.substr(start, end - start)) + '\n';
    start = end + 1;
  }
  details += fmt::format("{}: {}", escape_log_text(kind), escape_log_text(message));
  emit(LogLevel::Error, "\n" + details, true);
}

ScopedLogObserver::ScopedLogObserver(LogObserver observer) {
  std::lock_guard lock(log_mutex());
  id_ = g_next_observer_id++;
  observers().emplace(id_, std::move(observer));
  ++g_observer_count;
}

ScopedLogObserver::~ScopedLogObserver() {
  std::lock_guard lock(log_mutex());
  observers().erase(id_);
  --g_observer_count;
}

std::optional<std::string> open_log_file(const std::filesystem::path& path, LogFileLimits limits) {
  auto opened = RotatingLogFile::open(path, limits);
  std::lock_guard lock(log_mutex());
  if (auto* error = std::get_if<std::string>(&opened)) {
    g_log_file.reset();
    return *error;
  }
  g_log_file = std::move(std::get<std::unique_ptr<RotatingLogFile>>(opened));
  return std::nullopt;
}

void close_log_file() {
  std::lock_guard lock(log_mutex());
  g_log_file.reset();
}

std::filesystem::path log_file_path() {
  std::lock_guard lock(log_mutex());
  return g_log_file ? g_log_file->path() : std::filesystem::path();
}

void set_console_output_enabled(bool enabled) {
  g_output_enabled.store(enabled);
}

}  // namespace alpha
