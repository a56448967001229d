#include "common/console_log.h"

#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace alpha {
namespace {

TEST(ConsoleLog, LineForm) {
  std::string line = format_console_line(LogLevel::Warning, "余额不足");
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

TEST(ConsoleLog, LinesFromManyThreadsStayWhole) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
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
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(start, end - start), line_re));
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800);
}

TEST(ConsoleLog, ObserversSeeDebugLines) {
  std::vector<std::pair<LogLevel, std::string>> seen;
  {
    ScopedLogObserver observer([&](LogLevel l, const std::string& m) { seen.emplace_back(l, m); });
    set_console_output_enabled(false);
    log_debug("d");
    set_console_output_enabled(true);
  }
  log_debug("after");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, LogLevel::Debug);
  EXPECT_EQ(seen[0].second, "d");
}

}  // namespace
}  // namespace alpha
