// settings.json beside the program: any bytes leave the defaults or a set of texts,
// never a crash or an exception.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/console_log.h"
#include "common/settings.h"

namespace {

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("settings_fuzz." + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    alpha::set_console_output_enabled(false);
    return true;
  }();
  (void)quiet;
  {
    std::ofstream out(work_dir() / alpha::kSettingsFileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto settings = alpha::load_deployment_settings(work_dir());
  (void)settings;
  return 0;
}
