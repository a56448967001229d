/*
 * Exercises setting the system clock, the report on the offset that remains, the echo of window
 * lines into the log file, and the running of programs. The synchronisation tests feed
 * _sync_time_in_thread with scripted outcomes from FakeRunner, then compare the commands it issued
 * and the lines it left in a RecordingSink. The offset tests let a ClockOffsetTracker query an
 * NtpResponder with a chosen offset, and the first one hands the synchronisation's result on to
 * report_clock_offset. The last two tests start real programs through default_process_runner.
 */
#include "frontend/clock_sync.h"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/console_log.h"
#include "core/base/clock_offset.h"
#include "frontend/frontend_hooks.h"
#include "recording_sink.h"
#include "support/ntp_responder.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::RecordingSink;
using Argv = std::vector<std::string>;

// Answers commands in order from a script and records them.
class FakeRunner : public ProcessRunner {
 public:
  explicit FakeRunner(std::deque<ProcessOutcome> script = {}) : script_(std::move(script)) {}
  ProcessOutcome run(const Argv& argv, bool capture) override {
    calls.push_back(argv);
    captured.push_back(capture);
    // Past the end of the script a command succeeds silently, so only the recorded calls show that
    // too many were issued. In WindowsFirstCommandFails the script has one entry; going on after
    // exit code 2 would give six calls, the rest without complaint, instead of one.
    if (script_.empty())
      return {ProcessResult{0, "", ""}, {}};
    ProcessOutcome next = script_.front();
    script_.pop_front();
    return next;
  }
  std::vector<Argv> calls;
  std::vector<bool> captured;

 private:
  std::deque<ProcessOutcome> script_;
};

// Outcome of a program that did run, whatever its exit code. The empty second member means there
// was no start error; a program that never started has std::nullopt as its result and a text
// there.
ProcessOutcome exited(int code, std::string out, std::string err) {
  return {ProcessResult{code, std::move(out), std::move(err)}, {}};
}

const ClockSyncPlatform kWindows{OsKind::Windows, 0};

// The order matters: the service is stopped before it is unregistered and started again before
// /resync, which asks the running service to synchronise. The server name is joined to
// /manualpeerlist: within a single argument.
TEST(ClockSync, WindowsCommandSequence) {
  EXPECT_THAT(windows_time_sync_commands("time.example.test"),
              ElementsAre(Argv{"net", "stop", "w32time"}, Argv{"w32tm", "/unregister"},
                          Argv{"w32tm", "/register"}, Argv{"net", "start", "w32time"},
                          Argv{"w32tm", "/config", "/manualpeerlist:time.example.test",
                               "/syncfromflags:manual", "/reliable:yes"},
                          Argv{"w32tm", "/resync"}));
}

TEST(ClockSync, WindowsAllSucceed) {
  // Output is GBK: "命令成功完成。" as the Chinese console writes it.
  const std::string gbk_done = "\xC3\xFC\xC1\xEE\xB3\xC9\xB9\xA6\xCD\xEA\xB3\xC9\xA1\xA3";
  // Six outcomes give four INFO lines. The empty outputs of commands 2 and 5 leave no line, while
  // the blanks and line end of command 3 leave an empty one, so emptiness is decided before the
  // text is trimmed.
  FakeRunner runner({exited(0, "The service is stopping.\r\n", ""), exited(0, "", ""),
                     exited(0, "  \r\n", ""), exited(0, gbk_done + "\r\n", ""), exited(0, "", ""),
                     exited(0, "Sending resync command...\r\n", "")});
  RecordingSink sink;
  // The work is finished when this returns, whatever the name suggests, so the runner and the sink
  // can be read at once without joining a thread.
  _sync_time_in_thread(sink, runner, kWindows, "time.example.test", std::chrono::milliseconds(0));
  EXPECT_EQ(runner.calls, windows_time_sync_commands("time.example.test"));
  EXPECT_THAT(runner.captured, ElementsAre(true, true, true, true, true, true));
  // Non-empty outputs in command order (white space only gives an empty line), then done.
  EXPECT_EQ(sink.lines(), (LogEntries{{"INFO", "The service is stopping."},
                                      {"INFO", ""},
                                      {"INFO", "命令成功完成。"},
                                      {"INFO", "Sending resync command..."},
                                      {"SUMMARY", "✅ 时间同步完成。"}}));
}

