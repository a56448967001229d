#pragma once

// Start-up synchronisation of the system clock through the operating system's own time
// service. Commands run as a program and an argument list, never through a shell. No Qt.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace alpha {

class EventSink;
class ClockOffsetTracker;

// A finished command: its exit code and, when captured, its raw output bytes.
struct ProcessResult {
  int exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// A command that ran, or why it could not be run.
struct ProcessOutcome {
  std::optional<ProcessResult> result;
  std::string error;           // set when the command could not be started or waited for
  bool not_installed = false;  // argv[0] is nowhere on PATH
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] (looked up on PATH) with argv[1..] and waits for it without a time
  // limit. With `capture` its standard output and error are collected; without, they go
  // to this process's own streams.
  virtual ProcessOutcome run(const std::vector<std::string>& argv, bool capture) = 0;
};

// The real runner (posix_spawnp; no shell).
ProcessRunner& default_process_runner();

enum class OsKind { Windows, Linux, MacOS, Other };

struct ClockSyncPlatform {
  OsKind os = OsKind::Other;
  unsigned effective_uid = 0;  // POSIX only
  // A proxy is chosen: the system's time service would reach the time server, and look
  // its name up, directly, so it is not asked.
  bool behind_proxy = false;
};

// The system this program was built for, and the process's effective user id.
ClockSyncPlatform current_platform();

// The six commands of the Windows sequence, in order, for `server`.
std::vector<std::vector<std::string>> windows_time_sync_commands(const std::string& server);

// Windows command output is GBK; undecodable bytes become U+FFFD.
std::string decode_gbk(const std::string& bytes);

// What the synchronisation did with the system clock. LeftAsItIs is the ordinary case of
// a user who is not root (or a machine without sudo): nothing failed, the codes follow
// the measured offset.
// LeftForProxy: not asked behind a proxy; the offset is measured through it.
enum class ClockSync { Set, LeftAsItIs, LeftForProxy, Failed };

// Said once the offset is measured when the clock was left as it is.
inline constexpr const char* kClockLeftAsItIs =
    "ℹ️ "
    "系统时钟保持不变（无需管理员权限）；验证码按交易所的时间计算。";

// Said when a proxy kept the system's time service from being asked.
inline constexpr const char* kClockLeftForProxy =
    "ℹ️ "
    "已设置代理，系统时钟不直接同步（那样会绕过代理访问时间服务器）；"
    "验证码按经代理测得的交易所时间计算。";

// _sync_time_in_thread: runs the synchronisation once and reports through log_signal;
// LeftAsItIs is said by report_clock_offset, which knows whether a measurement worked.
// `server` is TIME_SERVER_HOST; `settle` is the wait after success (1 s).
ClockSync _sync_time_in_thread(EventSink& sink, ProcessRunner& runner,
                               const ClockSyncPlatform& platform, const std::string& server,
                               std::chrono::milliseconds settle = std::chrono::seconds(1));

// Measures the clock's offset once (the clock is never set for it) and says it: after a
// start that left the clock alone, kClockLeftAsItIs; the offset line when it is more than
// 2 s; a warning (the only one) when no source answered.
void report_clock_offset(EventSink& sink, ClockOffsetTracker& tracker,
                         ClockSync sync = ClockSync::Set);

}  // namespace alpha
