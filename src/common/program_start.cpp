#include "common/program_start.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/console_log.h"
#include "common/file_trust.h"
#include "common/private_file.h"
#include "common/settings.h"

namespace alpha {

std::string program_help_text(const FileLocations& files) {
  std::string text =
      std::string(kUsageLine) +
      "\n\n"
      "Opens the window of the volume bot. Qt's own options go to Qt (for example\n"
      "-platform offscreen); any other argument is refused.\n\n"
      "  --profile NAME   use the account NAME: its own config.json, token cache and\n"
      "                   journal in profiles/NAME under the data directory. NAME has\n"
      "                   1 to 32 letters, digits, '-' or '_'. One program runs per\n"
      "                   data directory; several profiles run side by side.\n"
      "  --headless       no window and no display: one run from the run file (run.json\n"
      "                   in the data directory, or --run FILE); lines on standard error\n"
      "                   and in the log file. SIGTERM or SIGINT stops the run through\n"
      "                   its final cleanup. An earlier run that did not end is cleaned\n"
      "                   up first, unless --recover=keep. Exit codes: 0 finished or\n"
      "                   target reached, 1 lock held or session refused, 2 usage or\n"
      "                   settings, 3 loss limit, 4 network stop, 5 fatal stop.\n"
      "  --import-headers FILE\n"
      "                   import the request headers from FILE (- for standard input)\n"
      "                   as the window's paste does, save config.json, and end (0 or 1).\n\n";
  text += files.profile.empty() ? std::string("Files of this user:\n")
                                : fmt::format("Files of profile {}:\n", files.profile);
  text += fmt::format("  config.json, tokens_cache.json: {}\n", files.data_dir.string());
  text += fmt::format("  log file (3 files of 2 MB at most, the oldest dropped): {}\n",
                      (files.data_dir / kLogFileName).string());
  text += "  settings.json, the first that exists of:\n";
  for (const auto& candidate : files.settings_candidates) {
    text += fmt::format("    {}{}\n", candidate.string(),
                        candidate == files.settings_file ? "  (in use)" : "");
  }
  text += fmt::format(
      "  sounds: {}\n\nThe token list comes from the exchange; a server of your own is "
      "named as TOKEN_LIST_HOST in {}.\n",
      files.resource_dir.string(), files.user_settings_file().string());
  return text;
}

void start_log_file(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kLogFileName;
  if (auto failed = open_log_file(path))
    log_warning(fmt::format("日志文件无法打开（{}），日志只输出到控制台。", *failed));
  else
    log_info(fmt::format("日志文件: {}", path.string()));
}

void disable_core_dumps() {
  // A dump would hold the session headers, the listen key and the TOTP secret.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  // Also keeps other processes of the same user from attaching to read the memory; an
  // exec (the tests' child programs) makes the new program dumpable again.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

ProgramStart start_program(const std::vector<std::string>& args, const LocationInputs& inputs,
                           std::string_view version, std::ostream& out, std::ostream& err,
                           const EarlyCheck& early) {
  disable_core_dumps();
  ProgramStart start;
  start.options = parse_program_options(args);
  const ProgramOptions& options = start.options;
  if (!options.error.empty()) {
    err << "alpha-bot: " << options.error << "\n" << kUsageLine << "\n(see alpha-bot --help)\n";
    start.exit_code = kExitUsage;
    return start;
  }
  if (options.version) {
    out << "alpha-bot " << version << "\n";
    start.exit_code = 0;
    return start;
  }
  start.files = locate_files(inputs);
  if (options.profile)
    start.files = with_profile(std::move(start.files), *options.profile);
  if (options.help) {
    out << program_help_text(start.files);
    start.exit_code = 0;
    return start;
  }

  if (early) {
    if (auto refused = early(options, start.files)) {
      err << "alpha-bot: " << *refused << "\n";
      start.refusal = std::move(*refused);
      start.exit_code = kExitUsage;
      return start;
    }
  }

  // A copied folder's own directory exists already; every other data directory is made
  // here, owner-only.
  if (!start.files.beside_program || !start.files.profile.empty()) {
    if (auto failed = ensure_private_directory(start.files.data_dir))
      err << "alpha-bot: " << *failed << "\n";
  }
  const uid_t user = inputs.user.value_or(::geteuid());
  const auto refuse = [&](std::string why) {
    err << "alpha-bot: " << why << "\n";
    start.refusal = std::move(why);
    start.exit_code = kExitDataDir;
    start.lock = DataDirLock();
    return std::move(start);
  };
  // Whoever may write the directory may replace the session or plant a lock.
  if (auto problem = untrusted_file_problem(start.files.data_dir, TrustedOwner::User, user))
    return refuse(*problem);
  DataDirLockResult locked = lock_data_directory(start.files.data_dir, user);
  if (!locked.lock.held()) {
    start.data_dir_in_use = locked.in_use;
    return refuse(locked.error);
  }
  start.lock = std::move(locked.lock);

  install_file_locations(start.files);
  start_log_file(start.files.data_dir);
  // A write cut off by a kill leaves its temporary file; none is in progress now.
  const auto removed = remove_stale_temp_files(start.files.data_dir);
  if (!removed.empty()) {
    log_info(fmt::format("已删除上次中断的写入留下的临时文件: {}", fmt::join(removed, ", ")));
  }
  log_info(describe_locations(start.files));
  // The settings name the exchange's host and an authority to trust.
  if (!start.files.settings_file.empty()) {
    if (auto problem =
            untrusted_file_problem(start.files.settings_file, TrustedOwner::UserOrRoot, user)) {
      return refuse(*problem);
    }
  }
  DeploymentSettings settings = load_deployment_settings_file(start.files.settings_file);
  if (!settings.EXTRA_CA_FILE.empty() && std::filesystem::exists(settings.EXTRA_CA_FILE)) {
    if (auto problem =
            untrusted_file_problem(settings.EXTRA_CA_FILE, TrustedOwner::UserOrRoot, user)) {
      return refuse(*problem);
    }
  }
  install_deployment_settings(std::move(settings));
  return start;
}

}  // namespace alpha
