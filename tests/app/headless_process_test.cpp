// alpha-bot --headless and --import-headers, the real program against the simulator with
// no display at all (neither DISPLAY nor QT_QPA_PLATFORM): a path that still reached
// QApplication would abort. The program runs from a copied folder of its own, so its
// data directory is that folder.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/data_dir_lock.h"
#include "common/json_util.h"
#include "core/journal/sqlite_journal.h"
#include "frontend/config_file.h"
#include "frontend/header_parser.h"
#include "frontend/run_recovery.h"
#include "sim/alpha_sim.h"
#include "support/child_process.h"
#include "support/temp_files.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::read_file;
using test::tree_state;
using test::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCookie = "p20t=headless-session-5d1c; lang=zh-CN";
constexpr const char* kBase = "ALPHA_301";
// A secret the simulator does not know: its contents must never be printed.
constexpr const char* kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

void write_private(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// The simulator (one token), and a copied folder whose settings name it.
class HeadlessTest : public ::testing::Test {
 protected:
  // `falling`: no walk, the price only falls, half a percent a tick.
  void start_sim(sim::SimOptions options = {}, bool falling = false) {
    sim::TokenSetup token;
    token.base_asset = kBase;
    token.symbol = "SIMH";
    token.name = "Sim Headless";
    token.price = Decimal("0.5");
    if (falling) {
      token.volatility = Decimal(0);
      token.drift = Decimal("-0.005");
    }
    options.tokens = {token};
    options.session_headers = {{"cookie", kCookie}};
    sim_ = std::make_unique<sim::Simulator>(std::move(options));
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;

    root_ = dir_.path();
    fs::permissions(root_, fs::perms::owner_all);
    fs::create_directories(bot());
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "out");
    std::error_code ec;
    fs::create_hard_link(ALPHA_BOT, bot() / "alpha-bot", ec);
    if (ec)
      fs::copy_file(ALPHA_BOT, bot() / "alpha-bot");
    const Json settings = {{"EXCHANGE_WEB_HOST", sim_->host()},
                           {"EXCHANGE_STREAM_HOST", sim_->host()},
                           {"IP_ECHO_HOST", sim_->host()},
                           {"EXTRA_CA_FILE", sim_->ca_file().string()},
                           {"TIME_SERVER_HOST", "none set"}};
    std::ofstream(bot() / "settings.json") << dump_json(settings, JsonStyle::Inline);
  }

  fs::path bot() const { return root_ / "bot"; }
  fs::path out(const std::string& name) const { return root_ / "out" / name; }

  // The session the window's import would have saved.
  void write_session() {
    LocalConfig config;
    config.request_headers = _internal_parse_headers(std::string("cookie: ") + kCookie + "\n");
    ASSERT_FALSE(write_config_file(bot() / "config.json", config));
  }

  void write_run(const std::string& json) { write_private(bot() / "run.json", json); }

  std::vector<std::string> env() const {
    return {"HOME=" + (root_ / "home").string(), "PATH=" + path_prefix_ + "/usr/bin:/bin",
            "LANG=C.UTF-8", "ALPHA_BOT_FINAL_BALANCE_WAIT_MS=0",
            "LSAN_OPTIONS=suppressions=" ALPHA_LSAN_SUPP};
  }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, const std::string& tag,
                                      const fs::path& input = {}) {
    std::vector<std::string> argv = {(bot() / "alpha-bot").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!input.empty()) {
      // Standard input from a file: the shell's "<".
      argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + input.string()});
    }
    return std::make_unique<ChildProcess>(argv, env(), out(tag + ".out"), out(tag + ".err"));
  }

  struct Ended {
    int code = -1;
    std::string err;
  };
  Ended run(const std::vector<std::string>& args, const std::string& tag,
            const fs::path& input = {}) {
    auto child = start(args, tag, input);
    Ended ended;
    if (auto status = child->wait(150s))
      ended.code = test::exit_code_of(*status);
    ended.err = read_file(out(tag + ".err"));
    return ended;
  }

  std::shared_ptr<SqliteJournal> journal() const {
    return open_journal(bot() / "journal.db").journal;
  }

  using OrderKey = std::tuple<std::string, std::string, std::string, std::string>;
  std::set<OrderKey> sim_orders() const {
    std::set<OrderKey> keys;
    for (const auto& o : sim_->ledger().orders)
      keys.insert({std::to_string(o.id), o.side, o.price.to_fixed(8), o.quantity.to_fixed(8)});
    return keys;
  }
  std::set<OrderKey> journal_orders(SqliteJournal& db, JournalId run) const {
    std::set<OrderKey> keys;
    for (const auto& o : db.orders_of_run(run).value_or(std::vector<JournalOrder>{}))
      keys.insert({o.order_id.value_or("?"), o.side, o.price.to_fixed(8), o.quantity.to_fixed(8)});
    return keys;
  }

  static std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }

  test::TempDir dir_;
  fs::path root_;
  std::string path_prefix_;  // folders searched before the system's, "DIR:"
  std::unique_ptr<sim::Simulator> sim_;
};

