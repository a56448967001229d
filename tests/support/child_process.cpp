/*
 * Runs real programs for the tests with posix_spawn and describes directory trees as text that can
 * be compared before and after. The state that matters is status_: running() reaps the child
 * without blocking and stores its wait status once. From then on wait(), signal() and the
 * destructor no longer touch the pid, which the system may have given to another process. wait()
 * is running() polled through wait_until().
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/temp_files.h"

extern char** environ;

namespace alpha::test {
namespace {

// 16 << 20 is 16777216 bytes, or 16 MiB; a larger file is compared by its metadata alone.
constexpr off_t kMaxComparedBytes = 16 << 20;

// The pointers lead into the caller's strings, which must stay alive and unchanged until the spawn
// returns. The closing null marks the end of the list for posix_spawn.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env,
                           const std::filesystem::path& out_file,
                           const std::filesystem::path& err_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = out_file.empty() ? "/dev/null" : out_file.string();
  const std::string err = err_file.empty() ? "/dev/null" : err_file.string();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order, so descriptor 1 is already open here. Sharing it gives both streams
  // one file offset; two separate openings would write over each other.
  if (err_file == out_file && !out_file.empty())
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  // A failed spawn returns an error number and leaves pid_ at -1, which started() reports.
  if (posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data()) == 0)
    pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (!running())
    return;
  ::kill(pid_, SIGTERM);
  if (wait(std::chrono::seconds(2)))
    return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so a wait without a time limit is acceptable here.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_)
    return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  wait_until([this] { return !running(); }, limit);
  return status_;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_)
    ::kill(pid_, sig);
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry)
    env.emplace_back(*entry);
  return env;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the deadline, so even a zero limit tries it once.
    if (done())
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::map<std::string, std::string> tree_state(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    // lstat describes a symbolic link itself, not its target.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0)
      continue;
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    // A file linked from elsewhere too (the tests link the built program into their
    // folders) changes its change time whenever another test adds or drops a link to it.
    if (st.st_nlink <= 1 || !S_ISREG(st.st_mode))
      state += " " + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    // A program's own executable is large; any write to it changes its times anyway.
    if (S_ISREG(st.st_mode) && st.st_size <= kMaxComparedBytes)
      state += " " + read_file(it->path());
    out[std::filesystem::relative(it->path(), dir).string()] = std::move(state);
  }
  return out;
}

// A child ended by SIGKILL (9) gives 137; a status that is neither an exit nor a signal gives -1.
int exit_code_of(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace alpha::test
