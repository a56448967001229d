#pragma once

// The run file of a headless start (run.json): the token and the settings that the window
// takes at Start, and where the authenticator secret is. Checked with the window's own
// checks and messages before anything is locked or requested.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/bot_config.h"
#include "gui/logic/gui_logic.h"

namespace alpha {

inline constexpr const char* kRunFileName = "run.json";

struct RunFile {
  std::string symbol;
  std::string base_asset;
  StartFields fields;
  // Empty: no secret, challenges go unanswered as in a window without one.
  std::filesystem::path totp_secret_file;
};

// The file read and checked: the run, or the one line that says what is wrong
// ("{path}: {member}: {why}").
struct RunFileRead {
  std::optional<RunFile> run;
  std::string error;
};

// Reads `path`: it must be `user`'s own and writable by nobody else, a JSON object of the
// known members only. Numbers may be JSON numbers or strings; an absent number is an
// empty field. A relative secret path is taken from the run file's directory.
RunFileRead read_run_file(const std::filesystem::path& path, uid_t user);

// Stores the run's token and settings in `config` through Start's checks: the line of
// the first refusal, or nothing.
std::optional<std::string> apply_run_file(const RunFile& run, BotConfig& config,
                                          const std::filesystem::path& path);

// The authenticator secret from `path`: a regular file of `user`'s that nobody else may
// read or write (0600 or 0400), holding one base32 secret. The secret, or why it is
// refused; the refusal never quotes the file's content.
struct SecretFileRead {
  std::string secret;  // the caller wipes it
  std::string error;
};
SecretFileRead read_secret_file(const std::filesystem::path& path, uid_t user);

}  // namespace alpha