TEST(ClockSync, WindowsFirstCommandFails) {
  // "发生系统错误 5。" / "拒绝访问。" in GBK.
  const std::string gbk_error =
      "\xB7\xA2\xC9\xFA\xCF\xB5\xCD\xB3\xB4\xED\xCE\xF3 5\xA1\xA3\r\n\r\n\xBE\xDC\xBE\xF8\xB7\xC3"
      "\xCE\xCA\xA1\xA3\r\n";
  // Exit code 2 ends the sequence, but the command's standard output is still logged first, then
  // its standard error as ERROR, and the summary repeats that error text.
  FakeRunner runner({exited(2, "out\r\n", gbk_error)});
  RecordingSink sink;
  _sync_time_in_thread(sink, runner, kWindows, "time.example.test", std::chrono::milliseconds(0));
  EXPECT_EQ(runner.calls.size(), 1u);  // commands 2 to 6 never run
  const std::string error_text = "发生系统错误 5。\r\n\r\n拒绝访问。";
  EXPECT_EQ(sink.lines(),
            (LogEntries{{"INFO", "out"},
                        {"ERROR", error_text},
                        {"SUMMARY", "🚨 时间同步失败，请手动同步。错误: " + error_text}}));
}

TEST(ClockSync, WindowsLaterCommandFailsWithoutErrorText) {
  // The exit code alone decides failure: command 4 returns 5 with nothing on standard error. No
  // ERROR line is written then, and the summary ends after its colon.
  FakeRunner runner({exited(0, "", ""), exited(0, "", ""), exited(0, "", ""), exited(5, "", "")});
  RecordingSink sink;
  _sync_time_in_thread(sink, runner, kWindows, "time.example.test", std::chrono::milliseconds(0));
  EXPECT_EQ(runner.calls.size(), 4u);
  EXPECT_EQ(sink.lines(), (LogEntries{{"SUMMARY", "🚨 时间同步失败，请手动同步。错误: "}}));
}

TEST(ClockSync, UndecodableBytesBecomeReplacementCharacters) {
  // 0xFF cannot start a GBK pair, so that single byte becomes U+FFFD (EF BF BD in UTF-8) and the
  // '!' after it survives.
  EXPECT_EQ(decode_gbk("ok\xFF!"), "ok\xEF\xBF\xBD!");
  EXPECT_EQ(decode_gbk("\xC3"), "\xEF\xBF\xBD");  // cut-off pair
  EXPECT_EQ(decode_gbk(""), "");
}

TEST(ClockSync, CommandThatCannotStart) {
  FakeRunner runner({ProcessOutcome{std::nullopt, "无法启动 net: No such file or directory"}});
  RecordingSink sink;
  _sync_time_in_thread(sink, runner, kWindows, "time.example.test", std::chrono::milliseconds(0));
  EXPECT_EQ(sink.lines(),
            (LogEntries{
                {"SUMMARY", "🚨 时间同步时发生未知异常: 无法启动 net: No such file or directory"}}));
}

struct PosixCase {
  const char* name;
  // Brace order is system, user id, proxy flag. User id 0 is the superuser, and a flag left out
  // means no proxy.
  ClockSyncPlatform platform;
  std::deque<ProcessOutcome> script;
  std::vector<Argv> calls;
  LogEntries lines;
  ClockSync outcome;
};

void PrintTo(const PosixCase& c, std::ostream* os) {
  *os << c.name;
}

class ClockSyncPosix : public testing::TestWithParam<PosixCase> {};

