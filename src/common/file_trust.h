#pragma once

// Files beside the program decide where the session goes and which authority is
// trusted: they are taken only from the running user (or root, for the installed
// package's files) and only when nobody else can write them. No Qt.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace alpha {

enum class TrustedOwner {
  User,        // the running user alone (the data directory, its lock file)
  UserOrRoot,  // also root: settings.json and the authority file of the installed package
};

// Why the file or directory at `path` cannot be trusted: another owner than allowed, or
// write access for group or others. The text names the path and what to change. Links
// are followed (an installed file may be one); nothing when the path is fine.
// `user`: the running user (geteuid() in the program; tests name another).
std::optional<std::string> untrusted_file_problem(const std::filesystem::path& path,
                                                  TrustedOwner owner, uid_t user);
// The same for a file already open.
std::optional<std::string> untrusted_fd_problem(int fd, const std::filesystem::path& path,
                                                TrustedOwner owner, uid_t user);

}  // namespace alpha
