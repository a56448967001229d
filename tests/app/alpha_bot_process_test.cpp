// The alpha-bot program itself, started as a user would: profile names refused before
// any window, one program per data directory (the second one leaves every file alone),
// the lock free again after a SIGKILL, and two profiles side by side. The program runs
// from a copied folder of its own (a hard link to the build's executable), so its data
// directory is that folder.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::read_file;
using test::tree_state;
using test::wait_until;
using ::testing::HasSubstr;

// A copied folder: the program, settings that keep it off the network (no exchange
// reachable, no time server it would set the clock from), and a home of its own.
class CopiedFolder {
 public:
  CopiedFolder() {
    std::string pattern = (fs::path(ALPHA_SCRATCH_DIR) / "alpha_bot_XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(program_dir());
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "out");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    std::error_code ec;
    fs::create_hard_link(ALPHA_BOT, program(), ec);
    if (ec)
      fs::copy_file(ALPHA_BOT, program());
    std::ofstream(program_dir() / "settings.json")
        << R"({"EXCHANGE_WEB_HOST": "127.0.0.1:9", "EXCHANGE_STREAM_HOST": "127.0.0.1:9",)"
        << R"( "IP_ECHO_HOST": "127.0.0.1:9", "TIME_SERVER_HOST": "none set"})";
  }
  ~CopiedFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path program_dir() const { return root_ / "bot"; }
  fs::path program() const { return program_dir() / "alpha-bot"; }
  fs::path out(const std::string& name) const { return root_ / "out" / name; }

  // The environment of a desktop session; `display` false: none at all, so a program
  // that reached QApplication would fail there.
  std::vector<std::string> env(bool display) const {
    std::vector<std::string> env = {
        "HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "LSAN_OPTIONS=suppressions=" ALPHA_LSAN_SUPP};
    if (display)
      env.push_back("QT_QPA_PLATFORM=offscreen");
    return env;
  }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, const std::string& tag,
                                      bool display = true) const {
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, env(display), out(tag + ".out"), out(tag + ".err"));
  }

  struct Ended {
    int code = -1;
    std::string out, err;
  };
  Ended run(const std::vector<std::string>& args, const std::string& tag,
            bool display = false) const {
    auto child = start(args, tag, display);
    Ended ended;
    if (auto status = child->wait(60s))
      ended.code = test::exit_code_of(*status);
    ended.out = read_file(out(tag + ".out"));
    ended.err = read_file(out(tag + ".err"));
    return ended;
  }

 private:
  fs::path root_;
};

std::string pid_line(pid_t pid) {
  return std::to_string(pid) + "\n";
}

