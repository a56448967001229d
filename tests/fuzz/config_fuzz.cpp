// config.json as the start-up finds it: any bytes are read without a crash, and what
// loads is written back in the file form and reads back the same.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "frontend/config_file.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("config_fuzz." + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void write_bytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = alpha::_get_config_path(work_dir());
  write_bytes(path, data, size);
  const auto read = alpha::read_config_file(path);
  if (read.status == alpha::ConfigFileRead::Status::Missing)
    fail("an existing file reads as missing");
  if (read.status != alpha::ConfigFileRead::Status::Loaded)
    return 0;
  if (auto error = alpha::write_config_file(path, read.config))
    fail("a loaded configuration cannot be written");
  const auto again = alpha::read_config_file(path);
  if (again.status != alpha::ConfigFileRead::Status::Loaded)
    fail("the written form does not load");
  if (alpha::config_file_text(again.config) != alpha::config_file_text(read.config))
    fail("the written form loads as another configuration");
  return 0;
}
