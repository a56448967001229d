/*
 * Refuses files that another user could change, and reads small files under a byte limit. Path and
 * descriptor checks share one ownership and mode rule, while a separate walk judges the folders
 * above a file. Problems come back as text, and an empty optional means nothing was found.
 * extra_authority_text joins these parts: it checks the folders, opens the file, checks the open
 * descriptor, reads it and remembers the text for the life of the process.
 */
#include "common/file_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/bot_config.h"

namespace alpha {
namespace {

std::optional<std::string> problem_of(const struct stat& st, const std::filesystem::path& path,
                                      TrustedOwner owner, uid_t user) {
  const bool directory = S_ISDIR(st.st_mode);
  const char* what = directory ? "目录" : "文件";
  // Root's files pass only under UserOrRoot; the given user's files pass under either setting.
  const bool owner_ok = st.st_uid == user || (owner == TrustedOwner::UserOrRoot && st.st_uid == 0);
  if (!owner_ok) {
    return fmt::format(
        "{} {} 属于其他用户 (uid {})，拒绝使用；请改用本用户 (uid {}) 自己的{}（chown）", what,
        path.string(), st.st_uid, user, what);
  }
  // Write permission for group or others is enough to refuse: 0664 leaves 0020 after the mask,
  // while 0644 leaves 0. The message masks with 07777 to drop the file type bits.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("{} {} 可被其他用户写入 (权限 {:o})，拒绝使用；请执行 chmod go-w {}", what,
                       path.string(), st.st_mode & 07777, path.string());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> untrusted_file_problem(const std::filesystem::path& path,
                                                  TrustedOwner owner, uid_t user) {
  struct stat st {};
  // stat follows symbolic links, so the target's owner and mode are judged, not the link's.
  if (::stat(path.c_str(), &st) != 0)
    return fmt::format("无法检查 {}: {}", path.string(), std::strerror(errno));
  return problem_of(st, path, owner, user);
}

std::optional<std::string> untrusted_fd_problem(int fd, const std::filesystem::path& path,
                                                TrustedOwner owner, uid_t user) {
  struct stat st {};
  // Judges the file already open, whatever its name points to by now; path serves only the
  // messages.
  if (::fstat(fd, &st) != 0)
    return fmt::format("无法检查 {}: {}", path.string(), std::strerror(errno));
  return problem_of(st, path, owner, user);
}

// Checks every folder from the file's own up to the root, because whoever can write to one of them
// can rename what lies below and put something else in its place.
std::optional<std::string> untrusted_folders_problem(const std::filesystem::path& path,
                                                     uid_t user) {
  std::error_code ec;
  // A bare name such as ca.pem has no parent path, so it is made absolute first.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec)
    return fmt::format("无法检查 {}: {}", path.string(), ec.message());
  // Resolves links in the folder part, so that each parent_path step below reaches the real
  // parent. The folder must exist, or this fails.
  std::filesystem::path folder = std::filesystem::canonical(absolute.parent_path(), ec);
  if (ec)
    return fmt::format("无法检查 {} 所在的目录: {}", path.string(), ec.message());
  while (true) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
      return fmt::format("无法检查 {}: {}", folder.string(), std::strerror(errno));
    if (st.st_uid != user && st.st_uid != 0) {
      return fmt::format("目录 {} 属于其他用户 (uid {})，其中的 {} 可被替换，拒绝使用",
                         folder.string(), st.st_uid, path.string());
    }
    // The sticky bit excuses a shared folder such as /tmp (1777): there, only an entry's owner,
    // the folder's owner or root may rename or remove it.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return fmt::format(
          "目录 {} 可被其他用户写入 (权限 {:o})，其中的 {} 可被替换，拒绝使用；请执行 chmod go-w "
          "{}",
          folder.string(), st.st_mode & 07777, path.string(), folder.string());
    }
    // The root is tested only after its own checks have run. Its parent is itself, so without this
    // exit the loop would not end.
    if (folder == folder.root_path())
      return std::nullopt;
    folder = folder.parent_path();
  }
}

