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
      "打开交易量机器人的窗口。Qt 自己的选项交给 Qt（例如 -platform offscreen），\n"
      "其他参数一律拒绝。\n\n"
      "  --help, -h       显示本说明\n"
      "  --version        显示版本\n"
      "  --profile 名称   使用账户“名称”：它自己的 config.json、代币缓存和交易记录，\n"
      "                   放在数据目录下的 profiles/名称 里。名称为 1 到 32 个字母、\n"
      "                   数字、'-' 或 '_'。每个数据目录同时只运行一个程序；\n"
      "                   不同配置档可以同时运行。\n"
      "  --headless       不开窗口、不需要图形界面：按运行文件（数据目录里的 run.json，\n"
      "                   或 --run 文件）运行一次；日志写到标准错误和日志文件。\n"
      "                   SIGTERM 或 SIGINT 会先做最终清理再停止。上次没有结束的运行\n"
      "                   会先被清理，除非给出 --recover=keep。退出码：0 完成或达到\n"
      "                   目标，1 数据目录被占用或会话被拒绝，2 选项或设置有误，\n"
      "                   3 达到亏损上限，4 网络中断，5 严重错误。\n"
      "  --import-headers 文件\n"
      "                   像窗口的粘贴一样从文件（- 表示标准输入）导入请求头，\n"
      "                   保存 config.json 后结束（退出码 0 或 1）。\n\n";
  text += files.profile.empty() ? std::string("本用户的文件:\n")
                                : fmt::format("配置档 {} 的文件:\n", files.profile);
  text += fmt::format("  config.json、tokens_cache.json: {}\n", files.data_dir.string());
  text += fmt::format("  日志文件（最多 3 个 2 MB 的文件，最旧的删除）: {}\n",
                      (files.data_dir / kLogFileName).string());
  text += "  settings.json，按顺序第一个存在的:\n";
  for (const auto& candidate : files.settings_candidates) {
    text += fmt::format("    {}{}\n", candidate.string(),
                        candidate == files.settings_file ? "  （使用中）" : "");
  }
  text += fmt::format(
      "  音效文件: {}\n\n代币列表来自交易所；自己的代币列表服务器在 {} 里用 "
      "TOKEN_LIST_HOST 指定。\n",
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
    err << "alpha-bot: " << options.error << "\n" << kUsageLine << "\n（详见 alpha-bot --help）\n";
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
  // A log file sent with a question says which build wrote it.
  log_info(fmt::format("alpha-bot {}", version));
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
  // The authority decides whose certificates are trusted: named but missing is a
  // refusal, and what is read here is what every connection uses.
  if (!settings.EXTRA_CA_FILE.empty()) {
    const AuthorityText authority = extra_authority_text(settings.EXTRA_CA_FILE, user);
    if (!authority.pem)
      return refuse(authority.error);
  }
  install_deployment_settings(std::move(settings));
  return start;
}

}  // namespace alpha