TEST_P(ClockSyncPosix, Outcome) {
  const auto& c = GetParam();
  FakeRunner runner(c.script);
  RecordingSink sink;
  EXPECT_EQ(_sync_time_in_thread(sink, runner, c.platform, "time.example.test",
                                 std::chrono::milliseconds(0)),
            c.outcome);
  EXPECT_EQ(runner.calls, c.calls);
  for (bool capture : runner.captured)
    EXPECT_FALSE(capture);  // output goes to our own streams
  EXPECT_EQ(sink.lines(), c.lines);
}

// Linux and macOS share this command, and it goes through sudo even for user id 0. That is why a
// superuser's run can still end with sudo missing.
const Argv kNtpdate{"sudo", "ntpdate", "time.example.test"};

// Two rows look alike but end differently: a sudo that is not installed, marked by the third
// member, leaves the clock as it is without a line, while one that cannot be started for another
// reason is Failed and reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockSyncPosix,
    testing::Values(
        // An ordinary user is the normal case: no command, no line here (the offset's
        // report says it), and no warning that would invite running as root.
        PosixCase{"linux_ordinary_user", {OsKind::Linux, 1000}, {}, {}, {}, ClockSync::LeftAsItIs},
        PosixCase{"macos_ordinary_user", {OsKind::MacOS, 501}, {}, {}, {}, ClockSync::LeftAsItIs},
        PosixCase{"linux_superuser",
                  {OsKind::Linux, 0},
                  {exited(0, "", "")},
                  {kNtpdate},
                  {{"SUMMARY", "✅ 时间同步完成。"}},
                  ClockSync::Set},
        PosixCase{"macos_superuser_fails",
                  {OsKind::MacOS, 0},
                  {exited(1, "", "")},
                  {kNtpdate},
                  {{"SUMMARY", "🚨 时间同步失败，请手动同步。错误: "}},
                  ClockSync::Failed},
        PosixCase{"linux_sudo_missing",
                  {OsKind::Linux, 0},
                  {ProcessOutcome{std::nullopt, "无法启动 sudo: No such file or directory", true}},
                  {kNtpdate},
                  {},
                  ClockSync::LeftAsItIs},
        PosixCase{"linux_sudo_cannot_start",
                  {OsKind::Linux, 0},
                  {ProcessOutcome{std::nullopt, "无法启动 sudo: Permission denied"}},
                  {kNtpdate},
                  {{"SUMMARY", "🚨 时间同步时发生未知异常: 无法启动 sudo: Permission denied"}},
                  ClockSync::Failed},
        // Behind a proxy the system's time service would go around it: never asked.
        PosixCase{"linux_superuser_behind_proxy",
                  {OsKind::Linux, 0, true},
                  {exited(0, "", "")},
                  {},
                  {{"SUMMARY", kClockLeftForProxy}},
                  ClockSync::LeftForProxy},
        PosixCase{"windows_behind_proxy",
                  {OsKind::Windows, 0, true},
                  {exited(0, "", "")},
                  {},
                  {{"SUMMARY", kClockLeftForProxy}},
                  ClockSync::LeftForProxy},
        PosixCase{"other_system",
                  {OsKind::Other, 0},
                  {},
                  {},
                  {{"SUMMARY", "⚠️ 操作系统不支持自动时间同步。"}},
                  ClockSync::Failed}),
    [](const auto& info) { return std::string(info.param.name); });

// The server is one argument of its own; a value that could read as an option is refused.
// An ordinary user: the clock is not set and nothing warns; once the offset is measured
// one information line says the codes follow it, then the offset itself when it is large.
TEST(ClockOffsetReport, OrdinaryUserGetsOneInformationLineThenTheOffset) {
  using namespace std::chrono_literals;
  test::NtpResponder responder({.offset = 90s});
  FakeRunner runner;
  RecordingSink sink;
  ClockOffsetTracker tracker;
  tracker.configure({.time_server = responder.address(), .ntp_timeout = 2s});
  // User id 1000 makes this return LeftAsItIs without a line. That result is what lets the report
  // below add its information line ahead of the offset.
  const ClockSync sync =
      _sync_time_in_thread(sink, runner, {OsKind::Linux, 1000}, responder.address(), 0ms);
  report_clock_offset(sink, tracker, sync);
  EXPECT_THAT(runner.calls, IsEmpty());
  EXPECT_THAT(sink.lines(),
              ElementsAre(std::pair<std::string, std::string>{"SUMMARY", kClockLeftAsItIs},
                          std::pair<std::string, std::string>{
                              "SUMMARY",
                              "🕒 本机时钟与时间服务器相差 90.0 秒，验证码已按服务器时间计算。"}));
  for (const auto& [level, text] : sink.lines())
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("⚠️"))) << text;
  // The next measurement finds the same offset and says nothing more.
  report_clock_offset(sink, tracker);
  // Still the two lines of the first report: the second call passes no synchronisation result, and
  // the unchanged 90 s are not repeated.
  EXPECT_EQ(sink.lines().size(), 2u);
}