TEST_F(HeadlessTest, ThreeCyclesEndWithZeroAndAJournalOfTheSimulatorsOrders) {
  start_sim();
  write_session();
  // The user's own secret, owner-only, beside the run file (lower case and a line end,
  // as an editor leaves it).
  std::string secret = kSecret;
  std::transform(secret.begin(), secret.end(), secret.begin(), ::tolower);
  write_private(bot() / "totp.secret", secret + "\n");
  write_run(R"({"symbol": "SIMH", "base_asset": "ALPHA_301", "cycles": 3, "amount_usdt": "10",
                "pause_seconds": 0, "random_pause": false, "amount_float": false,
                "totp_secret_file": "totp.secret"})");
  const Ended ended = run({"--headless"}, "three");
  ASSERT_EQ(ended.code, 0) << ended.err;

  EXPECT_TRUE(sim_->open_orders().empty());
  auto db = journal();
  ASSERT_TRUE(db);
  const auto runs = db->runs();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  const JournalRun& journaled = runs->front();
  EXPECT_EQ(journaled.start.token, kBase);
  ASSERT_TRUE(journaled.end);
  EXPECT_EQ(journaled.end->ending, "STOPPED_SUCCESS");
  EXPECT_EQ(journaled.end->completed_cycles, 3);
  const auto orders = journal_orders(*db, journaled.id);
  EXPECT_EQ(orders.size(), 6u);
  EXPECT_EQ(orders, sim_orders());

  // One SUMMARY line per cycle, on standard error and in the log file alike.
  for (const std::string& text : {ended.err, read_file(bot() / "alpha-bot.log")}) {
    EXPECT_EQ(count_of(text, " - INFO - SUMMARY 完成次数 "), 3u) << text;
    for (const char* cycle : {"1/3", "2/3", "3/3"})
      EXPECT_THAT(text, HasSubstr(std::string("SUMMARY 完成次数 ") + cycle + " | 累计金额 "));
    EXPECT_THAT(text, HasSubstr("| 每千成本 "));
    EXPECT_THAT(text, HasSubstr("退出代码 0"));
    EXPECT_THAT(text, HasSubstr("验证码密钥已从文件读取"));
    EXPECT_THAT(text, Not(HasSubstr("headless-session-5d1c")));
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

// The run rests on a part-filled BUY when SIGTERM comes: the final cleanup cancels it and
// sells what was bought; a second signal meanwhile is said and ignored.
TEST_F(HeadlessTest, SigtermWhileABuyRestsCleansUpAndEndsWithZero) {
  sim::SimOptions options;
  options.tick_interval = 50ms;
  // Every order executes half at once and rests with the rest.
  options.fill.executions = 2;
  options.fill.interval = 1h;
  start_sim(options);
  sim_->set_market_frozen(true);
  write_session();
  write_run(R"({"symbol": "SIMH", "base_asset": "ALPHA_301", "cycles": 3, "amount_usdt": "10",
                "pause_seconds": "0"})");
  auto child = start({"--headless"}, "sigterm");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto open = sim_->open_orders();
        return !child->running() ||
               std::any_of(open.begin(), open.end(), [](const sim::OrderInfo& o) {
                 return o.side == "BUY" && !o.filled.is_zero();
               });
      },
      90s));
  ASSERT_TRUE(child->running()) << read_file(out("sigterm.err"));
  child->signal(SIGTERM);
  const auto said = [&](const char* text) {
    return wait_until([&] { return read_file(out("sigterm.err")).find(text) != std::string::npos; },
                      60s);
  };
  ASSERT_TRUE(said("收到 SIGTERM，正在停止交易")) << read_file(out("sigterm.err"));
  // The cleanup's sell rests too, so the cleanup is still running.
  child->signal(SIGINT);
  EXPECT_TRUE(said("收到 SIGINT：最终清理正在进行，已忽略")) << read_file(out("sigterm.err"));
  sim_->set_fill_behaviour({});  // the cleanup's next sell fills at once
  const auto status = child->wait(120s);
  ASSERT_TRUE(status);
  const std::string err = read_file(out("sigterm.err"));
  EXPECT_EQ(test::exit_code_of(*status), 0) << err;
  EXPECT_TRUE(sim_->open_orders().empty());
  EXPECT_THAT(err, HasSubstr("收到停止请求"));
  auto db = journal();
  ASSERT_TRUE(db);
  const auto runs = db->runs();
  ASSERT_TRUE(runs && runs->size() == 1u);
  ASSERT_TRUE(runs->front().end);
  EXPECT_EQ(journal_orders(*db, runs->front().id), sim_orders());
}

