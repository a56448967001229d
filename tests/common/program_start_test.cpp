// The entry's first steps: no core file may hold the session; files beside the program
// are taken only from the user; leftovers of an interrupted write are removed.

#include "common/program_start.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/console_log.h"
#include "common/file_trust.h"
#include "common/settings.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

TEST(ProgramStart, CoreDumpsOffAfterTheStart) {
  // Raised first as far as allowed, so that the check does not pass by the sanitizer's
  // own setting.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  before.rlim_cur = before.rlim_max;
  ::setrlimit(RLIMIT_CORE, &before);
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);

  std::ostringstream out;
  std::ostringstream err;
  const ProgramStart start = start_program({"--version"}, LocationInputs{}, "1.0", out, err);
  EXPECT_EQ(start.exit_code, 0);

  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &after), 0);
  EXPECT_EQ(after.rlim_cur, 0u);
  EXPECT_EQ(after.rlim_max, 0u);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uid_t kOtherUid = 4242;

// A copied folder: the program's directory is the data directory, its resources hold
// settings.json naming an extra authority file beside it.
class CopiedFolder {
 public:
  CopiedFolder() {
    fs::create_directory(resources());
    std::ofstream(settings()) << R"({"EXCHANGE_WEB_HOST":"127.0.0.1:9","EXTRA_CA_FILE":"ca.pem"})";
    std::ofstream(ca()) << "-----BEGIN CERTIFICATE-----\n";
    ::chmod(dir().c_str(), 0700);
    ::chmod(settings().c_str(), 0644);
    ::chmod(ca().c_str(), 0644);
  }
  const fs::path& dir() const { return temp_.path(); }
  fs::path resources() const { return dir() / "resources"; }
  fs::path settings() const { return resources() / kSettingsFileName; }
  fs::path ca() const { return resources() / "ca.pem"; }
  fs::path lock() const { return dir() / kLockFileName; }

  ProgramStart start(std::string& err_text) const {
    LocationInputs inputs;
    inputs.program_dir = dir();
    inputs.user_data_dir = dir() / "user";
    inputs.writable = [](const fs::path&) { return true; };
    std::ostringstream out;
    std::ostringstream err;
    set_console_output_enabled(false);
    ProgramStart started = start_program({}, inputs, "1.0", out, err);
    set_console_output_enabled(true);
    close_log_file();
    err_text = err.str();
    return started;
  }

 private:
  test::TempDir temp_;
};