// Left alone and not measurable: the warning is the only line, since the codes then
// follow the local clock after all.
TEST(ClockOffsetReport, OrdinaryUserWithoutASourceGetsOnlyTheWarning) {
  using namespace std::chrono_literals;
  test::NtpResponder responder({.silent = true});
  RecordingSink sink;
  ClockOffsetTracker tracker;
  tracker.configure({.time_server = responder.address(), .ntp_timeout = 100ms});
  report_clock_offset(sink, tracker, ClockSync::LeftAsItIs);
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_THAT(sink.lines()[0].second, testing::StartsWith("⚠️ 无法测量本机时钟偏差"));
}

TEST(ClockOffsetReport, SmallOffsetIsNotSaid) {
  using namespace std::chrono_literals;
  // 1.5 s stays below the limit for a line, while the 90 s above exceed it; the exact limit is not
  // fixed by these tests.
  test::NtpResponder responder({.offset = 1500ms});
  RecordingSink sink;
  ClockOffsetTracker tracker;
  tracker.configure({.time_server = responder.address(), .ntp_timeout = 2s});
  report_clock_offset(sink, tracker);
  EXPECT_THAT(sink.lines(), IsEmpty());
}

// Shown without debug mode: the codes may be refused for it.
TEST(ClockOffsetReport, NoSourceIsSaid) {
  using namespace std::chrono_literals;
  test::NtpResponder responder({.silent = true});
  RecordingSink sink;
  ClockOffsetTracker tracker;
  tracker.configure({.time_server = responder.address(), .ntp_timeout = 100ms});
  report_clock_offset(sink, tracker);
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_EQ(sink.lines()[0].first, "SUMMARY");
  EXPECT_EQ(sink.lines()[0].second,
            "⚠️ "
            "无法测量本机时钟偏差（时间服务器没有应答），验证码按本机时间计算。");
}

// A time server an hour ahead while the exchange's Date header agrees with the machine:
// the codes follow the exchange, and one line says why.
TEST(ClockOffsetReport, ForgedTimeServerIsOverruledByTheDateHeader) {
  using namespace std::chrono_literals;
  test::NtpResponder responder({.offset = 1h});
  RecordingSink sink;
  ClockOffsetTracker tracker;
  // The callback gives an offset from the local clock, not a time of day: 0 ms means the exchange
  // agrees with this machine, against one hour from the time server.
  tracker.configure({.time_server = responder.address(), .ntp_timeout = 2s, .http_date = [] {
                       return std::optional<std::chrono::milliseconds>(0ms);
                     }});
  report_clock_offset(sink, tracker);
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_EQ(sink.lines()[0].first, "SUMMARY");
  EXPECT_THAT(
      sink.lines()[0].second,
      testing::StartsWith("⚠️ 时间服务器的时间与交易所的时间相差 3600."));
  EXPECT_LT(std::chrono::abs(tracker.offset()), 100ms);
}

