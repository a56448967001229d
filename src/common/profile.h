#pragma once

// Profiles: several accounts on one desktop, each in a data directory of its own
// ("profiles/NAME" under the usual data directory), chosen on the command line. No Qt:
// the entry parses its options before QApplication exists.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_locations.h"

namespace alpha {

inline constexpr std::size_t kMaxProfileNameLength = 32;
inline constexpr const char* kProfilesDirName = "profiles";

// Why `name` cannot name a profile (letters, digits, '-' and '_', 1 to 32 of them, so
// that it stays one plain path component); nothing when it can.
std::optional<std::string> profile_name_problem(std::string_view name);

// The program's own command-line options; Qt's own (-platform, -style, ...) are left for
// it. Anything else is refused.
struct ProgramOptions {
  bool help = false;
  bool version = false;
  std::optional<std::string> profile;  // checked
  // Without a window: a run from the run file (`run_file`, else run.json in the data
  // directory); `keep_unfinished` leaves an earlier run that did not end as it is.
  bool headless = false;
  std::optional<std::string> run_file;
  bool keep_unfinished = false;
  // The header import from this file ("-": standard input), then the end.
  std::optional<std::string> import_headers;
  std::string error;  // non-empty: refuse to start
};

// Reads --help/-h, --version and --profile NAME (or --profile=NAME), --headless with
// --run FILE and --recover=keep|clean, and --import-headers FILE; the last of several
// profiles wins only when they agree. An unknown option or a stray argument is an
// error (the start then ends with the usage line and exit code 2).
ProgramOptions parse_program_options(const std::vector<std::string>& args);

// The profile's data directory: "profiles/NAME" under the data directory that the
// program would use without one (beside a copied program or in the per-user directory).
std::filesystem::path profile_data_dir(const FileLocations& base, const std::string& name);

// `base` moved to the profile's data directory.
FileLocations with_profile(FileLocations base, const std::string& name);

}  // namespace alpha
