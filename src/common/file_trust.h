#pragma once

// Files beside the program decide where the session goes and which authority is
// trusted: they are taken only from the running user (or root, for the installed
// package's files) and only when nobody else can write them. No Qt.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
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

// Why a folder above `path` lets someone else replace what it holds: an owner other than
// the user or root, or write access for group or others
// without the sticky bit (as /tmp has, where only an entry's owner may replace it).
// Links among the folders are resolved first. Nothing when every folder is fine.
std::optional<std::string> untrusted_folders_problem(const std::filesystem::path& path, uid_t user);

// A whole small file read through one descriptor opened without following a link at its
// name: a regular file (never a FIFO or a device) of at most `limit` bytes. `check` sees
// the open file first; its refusal is the error. The text's room is taken once, so that
// no copy of what it holds is left behind in freed memory.
struct SmallFile {
  std::optional<std::string> text;
  std::string error;  // in the user's words: "文件不存在", "是符号链接，不予读取", ...
  struct stat st {};
};
SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit,
                          const std::function<std::optional<std::string>(int)>& check = {});
// At most `limit` bytes from a descriptor already open (standard input), the same way.
SmallFile read_small_stream(int fd, std::size_t limit);

// The extra authority (EXTRA_CA_FILE) as text, read once per path and process: the file
// is the user's or root's, nobody else may write it or change a folder above it, and no
// link is followed at its name. Every connection loads its certificates from this text,
// so the file is never read again by path.
struct AuthorityText {
  std::optional<std::string> pem;
  std::string error;  // names the path and what is wrong
};
AuthorityText extra_authority_text(const std::string& path, uid_t user);
AuthorityText extra_authority_text(const std::string& path);  // the running user

}  // namespace alpha
