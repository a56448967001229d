#pragma once

#include <sys/types.h>

// Where the program keeps its files. A program directory that the user may write to (a
// copied folder) holds everything; an installed program keeps what it writes in the
// per-user data directory instead, because /usr or /opt cannot take it. No Qt: the
// caller passes the per-user data directory in.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace alpha {

struct LocationInputs {
  std::filesystem::path program_dir;           // the running executable's directory
  std::filesystem::path user_data_dir;         // per-user data directory of this program
  std::filesystem::path install_resource_dir;  // the package's resources; empty for none
  std::filesystem::path install_bin_dir;       // where the package puts the program
  // Whether the program may create and replace files in a directory.
  std::function<bool(const std::filesystem::path&)> writable;
  // The running user, whose files alone are trusted; geteuid() when unset (tests name
  // another).
  std::optional<uid_t> user;
};

struct FileLocations {
  std::filesystem::path data_dir;      // config.json, tokens_cache.json, journal.db
  std::filesystem::path resource_dir;  // the sounds
  bool beside_program = true;          // the data directory is (or, with a profile, is under) the
                                       // program directory
  std::string profile;                 // the profile's name; empty without one
  // Settings files in look-up order; the first one that exists is the one in force.
  std::vector<std::filesystem::path> settings_candidates;
  std::filesystem::path settings_file;  // the one in force; empty when none exists

  // The settings file a user edits: the first in the look-up order.
  std::filesystem::path user_settings_file() const;
};

// True when `dir` is a directory in which this process may create files (effective ids).
bool directory_is_writable(const std::filesystem::path& dir);

// The data directory is the program directory when that is writable and is not the
// package's own program directory (which root can write, but dpkg owns); otherwise the
// per-user data directory. Resources: "resources" beside the program, else the package's,
// else the program directory itself. `inputs.writable` defaults to directory_is_writable.
FileLocations locate_files(const LocationInputs& inputs);

// Creates `dir` and any missing parents with mode 0700 (existing ones are left as they
// are). Returns the failure's description, nothing on success.
std::optional<std::string> ensure_private_directory(const std::filesystem::path& dir);

// The one console line that says where the files are.
std::string describe_locations(const FileLocations& locations);

// The process-wide locations; the entry installs them once before the window is built.
// Until then they are those of a copied folder around the running executable.
void install_file_locations(FileLocations locations);
FileLocations file_locations();

}  // namespace alpha
