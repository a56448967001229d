/*
 * Reads the deployment settings from a JSON file over the built-in defaults and keeps the one copy
 * the process uses. Loading only returns a value; nothing is in force until
 * install_deployment_settings stores it, which lets the entry check the result first. Until then
 * deployment_settings returns the defaults.
 */
#include "common/settings.h"

#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/console_log.h"
#include "common/file_locations.h"
#include "common/json_util.h"

namespace alpha {
namespace {

// Guards g_settings, whose strings must not be replaced while another thread copies them.
std::mutex g_settings_mutex;
DeploymentSettings g_settings;

}  // namespace

DeploymentSettings load_deployment_settings(const std::filesystem::path& dir) {
  return load_deployment_settings_file(dir / kSettingsFileName);
}

DeploymentSettings load_deployment_settings_file(const std::filesystem::path& path) {
  DeploymentSettings settings;
  if (path.empty())
    return settings;
  const auto dir = path.parent_path();
  std::ifstream in(path, std::ios::binary);
  // A file that exists but cannot be opened gives the defaults silently, just like a missing one.
  if (!in)
    return settings;
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = parse_json(buffer.str());
  // Valid JSON that is not an object, such as [], is refused as a whole too.
  if (!parsed || !parsed->is_object()) {
    log_error(fmt::format("部署设置文件格式错误，使用默认设置: {}", path.string()));
    return settings;
  }
  // An absent key keeps the default, but an empty string that is present replaces it.
  const auto take = [&](const char* key, std::string& field) {
    auto it = parsed->find(key);
    if (it == parsed->end())
      return;
    if (!it->is_string()) {
      log_error(fmt::format("部署设置 {} 不是文本，已忽略。", key));
      return;
    }
    field = it->get<std::string>();
  };
  take("EXCHANGE_WEB_HOST", settings.EXCHANGE_WEB_HOST);
  take("EXCHANGE_STREAM_HOST", settings.EXCHANGE_STREAM_HOST);
  take("TOKEN_LIST_HOST", settings.TOKEN_LIST_HOST);
  take("IP_ECHO_HOST", settings.IP_ECHO_HOST);
  take("TIME_SERVER_HOST", settings.TIME_SERVER_HOST);
  take("DEBUG_PASSWORD", settings.DEBUG_PASSWORD);
  take("EXTRA_CA_FILE", settings.EXTRA_CA_FILE);
  // A misspelt key would leave its setting at the default without a word.
  for (const auto& item : parsed->items()) {
    const std::string& key = item.key();
    // Must name the same keys as the `take` calls above; a key added only there would load and
    // still be warned about.
    static constexpr std::string_view kKnown[] = {
        "EXCHANGE_WEB_HOST", "EXCHANGE_STREAM_HOST", "TOKEN_LIST_HOST", "IP_ECHO_HOST",
        "TIME_SERVER_HOST",  "DEBUG_PASSWORD",       "EXTRA_CA_FILE"};
    if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown))
      log_warning(
          fmt::format("部署设置 {} 无法识别（请检查拼写），已忽略: {}", key, path.string()));
  }
  // The empty test comes first because joining an empty path to `dir` would turn "none" into a
  // path. With /opt/app/settings.json, "ca.pem" becomes /opt/app/ca.pem.
  if (!settings.EXTRA_CA_FILE.empty() &&
      std::filesystem::path(settings.EXTRA_CA_FILE).is_relative()) {
    settings.EXTRA_CA_FILE = (dir / settings.EXTRA_CA_FILE).string();
  }
  return settings;
}

DeploymentSettings deployment_settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

void install_deployment_settings(DeploymentSettings settings) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = std::move(settings);
}

// The kernel's link gives the executable's real location even when it was started through a
// symlink or PATH; if it cannot be read, the working directory stands in.
std::filesystem::path program_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path resource_directory() {
  return file_locations().resource_dir;
}

}  // namespace alpha
