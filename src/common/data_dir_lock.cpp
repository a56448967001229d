#include "common/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/file_trust.h"

namespace alpha {
namespace {

std::optional<pid_t> read_holder(int fd) {
  char buffer[32] = {};
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (got <= 0)
    return std::nullopt;
  long value = 0;
  const auto [end, ec] = std::from_chars(buffer, buffer + got, value);
  if (ec != std::errc{} || end == buffer || value <= 0)
    return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

DataDirLock::~DataDirLock() {
  if (fd_ >= 0)
    ::close(fd_);
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DataDirLockResult lock_data_directory(const std::filesystem::path& dir) {
  return lock_data_directory(dir, ::geteuid());
}

DataDirLockResult lock_data_directory(const std::filesystem::path& dir, uid_t user) {
  DataDirLockResult out;
  const std::filesystem::path path = dir / kLockFileName;
  // O_NONBLOCK: a FIFO planted under the name must not hang the start.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) {
    out.error = fmt::format("无法打开锁文件 {}: {}", path.string(), std::strerror(errno));
    return out;
  }
  DataDirLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = fmt::format("锁文件 {} 不是普通文件", path.string());
    return out;
  }
  // Planted by someone else, it could keep this program from ever starting.
  if (auto problem = untrusted_fd_problem(fd, path, TrustedOwner::User, user)) {
    out.error = *problem;
    return out;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      out.in_use = true;
      out.holder = read_holder(fd);
      out.error = data_dir_in_use_text(dir, out.holder);
    } else {
      out.error = fmt::format("无法锁定 {}: {}", path.string(), std::strerror(errno));
    }
    return out;
  }
  // Ours now: say who holds it. A failure here only leaves the next message without a pid.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) >= 0)
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  out.lock = std::move(lock);
  return out;
}

std::string data_dir_in_use_text(const std::filesystem::path& dir, std::optional<pid_t> holder) {
  const std::string who = holder ? fmt::format("进程 {}", *holder) : std::string("另一个进程");
  return fmt::format(
      "数据目录 {} 正被{}使用（另一个 alpha-bot 正在运行），本程序退出。"
      "每个数据目录同时只能运行一个程序；另一个账户请用 --profile 名称 启动。",
      dir.string(), who);
}

}  // namespace alpha