// Waits until `child` holds the lock of `dir` (the file names it) and still runs.
::testing::AssertionResult holds_lock(ChildProcess& child, const fs::path& dir) {
  const fs::path lock = dir / "alpha-bot.lock";
  if (wait_until([&] { return !child.running() || read_file(lock) == pid_line(child.pid()); },
                 60s) &&
      child.running()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "process " << child.pid() << " did not take " << lock
                                       << " (it holds \"" << read_file(lock) << "\")";
}

TEST(AlphaBotProfile, WrongNamesAreRefusedBeforeAnyWindow) {
  CopiedFolder folder;
  const std::vector<std::vector<std::string>> cases = {
      {"--profile", ""},
      {"--profile="},
      {"--profile", ".."},
      {"--profile", "a/b"},
      {"--profile", "my work"},
      {"--profile", "账户"},
      {"--profile=../../etc"},
      {"--profile", std::string(33, 'a')},
      {"--profile"},
      {"--profile", "a", "--profile", "b"},
      // A mistyped option must not open the default account.
      {"--profle", "work"},
      {"work"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // No display: a program that got as far as QApplication would abort there instead.
    const auto ended = folder.run(args, "wrong");
    EXPECT_EQ(ended.code, 2);
    EXPECT_EQ(ended.out, "");
    EXPECT_THAT(ended.err, ::testing::StartsWith("alpha-bot: "));
    EXPECT_THAT(ended.err, HasSubstr("（详见 alpha-bot --help）\n"));
    EXPECT_THAT(ended.err, HasSubstr("用法: alpha-bot [--help | --version] [--profile 名称]\n"));
    EXPECT_FALSE(fs::exists(folder.program_dir() / "profiles"));
    EXPECT_FALSE(fs::exists(folder.program_dir() / "alpha-bot.lock"));
  }
}

TEST(AlphaBotProfile, HelpShowsTheProfilesDirectoryAndCreatesNothing) {
  CopiedFolder folder;
  const auto before = tree_state(folder.program_dir());
  const auto plain = folder.run({"--help"}, "help");
  EXPECT_EQ(plain.code, 0);
  EXPECT_THAT(plain.out, HasSubstr("  --profile 名称   使用账户“名称”"));
  EXPECT_THAT(plain.out, HasSubstr("本用户的文件:\n  config.json、tokens_cache.json: " +
                                   folder.program_dir().string() + "\n"));
  const auto profiled = folder.run({"--profile=work", "--help"}, "help_profile");
  EXPECT_EQ(profiled.code, 0);
  EXPECT_THAT(profiled.out, HasSubstr("配置档 work 的文件:\n  config.json、tokens_cache.json: " +
                                      (folder.program_dir() / "profiles/work").string() + "\n"));
  EXPECT_EQ(tree_state(folder.program_dir()), before);
}

// A program holds the directory (stopped, so that it cannot write either while we look);
// a second one on it says which directory and which process, ends with 1 and changes
// nothing: no file written, created or even touched. Killed with SIGKILL, the holder
// leaves the lock free for the next start.
TEST(AlphaBotProfile, SecondProgramOnADirectoryInUseTouchesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path sub;  // the data directory under the program directory
  };
  const Case cases[] = {{"default_directory", {}, ""},
                        {"profile", {"--profile", "work"}, "profiles/work"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopiedFolder folder;
    const fs::path data = c.sub.empty() ? folder.program_dir() : folder.program_dir() / c.sub;
    auto holder = folder.start(c.args, std::string(c.name) + "_holder");
    ASSERT_TRUE(holds_lock(*holder, data))
        << read_file(folder.out(std::string(c.name) + "_holder.err"));
    if (!c.sub.empty()) {
      struct stat st {};
      ASSERT_EQ(::stat(data.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // What an earlier session left: files the second program must not touch.
    std::ofstream(data / "config.json")
        << R"({"request_headers": {"cookie": "p20t=left-by-earlier"}})";
    std::ofstream(data / "tokens_cache.json") << R"([{"symbol": "ABC"}])";
    // Its window is built once the journal exists: then there is something to spoil.
    ASSERT_TRUE(wait_until([&] { return fs::exists(data / "journal.db"); }, 60s));
    holder->signal(SIGSTOP);
    const auto before = tree_state(data);

    const auto second = folder.run(c.args, std::string(c.name) + "_second");
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "alpha-bot: 数据目录 " + data.string() + " 正被进程 " +
                              std::to_string(holder->pid()) +
                              "使用（另一个 alpha-bot 正在运行），本程序退出。"
                              "每个数据目录同时只能运行一个程序；另一个账户请用 --profile "
                              "名称 启动。\n");
    EXPECT_EQ(tree_state(data), before);

    holder->signal(SIGKILL);
    const auto status = holder->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(test::exit_code_of(*status), 128 + SIGKILL);
    auto next = folder.start(c.args, std::string(c.name) + "_next");
    EXPECT_TRUE(holds_lock(*next, data));
    next->signal(SIGTERM);
    EXPECT_TRUE(next->wait(30s));
  }
}

TEST(AlphaBotProfile, TwoProfilesRunSideBySide) {
  CopiedFolder folder;
  auto a = folder.start({"--profile", "alice"}, "alice");
  auto b = folder.start({"--profile=bob"}, "bob");
  EXPECT_TRUE(holds_lock(*a, folder.program_dir() / "profiles/alice"));
  EXPECT_TRUE(holds_lock(*b, folder.program_dir() / "profiles/bob"));
  EXPECT_TRUE(a->running() && b->running());
  // Each says where its files are (the line comes right after the lock).
  for (const char* name : {"alice", "bob"}) {
    EXPECT_TRUE(wait_until(
        [&] {
          return read_file(folder.out(std::string(name) + ".err"))
                     .find((folder.program_dir() / "profiles" / name).string() + "（配置档 " +
                           name + "）") != std::string::npos;
        },
        60s))
        << name;
  }
  EXPECT_FALSE(fs::exists(folder.program_dir() / "alpha-bot.lock"));
  // A running program leaves no core file: soft and hard limit 0.
  for (auto* child : {a.get(), b.get()}) {
    std::istringstream limits(read_file("/proc/" + std::to_string(child->pid()) + "/limits"));
    std::string line;
    std::string soft;
    std::string hard;
    while (std::getline(limits, line)) {
      if (line.starts_with("Max core file size"))
        std::istringstream(line.substr(18)) >> soft >> hard;
    }
    EXPECT_EQ(soft, "0");
    EXPECT_EQ(hard, "0");
  }
  for (auto* child : {a.get(), b.get()}) {
    child->signal(SIGTERM);
    EXPECT_TRUE(child->wait(30s));
  }
}

}  // namespace
}  // namespace alpha
