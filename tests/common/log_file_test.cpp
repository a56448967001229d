// The log file: the console's lines, owner-only, rotated by size, never through a link.

#include "common/log_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/console_log.h"
#include "common/program_start.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void TearDown() override { close_log_file(); }

  static std::string slurp(const fs::path& path) { return test::read_file(path); }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  std::vector<std::string> names() const { return test::file_names(dir_); }

  test::TempDir temp_;
  fs::path dir_ = temp_.path();
};

TEST_F(LogFileTest, HoldsTheConsoleLinesOwnerOnly) {
  const fs::path path = dir_ / kLogFileName;
  const ::mode_t old_mask = ::umask(0);
  ASSERT_EQ(open_log_file(path), std::nullopt);
  ::umask(old_mask);
  EXPECT_EQ(log_file_path(), path);
  std::vector<std::string> console;
  {
    ScopedLogObserver seen([&](LogLevel level, const std::string& text) {
      if (level >= LogLevel::Info)
        console.push_back(format_console_line(level, text));
    });
    testing::internal::CaptureStderr();
    log_debug("logfile-hidden");
    log_info("logfile-info");
    log_warning("logfile-warning");
    log_error(std::string(kMaxLogMessageBytes + 100, 'x'));
    const std::string err = testing::internal::GetCapturedStderr();
    // The file has what the console printed, byte for byte.
    EXPECT_EQ(slurp(path), err);
  }
  close_log_file();
  EXPECT_EQ(log_file_path(), fs::path());
  const std::string text = slurp(path);
  EXPECT_EQ(text.find("logfile-hidden"), std::string::npos);
  EXPECT_THAT(text, ::testing::HasSubstr(" - INFO - logfile-info\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(" - WARNING - logfile-warning\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("[已截断，共 4196 字节]\n"));
  EXPECT_EQ(console.size(), 3u);
  EXPECT_EQ(mode_of(path), 0600u);

  // Lines go on to the file while the console output is off (as in tests), and a
  // second start appends.
  ASSERT_EQ(open_log_file(path), std::nullopt);
  set_console_output_enabled(false);
  log_info("logfile-quiet");
  set_console_output_enabled(true);
  close_log_file();
  EXPECT_THAT(slurp(path), ::testing::StartsWith(text));
  EXPECT_THAT(slurp(path), ::testing::EndsWith(" - INFO - logfile-quiet\n"));
}

TEST_F(LogFileTest, RotatesBySizeKeepingTheNewestFiles) {
  const fs::path path = dir_ / kLogFileName;
  auto opened = RotatingLogFile::open(path, {100, 3});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RotatingLogFile>>(opened));
  auto& file = *std::get<std::unique_ptr<RotatingLogFile>>(opened);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(file.write(fmt::format("line {:02d} {}\n", i, std::string(30, '.'))), std::nullopt);
  // 40 bytes a line, 100 at most: two lines a file, three files, the oldest dropped.
  EXPECT_EQ(names(),
            (std::vector<std::string>{"alpha-bot.log", "alpha-bot.log.1", "alpha-bot.log.2"}));
  EXPECT_THAT(slurp(path), ::testing::StartsWith("line 08"));
  EXPECT_THAT(slurp(dir_ / "alpha-bot.log.1"), ::testing::StartsWith("line 06"));
  EXPECT_THAT(slurp(dir_ / "alpha-bot.log.2"), ::testing::StartsWith("line 04"));
  for (const auto& name : names())
    EXPECT_EQ(mode_of(dir_ / name), 0600u) << name;
  // A line longer than the limit still goes in whole, in a file of its own.
  ASSERT_EQ(file.write(std::string(150, 'L') + "\n"), std::nullopt);
  EXPECT_EQ(slurp(path), std::string(150, 'L') + "\n");
}

