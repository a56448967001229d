/*
 * Tries to set the machine's clock by running the platform's own tools, then reports how far the
 * clock is off. The thread entry wraps the synchronising step, which picks commands by operating
 * system, hands them to a process runner and turns exit codes and output into log lines and one
 * result. That result goes to the offset report, so synchronising comes first. The runner is
 * passed in, and the POSIX one here starts children without a shell. The steps block the calling
 * thread until the child ends.
 */
#include "frontend/clock_sync.h"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "core/base/clock_offset.h"
#include "core/base/event_sink.h"
#include "frontend/header_parser.h"

extern char** environ;

namespace alpha {
namespace {

void send(EventSink& sink, const char* level, std::string text) {
  sink.log_signal({{level, std::move(text)}});
}

// Reads both pipes to their end at once, so a child that fills one while we
// wait on the other cannot block.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // poll() skips entries with a negative descriptor, which is how a finished pipe is taken out
  // below. The descriptors themselves are not closed here; that is left to the caller.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    for (int k = 0; k < 2; ++k) {
      // Any event leads to a read, not just POLLIN: a closed writer may show up as POLLHUP alone,
      // and the read then returns 0 and ends that pipe.
      if (fds[k].fd < 0 || fds[k].revents == 0)
        continue;
      ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
}

class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessOutcome run(const std::vector<std::string>& argv, bool capture) override {
    if (argv.empty())
      return {std::nullopt, "空命令"};
    std::vector<char*> args;
    // The pointers borrow the strings of `argv`, which must stay unchanged until the spawn. The
    // list has to end in a null pointer.
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Captures the descriptors by reference and closes those that are not -1 when it runs. A
    // descriptor closed earlier must be set to -1 first, or its number, perhaps reused by then,
    // would be closed again.
    const auto cleanup = [&] {
      posix_spawn_file_actions_destroy(&actions);
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        if (fd >= 0)
          ::close(fd);
      }
    };
    if (capture) {
      // O_CLOEXEC keeps the pipe ends out of children, including ones other threads start at this
      // moment; a stray copy of a write end would keep drain() from seeing the end. The copies
      // that dup2 makes for the child's stdout and stderr do not carry the flag.
      if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Saved before cleanup(), whose close calls may overwrite errno.
        int err = errno;
        cleanup();
        return {std::nullopt, std::strerror(err)};
      }
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    }
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno. ENOENT is passed on separately so
    // that sync_time() can tell a missing program from other failures. Without `capture` the child
    // shares this process's output.
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    if (rc != 0) {
      cleanup();
      return {std::nullopt, fmt::format("无法启动 {}: {}", argv[0], std::strerror(rc)),
              rc == ENOENT};
    }
    ProcessResult result;
    if (capture) {
      ::close(out_pipe[1]);
      ::close(err_pipe[1]);
      // The parent's write ends must be closed before draining: while one is open, the pipes do
      // not reach their end and drain() would wait forever. Reading also comes before waitpid(),
      // since a child blocked on a full pipe would not exit.
      out_pipe[1] = err_pipe[1] = -1;
      drain(out_pipe[0], err_pipe[0], result.stdout_bytes, result.stderr_bytes);
    }
    cleanup();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR)
        return {std::nullopt, std::strerror(errno)};
    }
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else {
      // Follows the shell's convention for a child ended by a signal: SIGKILL, number 9, gives
      // 137. The code is thus not zero and counts as a failure.
      result.exit_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return {result, {}};
  }
};

// The host goes into a command line as an argument of its own; a value that
// could read as an option or as several arguments is refused.
bool is_plain_host(const std::string& server) {
  // A leading '-' or '/' is how options start on the platforms served, so "-q" is refused.
  if (server.empty() || server.front() == '-' || server.front() == '/')
    return false;
  for (unsigned char c : server) {
    // Colons and square brackets are let in for IPv6 addresses. Spaces, commas and quotes are not
    // in the set, so "a b" is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '_' || c == '[' || c == ']';
    if (!ok)
      return false;
  }
  return true;
}

// Returns Set only when each command of the platform exited with 0. The two lambdas share the
// Failed result but differ in the line: `failed` is for a command that ran and reported an error,
// `unknown` for one that could not be run or a bad server name.
ClockSync sync_time(EventSink& sink, ProcessRunner& runner, const ClockSyncPlatform& platform,
                    const std::string& server, std::chrono::milliseconds settle) {
  const auto failed = [&](const std::string& stderr_text) {
    send(sink, "SUMMARY", fmt::format("🚨 时间同步失败，请手动同步。错误: {}", stderr_text));
    return ClockSync::Failed;
  };
  const auto unknown = [&](const std::string& what) {
    send(sink, "SUMMARY", fmt::format("🚨 时间同步时发生未知异常: {}", what));
    return ClockSync::Failed;
  };

  // Comes before the switch so that no command runs behind a proxy. An unsupported system goes on
  // to its own message instead.
  if (platform.behind_proxy && platform.os != OsKind::Other) {
    send(sink, "SUMMARY", kClockLeftForProxy);
    return ClockSync::LeftForProxy;
  }
  switch (platform.os) {
    case OsKind::Windows: {
      if (!is_plain_host(server))
        return unknown("时间服务器名称无效");
      // The commands build on each other, so the first that cannot start or exits with a non-zero
      // code ends the sequence. Output on stderr is logged even when the exit code is 0.
      for (const auto& command : windows_time_sync_commands(server)) {
        ProcessOutcome outcome = runner.run(command, /*capture=*/true);
        if (!outcome.result)
          return unknown(outcome.error);
        const ProcessResult& r = *outcome.result;
        if (!r.stdout_bytes.empty())
          send(sink, "INFO", trim_unicode(decode_gbk(r.stdout_bytes)));
        std::string error_text = trim_unicode(decode_gbk(r.stderr_bytes));
        if (!r.stderr_bytes.empty())
          send(sink, "ERROR", error_text);
        if (r.exit_code != 0)
          return failed(error_text);
      }
      break;
    }
    case OsKind::Linux:
    case OsKind::MacOS: {
      // An ordinary user needs no root: the codes follow the measured offset, which the
      // caller reports. A warning here would invite running the program as root.
      if (platform.effective_uid != 0)
        return ClockSync::LeftAsItIs;
      if (!is_plain_host(server))
        return unknown("时间服务器名称无效");
      // Not captured, so what the tool prints goes straight to this process's own output. That is
      // why the failure line below has no error text to give.
      ProcessOutcome outcome = runner.run({"sudo", "ntpdate", server}, /*capture=*/false);
      // No accident: a machine without sudo. The measured offset serves.
      if (!outcome.result && outcome.not_installed)
        return ClockSync::LeftAsItIs;
      if (!outcome.result)
        return unknown(outcome.error);
      if (outcome.result->exit_code != 0)
        return failed("");
      break;
    }
    case OsKind::Other:
      send(sink, "SUMMARY", "⚠️ 操作系统不支持自动时间同步。");
      return ClockSync::Failed;
  }
  send(sink, "SUMMARY", "✅ 时间同步完成。");
  // Only a completed synchronisation gets here; the thread sleeps for `settle` before the caller
  // goes on to use the clock.
  std::this_thread::sleep_for(settle);
  return ClockSync::Set;
}

}  // namespace

