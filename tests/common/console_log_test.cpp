/*
 * Checks the console log from the formatted line to what reaches stderr and the registered
 * observers. Tests capture stderr around the log calls and compare the text, or collect the
 * messages a ScopedLogObserver receives while it is in scope. Long messages are cut before both
 * outputs, so console and observers must show the same shortened text. Further tests cover
 * escaping in failure details and whole lines under several writing threads.
 */
#include "common/console_log.h"
#include "common/debug_log.h"

#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace alpha {
namespace {

TEST(ConsoleLog, LineForm) {
  std::string line = format_console_line(LogLevel::Warning, "余额不足");
  // regex_match must cover the whole line, so extra text before the date or after the message
  // fails too.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - WARNING - 余额不足)")))
      << line;
}

TEST(ConsoleLog, DebugIsDroppedOthersKeepTheirLevel) {
  testing::internal::CaptureStderr();
  log_debug("hidden");
  log_info("i");
  log_warning("w");
  log_error("e");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(" - INFO - i\n"), std::string::npos);
  EXPECT_NE(out.find(" - WARNING - w\n"), std::string::npos);
  EXPECT_NE(out.find(" - ERROR - e\n"), std::string::npos);
}

TEST(ConsoleLog, FailureDetailsFollowAnEmptyErrorLine) {
  testing::internal::CaptureStderr();
  log_failure_details("std::runtime_error", "boom");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"( - ERROR - \nstd::runtime_error: boom\n$)")))
      << out;
}

// Line breaks in the trace survive, but one in the message becomes the text \x0a, so the forged
// ERROR entry cannot start a line of its own. The escape byte 0x1b is spelled out in both.
TEST(ConsoleLog, FailureDetailsKeepTheTraceLinesButEscapeOutsideText) {
  testing::internal::CaptureStderr();
  log_failure_details("std::runtime_error", "boom\n - ERROR - forged\x1b[0m",
                      "#0 main\n#1 start\x1b");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"( - ERROR - \n#0 main\n#1 start\\x1b\nstd::runtime_error: )"
                      R"(boom\\x0a - ERROR - forged\\x1b\[0m\n$)")))
      << out;
}

TEST(ConsoleLog, LinesFromManyThreadsStayWhole) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread logs 50 copies of its own letter, so two lines mixed together match none of the
    // four alternatives below. Four threads with 200 lines each give the 800 expected at the end.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        log_info(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads)
    th.join();
  std::string out = testing::internal::GetCapturedStderr();
  std::regex line_re(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - INFO - (a{50}|b{50}|c{50}|d{50}))");
  std::size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // This has to stop the test: with npos, start would wrap round to 0 and the loop would begin
    // again without end.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(start, end - start), line_re));
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800);
}

bool is_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The first byte gives the length: 0xE9 >> 4 is 14, so two more bytes must follow, each with
    // 10 as its top bits. A character cut short at the end fails the length check below.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (i + len > text.size())
      return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
        return false;
    }
    i += len;
  }
  return true;
}

TEST(ConsoleLog, LongMessagesAreCutWithAMarker) {
  const std::size_t limit = kMaxLogMessageBytes;
  struct Case {
    std::string message;
    bool cut;
  };
  const Case cases[] = {
      {"撤单请求的响应: {}", false},
      {std::string(limit, 'x'), false},
      {std::string(limit + 1, 'x'), true},
      // Cut points inside three-byte characters at every offset.
      {"a" +
           [] {
             // With the leading "a" this makes 1 + 2000 * 3 = 6001 bytes, and the characters start
             // one byte off the multiples of three.
             std::string s;
             for (int i = 0; i < 2000; ++i)
               s += "错";
             return s;
           }(),
       true},
      // Not UTF-8: still bounded.
      {"ab" + std::string(limit, '\xE9'), true},
      {std::string(limit + 1, '\x80'), true},
      {std::string(64 << 20, '{'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.size());
    const std::string clipped = clip_log_message(c.message);
    EXPECT_LE(clipped.size(), limit);
    EXPECT_EQ(clip_log_message(clipped), clipped);  // cutting twice changes nothing
    if (!c.cut) {
      EXPECT_EQ(clipped, c.message);
      continue;
    }
    // The marker names the size of the uncut message, so it is built from c.message and not from
    // the clipped text.
    const std::string marker = "…[已截断，共 " + std::to_string(c.message.size()) + " 字节]";
    ASSERT_GE(clipped.size(), marker.size());
    EXPECT_EQ(clipped.substr(clipped.size() - marker.size()), marker);
    const std::string head = clipped.substr(0, clipped.size() - marker.size());
    EXPECT_EQ(c.message.compare(0, head.size(), head), 0);
    // Keeps a clip that drops nearly everything from passing: more than half the limit must still
    // be message text.
    EXPECT_GT(head.size(), limit / 2);
    if (is_utf8(c.message)) {
      EXPECT_TRUE(is_utf8(clipped));
    }
  }
}

TEST(ConsoleLog, ConsoleAndObserversGetTheCutLine) {
  const std::string body = R"({"success":false,"data":")" + std::string(1 << 20, 'q') + "\"}";
  std::vector<std::string> seen;
  ScopedLogObserver observer([&](LogLevel, const std::string& m) { seen.push_back(m); });
  testing::internal::CaptureStderr();
  log_error("🚨 撤销订单 1 失败: " + body);
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], clip_log_message("🚨 撤销订单 1 失败: " + body));
  EXPECT_NE(out.find(" - ERROR - " + seen[0] + "\n"), std::string::npos);
  // The 100 spare bytes cover what surrounds the message: 23 for the time, 11 for " - ERROR - "
  // and 1 for the newline make 35.
  EXPECT_LT(out.size(), kMaxLogMessageBytes + 100);
}

TEST(ConsoleLog, ObserversSeeDebugLines) {
  std::vector<std::pair<LogLevel, std::string>> seen;
  {
    ScopedLogObserver observer([&](LogLevel l, const std::string& m) { seen.emplace_back(l, m); });
    // Callers format a DEBUG line only while someone would see it.
    EXPECT_TRUE(debug_wanted());
    // With the console off the observer must still get the line. The switch is not tied to this
    // scope, so it is set back by hand for later tests that read stderr.
    set_console_output_enabled(false);
    log_debug("d");
    set_console_output_enabled(true);
  }
  EXPECT_FALSE(debug_wanted());
  log_debug("after");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, LogLevel::Debug);
  EXPECT_EQ(seen[0].second, "d");
}

}  // namespace
}  // namespace alpha
