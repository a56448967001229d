/*
 * Works out which directories hold the program's data, resources and settings, and keeps one
 * answer for the whole process. locate_files derives everything from its inputs plus a few file
 * system probes and stores nothing. install_file_locations puts a result behind the mutex, and
 * file_locations hands out copies of it or computes a fallback. The remaining functions create the
 * data directory and put the chosen paths into one line of text.
 */
#include "common/file_locations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/settings.h"

namespace alpha {
namespace {

std::mutex g_mutex;
std::optional<FileLocations> g_locations;

bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// An empty path matches nothing, so an unset package directory never rules out the program
// directory. When equivalent fails, for example on a missing path, the normalized spelling
// decides: /opt/a/../b and /opt/b still match.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.empty() || b.empty())
    return false;
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec))
    return true;
  return a.lexically_normal() == b.lexically_normal();
}

// "resources" beside the program when it exists, else the program directory itself.
std::filesystem::path beside_program_resources(const std::filesystem::path& program_dir) {
  if (is_dir(program_dir / "resources"))
    return program_dir / "resources";
  return program_dir;
}

}  // namespace

std::filesystem::path FileLocations::user_settings_file() const {
  if (settings_candidates.empty())
    return data_dir / kSettingsFileName;
  return settings_candidates.front();
}

bool directory_is_writable(const std::filesystem::path& dir) {
  if (!is_dir(dir))
    return false;
  // AT_EACCESS tests the effective ids, where plain access() would use the real ones. Creating an
  // entry needs both write and search permission on the directory.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

FileLocations locate_files(const LocationInputs& inputs) {
  const auto& writable = inputs.writable ? inputs.writable : directory_is_writable;
  FileLocations out;
  // The package test comes first, so root running the installed program still gets the per-user
  // directory although it could write here.
  out.beside_program =
      !same_directory(inputs.program_dir, inputs.install_bin_dir) && writable(inputs.program_dir);
  out.data_dir = out.beside_program ? inputs.program_dir : inputs.user_data_dir;

  const auto local_resources = beside_program_resources(inputs.program_dir);
  // local_resources differs from program_dir only if a "resources" folder exists there, and then
  // it wins over the package's.
  if (local_resources != inputs.program_dir || inputs.install_resource_dir.empty() ||
      !is_dir(inputs.install_resource_dir)) {
    out.resource_dir = local_resources;
  } else {
    out.resource_dir = inputs.install_resource_dir;
  }

  // Keeps the first occurrence of each path, so the order of the calls below is the look-up order.
  const auto add = [&](const std::filesystem::path& dir) {
    if (dir.empty())
      return;
    auto file = dir / kSettingsFileName;
    for (const auto& known : out.settings_candidates) {
      if (known == file)
        return;
    }
    out.settings_candidates.push_back(std::move(file));
  };
  if (!out.beside_program)
    add(inputs.user_data_dir);
  add(local_resources);
  add(inputs.install_resource_dir);
  for (const auto& candidate : out.settings_candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      out.settings_file = candidate;
      break;
    }
  }
  return out;
}

std::optional<std::string> ensure_private_directory(const std::filesystem::path& dir) {
  if (dir.empty())
    return std::string("目录为空");
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (is_dir(built))
      continue;
    // The walk goes from the root downwards, so each parent exists before its child is made.
    if (::mkdir(built.c_str(), S_IRWXU) != 0) {
      if (errno == EEXIST)
        continue;  // made by someone else meanwhile: not ours to change
      return fmt::format("无法创建目录 {}: {}", built.string(), std::strerror(errno));
    }
    // The umask may have taken more than it should; the directory is the owner's alone.
    if (::chmod(built.c_str(), S_IRWXU) != 0)
      return fmt::format("无法设置权限 {}: {}", built.string(), std::strerror(errno));
  }
  // Catches a name that mkdir reported as existing but that is not a directory.
  if (!is_dir(dir))
    return fmt::format("不是目录: {}", dir.string());
  return std::nullopt;
}

std::string describe_locations(const FileLocations& locations) {
  const std::string settings =
      locations.settings_file.empty()
          ? fmt::format("无（使用内置设置，可在 {} 建立）", locations.user_settings_file().string())
          : locations.settings_file.string();
  const std::string where = !locations.profile.empty()
                                ? fmt::format("（配置档 {}）", locations.profile)
                                : (locations.beside_program ? std::string("（程序目录）")
                                                            : std::string("（用户数据目录）"));
  return fmt::format("文件位置: config.json 与 tokens_cache.json 在 {}{}；设置文件 {}；资源目录 {}",
                     locations.data_dir.string(), where, settings, locations.resource_dir.string());
}

void install_file_locations(FileLocations locations) {
  std::lock_guard lock(g_mutex);
  g_locations = std::move(locations);
}

// The inner block releases the mutex before the fallback probes the disk. The fallback is not
// stored, so each call before installation computes it again.
FileLocations file_locations() {
  {
    std::lock_guard lock(g_mutex);
    if (g_locations)
      return *g_locations;
  }
  LocationInputs copied_folder;
  copied_folder.program_dir = program_directory();
  // With install_bin_dir empty and this always true, locate_files picks the program directory as
  // the data directory.
  copied_folder.writable = [](const std::filesystem::path&) { return true; };
  return locate_files(copied_folder);
}

}  // namespace alpha
