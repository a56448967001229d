#pragma once

// The entry's steps before any window: its options, the data directory (made owner-only)
// and its lock, then the locations and the deployment settings in force. No Qt, so that
// it runs before QApplication and in test programs alike.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/data_dir_lock.h"
#include "common/file_locations.h"
#include "common/profile.h"

namespace alpha {

struct ProgramStart {
  std::optional<int> exit_code;  // set: end now with it (help, version, refusal)
  ProgramOptions options;
  FileLocations files;
  DataDirLock lock;  // held for the life of the process
  // A refused start: the console's words (a window's message box shows them too), and
  // whether another program holds the data directory.
  std::string refusal;
  bool data_dir_in_use = false;
};

inline constexpr const char* kUsageLine =
    "用法: alpha-bot [--help | --version] [--profile 名称]\n"
    "      alpha-bot [--profile 名称] --headless [--run 文件] [--recover=keep]\n"
    "      alpha-bot [--profile 名称] --import-headers 文件|-";

// Exit codes of a refused start.
inline constexpr int kExitUsage = 2;  // a wrong option
// The data directory is in use or unusable, or a file beside the program is not the
// user's own.
inline constexpr int kExitDataDir = 1;

// No core file and no attaching by other processes of the user: RLIMIT_CORE 0 (soft
// and hard) and PR_SET_DUMPABLE 0. start_program does it first.
void disable_core_dumps();

// Opens the log file in `data_dir` and says, as the first line, where it is (or why there
// is none): a program started from the menu has no console, so that file is what a user
// can send. start_program does it once the directory's lock is held.
void start_log_file(const std::filesystem::path& data_dir);

// Checks made once the files are located and before anything is created or locked (a
// headless start's run file): the refusal's text, or nothing.
using EarlyCheck =
    std::function<std::optional<std::string>(const ProgramOptions&, const FileLocations&)>;

// `args` without the program name. --help and --version print to `out`; refusals go to
// `err`. Nothing in the data directory is written before its lock is held; `early` may
// read. A refusal by `early` ends with kExitUsage.
ProgramStart start_program(const std::vector<std::string>& args, const LocationInputs& inputs,
                           std::string_view version, std::ostream& out, std::ostream& err,
                           const EarlyCheck& early = {});

// What --help prints: the options and where this user's files are (the profile's when
// one is given).
std::string program_help_text(const FileLocations& files);

}  // namespace alpha
