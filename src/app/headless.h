#pragma once

// The program without a window: one run from the run file, driven by signals, with the
// window's session check, recovery and run path; and the header import from a file.
// Starts no QApplication and needs no display.

#include <filesystem>
#include <optional>
#include <string>

#include "app/run_file.h"
#include "common/program_start.h"
#include "gui/logic/bot_run.h"

namespace alpha {

// Exit codes of a headless run, by how it ended.
inline constexpr int kExitFinished = 0;        // all cycles done, target reached, stopped
inline constexpr int kExitSessionRefused = 1;  // no session, or the login lapsed
inline constexpr int kExitSettings = 2;        // usage, run file, secret file
inline constexpr int kExitLossLimit = 3;
inline constexpr int kExitNetworkStop = 4;
inline constexpr int kExitFatalStop = 5;

int exit_code_for(RunEnd end);

// What a headless start read before it took the lock: the run file and the secret.
struct HeadlessPlan {
  std::filesystem::path run_path;
  RunFile run;
  std::string totp_secret;  // empty: none; wiped once the run has its copy
};

// The check of start_program for --headless: the run file (run.json in the data
// directory unless named), its settings through Start's checks, the secret file. Fills
// `plan`; the refusal's line otherwise.
std::optional<std::string> check_headless_start(const ProgramOptions& options,
                                                const FileLocations& files, HeadlessPlan& plan);

// The headless run, once start_program has locked the data directory. Returns the exit
// code; alerts are flushed (bounded) before it returns.
int run_headless(const ProgramStart& start, HeadlessPlan plan);

// --import-headers: the paste dialog's import of the headers in `source` ("-": standard
// input) with the proxy of config.json, which it writes as the window does. 0 when the
// session works and is saved, else 1.
int import_headers_headless(const ProgramStart& start, const std::string& source);

}  // namespace alpha