TEST_F(LogFileTest, PlantedLinksAndForeignFilesAreNotFollowed) {
  const fs::path path = dir_ / kLogFileName;
  const fs::path target = dir_ / "victim";
  std::ofstream(target) << "keep";

  // A link at the log's own name: refused, the target untouched.
  fs::create_symlink(target, path);
  EXPECT_THAT(open_log_file(path), ::testing::Optional(::testing::HasSubstr("符号链接")));
  EXPECT_EQ(log_file_path(), fs::path());
  fs::remove(path);

  // A FIFO or a directory at the name: refused at once, nothing waits for a reader.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_NE(open_log_file(path), std::nullopt);
  EXPECT_EQ(log_file_path(), fs::path());
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_NE(open_log_file(path), std::nullopt);
  fs::remove(path);

  // Links at the rotated names are replaced, not written through.
  fs::create_symlink(target, dir_ / "alpha-bot.log.1");
  fs::create_symlink(target, dir_ / "alpha-bot.log.2");
  auto opened = RotatingLogFile::open(path, {50, 3});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RotatingLogFile>>(opened));
  auto& file = *std::get<std::unique_ptr<RotatingLogFile>>(opened);
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(file.write(fmt::format("{}\n", std::string(40, static_cast<char>('a' + i)))),
              std::nullopt);
  EXPECT_EQ(slurp(target), "keep");
  for (const char* name : {"alpha-bot.log", "alpha-bot.log.1", "alpha-bot.log.2"}) {
    EXPECT_FALSE(fs::is_symlink(dir_ / name)) << name;
    EXPECT_EQ(mode_of(dir_ / name), 0600u) << name;
  }

  // An existing file with a loose mode is made owner-only.
  const fs::path loose = dir_ / "loose.log";
  std::ofstream(loose) << "old\n";
  ::chmod(loose.c_str(), 0644);
  auto reopened = RotatingLogFile::open(loose);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RotatingLogFile>>(reopened));
  EXPECT_EQ(mode_of(loose), 0600u);
}

TEST_F(LogFileTest, HelpAndFirstLineNameTheLogFile) {
  FileLocations files;
  files.data_dir = dir_;
  files.resource_dir = dir_;
  EXPECT_THAT(program_help_text(files),
              ::testing::HasSubstr((dir_ / "alpha-bot.log").string() + "\n"));

  std::vector<std::string> lines;
  {
    ScopedLogObserver seen([&](LogLevel, const std::string& text) { lines.push_back(text); });
    set_console_output_enabled(false);
    start_log_file(dir_);
    log_info("logfile-next");
    start_log_file(dir_ / "missing");
    set_console_output_enabled(true);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "日志文件: " + (dir_ / "alpha-bot.log").string());
  EXPECT_THAT(lines[2], ::testing::StartsWith("日志文件无法打开（无法打开日志文件 "));
  EXPECT_THAT(lines[2], ::testing::EndsWith("），日志只输出到控制台。"));
  EXPECT_EQ(log_file_path(), fs::path());
  EXPECT_THAT(slurp(dir_ / "alpha-bot.log"), ::testing::EndsWith(" - INFO - logfile-next\n"));
}

// Outside text (an exchange's message, an IP-echo reply) can neither forge a line nor
// reach the terminal: the log file's bytes and the console hold it escaped.
TEST_F(LogFileTest, OutsideControlCharactersAndMarksAreEscaped) {
  const fs::path path = dir_ / kLogFileName;
  ASSERT_EQ(open_log_file(path), std::nullopt);
  struct Case {
    std::string outside;
    std::string logged;
  };
  const Case cases[] = {
      {"a\nforged - ERROR - b", "a\\x0aforged - ERROR - b"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"tab\tstays", "tab\tstays"},
      {"c1\xc2\x85\xc2\x9b", "c1\\u0085\\u009b"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"\xe2\x80\xaeRLO\xe2\x80\xacPDF", "\\u202eRLO\\u202cPDF"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x81\xa6\xe2\x81\xa9",
       "\\u200e\\u200f\\u061c\\u2066\\u2069"},
      {"not utf-8 \x9b\xff", "not utf-8 \\x9b\\xff"},
      {"交易代币 ✅ 中文", "交易代币 ✅ 中文"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases)
    log_warning("撤单失败: " + c.outside);
  const std::string console = testing::internal::GetCapturedStderr();
  close_log_file();
  const std::string file = slurp(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    const std::string tail = " - WARNING - 撤单失败: " + c.logged + "\n";
    EXPECT_NE(file.find(tail), std::string::npos) << file;
    EXPECT_NE(console.find(tail), std::string::npos);
  }
  // One line per message, nothing a terminal acts on.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), std::ssize(cases));
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_EQ(file.find('\r'), std::string::npos);
  EXPECT_EQ(console, file);
}

}  // namespace
}  // namespace alpha
