/*
 * Checks how a profile name travels from the command line to a data directory. The name rules are
 * tested alone through profile_name_problem, then again through parse_program_options, which
 * reports a bad name in its error text instead of throwing. An accepted name goes to with_profile,
 * which moves the data directory to profiles/NAME and leaves the shared locations as they were;
 * the help text is then built from the result. The tables run on made-up paths and argument lists,
 * so no profile directory has to exist.
 */
#include "common/profile.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/program_start.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// For an accepted name, why stays empty and is not looked at.
struct NameCase {
  std::string name;
  bool accepted;
  const char* why;  // part of the refusal
};

// A name becomes one directory component, so what could climb or split a path is refused along
// with spaces and non-ASCII letters. Length is limited to 1 to 32: the row of 32 passes, the row
// of 33 fails and its message gives both numbers.
TEST(ProfileName, OnlyPlainNamesNameAProfile) {
  // The row with a NUL passes its length explicitly; from a bare literal the string would end at
  // "a", a valid name. The newline and tab rows expect the character escaped in the message, so a
  // refusal stays on one line.
  const NameCase cases[] = {
      {"work", true, ""},
      {"A", true, ""},
      {"acct_2-b", true, ""},
      {"0", true, ""},
      {std::string(32, 'x'), true, ""},
      {"", false, "名称为空"},
      {std::string(33, 'x'), false, "有 33 个字符，最多 32 个"},
      {".", false, "只能包含"},
      {"..", false, "只能包含"},
      {"../work", false, "只能包含"},
      {"a/b", false, "只能包含"},
      {"/etc", false, "只能包含"},
      {"my work", false, "只能包含"},
      {" work", false, "只能包含"},
      {"work\n", false, "\\x0a"},
      {"tab\there", false, "\\x09"},
      {"账户", false, "只能包含"},
      {"café", false, "只能包含"},
      {"a.b", false, "只能包含"},
      {"~", false, "只能包含"},
      {"a*", false, "只能包含"},
      {std::string("a\0b", 3), false, "只能包含"},
  };
  for (const NameCase& c : cases) {
    // An empty optional means the name is fine, hence the negation against accepted.
    const auto problem = profile_name_problem(c.name);
    EXPECT_EQ(!problem.has_value(), c.accepted) << "\"" << c.name << "\"";
    if (problem) {
      EXPECT_THAT(*problem, HasSubstr(c.why)) << "\"" << c.name << "\"";
    }
  }
}

// The profile field counts only in rows without an error: two_profiles lists "a", but the loop
// compares just its message.
struct OptionsCase {
  const char* name;
  std::vector<std::string> args;
  bool help;
  bool version;
  std::optional<std::string> profile;
  const char* error;  // part of it; "" for none
};