namespace {

// Reads what is left of `fd` into `out`, whose room for `limit` bytes and one more was
// taken beforehand: it never grows, so nothing is copied and left behind.
std::string read_into(int fd, std::size_t limit, std::string& out) {
  std::array<char, 4096> buffer{};
  std::string error;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      error = fmt::format("读取失败（errno {}）", errno);
      break;
    }
    if (got == 0)
      break;
    // Room is at least 1 here, since the loop stops once the size passes the limit. With limit 10
    // and 8 bytes held, at most 3 more are taken; reaching 11 proves the input too long, while
    // exactly 10 is accepted.
    const std::size_t room = limit + 1 - out.size();
    out.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
    if (out.size() > limit) {
      error = fmt::format("超过 {} 字节", limit);
      break;
    }
  }
  std::fill(buffer.begin(), buffer.end(), '\0');
  return error;
}

}  // namespace

SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit,
                          const std::function<std::optional<std::string>(int)>& check) {
  SmallFile out;
  // Non-blocking: a FIFO at the name must not hold the program until someone writes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // O_NOFOLLOW concerns only the last path component and makes open fail with ELOOP there; links
    // in the folders above are still followed.
    out.error = errno == ENOENT  ? "文件不存在"
                : errno == ELOOP ? "是符号链接，不予读取"
                                 : fmt::format("无法打开（errno {}）", errno);
    return out;
  }
  if (::fstat(fd, &out.st) != 0 || !S_ISREG(out.st.st_mode)) {
    out.error = "不是普通文件";
    ::close(fd);
    return out;
  }
  // Runs on the open descriptor before the first byte is read, so the file that was judged is the
  // one that gets read.
  if (check) {
    if (auto refused = check(fd)) {
      out.error = *refused;
      ::close(fd);
      return out;
    }
  }
  std::string text;
  text.reserve(limit + 1);
  out.error = read_into(fd, limit, text);
  ::close(fd);
  // Whatever was read before the failure is wiped, and text stays unset, so a caller never sees
  // partial content.
  if (!out.error.empty()) {
    secure_wipe(text);
    return out;
  }
  out.text = std::move(text);
  return out;
}

// Reads from the current position to the end of the stream. The descriptor stays open for the
// caller, and st is not filled in.
SmallFile read_small_stream(int fd, std::size_t limit) {
  SmallFile out;
  std::string text;
  text.reserve(limit + 1);
  out.error = read_into(fd, limit, text);
  if (!out.error.empty()) {
    secure_wipe(text);
    return out;
  }
  out.text = std::move(text);
  return out;
}

namespace {

// An authority file is a few certificates; a bundle of the whole world is about 200 KB.
constexpr std::size_t kMaxAuthorityBytes = 1u << 20;

}  // namespace

AuthorityText extra_authority_text(const std::string& path, uid_t user) {
  static std::mutex mutex;
  static std::map<std::string, std::string> read_once;
  // Held through the file read as well, so threads asking for the same path at once read it a
  // single time.
  std::lock_guard lock(mutex);
  // Only successes are remembered: a failed path is tried again on the next call, while later
  // edits to a file already read go unnoticed.
  if (auto it = read_once.find(path); it != read_once.end())
    return {it->second, {}};
  AuthorityText out;
  const auto fail = [&](const std::string& why) {
    out.error = fmt::format("额外证书文件 (EXTRA_CA_FILE) {}: {}", path, why);
    return out;
  };
  if (auto problem = untrusted_folders_problem(path, user))
    return fail(*problem);
  SmallFile file = read_small_file(path, kMaxAuthorityBytes, [&](int fd) {
    return untrusted_fd_problem(fd, path, TrustedOwner::UserOrRoot, user);
  });
  if (!file.text)
    return fail(file.error);
  // Copies the text into the map before the next line moves it out.
  read_once.emplace(path, *file.text);
  out.pem = std::move(file.text);
  return out;
}

AuthorityText extra_authority_text(const std::string& path) {
  return extra_authority_text(path, ::geteuid());
}

}  // namespace alpha
