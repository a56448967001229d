// The program's one file writer: owner-only, whole, and never through a planted link.

#include "common/private_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_files.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;

class PrivateFile : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) { return test::read_file(path); }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> names() const { return test::file_names(dir_); }

  test::TempDir temp_;
  fs::path dir_ = temp_.path();
};

TEST_F(PrivateFile, NewAndReplacedFilesAreOwnerOnlyAndWhole) {
  const fs::path path = dir_ / "out.json";
  const ::mode_t old_mask = ::umask(0);
  EXPECT_EQ(write_private_file(path, "first"), std::nullopt);
  ::umask(old_mask);
  write(dir_ / "loose", "x");
  ::chmod(path.c_str(), 0666);
  EXPECT_EQ(write_private_file(path, "second"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read(path), "second");
  EXPECT_EQ(names(), (std::vector<std::string>{"loose", "out.json"}));
}

// Links at the target's name and at every name a temporary file was or could be given:
// none is followed, so the file each points at keeps its content.
TEST_F(PrivateFile, PlantedLinksAreNeverFollowed) {
  const fs::path victim = dir_ / "victim";
  const struct {
    const char* link;    // where the link is planted
    const char* target;  // the name written
    bool refused;
  } cases[] = {
      {"out.json", "out.json", true},
      {"out.json.tmp", "out.json", false},
      {"out.json.XXXXXX", "out.json", false},
      {".out.json.tmp", "out.json", false},
      {"tokens_cache.json.tmp", "tokens_cache.json", false},
      {"tokens_cache.json", "tokens_cache.json", true},
      {"config.json", "config.json", true},
      {"run_2_orders.csv", "run_2_orders.csv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write(victim, "untouched");
    fs::create_symlink(victim, dir_ / c.link);
    const auto error = write_private_file(dir_ / c.target, "new content");
    EXPECT_EQ(error.has_value(), c.refused);
    EXPECT_EQ(read(victim), "untouched");
    EXPECT_TRUE(fs::is_symlink(dir_ / c.link) || !c.refused);
    if (!c.refused) {
      EXPECT_FALSE(fs::is_symlink(dir_ / c.target));
      EXPECT_EQ(read(dir_ / c.target), "new content");
    }
    if (error) {
      EXPECT_NE(error->find("符号链接"), std::string::npos) << *error;
    }
  }
  // A dangling link at the target is refused too, and nothing appears where it points.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  fs::create_symlink(dir_ / "nowhere", dir_ / "out.json");
  EXPECT_TRUE(write_private_file(dir_ / "out.json", "x").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// A write that cannot be completed leaves no temporary file behind.
TEST_F(PrivateFile, FailedWriteLeavesNoTemporaryFile) {
  const fs::path path = dir_ / "sub" / "out.json";
  EXPECT_TRUE(write_private_file(path, "x").has_value());
  fs::create_directory(dir_ / "out.json");
  const auto error = write_private_file(dir_ / "out.json", "x");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->find('x'), std::string::npos);
  EXPECT_EQ(names(), (std::vector<std::string>{"out.json"}));
}

}  // namespace
}  // namespace alpha