// The window's start lines reach the log file a user sends, at their level and escaped
// like every console line, and the window still gets them unchanged.
TEST(ConsoleEcho, StartLinesReachTheLogFile) {
  test::TempDir dir;
  const auto path = dir.path() / "alpha-bot.log";
  ASSERT_EQ(open_log_file(path), std::nullopt);
  // Silences the console only; the log file still gets its lines. The setting is put back and the
  // file closed before the checks, so a failed one leaves neither changed and the file is read
  // complete.
  set_console_output_enabled(false);
  RecordingSink window;
  ConsoleEcho echo(window);
  const LogEntries lines{{"SUMMARY", "✅ 请求头验证完成，KEY 有效。"},
                         {"SUMMARY", "✅ 代理可用。出口 IP: 1.2.3.4\n\x1b[2J"},
                         {"WARNING", "⚠️ 无法测量本机时钟偏差"},
                         {"DEBUG", "echo-debug-line"}};
  echo.log_signal(lines);
  echo.session_validated_signal();
  set_console_output_enabled(true);
  close_log_file();
  EXPECT_EQ(window.lines(), lines);
  EXPECT_EQ(window.session_validated(), 1);
  const std::string file = test::read_file(path);
  EXPECT_THAT(file, testing::HasSubstr(" - INFO - ✅ 请求头验证完成，KEY 有效。\n"));
  // The line feed and the escape character come out as the visible texts \x0a and \x1b, so one
  // entry stays on one line of the file.
  EXPECT_THAT(file, testing::HasSubstr(" - INFO - ✅ 代理可用。出口 IP: 1.2.3.4\\x0a\\x1b[2J\n"));
  EXPECT_THAT(file, testing::HasSubstr(" - WARNING - ⚠️ 无法测量本机时钟偏差\n"));
  EXPECT_THAT(file, testing::Not(testing::HasSubstr("echo-debug-line")));
}

TEST(ClockSync, ServerThatLooksLikeAnOptionIsRefused) {
  for (const char* server : {"-d", "a b", "", "host;reboot"}) {
    FakeRunner runner;
    RecordingSink sink;
    // User id 0 is needed here: an ordinary user gets no command for a good name either, so the
    // empty call list would prove nothing.
    _sync_time_in_thread(sink, runner, {OsKind::Linux, 0}, server, std::chrono::milliseconds(0));
    EXPECT_THAT(runner.calls, IsEmpty()) << server;
    EXPECT_EQ(sink.lines(),
              (LogEntries{{"SUMMARY", "🚨 时间同步时发生未知异常: 时间服务器名称无效"}}));
  }
}

// The real runner: argv straight to the program (no shell), output captured.
TEST(PosixRunner, RunsArgvWithoutAShell) {
  ProcessRunner& runner = default_process_runner();
  ProcessOutcome out = runner.run({"sh", "-c", "printf 'a;b $HOME'; printf err >&2; exit 3"}, true);
  ASSERT_TRUE(out.result.has_value()) << out.error;
  EXPECT_EQ(out.result->exit_code, 3);
  EXPECT_EQ(out.result->stderr_bytes, "err");
  ProcessOutcome echo = runner.run({"echo", "x;y", "$(id)"}, true);
  ASSERT_TRUE(echo.result.has_value());
  EXPECT_EQ(echo.result->stdout_bytes, "x;y $(id)\n");  // taken literally

  // A program that is not found has no result at all, not an exit code such as a shell's 127.
  // not_installed sets it apart from other start failures, a difference the sudo rows above rely
  // on.
  ProcessOutcome missing = runner.run({"no-such-program-for-alpha-tests"}, true);
  EXPECT_FALSE(missing.result.has_value());
  EXPECT_FALSE(missing.error.empty());
  EXPECT_TRUE(missing.not_installed);
  EXPECT_FALSE(echo.not_installed);
}

TEST(PosixRunner, LargeOutputOnBothStreams) {
  // Both amounts exceed a Linux pipe's usual 64 KiB buffer, so the streams must be drained side by
  // side. Reading standard output to its end first would hang: sh keeps it open while the second
  // head blocks on a full standard error.
  ProcessOutcome out = default_process_runner().run(
      {"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}, true);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->stdout_bytes.size(), 300000u);
  EXPECT_EQ(out.result->stderr_bytes.size(), 200000u);
}

}  // namespace
}  // namespace alpha
