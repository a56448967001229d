#include "common/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace alpha {
namespace {

std::optional<std::string> problem_of(const struct stat& st, const std::filesystem::path& path,
                                      TrustedOwner owner, uid_t user) {
  const bool directory = S_ISDIR(st.st_mode);
  const char* what = directory ? "目录" : "文件";
  const bool owner_ok = st.st_uid == user || (owner == TrustedOwner::UserOrRoot && st.st_uid == 0);
  if (!owner_ok) {
    return fmt::format(
        "{} {} 属于其他用户 (uid {})，拒绝使用；请改用本用户 (uid {}) 自己的{}（chown）", what,
        path.string(), st.st_uid, user, what);
  }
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
  if (::stat(path.c_str(), &st) != 0)
    return fmt::format("无法检查 {}: {}", path.string(), std::strerror(errno));
  return problem_of(st, path, owner, user);
}

std::optional<std::string> untrusted_fd_problem(int fd, const std::filesystem::path& path,
                                                TrustedOwner owner, uid_t user) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fmt::format("无法检查 {}: {}", path.string(), std::strerror(errno));
  return problem_of(st, path, owner, user);
}

}  // namespace alpha
