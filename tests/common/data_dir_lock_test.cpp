/*
 * Checks that one data directory can be locked by one holder at a time, and what a refused caller
 * is told. Each test works in its own temporary directory; where a foreign holder is needed, a
 * forked child takes the lock and stays alive until it is killed. Snapshots taken before and after
 * a refused attempt show that it changed nothing. The result of lock_data_directory owns the lock,
 * so the tests keep it in a variable for as long as the lock should last.
 */
#include "common/data_dir_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace alpha {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class LockDir {
 public:
  LockDir() {
    std::string pattern = (fs::temp_directory_path() / "alpha_lock_XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX, so it needs the writable buffer of pattern.
    path_ = ::mkdtemp(pattern.data());
  }
  ~LockDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string content(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry of the directory with its bytes and modification time.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // lstat describes a symlink itself, so a link with no target still gets an entry.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // Bytes are read for regular files alone; opening a FIFO that has no writer would block the
    // test.
    out[entry.path().filename().string()] =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
        std::to_string(st.st_mode) + ":" + (entry.is_regular_file() ? content(entry.path()) : "");
  }
  return out;
}

// A second process that takes the lock of `dir`, says so on a pipe and then waits to be
// killed: the holder as another program would be.
class Holder {
 public:
  explicit Holder(const fs::path& dir) {
    int ready[2];
    if (::pipe(ready) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      DataDirLockResult got = lock_data_directory(dir);
      const char answer = got.lock.held() ? 'y' : 'n';
      (void)::write(ready[1], &answer, 1);
      // The child must not leave this constructor, or it would run the remaining tests a second
      // time. pause() returns after a handled signal, hence the loop.
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    // Blocks until the child has tried the lock, so tests need no sleep. The parent has closed its
    // write end, so a child that dies early gives end of file and locked_ stays false.
    locked_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
  }
  ~Holder() { kill(); }
  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }
  // SIGKILL: the crash that must not leave the directory locked.
  void kill() {
    // Guards more than a repeated call: kill() with -1 would signal every process this user may
    // signal, and with 0 the whole process group.
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The wait above has seen the child end, so its lock is gone when kill() returns. The reset
    // turns the destructor's later call into a no-op.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST(DataDirLock, TakesTheLockAndNamesItsHolder) {
  LockDir dir;
  DataDirLockResult got = lock_data_directory(dir.path());
  ASSERT_TRUE(got.lock.held()) << got.error;
  EXPECT_FALSE(got.in_use);
  EXPECT_EQ(got.error, "");
  const fs::path file = dir.path() / kLockFileName;
  EXPECT_EQ(content(file), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the lock file.
  EXPECT_EQ(snapshot(dir.path()).size(), 1u);
}

TEST(DataDirLock, AnotherProcessIsRefusedUntilTheHolderDies) {
  LockDir dir;
  std::ofstream(dir.path() / "config.json") << R"({"cookie": "x"})";
  Holder holder(dir.path());
  ASSERT_TRUE(holder.locked());
  const auto before = snapshot(dir.path());

  DataDirLockResult refused = lock_data_directory(dir.path());
  EXPECT_FALSE(refused.lock.held());
  EXPECT_TRUE(refused.in_use);
  EXPECT_EQ(refused.holder, holder.pid());
  EXPECT_THAT(refused.error, HasSubstr("数据目录 " + dir.path().string() + " 正被进程 " +
                                       std::to_string(holder.pid()) + "使用"));
  EXPECT_EQ(snapshot(dir.path()), before) << "the refused try changed the directory";

  holder.kill();
  DataDirLockResult got = lock_data_directory(dir.path());
  ASSERT_TRUE(got.lock.held()) << got.error;
  // The dead holder's pid was still in the file; the new holder must have replaced it with its
  // own.
  EXPECT_EQ(content(dir.path() / kLockFileName), std::to_string(::getpid()) + "\n");
}

TEST(DataDirLock, DifferentDirectoriesAreHeldSideBySide) {
  LockDir a, b;
  Holder holder(a.path());
  ASSERT_TRUE(holder.locked());
  DataDirLockResult got = lock_data_directory(b.path());
  EXPECT_TRUE(got.lock.held()) << got.error;
}

TEST(DataDirLock, ReleasedWhenTheHolderLetsGo) {
  LockDir dir;
  {
    DataDirLockResult first = lock_data_directory(dir.path());
    ASSERT_TRUE(first.lock.held());
    // flock belongs to the open file: a second opening in the same process is refused
    // too, so one process cannot run two windows on a directory either.
    EXPECT_TRUE(lock_data_directory(dir.path()).in_use);
  }
  EXPECT_TRUE(lock_data_directory(dir.path()).lock.held());
}

// The holder may have taken the lock and not yet written its pid: the message still
// names the directory.
TEST(DataDirLock, UnknownHolderIsStillNamed) {
  EXPECT_EQ(data_dir_in_use_text("/d", std::nullopt),
            "数据目录 /d 正被另一个进程使用（另一个 alpha-bot 正在运行），本程序退出。"
            "每个数据目录同时只能运行一个程序；另一个账户请用 --profile 名称 启动。");
}

TEST(DataDirLock, OddLockFilesAreRefusedNotFollowed) {
  // Each case plants something other than a regular file under the lock's name. The refusal must
  // come as an error and not as in_use, since no process holds anything.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"symlink",
       [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "target", lock); }},
      {"directory", [](const fs::path& lock) { fs::create_directory(lock); }},
      {"fifo", [](const fs::path& lock) { ::mkfifo(lock.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockDir dir;
    c.plant(dir.path() / kLockFileName);
    const auto before = snapshot(dir.path());
    DataDirLockResult got = lock_data_directory(dir.path());
    EXPECT_FALSE(got.lock.held());
    EXPECT_FALSE(got.in_use);
    EXPECT_THAT(got.error, HasSubstr(kLockFileName));
    // Opening the planted link with creation allowed would have made this file.
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(DataDirLock, MissingDirectoryIsAnError) {
  LockDir dir;
  DataDirLockResult got = lock_data_directory(dir.path() / "missing");
  EXPECT_FALSE(got.lock.held());
  EXPECT_FALSE(got.in_use);
  EXPECT_THAT(got.error, HasSubstr("无法打开锁文件"));
}

}  // namespace
}  // namespace alpha