TEST_F(HeadlessTest, AFallingMarketEndsAtTheLossLimitWithThree) {
  sim::SimOptions options;
  options.tick_interval = 300ms;
  start_sim(options, true);
  write_session();
  write_run(R"({"symbol": "SIMH", "base_asset": "ALPHA_301", "cycles": 50, "amount_usdt": 10,
                "pause_seconds": 0, "loss_limit_usdt": "0.3"})");
  const Ended ended = run({"--headless"}, "loss");
  EXPECT_EQ(ended.code, 3) << ended.err;
  EXPECT_TRUE(sim_->open_orders().empty());
  EXPECT_THAT(ended.err, HasSubstr("已达到亏损上限"));
  auto db = journal();
  ASSERT_TRUE(db);
  const auto runs = db->runs();
  ASSERT_TRUE(runs && runs->size() == 1u);
  ASSERT_TRUE(runs->front().end);
  EXPECT_EQ(runs->front().end->ending, "STOPPED_LOSS_LIMIT");
}

// The login lapses mid-run ("登录已失效"): like a session refused at start, a new import is
// needed, so the code is 1, which the service does not restart on.
TEST_F(HeadlessTest, ALoginThatLapsesMidRunEndsWithOne) {
  start_sim();
  write_session();
  write_run(R"({"symbol": "SIMH", "base_asset": "ALPHA_301", "cycles": 50, "amount_usdt": 10,
                "pause_seconds": 0})");
  auto child = start({"--headless"}, "lapsed");
  ASSERT_TRUE(wait_until(
      [&] {
        return !child->running() ||
               read_file(out("lapsed.err")).find("SUMMARY 完成次数 1/50") != std::string::npos;
      },
      90s));
  sim_->lapse_session_after(0);
  const auto status = child->wait(120s);
  ASSERT_TRUE(status);
  const std::string err = read_file(out("lapsed.err"));
  EXPECT_EQ(test::exit_code_of(*status), 1) << err;
  EXPECT_THAT(err, HasSubstr("登录已失效"));
  auto db = journal();
  ASSERT_TRUE(db);
  const auto runs = db->runs();
  ASSERT_TRUE(runs && runs->size() == 1u);
  ASSERT_TRUE(runs->front().end);
  EXPECT_EQ(runs->front().end->ending, "STOPPED_LOGIN_EXPIRED");
}

