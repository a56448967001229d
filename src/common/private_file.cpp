/*
 * Replaces files whole by writing a temporary file beside the target and renaming it into place,
 * and clears away temporary files left by a killed process. write_private_file runs in a fixed
 * order: create, set mode, write, flush, close, rename, flush the directory. Until the rename the
 * old file is untouched, and each earlier failure removes the temporary file.
 * remove_stale_temp_files recognises leftovers by name alone before checking their kind and owner,
 * so is_temp_name and the name built in write_private_file must change together.
 */
#include "common/private_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace alpha {
namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// Repeats after a short write or a signal. On false, errno still holds the cause for the caller's
// message.
bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// 16 random hex digits: a name nobody can plant a link at in advance.
std::optional<std::string> random_suffix() {
  // Eight bytes give the 16 lower-case digits that is_temp_name expects.
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string text;
  for (unsigned char b : bytes)
    text += fmt::format("{:02x}", b);
  return text;
}

// Owns one descriptor and closes it on every return path. A negative value means none, so a failed
// open can be wrapped and tested afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over, so the destructor will not close it a second time.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// ".{name}.{16 hex}.tmp", as write_private_file names its temporary files.
bool is_temp_name(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  constexpr std::size_t kSuffix = 16;
  // The shortest match has 23 characters: a dot, a name of one, a dot, 16 digits and ".tmp".
  if (name.size() < 1 + 1 + 1 + kSuffix + kEnd.size() || name.front() != '.' ||
      !name.ends_with(kEnd)) {
    return false;
  }
  // Counted from the end, because the name in the middle may contain dots itself, as in
  // ".config.json.0123456789abcdef.tmp".
  const std::string_view suffix = name.substr(name.size() - kEnd.size() - kSuffix, kSuffix);
  if (name[name.size() - kEnd.size() - kSuffix - 1] != '.')
    return false;
  for (char c : suffix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> remove_stale_temp_files(const std::filesystem::path& dir) {
  std::vector<std::string> removed;
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0)
    return removed;
  std::error_code ec;
  std::vector<std::string> names;
  // Names are gathered first and deleted afterwards, so the directory does not change while it is
  // being read. An error ends the listing, and the names found so far are still handled.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  for (const auto& name : names) {
    if (!is_temp_name(name))
      continue;
    struct stat st {};
    // The link itself is examined, not its target, so a link with a matching name is not a regular
    // file and stays.
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0)
      removed.push_back(name);
  }
  return removed;
}

std::optional<std::string> write_private_file(const std::filesystem::path& path,
                                              std::string_view data) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().string();
  // A path ending in a slash has an empty file name and is refused here, before anything is
  // created.
  if (name.empty() || name == "." || name == "..")
    return fmt::format("不是文件名: {}", path.string());

  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0)
    return fmt::format("无法写入 {}: {}", path.string(), errno_text(errno));
  struct stat st {};
  // Without this check the rename below would put a plain file in place of the link.
  if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return fmt::format("拒绝写入符号链接 {}", path.string());

  std::string temp_name;
  int fd = -1;
  // Only a name already taken is worth another try with new digits; other errors end the loop at
  // once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    const auto suffix = random_suffix();
    if (!suffix)
      return fmt::format("无法写入 {}: {}", path.string(), errno_text(errno));
    // The temporary file shares the target's directory because rename cannot cross file systems.
    temp_name = fmt::format(".{}.{}.tmp", name, *suffix);
    // O_EXCL with O_NOFOLLOW: an existing name, link or not, is never opened.
    fd = ::openat(dir_fd.get(), temp_name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0)
    return fmt::format("无法在 {} 旁创建临时文件: {}", path.string(), errno_text(errno));
  Fd file(fd);
  const auto fail = [&](const char* what) {
    // Saved first, since close and unlinkat may overwrite errno before the message is built.
    const int err = errno;
    ::close(file.release());
    ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
    return fmt::format("{} {}: {}", what, path.string(), errno_text(err));
  };
  // The umask may have taken bits away, never added any; set the mode exactly.
  if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0)
    return fail("无法设置权限");
  if (!write_all(file.get(), data))
    return fail("写入失败");
  // The content must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (::fsync(file.get()) != 0)
    return fail("写入失败");
  // close can still report a write error. The descriptor is released beforehand, as its number may
  // be reused and must not be closed again by the destructor.
  if (::close(file.release()) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
    return fmt::format("写入失败 {}: {}", path.string(), errno_text(err));
  }
  // rename replaces a directory entry and never follows a link at the target name.
  if (::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
    return fmt::format("无法替换 {}: {}", path.string(), errno_text(err));
  }
  // Makes the rename itself durable; a failure here no longer endangers the content.
  ::fsync(dir_fd.get());
  return std::nullopt;
}

}  // namespace alpha
