/*
 * Pins down how the configuration file with the session is written, read and updated in part. A
 * LocalConfig is rendered by config_file_text and put in place by write_config_file, while the
 * functions that save alert settings, the history day or added tokens change their own members and
 * keep the rest of the file. read_config_file goes the other way and returns a status, the config
 * and a text for an error or a notice. The file-size limit, the update hook and the file locations
 * belong to the whole process, so the tests that change them put them back.
 */
#include "frontend/config_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file_locations.h"
#include "common/settings.h"
#include "recording_sink.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

using alpha::test::read_file;
using alpha::test::TempDir;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::RecordingSink;

// The stream is a temporary that ends with this statement, so the text is flushed and the file
// closed on return. An existing file is cut to zero first.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The order of a directory listing is unspecified; the callers expect exactly one name, which also
// shows that no temporary file was left.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Values chosen to need care in JSON: a cookie with quotes and a backslash, a note outside ASCII.
// The alert, calendar and token members stay unset, so they are absent from the expected text.
LocalConfig sample_config() {
  LocalConfig config;
  config.request_headers["accept"] = "*/*";
  config.request_headers["cookie"] = "lang=zh-CN; p20t=web.1.FAKE==; x=\"q\"\\z";
  config.request_headers["x-note"] = "中文 ✅";
  config.listen_key = "fake-listen-key";
  config.proxy_type = "socks5";
  config.proxy_string = "127.0.0.1:1080:user:p@ss";
  return config;
}

TEST(ConfigFile, ExactBytes) {
  EXPECT_EQ(config_file_text(sample_config()),
            "{\n"
            "  \"request_headers\": {\n"
            "    \"accept\": \"*/*\",\n"
            "    \"cookie\": \"lang=zh-CN; p20t=web.1.FAKE==; x=\\\"q\\\"\\\\z\",\n"
            "    \"x-note\": \"中文 ✅\"\n"
            "  },\n"
            "  \"listen_key\": \"fake-listen-key\",\n"
            "  \"proxy_type\": \"socks5\",\n"
            "  \"proxy_string\": \"127.0.0.1:1080:user:p@ss\"\n"
            "}");
  EXPECT_EQ(config_file_text(LocalConfig{}),
            "{\n"
            "  \"request_headers\": {},\n"
            "  \"listen_key\": \"\",\n"
            "  \"proxy_type\": \"none\",\n"
            "  \"proxy_string\": \"\"\n"
            "}");
}

// Python's json.dump(indent=2, ensure_ascii=False) is the reference for the layout,
// control characters and non-ASCII text included.
TEST(ConfigFile, MatchesPythonJsonDump) {
  if (!std::filesystem::exists("/usr/bin/python3"))
    GTEST_SKIP() << "no /usr/bin/python3";
  TempDir dir;
  LocalConfig config = sample_config();
  config.request_headers["x-ctl"] = "a\tb\nc\x01\x1f\x7f\b\f\r/";
  config.request_headers["x-emoji"] = "🚀 é ü";
  auto path = dir.path() / kConfigFileName;
  ASSERT_EQ(write_config_file(path, config), std::nullopt);
  // Python parses the file and writes it out again, so a difference in spacing or escaping shows
  // up in the comparison. The bytes go to sys.stdout.buffer, past the text encoding of the locale.
  const std::string script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "sys.stdout.buffer.write(json.dumps(d,indent=2,ensure_ascii=False).encode('utf-8'))\n";
  write_text(dir.path() / "oracle.py", script);
  const std::string command = "/usr/bin/python3 " + (dir.path() / "oracle.py").string() + " " +
                              path.string() + " > " + (dir.path() / "oracle.out").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(path), read_file(dir.path() / "oracle.out"));
}

TEST(ConfigFile, WrittenOwnerOnlyAndReplacedWhole) {
  TempDir dir;
  auto path = dir.path() / kConfigFileName;
  // Longer than the new text and, after the chmod, readable by others: writing over it in place
  // would leave the old mode, and without truncation an old tail as well.
  write_text(path, std::string(5000, 'x'));
  ::chmod(path.c_str(), 0644);

  ASSERT_EQ(write_config_file(path, sample_config()), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(path), config_file_text(sample_config()));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{kConfigFileName});
}