// Wrong settings end with 2 and one line before anything is locked, written or asked.
TEST_F(HeadlessTest, ABadRunFileEndsWithTwoAndTouchesNothing) {
  start_sim();
  write_session();
  write_private(root_ / "open-secret", kSecret, 0644);
  write_private(root_ / "bad-secret", "not a secret at all 1", 0600);
  const std::string token = R"("symbol": "SIMH", "base_asset": "ALPHA_301", )";
  struct Case {
    const char* name;
    std::string run;  // empty: no run file
    mode_t mode;
    const char* said;
  };
  const Case cases[] = {
      {"missing", "", 0600, "run.json: 文件不存在"},
      {"not_json", "{cycles: 3", 0600, "不是有效的 JSON"},
      {"amount_text", "{" + token + R"("cycles": 3, "amount_usdt": "ten", "pause_seconds": 0})",
       0600, "amount_usdt: 交易参数格式不正确，必须是数字。"},
      {"amount_range", "{" + token + R"("cycles": 3, "amount_usdt": "0.01", "pause_seconds": 0})",
       0600, "amount_usdt: "},
      {"pause_missing", "{" + token + R"("cycles": 3, "amount_usdt": 10})", 0600,
       "pause_seconds: 交易参数格式不正确，必须是数字。"},
      {"limit_range",
       "{" + token +
           R"("cycles": 3, "amount_usdt": 10, "pause_seconds": 0, "loss_limit_usdt": -1})",
       0600, "loss_limit_usdt: "},
      {"typo", "{" + token + R"("cylces": 3, "amount_usdt": 10, "pause_seconds": 0})", 0600,
       "cylces: 未知的设置"},
      {"no_token", R"({"cycles": 3, "amount_usdt": 10, "pause_seconds": 0})", 0600,
       "symbol: 请选择要交易的代币。"},
      {"switch_text",
       "{" + token +
           R"("cycles": 3, "amount_usdt": 10, "pause_seconds": 0, "random_pause": "yes"})",
       0600, "random_pause: 必须是 true 或 false"},
      {"others_may_write", "{" + token + R"("cycles": 3, "amount_usdt": 10, "pause_seconds": 0})",
       0666, "run.json"},
      {"secret_readable_by_others",
       "{" + token + R"("cycles": 3, "amount_usdt": 10, "pause_seconds": 0,
                        "totp_secret_file": "../open-secret"})",
       0600, "的权限是 0644"},
      {"secret_not_base32", "{" + token + R"("cycles": 3, "amount_usdt": 10, "pause_seconds": 0,
                        "totp_secret_file": "../bad-secret"})",
       0600, "不是有效的验证器密钥"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bot() / "run.json");
    if (!c.run.empty())
      write_private(bot() / "run.json", c.run, c.mode);
    sim_->clear_requests();
    const auto before = tree_state(bot());
    const Ended ended = run({"--headless"}, c.name);
    EXPECT_EQ(ended.code, 2);
    EXPECT_THAT(ended.err, ::testing::StartsWith("alpha-bot: "));
    EXPECT_EQ(count_of(ended.err, "\n"), 1u) << ended.err;
    EXPECT_THAT(ended.err, HasSubstr(c.said));
    EXPECT_THAT(ended.err, Not(HasSubstr(kSecret)));
    EXPECT_THAT(ended.err, Not(HasSubstr("not a secret")));
    EXPECT_EQ(tree_state(bot()), before);
    EXPECT_TRUE(sim_->requests().empty());
  }
}

// A run file that is not JSON is named with the parser's reason and place, never with
// the bytes it read: they may be a secret typed into the wrong file.
TEST_F(HeadlessTest, ARunFileJsonErrorQuotesNoneOfItsBytes) {
  start_sim();
  write_session();
  for (const char* text : {R"({"symbol": "SIMH", "note": "JBSWY3DPSECRETLOOKING)",
                           "{\"symbol\": \"SIMH\", JBSWY3DPSECRETLOOKING\n\u202e}"}) {
    write_private(bot() / "run.json", text, 0600);
    const Ended ended = run({"--headless"}, "json_error");
    EXPECT_EQ(ended.code, 2);
    EXPECT_THAT(ended.err, HasSubstr("不是有效的 JSON"));
    EXPECT_THAT(ended.err, Not(HasSubstr("SECRETLOOKING")));
    EXPECT_EQ(count_of(ended.err, "\n"), 1u) << ended.err;
  }
}

// A saved proxy that cannot be read ends the run with 2 before anything is sent: never a
// direct connection while a proxy is chosen.
TEST_F(HeadlessTest, AnUnreadableProxyEndsTheRunBeforeAnyRequest) {
  start_sim();
  LocalConfig config;
  config.request_headers = _internal_parse_headers(std::string("cookie: ") + kCookie + "\n");
  config.proxy_type = "socks5";
  config.proxy_string = "127.0.0.1:1080:user";
  ASSERT_FALSE(write_config_file(bot() / "config.json", config));
  write_run(R"({"symbol": "SIMH", "base_asset": "ALPHA_301", "cycles": 1, "amount_usdt": 10,
                "pause_seconds": 0})");
  const Ended ended = run({"--headless"}, "unreadable_proxy");
  EXPECT_EQ(ended.code, 2) << ended.err;
  EXPECT_THAT(ended.err, HasSubstr("代理设置无法识别：格式应为 IP:Port 或 IP:Port:User:Pass"));
  EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(HeadlessTest, ALockHeldEndsWithOneBeforeAnyRequest) {
  start_sim();
  write_session();
  write_run(R"({"symbol": "SIMH", "base_asset": "ALPHA_301", "cycles": 3, "amount_usdt": 10,
                "pause_seconds": 0})");
  // This process holds the directory as another program would.
  DataDirLockResult held = lock_data_directory(bot());
  ASSERT_TRUE(held.lock.held()) << held.error;
  const Ended ended = run({"--headless"}, "locked");
  EXPECT_EQ(ended.code, 1);
  EXPECT_THAT(ended.err, HasSubstr("正被进程 " + std::to_string(::getpid())));
  EXPECT_TRUE(sim_->requests().empty());
  EXPECT_FALSE(fs::exists(bot() / "journal.db"));
}