TEST(ProgramStart, FilesOthersMayWriteAreRefusedByName) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<fs::path(const CopiedFolder&)> spoil;  // the file named in the refusal
    bool needs_root;                                     // to give a file away
  };
  const auto chmod_to = [](fs::path path, mode_t mode) {
    ::chmod(path.c_str(), mode);
    return path;
  };
  const auto give_away = [](fs::path path) {
    EXPECT_EQ(::chown(path.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
    return path;
  };
  const auto plant_lock = [](const CopiedFolder& f, mode_t mode) {
    std::ofstream(f.lock()) << "1\n";
    ::chmod(f.lock().c_str(), mode);
    return f.lock();
  };
  const Case cases[] = {
      {"data directory group-writable",
       [&](const CopiedFolder& f) { return chmod_to(f.dir(), 0770); }, false},
      {"data directory writable by all",
       [&](const CopiedFolder& f) { return chmod_to(f.dir(), 0707); }, false},
      {"data directory of another uid", [&](const CopiedFolder& f) { return give_away(f.dir()); },
       true},
      {"settings.json group-writable",
       [&](const CopiedFolder& f) { return chmod_to(f.settings(), 0664); }, false},
      {"settings.json writable by all",
       [&](const CopiedFolder& f) { return chmod_to(f.settings(), 0646); }, false},
      {"settings.json of another uid",
       [&](const CopiedFolder& f) { return give_away(f.settings()); }, true},
      {"CA file group-writable", [&](const CopiedFolder& f) { return chmod_to(f.ca(), 0660); },
       false},
      {"CA file of another uid", [&](const CopiedFolder& f) { return give_away(f.ca()); }, true},
      {"lock file group-writable", [&](const CopiedFolder& f) { return plant_lock(f, 0620); },
       false},
      {"lock file of another uid",
       [&](const CopiedFolder& f) { return give_away(plant_lock(f, 0600)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root)
      continue;  // only root can give a file to another user
    CopiedFolder folder;
    const fs::path named = c.spoil(folder);
    std::string err;
    const ProgramStart start = folder.start(err);
    EXPECT_EQ(start.exit_code, kExitDataDir);
    EXPECT_FALSE(start.lock.held());
    EXPECT_FALSE(start.data_dir_in_use);
    EXPECT_THAT(start.refusal, HasSubstr(named.string()));
    EXPECT_THAT(start.refusal, HasSubstr(c.needs_root ? "uid 4242" : "chmod go-w"));
    EXPECT_THAT(err, HasSubstr(start.refusal));
    // Put back for the folder's removal.
    if (c.needs_root)
      (void)::chown(named.c_str(), ::geteuid(), static_cast<gid_t>(-1));
  }
  // Untouched, the same folder starts and its settings are in force.
  CopiedFolder folder;
  std::string err;
  const ProgramStart start = folder.start(err);
  EXPECT_EQ(start.exit_code, std::nullopt) << err;
  EXPECT_TRUE(start.lock.held());
  EXPECT_EQ(deployment_settings().EXCHANGE_WEB_HOST, "127.0.0.1:9");
  install_deployment_settings({});
}

// The extra authority decides whose certificates are trusted: set but missing, replaced
// by a link, or in a folder that others may change, it is a refusal at start.
TEST(ProgramStart, TheAuthorityFileIsTakenOnlyAsTheUsersOwn) {
  struct Case {
    const char* name;
    std::function<fs::path(const CopiedFolder&)> spoil;  // the path named in the refusal
    const char* said;
  };
  const Case cases[] = {
      {"missing",
       [](const CopiedFolder& f) {
         fs::remove(f.ca());
         return f.ca();
       },
       "文件不存在"},
      {"a link to the user's own file",
       [](const CopiedFolder& f) {
         fs::rename(f.ca(), f.resources() / "real.pem");
         fs::create_symlink(f.resources() / "real.pem", f.ca());
         return f.ca();
       },
       "符号链接"},
      {"in a folder others may write",
       [](const CopiedFolder& f) {
         ::chmod(f.resources().c_str(), 0777);
         return f.resources();
       },
       "chmod go-w"},
      {"in a folder the group may write",
       [](const CopiedFolder& f) {
         ::chmod(f.resources().c_str(), 0775);
         return f.resources();
       },
       "chmod go-w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopiedFolder folder;
    const fs::path named = c.spoil(folder);
    std::string err;
    const ProgramStart start = folder.start(err);
    EXPECT_EQ(start.exit_code, kExitDataDir);
    EXPECT_FALSE(start.lock.held());
    EXPECT_THAT(start.refusal, HasSubstr(named.string()));
    EXPECT_THAT(start.refusal, HasSubstr(c.said));
    EXPECT_THAT(err, HasSubstr(start.refusal));
  }
  install_deployment_settings({});
}

// "--profle work": the usage line and exit code 2, before any file is touched.
TEST(ProgramStart, MistypedOptionEndsWithTheUsageLine) {
  CopiedFolder folder;
  LocationInputs inputs;
  inputs.program_dir = folder.dir();
  inputs.writable = [](const fs::path&) { return true; };
  std::ostringstream out;
  std::ostringstream err;
  const ProgramStart start = start_program({"--profle", "work"}, inputs, "1.0", out, err);
  EXPECT_EQ(start.exit_code, 2);
  EXPECT_FALSE(start.lock.held());
  EXPECT_THAT(err.str(), HasSubstr("--profle"));
  EXPECT_THAT(err.str(), HasSubstr(kUsageLine));
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(folder.lock()));
  EXPECT_FALSE(fs::exists(folder.dir() / "profiles"));
}

// The installed package's files belong to root; the user's own are theirs.
TEST(FileTrust, OwnersThatMayHoldAFile) {
  test::TempDir temp;
  const fs::path file = temp.path() / "f";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0644);
  const uid_t me = ::geteuid();
  const uid_t stranger = me == kOtherUid ? kOtherUid + 1 : kOtherUid;
  struct Case {
    TrustedOwner owner;
    uid_t user;
    bool trusted;
  };
  const Case cases[] = {
      {TrustedOwner::User, me, true},
      {TrustedOwner::UserOrRoot, me, true},
      {TrustedOwner::User, stranger, false},
      // Owned by root: fine for settings of the package, never for the data directory.
      {TrustedOwner::UserOrRoot, stranger, me == 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.owner) << " " << c.user);
    const auto problem = untrusted_file_problem(file, c.owner, c.user);
    EXPECT_EQ(!problem.has_value(), c.trusted) << problem.value_or("");
    if (problem) {
      EXPECT_THAT(*problem, HasSubstr(file.string()));
    }
  }
  EXPECT_THAT(untrusted_file_problem(temp.path() / "missing", TrustedOwner::User, me).value_or(""),
              HasSubstr("missing"));
}

// Read once: what every connection trusts is what was checked, whatever the path names
// later.
TEST(FileTrust, TheAuthorityIsReadOnce) {
  test::TempDir temp;
  const fs::path file = temp.path() / "ca.pem";
  std::ofstream(file) << "first";
  ::chmod(file.c_str(), 0644);
  const AuthorityText first = extra_authority_text(file.string());
  ASSERT_TRUE(first.pem) << first.error;
  fs::remove(file);
  std::ofstream(file) << "second";
  EXPECT_EQ(extra_authority_text(file.string()).pem, "first");
}

// A kill in the middle of a write leaves ".config.json.{16 hex}.tmp", which holds the
// session: the next start removes it under the lock, and nothing else.
TEST(ProgramStart, StaleTemporaryFilesAreRemovedUnderTheLock) {
  CopiedFolder folder;
  const std::string stale[] = {".config.json.0123456789abcdef.tmp",
                               ".tokens_cache.json.fedcba9876543210.tmp"};
  const std::string kept[] = {".config.json.tmp", "config.json.0123456789abcdef.tmp",
                              ".config.json.0123456789ABCDEF.tmp",
                              ".config.json.0123456789abcde.tmp", "notes.txt"};
  for (const auto& name : stale)
    std::ofstream(folder.dir() / name) << R"({"request_headers":{"cookie":"old"}})";
  for (const auto& name : kept)
    std::ofstream(folder.dir() / name) << "keep";
  // A link under such a name is not ours: left, and never followed.
  const std::string link = ".journal.db.aaaaaaaaaaaaaaaa.tmp";
  fs::create_symlink(folder.dir() / "notes.txt", folder.dir() / link);
  std::string err;
  const ProgramStart start = folder.start(err);
  ASSERT_EQ(start.exit_code, std::nullopt) << err;
  for (const auto& name : stale)
    EXPECT_FALSE(fs::exists(folder.dir() / name)) << name;
  for (const auto& name : kept)
    EXPECT_TRUE(fs::exists(folder.dir() / name)) << name;
  EXPECT_TRUE(fs::is_symlink(folder.dir() / link));
  EXPECT_TRUE(fs::exists(folder.dir() / "notes.txt"));
  install_deployment_settings({});
}

// A log file sent with a question says which build wrote it, right after its own name.
TEST(ProgramStart, TheLogFileNamesTheVersion) {
  CopiedFolder folder;
  std::string err;
  const ProgramStart start = folder.start(err);
  ASSERT_EQ(start.exit_code, std::nullopt) << err;
  const std::string log = test::read_file(folder.dir() / kLogFileName);
  const auto named = log.find(" - INFO - 日志文件: ");
  const auto version = log.find(" - INFO - alpha-bot 1.0\n");
  ASSERT_NE(named, std::string::npos) << log;
  ASSERT_NE(version, std::string::npos) << log;
  EXPECT_LT(named, version);
  install_deployment_settings({});
}

}  // namespace
}  // namespace alpha
