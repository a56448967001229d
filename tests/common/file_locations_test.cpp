/*
 * Checks how the program decides where its data, resources and settings live, and the helpers that
 * probe and create those directories. The placement tests fill a LocationInputs with paths from a
 * throwaway tree, stub the writability question, and compare what locate_files returns, so each
 * rule can be tried without being root or changing permissions. The settings tests go one step
 * further and load the chosen file, to show that the path and the content agree. The last test
 * replaces process-wide state and has to put it back.
 */
#include "common/file_locations.h"

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;

// A scratch tree: a copied folder with resources/, a program directory without them, the
// package's bin and resource directories, and a per-user data directory.
class Tree {
 public:
  // mkdtemp overwrites the X characters in place, which is why the pattern is a mutable string.
  // Only "copied" gets its own resources/ directory; "bare" and "usr/bin" lack one, and that
  // difference drives the expected resource directory.
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "alpha_locations_XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* dir : {"copied/resources", "bare", "usr/bin", "usr/share/alpha-bot/resources"})
      fs::create_directories(root_ / dir);
  }
  // Gives the owner full access again before deleting, since entries can't be removed from a
  // directory without write permission. Most trees have no "readonly" directory, so the error-code
  // overloads keep a failure here from throwing out of a destructor.
  ~Tree() {
    std::error_code ignored;
    fs::permissions(root_ / "readonly", fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  fs::path operator/(const char* sub) const { return root_ / sub; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Writes a one-key settings file whose host value later reveals which file was loaded. The host is
// pasted in unescaped, so pass only text that needs no JSON escaping. The temporary stream closes
// at the end of the statement, so the file is complete on return.
void write_settings(const fs::path& dir, const std::string& token_host) {
  fs::create_directories(dir);
  std::ofstream(dir / kSettingsFileName, std::ios::binary)
      << R"({"TOKEN_LIST_HOST": ")" << token_host << R"("})";
}

// Masks off the file-type bits so the result compares directly with values such as 0700. The
// struct starts zeroed, so a failed stat yields 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Where the files go, by program directory and whether the process may write there.
struct DirectoryCase {
  const char* name;
  const char* program_dir;  // under the tree
  // The answer the stub gives for whichever directory is asked about; the real permissions in the
  // tree play no part.
  bool writable;
  bool beside_program;
  const char* data_dir;      // under the tree
  const char* resource_dir;  // under the tree
};

class DirectoryRule : public testing::TestWithParam<DirectoryCase> {};

// Two independent choices are checked per row. Data goes beside the program only if that directory
// is writable and isn't the package's bin directory; resources come from the program's own
// resources/ if it exists, otherwise from the package.
TEST_P(DirectoryRule, DataAndResourceDirectories) {
  const DirectoryCase& c = GetParam();
  Tree tree;
  LocationInputs in;
  in.program_dir = tree / c.program_dir;
  in.user_data_dir = tree / "home/.local/share/alpha-bot";
  in.install_resource_dir = tree / "usr/share/alpha-bot/resources";
  in.install_bin_dir = tree / "usr/bin";
  std::vector<fs::path> asked;
  in.writable = [&](const fs::path& dir) {
    asked.push_back(dir);
    return c.writable;
  };
  const FileLocations got = locate_files(in);
  EXPECT_EQ(got.beside_program, c.beside_program);
  EXPECT_EQ(got.data_dir, tree / c.data_dir);
  EXPECT_EQ(got.resource_dir, tree / c.resource_dir);
  // The package's own program directory is never used for data, whoever runs it.
  if (in.program_dir == in.install_bin_dir) {
    EXPECT_FALSE(got.beside_program);
  }
}

// Compare the rows in pairs: switching writable moves the data directory but never the resource
// directory. The exception is usr/bin, where root's write access changes nothing and data still
// goes to the per-user directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryRule,
    testing::Values(DirectoryCase{"copied_folder_writable", "copied", true, true, "copied",
                                  "copied/resources"},
                    DirectoryCase{"copied_folder_read_only", "copied", false, false,
                                  "home/.local/share/alpha-bot", "copied/resources"},
                    DirectoryCase{"bare_folder_writable", "bare", true, true, "bare",
                                  "usr/share/alpha-bot/resources"},
                    DirectoryCase{"bare_folder_read_only", "bare", false, false,
                                  "home/.local/share/alpha-bot", "usr/share/alpha-bot/resources"},
                    DirectoryCase{"installed_read_only", "usr/bin", false, false,
                                  "home/.local/share/alpha-bot", "usr/share/alpha-bot/resources"},
                    DirectoryCase{"installed_run_by_root", "usr/bin", true, false,
                                  "home/.local/share/alpha-bot", "usr/share/alpha-bot/resources"}),
    [](const auto& info) { return std::string(info.param.name); });

// Leaves the install directories unset, so no package fallback exists and the program directory
// itself becomes the resource directory. Being writable, it also adds no per-user candidate, which
// leaves a single settings path.
TEST(DirectoryRule, WithoutAnyResourcesTheProgramDirectoryServes) {
  Tree tree;
  LocationInputs in;
  in.program_dir = tree / "bare";
  in.user_data_dir = tree / "home";
  in.writable = [](const fs::path&) { return true; };
  const FileLocations got = locate_files(in);
  EXPECT_EQ(got.resource_dir, tree / "bare");
  EXPECT_EQ(got.settings_candidates, std::vector<fs::path>{tree / "bare/settings.json"});
}

// Which settings file is in force, by the files that exist: the per-user one first (only
// where the program directory is not writable), then beside the program, then the
// package's. The chosen file's content is what the program loads.
struct LookupCase {
  const char* name;
  // False also puts the per-user file at the head of the search order.
  bool writable;
  std::set<std::string> present;  // "user", "beside", "package"
  const char* in_force;           // one of them, or "" for none
};

class SettingsLookup : public testing::TestWithParam<LookupCase> {};

// Creates just the files a row names, then checks the search order, the winner and the loaded
// content in turn. The in_force names double as keys of dirs, and at() throws on a misspelled one.
TEST_P(SettingsLookup, FirstExistingFileInOrder) {
  const LookupCase& c = GetParam();
  Tree tree;
  const std::map<std::string, fs::path> dirs = {
      {"user", tree / "home/.local/share/alpha-bot"},
      {"beside", tree / "copied/resources"},
      {"package", tree / "usr/share/alpha-bot/resources"},
  };
  for (const auto& which : c.present)
    write_settings(dirs.at(which), which + ".example:443");

  LocationInputs in;
  in.program_dir = tree / "copied";
  in.user_data_dir = dirs.at("user");
  in.install_resource_dir = dirs.at("package");
  in.install_bin_dir = tree / "usr/bin";
  in.writable = [&](const fs::path&) { return c.writable; };
  const FileLocations got = locate_files(in);

  // The candidate list doesn't depend on which files exist, so the expected order is built from
  // writability alone. user_settings_file() is its first entry, even when nothing has been written
  // there yet.
  std::vector<fs::path> order;
  if (!c.writable)
    order.push_back(dirs.at("user") / kSettingsFileName);
  order.push_back(dirs.at("beside") / kSettingsFileName);
  order.push_back(dirs.at("package") / kSettingsFileName);
  EXPECT_EQ(got.settings_candidates, order);
  EXPECT_EQ(got.user_settings_file(), order.front());

  const std::string expected = c.in_force;
  if (expected.empty()) {
    EXPECT_TRUE(got.settings_file.empty()) << got.settings_file;
    // Finding no settings file is a normal outcome, so the empty path goes straight to the loader,
    // which must accept it without throwing.
    EXPECT_EQ(load_deployment_settings_file(got.settings_file).TOKEN_LIST_HOST, "");
  } else {
    EXPECT_EQ(got.settings_file, dirs.at(expected) / kSettingsFileName);
    EXPECT_EQ(load_deployment_settings_file(got.settings_file).TOKEN_LIST_HOST,
              expected + ".example:443");
  }
}

// The "copied" rows show that a per-user file is ignored when the program directory is writable:
// with user and package present the package wins, and with the user file alone nothing is in
// force.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLookup,
    testing::Values(LookupCase{"installed_all_three", false, {"user", "beside", "package"}, "user"},
                    LookupCase{
                        "installed_beside_and_package", false, {"beside", "package"}, "beside"},
                    LookupCase{"installed_package_only", false, {"package"}, "package"},
                    LookupCase{"installed_user_only", false, {"user"}, "user"},
                    LookupCase{"installed_none", false, {}, ""},
                    LookupCase{"copied_all_three", true, {"user", "beside", "package"}, "beside"},
                    LookupCase{"copied_user_and_package", true, {"user", "package"}, "package"},
                    LookupCase{"copied_user_only", true, {"user"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A relative certificate path is joined to the directory of the settings file, so the result
// doesn't depend on the directory the process was started from.
TEST(SettingsLookup, RelativeCaFileIsTakenFromTheFilesDirectory) {
  Tree tree;
  const fs::path dir = tree / "home/.local/share/alpha-bot";
  fs::create_directories(dir);
  std::ofstream(dir / kSettingsFileName) << R"({"EXTRA_CA_FILE": "ca.pem"})";
  EXPECT_EQ(load_deployment_settings_file(dir / kSettingsFileName).EXTRA_CA_FILE,
            (dir / "ca.pem").string());
}

TEST(DirectoryIsWritable, RealDirectories) {
  Tree tree;
  std::ofstream(tree / "file") << "x";
  fs::create_directories(tree / "readonly");
  // Read and search permission without write: the directory can be listed and entered, yet must be
  // reported as not writable.
  fs::permissions(tree / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(directory_is_writable(tree.root()));
  EXPECT_FALSE(directory_is_writable(tree / "missing"));
  // An existing file the owner can write to still fails, because the question is about
  // directories.
  EXPECT_FALSE(directory_is_writable(tree / "file"));
  // Root may write anywhere; the package's bin directory rule covers that case.
  if (::geteuid() != 0) {
    EXPECT_FALSE(directory_is_writable(tree / "readonly"));
  }
}

TEST(EnsurePrivateDirectory, MakesMissingDirectoriesOwnerOnlyWhateverTheUmask) {
  // The third mask is the hard one. It strips owner write, so a plain mkdir with mode 0700 would
  // yield 0500, and an ordinary user couldn't create the next level inside it. Expecting 0700 at
  // each level means the mode can't be left to the umask.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}}) {
    Tree tree;
    fs::create_directories(tree / "home");
    // Sets 0755 explicitly so the later check on "home" doesn't depend on the umask the tests were
    // started with.
    fs::permissions(tree / "home", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    // The umask belongs to the whole process, so it is restored right after the call and before
    // ASSERT_FALSE, which returns from the test on failure and would otherwise leave the mask in
    // place.
    const mode_t old = ::umask(mask);
    const auto failed = ensure_private_directory(tree / "home/.local/share/alpha-bot");
    ::umask(old);
    ASSERT_FALSE(failed) << *failed;
    for (const char* made : {"home/.local", "home/.local/share", "home/.local/share/alpha-bot"})
      EXPECT_EQ(mode_of(tree / made), 0700u) << made << " umask " << mask;
    EXPECT_EQ(mode_of(tree / "home"), 0755u) << "an existing directory is left as it is";
    // A second call finds everything in place.
    EXPECT_FALSE(ensure_private_directory(tree / "home/.local/share/alpha-bot"));
  }
}

// A regular file stands where a parent directory is needed, so creation fails even for root. The
// result then holds a message, which has to contain the blocking path; an empty result means
// success.
TEST(EnsurePrivateDirectory, ReportsWhatCannotBeMade) {
  Tree tree;
  std::ofstream(tree / "file") << "x";
  const auto failed = ensure_private_directory(tree / "file/alpha-bot");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find((tree / "file").string()), std::string::npos) << *failed;
}

// Only text is built here, so the paths needn't exist. beside_program selects the label after the
// data directory, and an empty settings_file switches to the wording for built-in settings, which
// suggests the first candidate as the place to create one.
TEST(DescribeLocations, SaysWhereTheFilesAre) {
  FileLocations installed;
  installed.data_dir = "/home/u/.local/share/alpha-bot";
  installed.resource_dir = "/usr/share/alpha-bot/resources";
  installed.beside_program = false;
  installed.settings_candidates = {"/home/u/.local/share/alpha-bot/settings.json",
                                   "/usr/bin/settings.json",
                                   "/usr/share/alpha-bot/resources/settings.json"};
  installed.settings_file = "/usr/share/alpha-bot/resources/settings.json";
  EXPECT_EQ(describe_locations(installed),
            "文件位置: config.json 与 tokens_cache.json 在 /home/u/.local/share/alpha-bot"
            "（用户数据目录）；设置文件 /usr/share/alpha-bot/resources/settings.json；"
            "资源目录 /usr/share/alpha-bot/resources");

  // beside_program is left at its default, and the expected label shows that this means the
  // program directory.
  FileLocations copied;
  copied.data_dir = "/home/u/bot";
  copied.resource_dir = "/home/u/bot/resources";
  copied.settings_candidates = {"/home/u/bot/resources/settings.json"};
  EXPECT_EQ(describe_locations(copied),
            "文件位置: config.json 与 tokens_cache.json 在 /home/u/bot（程序目录）；"
            "设置文件 无（使用内置设置，可在 /home/u/bot/resources/settings.json 建立）；"
            "资源目录 /home/u/bot/resources");
}

TEST(FileLocationsInstalled, ProcessWideValueAndItsDefault) {
  // Taken before anything is installed here, this copy serves both as the default under test and
  // as the value to restore.
  const FileLocations before = file_locations();
  EXPECT_TRUE(before.beside_program);
  EXPECT_EQ(before.data_dir, program_directory());
  EXPECT_EQ(resource_directory(), before.resource_dir);

  FileLocations installed;
  installed.data_dir = "/home/u/.local/share/alpha-bot";
  installed.resource_dir = "/usr/share/alpha-bot/resources";
  installed.beside_program = false;
  install_file_locations(installed);
  EXPECT_EQ(file_locations().data_dir, installed.data_dir);
  EXPECT_EQ(resource_directory(), installed.resource_dir);
  // Restores the shared value for tests that run later in the same process. The checks above use
  // EXPECT, not ASSERT, so a failed one still reaches this line.
  install_file_locations(before);
}

}  // namespace
}  // namespace alpha