// The paste dialog's import from a file or standard input: the same parser and check,
// the same config.json; a refused session writes nothing and ends with 1.
TEST_F(HeadlessTest, ImportHeadersWritesTheWindowsConfigFile) {
  start_sim();
  const std::string pasted =
      std::string("POST /bapi/x HTTP/2\ncookie: ") + kCookie + "\naccept: */*\nclienttype: web\n";
  write_private(root_ / "headers.txt", pasted);
  write_private(root_ / "stale.txt", "cookie: p20t=expired-0000\n");
  LocalConfig expected;
  expected.request_headers = _internal_parse_headers(pasted);
  expected.listen_key = sim_->listen_key();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path input;
    int code;
    const char* said;
  };
  const Case cases[] = {
      {"file", {"--import-headers", (root_ / "headers.txt").string()}, {}, 0, "✅ KEY 获取完成"},
      {"stdin", {"--import-headers=-"}, root_ / "headers.txt", 0, "✅ 当前配置已自动保存。"},
      {"refused", {"--import-headers", (root_ / "stale.txt").string()}, {}, 1, "🚨"},
      {"empty", {"--import-headers", "/dev/null"}, {}, 1, "🚨"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bot() / "config.json");
    const Ended ended = run(c.args, c.name, c.input);
    EXPECT_EQ(ended.code, c.code) << ended.err;
    EXPECT_THAT(ended.err, HasSubstr(c.said));
    EXPECT_THAT(ended.err, Not(HasSubstr("headless-session-5d1c")));
    EXPECT_THAT(ended.err, Not(HasSubstr(sim_->listen_key())));
    if (c.code != 0) {
      EXPECT_FALSE(fs::exists(bot() / "config.json"));
      continue;
    }
    EXPECT_EQ(read_file(bot() / "config.json"), config_file_text(expected));
    struct stat st {};
    ASSERT_EQ(::stat((bot() / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// The headers file is read as the run file is: no link, nothing but a regular file, at
// most 64 KB (standard input too). Refused before anything is sent or written.
TEST_F(HeadlessTest, ImportHeadersRefusesWhatIsNotASmallFile) {
  start_sim();
  write_private(root_ / "headers.txt", std::string("cookie: ") + kCookie + "\n");
  fs::create_symlink(root_ / "headers.txt", root_ / "link.txt");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  std::string flood;
  while (flood.size() < (10u << 20))
    flood += "x-filler: " + std::string(100, 'a') + "\n";
  write_private(root_ / "flood.txt", flood);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path input;
    const char* said;
  };
  const Case cases[] = {
      {"link", {"--import-headers", (root_ / "link.txt").string()}, {}, "符号链接"},
      {"fifo", {"--import-headers", (root_ / "fifo").string()}, {}, "不是普通文件"},
      {"flood_file", {"--import-headers", (root_ / "flood.txt").string()}, {}, "超过 65536 字节"},
      {"flood_stdin", {"--import-headers=-"}, root_ / "flood.txt", "超过 65536 字节"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_requests();
    const Ended ended = run(c.args, c.name, c.input);
    EXPECT_EQ(ended.code, 1) << ended.err;
    EXPECT_THAT(ended.err, HasSubstr("🚨"));
    EXPECT_THAT(ended.err, HasSubstr(c.said));
    EXPECT_THAT(ended.err, Not(HasSubstr("headless-session-5d1c")));
    EXPECT_FALSE(fs::exists(bot() / "config.json"));
    EXPECT_TRUE(sim_->requests().empty());
  }
}

// A headers file that others may read is imported, with the advice to delete it.
TEST_F(HeadlessTest, ImportHeadersWarnsOfAFileOthersMayRead) {
  start_sim();
  write_private(root_ / "headers.txt", std::string("cookie: ") + kCookie + "\n", 0644);
  const Ended ended = run({"--import-headers", (root_ / "headers.txt").string()}, "loose");
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_THAT(ended.err, HasSubstr("请在导入后删除该文件"));
  EXPECT_THAT(ended.err, HasSubstr("chmod 600 " + (root_ / "headers.txt").string()));
  EXPECT_THAT(ended.err, Not(HasSubstr("headless-session-5d1c")));
}

// Behind a proxy the system's time service is not asked: "sudo ntpdate" would reach the
// time server, and look its name up, directly. A stand-in sudo notes each call; without
// a proxy it is called, which shows that the seam is real.
TEST_F(HeadlessTest, NoTimeCommandRunsBehindAProxy) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the time service is asked only as root";
  start_sim();
  fs::create_directory(root_ / "fakebin");
  const fs::path calls = root_ / "sudo-calls";
  write_private(root_ / "fakebin" / "sudo", "#!/bin/sh\necho \"$@\" >> " + calls.string() + "\n",
                0755);
  path_prefix_ = (root_ / "fakebin").string() + ":";
  const Json settings = {{"EXCHANGE_WEB_HOST", sim_->host()},
                         {"EXCHANGE_STREAM_HOST", sim_->host()},
                         {"EXTRA_CA_FILE", sim_->ca_file().string()},
                         {"TIME_SERVER_HOST", "time.invalid"}};
  std::ofstream(bot() / "settings.json") << dump_json(settings, JsonStyle::Inline);
  write_run(R"({"symbol": "SIMH", "base_asset": "ALPHA_301", "cycles": 1, "amount_usdt": 10,
                "pause_seconds": 0})");
  for (const bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "proxy" : "no proxy");
    fs::remove(calls);
    LocalConfig config;
    if (proxied) {
      config.request_headers = _internal_parse_headers(std::string("cookie: ") + kCookie + "\n");
      config.proxy_type = "http";
      config.proxy_string = "127.0.0.1:1";  // nothing listens: the session check fails
    }
    ASSERT_FALSE(write_config_file(bot() / "config.json", config));
    const Ended ended = run({"--headless"}, proxied ? "clock_proxied" : "clock_direct");
    EXPECT_EQ(ended.code, 1) << ended.err;
    EXPECT_EQ(fs::exists(calls), !proxied) << (fs::exists(calls) ? read_file(calls) : "");
    if (proxied) {
      EXPECT_THAT(ended.err, HasSubstr("已设置代理，系统时钟不直接同步"));
    }
  }
}

// A headless run killed mid-run leaves its run without an end; the next start cleans it
// up as the window's default choice does, then runs the new run. With --recover=keep it
// is left alone.
TEST_F(HeadlessTest, AnUnfinishedRunIsCleanedUpBeforeTheNewRun) {
  sim::SimOptions options;
  options.tick_interval = 50ms;
  options.fill.executions = 2;
  options.fill.interval = 1h;
  start_sim(options);
  sim_->set_market_frozen(true);
  write_session();
  write_run(R"({"symbol": "SIMH", "base_asset": "ALPHA_301", "cycles": 1, "amount_usdt": "10",
                "pause_seconds": 0})");
  auto killed = start({"--headless"}, "killed");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto open = sim_->open_orders();
        return !killed->running() ||
               std::any_of(open.begin(), open.end(), [](const sim::OrderInfo& o) {
                 return o.side == "BUY" && !o.filled.is_zero();
               });
      },
      90s));
  ASSERT_TRUE(killed->running()) << read_file(out("killed.err"));
  killed->signal(SIGKILL);
  ASSERT_TRUE(killed->wait(30s));
  sim_->set_fill_behaviour({});

  const Ended kept =
      run({"--headless", "--recover=keep", "--run", (bot() / "run.json").string()}, "kept");
  // Left alone: the new run trades beside it; its resting buy is still there.
  EXPECT_EQ(kept.code, 0) << kept.err;
  EXPECT_THAT(kept.err, HasSubstr("--recover=keep"));
  EXPECT_FALSE(sim_->open_orders().empty());

  const Ended next = run({"--headless"}, "next");
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_THAT(next.err, HasSubstr("正在启动上次运行的清理"));
  EXPECT_TRUE(sim_->open_orders().empty());
  auto db = journal();
  ASSERT_TRUE(db);
  const auto runs = db->runs();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 4u);  // killed, kept's, the clean-up, next's
  for (const JournalRun& r : *runs)
    EXPECT_TRUE(r.end) << r.id;
  EXPECT_EQ(runs->back().end->ending, RECOVERED_ENDING);
}

}  // namespace
}  // namespace alpha
