#pragma once

// Scratch files for tests.

#include <filesystem>
#include <string>
#include <vector>

namespace alpha::test {

// A directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The names of a directory's entries, sorted.
std::vector<std::string> file_names(const std::filesystem::path& dir);

}  // namespace alpha::test
