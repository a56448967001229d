#pragma once

// Real programs started by tests: spawned with an environment of the test's choosing,
// their output in files, waited for within a time limit; and the state of a directory
// tree to show that a program left it alone.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace alpha::test {

// One child process: the programs under test and the proxies the tests talk through.
class ChildProcess {
 public:
  // Starts `argv[0]` with `argv` and exactly `env` ("NAME=value"); standard output and
  // error go to the files (or /dev/null when empty; one file when both name it). Check
  // `started()`.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& out_file = {},
               const std::filesystem::path& err_file = {});
  // A child still running gets SIGTERM and a moment to end (a proxy takes its workers
  // with it), then SIGKILL; it is reaped either way.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();  // not yet ended (reaps it when it has)
  // The wait status once it ends within `limit`; nothing on timeout (it keeps running).
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// This process's environment, for a child that should see the same.
std::vector<std::string> inherited_environment();

// Polls `done` every 10 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Every entry under `dir` (recursively) with its type, mode, size, modification and
// change times (not the change time of a file with other links) and, for regular files
// up to 16 MiB, its bytes.
std::map<std::string, std::string> tree_state(const std::filesystem::path& dir);

// The exit code of a wait status, or 128 + the signal's number.
int exit_code_of(int status);

}  // namespace alpha::test