// A write that fails half-way (here: the file-size limit, as a full disk would) leaves
// the previous file as it was and no temporary file behind.
TEST(ConfigFile, FailedWriteLeavesPreviousFileWhole) {
  TempDir dir;
  auto path = dir.path() / kConfigFileName;
  ASSERT_EQ(write_config_file(path, sample_config()), std::nullopt);
  const std::string before = read_file(path);

  LocalConfig big = sample_config();
  big.request_headers["cookie"] = std::string(64 * 1024, 'c');
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the file-size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 65536-byte
  // cookie is sure to pass 4096 bytes.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and the handler are back: a failed ASSERT
  // returns at once and would leave both in force for later tests.
  auto error = write_config_file(path, big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(error.has_value());
  // The run of c is the cookie, which must not reach the message.
  EXPECT_THAT(*error, Not(HasSubstr("cccc")));
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{kConfigFileName});
}

TEST(ConfigFile, SaveReportsOutcomeInTheLog) {
  TempDir dir;
  RecordingSink ok_sink;
  EXPECT_TRUE(save_local_config(dir.path() / kConfigFileName, sample_config(), ok_sink));
  EXPECT_EQ(ok_sink.lines(), (LogEntries{{"SUMMARY", "✅ 当前配置已自动保存。"}}));

  RecordingSink failed_sink;
  // A missing directory is not created; the save fails and the reason follows the prefix.
  EXPECT_FALSE(save_local_config(dir.path() / "missing-dir" / kConfigFileName, sample_config(),
                                 failed_sink));
  ASSERT_EQ(failed_sink.lines().size(), 1u);
  EXPECT_EQ(failed_sink.lines()[0].first, "SUMMARY");
  EXPECT_THAT(failed_sink.lines()[0].second, StartsWith("🚨 保存配置失败: "));
  EXPECT_GT(failed_sink.lines()[0].second.size(), std::string("🚨 保存配置失败: ").size());
}