TEST(ProgramOptionsParse, Table) {
  // Repeating an option is an error only when the values differ: same_twice gives "a" in both
  // spellings and passes. In qt_value_skipped, "--x" is consumed as the window title, so parsing
  // goes on to "-h" and help is set; taken as an option, "--x" would be reported as unknown.
  const OptionsCase cases[] = {
      {"nothing", {}, false, false, std::nullopt, ""},
      {"qt_options_pass", {"-platform", "offscreen"}, false, false, std::nullopt, ""},
      {"separate", {"--profile", "work"}, false, false, "work", ""},
      {"joined", {"--profile=work"}, false, false, "work", ""},
      {"with_qt", {"-platform", "offscreen", "--profile", "b_2"}, false, false, "b_2", ""},
      {"help_with_profile", {"--help", "--profile", "work"}, true, false, "work", ""},
      {"short_help", {"-h"}, true, false, std::nullopt, ""},
      {"version", {"--version"}, false, true, std::nullopt, ""},
      {"same_twice", {"--profile", "a", "--profile=a"}, false, false, "a", ""},
      {"two_profiles", {"--profile", "a", "--profile", "b"}, false, false, "a", "两个不同的配置档"},
      {"missing_name", {"--profile"}, false, false, std::nullopt, "--profile 后面需要一个名称"},
      {"empty_joined", {"--profile="}, false, false, std::nullopt, "名称为空"},
      {"dot_dot", {"--profile", ".."}, false, false, std::nullopt, "只能包含"},
      {"slash", {"--profile=a/b"}, false, false, std::nullopt, "只能包含"},
      // A typo must not open the default account.
      {"typo", {"--profle", "work"}, false, false, std::nullopt, "未知选项“--profle”"},
      {"typo_joined", {"--profle=work"}, false, false, std::nullopt, "未知选项"},
      {"single_dash_unknown", {"-profile", "work"}, false, false, std::nullopt, "未知选项"},
      {"stray_argument", {"work"}, false, false, std::nullopt, "多余的参数“work”"},
      {"qt_two_dashes", {"--platform", "offscreen", "--profile=a"}, false, false, "a", ""},
      {"qt_joined", {"-style=fusion", "-reverse"}, false, false, std::nullopt, ""},
      // A Qt option's value is its own, even when it starts like an option.
      {"qt_value_skipped", {"-qwindowtitle", "--x", "-h"}, true, false, std::nullopt, ""},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The list holds no program name, so a plain start is the empty list.
    const ProgramOptions got = parse_program_options(c.args);
    EXPECT_EQ(got.help, c.help);
    EXPECT_EQ(got.version, c.version);
    // Help and version are compared in both branches, the profile only here.
    if (std::string(c.error).empty()) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.profile, c.profile);
    } else {
      EXPECT_THAT(got.error, HasSubstr(c.error));
    }
  }
}

// The options of a start without a window: the run file, the recovery choice and the
// header import, each only where it makes sense.
TEST(ProgramOptionsParse, HeadlessAndImport) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool headless;
    std::optional<std::string> run_file;
    bool keep;
    std::optional<std::string> import;
    const char* error;  // part of it; "" for none
  };
  // The rows run_joined and prefix_is_not_the_option put --headless last, so whether --run is
  // allowed can be decided only after the whole list is read. A value missing at the end of the
  // list and an empty one after "=" give the same message.
  const Case cases[] = {
      {"headless", {"--headless"}, true, std::nullopt, false, std::nullopt, ""},
      {"run_separate",
       {"--headless", "--run", "/r.json"},
       true,
       "/r.json",
       false,
       std::nullopt,
       ""},
      {"run_joined", {"--run=r.json", "--headless"}, true, "r.json", false, std::nullopt, ""},
      {"keep", {"--headless", "--recover=keep"}, true, std::nullopt, true, std::nullopt, ""},
      {"clean", {"--headless", "--recover", "clean"}, true, std::nullopt, false, std::nullopt, ""},
      {"import_file", {"--import-headers", "h.txt"}, false, std::nullopt, false, "h.txt", ""},
      {"import_stdin", {"--import-headers=-"}, false, std::nullopt, false, "-", ""},
      {"run_without_headless",
       {"--run", "r.json"},
       false,
       std::nullopt,
       false,
       std::nullopt,
       "--run 只能与 --headless 一起使用"},
      {"recover_without_headless",
       {"--recover=keep"},
       false,
       std::nullopt,
       false,
       std::nullopt,
       "--recover 只能与 --headless 一起使用"},
      {"recover_unknown",
       {"--headless", "--recover=maybe"},
       false,
       std::nullopt,
       false,
       std::nullopt,
       "--recover 只能是 keep 或 clean"},
      {"run_missing_file",
       {"--headless", "--run"},
       false,
       std::nullopt,
       false,
       std::nullopt,
       "--run 后面需要一个文件"},
      {"run_empty",
       {"--headless", "--run="},
       false,
       std::nullopt,
       false,
       std::nullopt,
       "--run 后面需要一个文件"},
      {"import_missing_file",
       {"--import-headers"},
       false,
       std::nullopt,
       false,
       std::nullopt,
       "--import-headers 后面需要一个文件"},
      {"import_and_headless",
       {"--headless", "--import-headers", "h"},
       false,
       std::nullopt,
       false,
       std::nullopt,
       "不能同时使用"},
      // A typo of an option must not start a run with the defaults.
      {"typo", {"--headles"}, false, std::nullopt, false, std::nullopt, "未知选项"},
      {"prefix_is_not_the_option",
       {"--runs=x", "--headless"},
       false,
       std::nullopt,
       false,
       std::nullopt,
       "未知选项“--runs=x”"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramOptions got = parse_program_options(c.args);
    // Rows with an error have just their message compared, so their other columns are fillers:
    // recover_unknown passes --headless yet lists false.
    if (std::string(c.error).empty()) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.headless, c.headless);
      EXPECT_EQ(got.run_file, c.run_file);
      // False stands both for "clean" and for no --recover at all; only "keep" sets it.
      EXPECT_EQ(got.keep_unfinished, c.keep);
      EXPECT_EQ(got.import_headers, c.import);
    } else {
      EXPECT_THAT(got.error, HasSubstr(c.error));
    }
  }
}

