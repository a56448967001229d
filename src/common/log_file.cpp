/*
 * Appends lines to a log file and, when the next line would pass the size limit, shifts the older
 * files up by one number and starts a new one. open makes the checks and hands both descriptors to
 * the object, which closes them in its destructor. write decides from size_ when to call rotate,
 * and rotate replaces fd_ and resets size_. Neither takes a lock, so calls on one object must not
 * overlap.
 */
#include "common/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace alpha {
namespace {

// The error number comes in as an argument because a call made in between, such as close, may
// change errno.
std::string failure(std::string_view what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

// O_NOFOLLOW refuses a link at the name; O_NONBLOCK keeps a planted FIFO from blocking
// the open, and the checks after it refuse anything but this user's regular file.
int open_at(int dir_fd, const std::string& name, int extra) {
  return ::openat(
      dir_fd, name.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | extra,
      S_IRUSR | S_IWUSR);
}

// Looks at the open descriptor, not the path, so the file checked is the file written. The owner
// is checked before the mode is touched, and `size` is set only on success, giving write its
// starting count for a file that already has content.
std::optional<std::string> check_opened(int fd, const std::filesystem::path& path,
                                        std::uintmax_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return failure("无法打开日志文件", path, errno);
  if (!S_ISREG(st.st_mode))
    return fmt::format("日志文件不是普通文件: {}", path.string());
  if (st.st_uid != ::geteuid())
    return fmt::format("日志文件属于其他用户: {}", path.string());
  if ((st.st_mode & 0777) != (S_IRUSR | S_IWUSR) && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
    return failure("无法设置日志文件权限", path, errno);
  size = static_cast<std::uintmax_t>(st.st_size);
  return std::nullopt;
}

}  // namespace

std::variant<std::unique_ptr<RotatingLogFile>, std::string> RotatingLogFile::open(
    const std::filesystem::path& path, LogFileLimits limits) {
  // At least the current file must exist; rotate relies on this for its case of a single file.
  if (limits.files < 1)
    limits.files = 1;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // Kept open for the object's life: rotation renames and creates relative to it, so the files
  // stay in the same directory even if that directory is renamed.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0)
    return failure("无法打开日志文件", path, errno);
  const int fd = open_at(dir_fd, path.filename().string(), 0);
  if (fd < 0) {
    const int err = errno;
    ::close(dir_fd);
    // ELOOP is what O_NOFOLLOW gives for a link at the name.
    if (err == ELOOP)
      return fmt::format("拒绝写入符号链接 {}", path.string());
    return failure("无法打开日志文件", path, err);
  }
  std::uintmax_t size = 0;
  if (auto refused = check_opened(fd, path, size)) {
    ::close(fd);
    ::close(dir_fd);
    return *refused;
  }
  return std::unique_ptr<RotatingLogFile>(new RotatingLogFile(path, limits, dir_fd, fd, size));
}

RotatingLogFile::RotatingLogFile(std::filesystem::path path, LogFileLimits limits, int dir_fd,
                                 int fd, std::uintmax_t size)
    : path_(std::move(path)),
      name_(path_.filename().string()),
      limits_(limits),
      dir_fd_(dir_fd),
      fd_(fd),
      size_(size) {}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0)
    ::close(fd_);
  if (dir_fd_ >= 0)
    ::close(dir_fd_);
}

std::optional<std::string> RotatingLogFile::rotate() {
  ::close(fd_);
  // Marks the file closed first, so that after a failed rename write reports it instead of using a
  // stale descriptor.
  fd_ = -1;
  // With one file there is no older name to move to: the content is deleted and the loop below
  // does not run.
  if (limits_.files == 1) {
    if (::unlinkat(dir_fd_, name_.c_str(), 0) != 0 && errno != ENOENT)
      return failure("无法轮换日志文件", path_, errno);
  }
  // The oldest goes, each other moves up one; rename replaces whatever is at the new
  // name (a planted link included) without following it.
  for (int i = limits_.files - 1; i >= 1; --i) {
    // With files = 3, ".1" moves to ".2" and then the current file to ".1". Going from the highest
    // number down keeps a file from being overwritten before it has moved. A missing name is
    // normal until enough rotations have happened.
    const std::string from = i == 1 ? name_ : fmt::format("{}.{}", name_, i - 1);
    const std::string to = fmt::format("{}.{}", name_, i);
    if (::renameat(dir_fd_, from.c_str(), dir_fd_, to.c_str()) != 0 && errno != ENOENT)
      return failure("无法轮换日志文件", path_, errno);
  }
  // O_EXCL makes the open fail if something has taken the name since the rename.
  fd_ = open_at(dir_fd_, name_, O_EXCL);
  if (fd_ < 0)
    return failure("无法轮换日志文件", path_, errno);
  size_ = 0;
  return check_opened(fd_, path_, size_);
}

std::optional<std::string> RotatingLogFile::write(std::string_view line) {
  if (fd_ < 0)
    return fmt::format("日志文件已关闭: {}", path_.string());
  // A line that lands exactly on the limit still fits. An empty file is never rotated, so a line
  // longer than the limit is written whole into a new file.
  if (size_ > 0 && size_ + line.size() > limits_.max_bytes) {
    if (auto failed = rotate())
      return failed;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    // write may take only part of the line; the loop sends the rest. No line break is added.
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return failure("写入日志文件失败", path_, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += line.size();
  return std::nullopt;
}

}  // namespace alpha