// Imports finishing together: every write is whole, the file is one of them.
TEST(ConfigFile, ConcurrentWritesAreSerialised) {
  TempDir dir;
  auto path = dir.path() / kConfigFileName;
  std::vector<std::string> texts;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    LocalConfig config = sample_config();
    config.listen_key = "key-" + std::to_string(i);
    // Each writer has its own letter and length, 20000 bytes of a up to 20300 of d, so a mixture
    // of two writes would match none of the texts.
    config.request_headers["cookie"] = std::string(20000 + i * 100, static_cast<char>('a' + i));
    texts.push_back(config_file_text(config));
    threads.emplace_back([&path, config = std::move(config)] {
      for (int round = 0; round < 3; ++round)
        EXPECT_EQ(write_config_file(path, config), std::nullopt);
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_THAT(texts, testing::Contains(read_file(path)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{kConfigFileName});
}

// An alert save reads the file, a header import finishes, the save writes: the file
// keeps the import's session (the save holds the writers' lock from its read to its
// rename, so the import's write comes after it).
TEST(ConfigFile, AlertSaveDoesNotUndoAnImportFinishingMeanwhile) {
  TempDir dir;
  const auto path = dir.path() / kConfigFileName;
  LocalConfig old_session = sample_config();
  old_session.request_headers["cookie"] = "old-session";
  ASSERT_EQ(write_config_file(path, old_session), std::nullopt);

  LocalConfig imported = sample_config();
  imported.request_headers["cookie"] = "imported-session";
  imported.listen_key = "imported-key";
  // The import takes the alert settings in force, which the window sets before saving.
  imported.alert_url = "https://127.0.0.1:9/hook";
  imported.alert_format = "json";

  std::thread import;
  std::promise<void> import_done;
  auto import_finished = import_done.get_future();
  // Runs inside save_alert_settings, between its read and its rename. The wait must have a limit:
  // the import needs the lock this save is holding, so waiting for it without end would deadlock.
  // With the lock the 300 ms simply run out.
  set_config_update_hook_for_tests([&] {
    import = std::thread([&] {
      EXPECT_EQ(write_config_file(path, imported), std::nullopt);
    import_done.set_value();
  });
  // Without the lock the import ends here, before this save's rename.
  import_finished.wait_for(std::chrono::milliseconds(300));
});
const auto error = save_alert_settings(path, "https://127.0.0.1:9/hook", "json");
// Cleared because the hook refers to locals of this test. The join comes before the first ASSERT
// on the result, since destroying a thread that is still joinable ends the program.
set_config_update_hook_for_tests({});
import.join();
ASSERT_EQ(error, std::nullopt);
const ConfigFileRead read = read_config_file(path);
ASSERT_EQ(read.status, ConfigFileRead::Status::Loaded);
// The save writes old-session with the new alert settings, then the import writes over it. In the
// opposite order the save's copy, read earlier, would bring old-session back.
EXPECT_EQ(read.config.request_headers.at("cookie"), "imported-session");
EXPECT_EQ(read.config.listen_key, "imported-key");
EXPECT_EQ(read.config.alert_url, "https://127.0.0.1:9/hook");
EXPECT_EQ(read.config.alert_format, "json");
}

// The alert channels' secrets and the history's calendar are kept like the address:
// in the file, through a header import (which writes the settings in force), and absent
// while unset so that an older file reads as before.
TEST(ConfigFile, ChannelSecretsAndTheDayAreKept) {
  TempDir dir;
  const auto path = dir.path() / kConfigFileName;
  ASSERT_EQ(write_config_file(path, sample_config()), std::nullopt);
  const std::string plain = config_file_text(sample_config());
  for (const char* member :
       {"alert_secret", "alert_telegram_token", "alert_telegram_chat", "history_day"})
    EXPECT_EQ(plain.find(member), std::string::npos) << member;

  LocalConfig channel;
  channel.alert_format = "telegram";
  channel.alert_telegram_token = "7000000001:token";
  channel.alert_telegram_chat = "-100123";
  channel.alert_secret = "SECsecret";
  // Takes just the alert members from channel: its headers are empty, yet the sample headers are
  // still in the file below.
  ASSERT_EQ(save_alert_channel(path, channel), std::nullopt);
  ASSERT_EQ(save_history_day(path, "local"), std::nullopt);

  ConfigFileRead read = read_config_file(path);
  ASSERT_EQ(read.status, ConfigFileRead::Status::Loaded);
  EXPECT_EQ(read.config.request_headers, sample_config().request_headers);
  BotConfig config;
  // The file's kept settings go into the BotConfig here and come back out through
  // copy_kept_settings further down. A new kept setting has to be handled in both, or a header
  // import would lose it.
  apply_kept_settings(read.config, config);
  EXPECT_EQ(config.ALERT_FORMAT(), "telegram");
  EXPECT_EQ(config.ALERT_TELEGRAM_TOKEN(), "7000000001:token");
  EXPECT_EQ(config.ALERT_TELEGRAM_CHAT(), "-100123");
  EXPECT_EQ(config.ALERT_SECRET(), "SECsecret");
  EXPECT_EQ(config.HISTORY_DAY(), "local");

  // A header import writes a new file from the settings in force.
  LocalConfig imported = sample_config();
  copy_kept_settings(config, imported);
  ASSERT_EQ(write_config_file(path, imported), std::nullopt);
  read = read_config_file(path);
  ASSERT_EQ(read.status, ConfigFileRead::Status::Loaded);
  EXPECT_EQ(config_file_text(read.config), config_file_text(imported));
  EXPECT_EQ(read.config.alert_telegram_token, "7000000001:token");
  EXPECT_EQ(read.config.history_day, "local");

  // Back to the exchange's day: the member goes away.
  ASSERT_EQ(save_history_day(path, "utc"), std::nullopt);
  read = read_config_file(path);
  // utc is the default and is stored by leaving the member out, so an absent member reads back as
  // utc.
  EXPECT_EQ(read.config.history_day, "utc");
  EXPECT_EQ(config_file_text(read.config).find("history_day"), std::string::npos);
}

TEST(ConfigFileRead, RoundTripAndDefaults) {
  TempDir dir;
  auto path = dir.path() / kConfigFileName;
  // No file at all is Missing; a file that exists but cannot be used is Failed, as the empty one
  // in ConfigFileBad shows.
  EXPECT_EQ(read_config_file(path).status, ConfigFileRead::Status::Missing);

  ASSERT_EQ(write_config_file(path, sample_config()), std::nullopt);
  ConfigFileRead read = read_config_file(path);
  ASSERT_EQ(read.status, ConfigFileRead::Status::Loaded);
  EXPECT_EQ(config_file_text(read.config), config_file_text(sample_config()));

  // Any valid JSON with the members will do; missing members take their defaults.
  write_text(path, "{\"other\": 1}");
  read = read_config_file(path);
  ASSERT_EQ(read.status, ConfigFileRead::Status::Loaded);
  EXPECT_TRUE(read.config.request_headers.empty());
  EXPECT_EQ(read.config.proxy_type, "none");
  EXPECT_EQ(read.config.proxy_string, "");

  // listen_key is a number here and the file still loads, unlike a proxy_type that is not text,
  // which fails in ConfigFileBad.
  write_text(path,
             "\n{ \"proxy_type\" : \"http\", \"request_headers\": {\"b\": \"2\", \"a\": \"1\"},"
             " \"listen_key\": 7 }\n");
  read = read_config_file(path);
  ASSERT_EQ(read.status, ConfigFileRead::Status::Loaded);
  EXPECT_EQ(read.config.proxy_type, "http");
  ASSERT_EQ(read.config.request_headers.size(), 2u);
  EXPECT_EQ(read.config.request_headers.begin()->first, "b");  // file order kept
}

// Group or other access is taken away (with the line to log); the file still loads.
TEST(ConfigFileRead, LooseFileIsMadeOwnerOnly) {
  const ::mode_t modes[] = {0600, 0640, 0604, 0644, 0660, 0666, 0700, 0777};
  for (const ::mode_t mode : modes) {
    SCOPED_TRACE(mode);
    TempDir dir;
    auto path = dir.path() / kConfigFileName;
    ASSERT_EQ(write_config_file(path, sample_config()), std::nullopt);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const ConfigFileRead read = read_config_file(path);
    EXPECT_EQ(read.status, ConfigFileRead::Status::Loaded);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 077 covers group and others. 0700 & 077 is 0, so 0700 stays as it is without a notice; 0777
    // & 077 is 077, so that file ends at 0600 and the owner's execute bit goes too.
    const bool loose = (mode & 077) != 0;
    EXPECT_EQ(st.st_mode & 0777, loose ? 0600u : mode);
    EXPECT_EQ(read.notice.has_value(), loose);
    if (read.notice) {
      EXPECT_THAT(*read.notice, HasSubstr(path.string()));
      EXPECT_THAT(*read.notice, HasSubstr("600"));
    }
  }
}

// Another user's file could carry headers of their choosing: not read at all.
TEST(ConfigFileRead, ForeignOwnerIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give the file to another user";
  TempDir dir;
  auto path = dir.path() / kConfigFileName;
  ASSERT_EQ(write_config_file(path, sample_config()), std::nullopt);
  ASSERT_EQ(::chown(path.c_str(), 54321, 54321), 0);
  const ConfigFileRead read = read_config_file(path);
  EXPECT_EQ(read.status, ConfigFileRead::Status::Failed);
  EXPECT_THAT(read.error, HasSubstr("其他用户"));
  // FAKE comes from the sample cookie, so the message must not quote the refused file.
  EXPECT_THAT(read.error, Not(HasSubstr("FAKE")));
  EXPECT_TRUE(read.config.request_headers.empty());
  // Neither tightened nor changed.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 54321u);
}

// A link at config.json is neither read nor written through; its target stays as it was.
TEST(ConfigFile, LinkAtTheNameIsNotFollowed) {
  TempDir dir;
  auto path = dir.path() / kConfigFileName;
  auto victim = dir.path() / "victim";
  // Valid content, so a read that followed the link would be Loaded. The Failed below therefore
  // comes from the link itself.
  write_text(victim, "{\"request_headers\": {\"a\": \"b\"}}");
  std::filesystem::create_symlink(victim, path);
  EXPECT_NE(write_config_file(path, sample_config()), std::nullopt);
  EXPECT_EQ(read_file(victim), "{\"request_headers\": {\"a\": \"b\"}}");
  // A rename over the name would have replaced the link with a file; the write refuses instead and
  // leaves it.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_config_file(path).status, ConfigFileRead::Status::Failed);
  std::filesystem::remove(victim);
  EXPECT_EQ(read_config_file(path).status, ConfigFileRead::Status::Failed);  // dangling
}

struct BadFileCase {
  const char* name;
  const char* text;
};

// By name only: the texts hold made-up secrets.
void PrintTo(const BadFileCase& c, std::ostream* out) {
  *out << c.name;
}

class ConfigFileBad : public testing::TestWithParam<BadFileCase> {};

TEST_P(ConfigFileBad, ReportedAsFailed) {
  TempDir dir;
  auto path = dir.path() / kConfigFileName;
  write_text(path, GetParam().text);
  ConfigFileRead read = read_config_file(path);
  EXPECT_EQ(read.status, ConfigFileRead::Status::Failed);
  EXPECT_FALSE(read.error.empty());
  // The description never quotes the file's content (it holds the session).
  EXPECT_THAT(read.error, Not(HasSubstr("SECRET")));
}

// Three kinds of failure: text that is not complete, valid JSON; JSON whose top level is not an
// object; and members of the wrong type. A null proxy_string belongs to the last kind and is not
// treated as absent, which would load with the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileBad,
    testing::Values(BadFileCase{"empty", ""}, BadFileCase{"not_json", "not json SECRET"},
                    BadFileCase{"cut_off", "{\"request_headers\": {\"cookie\": \"SECRET-VALUE"},
                    BadFileCase{"bad_utf8_in_string",
                                "{\"request_headers\": {\"c\": \"SECRET\xff\"}}"},
                    BadFileCase{"array", "[1, 2]"}, BadFileCase{"string", "\"SECRET\""},
                    BadFileCase{"null", "null"},
                    BadFileCase{"headers_not_object", "{\"request_headers\": [\"SECRET\"]}"},
                    BadFileCase{"header_value_not_text", "{\"request_headers\": {\"a\": 1}}"},
                    BadFileCase{"proxy_type_not_text", "{\"proxy_type\": 5}"},
                    BadFileCase{"proxy_string_not_text", "{\"proxy_string\": null}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFilePath, InTheDataDirectory) {
  EXPECT_EQ(_get_config_path("/opt/bot"), std::filesystem::path("/opt/bot/config.json"));
  // A copied folder until the entry says otherwise; then the data directory in force.
  const FileLocations before = file_locations();
  EXPECT_EQ(_get_config_path(), program_directory() / "config.json");
  // Starts from the locations in force and changes two members. The check between the two install
  // calls is an EXPECT, so a failure still reaches the line that restores them.
  FileLocations installed = before;
  installed.data_dir = "/home/u/.local/share/alpha-bot";
  installed.beside_program = false;
  install_file_locations(installed);
  EXPECT_EQ(_get_config_path(),
            std::filesystem::path("/home/u/.local/share/alpha-bot/config.json"));
  install_file_locations(before);
}

// Tokens added by hand: kept in the file, read back, and left alone by a header import
// that writes the session anew.
TEST(ConfigFile, AddedTokensAreKeptAcrossAnImport) {
  TempDir dir;
  const auto path = dir.path() / kConfigFileName;
  ASSERT_EQ(write_config_file(path, sample_config()), std::nullopt);
  const std::vector<AddedToken> added = {{"KOGE", "ALPHA_22"}, {"中文", "ALPHA_7"}};
  ASSERT_EQ(save_added_tokens(path, added), std::nullopt);
  EXPECT_THAT(read_file(path),
              HasSubstr("  \"added_tokens\": [\n    {\n      \"symbol\": \"KOGE\",\n"
                        "      \"base_asset\": \"ALPHA_22\"\n    },"));

  LocalConfig imported = sample_config();
  imported.request_headers["cookie"] = "imported-session";
  RecordingSink sink;
  // imported has no added tokens. save_local_config carries over the ones in the file, while the
  // session is replaced by the import's.
  ASSERT_TRUE(save_local_config(path, imported, sink));
  const ConfigFileRead read = read_config_file(path);
  ASSERT_EQ(read.status, ConfigFileRead::Status::Loaded);
  EXPECT_EQ(read.config.request_headers.at("cookie"), "imported-session");
  EXPECT_EQ(read.config.added_tokens, added);

  // Without any, the file reads as it always did.
  ASSERT_EQ(save_added_tokens(path, {}), std::nullopt);
  EXPECT_THAT(read_file(path), Not(HasSubstr("added_tokens")));
}

TEST(ConfigFileRead, OnlyUsableAddedTokensAreTaken) {
  TempDir dir;
  const auto path = dir.path() / kConfigFileName;
  // Only the first of six entries qualifies. The others fail on an empty symbol, a lower-case
  // alpha_3, a number as base_asset, a missing symbol and an entry that is no object; each is
  // skipped alone, and the file still loads.
  write_text(path, R"({"added_tokens": [{"symbol": "OK", "base_asset": "ALPHA_1"},
    {"symbol": "", "base_asset": "ALPHA_2"}, {"symbol": "LOW", "base_asset": "alpha_3"},
    {"symbol": "NUM", "base_asset": 4}, {"base_asset": "ALPHA_5"}, 6]})");
  ConfigFileRead read = read_config_file(path);
  ASSERT_EQ(read.status, ConfigFileRead::Status::Loaded);
  EXPECT_EQ(read.config.added_tokens, (std::vector<AddedToken>{{"OK", "ALPHA_1"}}));
  // A list of another kind costs the added tokens, not the session.
  write_text(path, R"({"request_headers": {"a": "1"}, "added_tokens": "x"})");
  read = read_config_file(path);
  ASSERT_EQ(read.status, ConfigFileRead::Status::Loaded);
  EXPECT_TRUE(read.config.added_tokens.empty());
  EXPECT_EQ(read.config.request_headers.size(), 1u);
}

}  // namespace
}  // namespace alpha
