#pragma once

// The one way the program writes its files (config.json, the token cache, a CSV
// export): owner-only, whole or not at all, and never through a symbolic link. No Qt.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace alpha {

// Replaces the file at `path` with `data`: a new file created exclusively (never
// following a link) under an unpredictable name in the same directory, mode 0600,
// flushed to disk, then renamed over `path`. A failed write leaves the previous file
// whole and no temporary file behind. Refused when `path` is a symbolic link. Returns
// the failure's description (it never quotes `data`), nothing on success.
std::optional<std::string> write_private_file(const std::filesystem::path& path,
                                              std::string_view data);

// Removes what write_private_file leaves in `dir` when the process is killed mid-write:
// regular files of the running user named ".{name}.{16 hex digits}.tmp" (they may hold
// a session the user meant to forget with config.json). Called at start under the data
// directory's lock, so no write of this program is in progress. Returns the names removed.
std::vector<std::string> remove_stale_temp_files(const std::filesystem::path& dir);

}  // namespace alpha