ProcessRunner& default_process_runner() {
  static PosixProcessRunner runner;
  return runner;
}

ClockSyncPlatform current_platform() {
  ClockSyncPlatform platform;
#if defined(_WIN32)
  platform.os = OsKind::Windows;
#elif defined(__APPLE__)
  platform.os = OsKind::MacOS;
#elif defined(__linux__)
  platform.os = OsKind::Linux;
#else
  platform.os = OsKind::Other;
#endif
#if !defined(_WIN32)
  // The effective user id is the one that decides about root rights; sync_time() runs ntpdate only
  // when it is 0.
  platform.effective_uid = static_cast<unsigned>(::geteuid());
#endif
  return platform;
}

// The order matters: the service is stopped, registered anew and started before it is given its
// peer and told to resync. `server` is pasted in unchecked, so the caller has to run
// is_plain_host() first; the peer list is split at spaces, and a name with one would become
// several peers.
std::vector<std::vector<std::string>> windows_time_sync_commands(const std::string& server) {
  return {
      {"net", "stop", "w32time"},
      {"w32tm", "/unregister"},
      {"w32tm", "/register"},
      {"net", "start", "w32time"},
      {"w32tm", "/config", "/manualpeerlist:" + server, "/syncfromflags:manual", "/reliable:yes"},
      {"w32tm", "/resync"},
  };
}

std::string decode_gbk(const std::string& bytes) {
  if (bytes.empty())
    return {};
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  // Without a GBK converter on the system the raw bytes are returned unchanged, so the output is
  // still logged in some form.
  if (cd == reinterpret_cast<iconv_t>(-1))
    return bytes;
  std::string out;
  char buffer[1024];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    // iconv moves `in` and `in_left` past what it converted, even when it stops with an error.
    // Whatever reached the buffer is therefore appended before the error is looked at.
    std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc == static_cast<std::size_t>(-1)) {
      // Only the output buffer is full; the next round goes on from where the input stopped.
      if (errno == E2BIG)
        continue;
      // An undecodable or cut-off sequence: replace one byte and go on.
      out += "\xEF\xBF\xBD";
      // Skipping one byte ensures progress. The three bytes added above are U+FFFD in UTF-8, so an
      // invalid byte between 'A' and 'B' gives "A", the replacement mark, "B".
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  return out;
}

// The entry to call from a thread: an exception derived from std::exception becomes a log line and
// Failed, where leaving a std::thread's function it would end the program.
ClockSync _sync_time_in_thread(EventSink& sink, ProcessRunner& runner,
                               const ClockSyncPlatform& platform, const std::string& server,
                               std::chrono::milliseconds settle) {
  try {
    return sync_time(sink, runner, platform, server, settle);
  } catch (const std::exception& e) {
    send(sink, "SUMMARY", fmt::format("🚨 时间同步时发生未知异常: {}", e.what()));
    return ClockSync::Failed;
  }
}

// Needs the result of the synchronising step, so it is called after it. An unconfigured tracker
// means no measurement and no line at all.
void report_clock_offset(EventSink& sink, ClockOffsetTracker& tracker, ClockSync sync) {
  if (!tracker.configured())
    return;
  const ClockMeasurement measured = tracker.measure();
  // Without a time source only the reason is reported, with the NTP refusal preferred over the
  // general text. The early return also skips the "left as it is" line.
  if (measured.source == ClockSource::None) {
    const std::string why = measured.ntp_refusal
                                ? std::string(describe_sntp_refusal(*measured.ntp_refusal))
                                : std::string("没有可用的时间来源");
    send(sink, "SUMMARY",
         fmt::format("⚠️ "
                     "无法测量本机时钟偏差（{}），验证码按本机时间计算。",
                     why));
    return;
  }
  // sync_time() returns this value without logging anything, so the line is sent here; the proxy
  // case has already had its own.
  if (sync == ClockSync::LeftAsItIs)
    send(sink, "SUMMARY", kClockLeftAsItIs);
  if (measured.ntp_overruled)
    send(sink, "SUMMARY", clock_overruled_line(*measured.ntp_overruled, measured.offset));
  if (measured.announce)
    send(sink, "SUMMARY", clock_offset_line(measured.offset));
}

}  // namespace alpha