// The profile's directory sits under the data directory that the program would use
// without one: beside a copied program, or in the per-user directory when installed.
TEST(ProfileDirectory, UnderTheUsualDataDirectory) {
  struct Case {
    const char* name;
    bool writable;
    fs::path program_dir;
    fs::path data_dir;
  };
  const fs::path user = "/home/u/.local/share/alpha-bot";
  // In the last row the directory is writable, as it is for root, yet the per-user directory must
  // win because program_dir equals install_bin_dir. Going by writability alone would give
  // /usr/bin/profiles/work.
  const Case cases[] = {
      {"copied_folder", true, "/home/u/bot", "/home/u/bot/profiles/work"},
      {"installed", false, "/usr/bin", user / "profiles/work"},
      {"installed_run_by_root", true, "/usr/bin", user / "profiles/work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocationInputs in;
    in.program_dir = c.program_dir;
    in.user_data_dir = user;
    in.install_bin_dir = "/usr/bin";
    // Answers for any path from the table, so the result does not depend on the disk or on who
    // runs the test.
    in.writable = [&](const fs::path&) { return c.writable; };
    const FileLocations base = locate_files(in);
    const FileLocations got = with_profile(base, "work");
    EXPECT_EQ(got.data_dir, c.data_dir);
    EXPECT_EQ(got.profile, "work");
    // Both ways to the directory must agree, or a caller that asks only for the path would look in
    // another place than the started program.
    EXPECT_EQ(profile_data_dir(base, "work"), c.data_dir);
    // Deployment settings stay shared by every profile.
    EXPECT_EQ(got.settings_candidates, base.settings_candidates);
    EXPECT_EQ(got.resource_dir, base.resource_dir);
    EXPECT_THAT(describe_locations(got), HasSubstr(c.data_dir.string() + "（配置档 work）"));
  }
}

TEST(ProgramHelp, ListsTheOptionAndTheProfilesDirectory) {
  FileLocations files;
  files.data_dir = "/home/u/.local/share/alpha-bot";
  files.resource_dir = "/usr/share/alpha-bot/resources";
  // Set from the data directory before a profile is applied, which lets the last check tell a
  // shared path from a moved one.
  files.settings_candidates = {files.data_dir / "settings.json"};
  const std::string plain = program_help_text(files);
  EXPECT_THAT(plain, HasSubstr("用法: alpha-bot [--help | --version] [--profile 名称]\n"));
  EXPECT_THAT(plain, HasSubstr("  --profile 名称   使用账户“名称”"));
  EXPECT_THAT(plain, HasSubstr("本用户的文件:\n  config.json、tokens_cache.json: "
                               "/home/u/.local/share/alpha-bot\n"));
  // With the profile, the config.json line moves to profiles/work and the heading names the
  // profile, while settings.json is still listed at its old path.
  const std::string profiled = program_help_text(with_profile(files, "work"));
  EXPECT_THAT(profiled, HasSubstr("配置档 work 的文件:\n  config.json、tokens_cache.json: "
                                  "/home/u/.local/share/alpha-bot/profiles/work\n"));
  EXPECT_THAT(profiled, HasSubstr("    /home/u/.local/share/alpha-bot/settings.json\n"));
}

}  // namespace
}  // namespace alpha
