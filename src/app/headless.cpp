#include "app/headless.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/console_log.h"
#include "common/file_trust.h"
#include "common/settings.h"
#include "core/base/alerts.h"
#include "core/exchange/api_client.h"
#include "core/journal/sqlite_journal.h"
#include "frontend/alert_sender.h"
#include "frontend/config_file.h"
#include "frontend/frontend_hooks.h"
#include "frontend/proxy_names.h"
#include "frontend/run_history.h"
#include "frontend/run_recovery.h"
#include "frontend/session_import.h"
#include "gui/app/engine_handle.h"

namespace alpha {
namespace {

// The window's events as console lines. The engine writes its own lines to the console
// already, so its sink keeps them off (`echo` false); the session tasks and the bot
// thread reach the screen only through their sink.
class ConsoleSink final : public EventSink {
 public:
  explicit ConsoleSink(bool echo) : echo_(echo) {}

  void log_signal(const LogEntries& entries) override {
    if (!echo_)
      return;
    for (const auto& [level, text] : entries)
      log_at(level, text);
  }
  // One line per cycle with the status panel's figures.
  void cycle_summary_signal(const CycleSummary& summary) override {
    const SummaryTexts texts = summary_texts(summary);
    const std::string result =
        summary.realised ? result_text(*summary.realised).text : std::string("未知");
    log_info(fmt::format("SUMMARY 完成次数 {} | 累计金额 {} | 累计盈亏 {} | 每千成本 {}",
                         texts.completed, texts.volume, result,
                         cost_row_text(summary.realised, summary.total_trade_volume,
                                       today_before + summary.total_trade_volume,
                                       day_clock_name(day_clock), summary.volume_estimated)));
  }
  void bot_finished_signal(const Decimal& /*result*/) override {}
  void network_error_signal() override {}
  void proxy_test_finished_signal() override {}
  void update_proxy_ui_signal(const std::string& /*type*/, const std::string& /*text*/) override {}
  void play_sound_signal(const std::string& /*sound*/) override {}
  void session_validated_signal() override { validated = true; }

  std::atomic<bool> validated{false};
  Decimal today_before;                     // today's volume of the earlier runs
  DayClock day_clock = DayClock::Exchange;  // whose day "today" is, as the history counts

 private:
  bool echo_;
};

const char* signal_name(int sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// What a signal does depends on where the start is: before a run it keeps the run from
// starting; during a run it asks for the orderly stop; after that, the cleanup runs.
class StopControl {
 public:
  // Called on the signal thread.
  void on_signal(int sig) {
    std::lock_guard lock(mutex_);
    if (stop_requested_) {
      log_info(fmt::format("⏳ 收到 {}：最终清理正在进行，已忽略；清理完成后程序自动退出。",
                           signal_name(sig)));
      return;
    }
    stop_requested_ = true;
    if (engine_ != nullptr && !cleanup_only_) {
      log_info(
          fmt::format("🛑 收到 "
                      "{}，正在停止交易：撤销挂单并卖出剩余代币，清理完成后退出。",
                      signal_name(sig)));
      engine_->stop();
    } else if (engine_ != nullptr) {
      log_info(fmt::format("⏳ 收到 {}：上次运行的清理正在进行，完成后退出，不再开始新的运行。",
                           signal_name(sig)));
    } else {
      log_info(
          fmt::format("🛑 收到 {}，不再开始交易，程序退出。", signal_name(sig)));
    }
  }
  // Main thread: the engine that a signal stops from now on (null: none).
  void attach(EngineHandle* engine, bool cleanup_only) {
    std::lock_guard lock(mutex_);
    engine_ = engine;
    cleanup_only_ = cleanup_only;
    // A stop asked for while the engine was being built reaches it now.
    if (engine_ != nullptr && stop_requested_ && !cleanup_only_)
      engine_->stop();
  }
  bool stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
  }

 private:
  mutable std::mutex mutex_;
  EngineHandle* engine_ = nullptr;
  bool cleanup_only_ = false;
  bool stop_requested_ = false;
};

// SIGTERM and SIGINT are taken by a thread of their own with sigwait, so that no handler
// runs in the middle of the engine's work. Blocked here, before any other thread starts,
// so that every thread inherits the mask.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void start_signal_thread(StopControl& control) {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&control, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0)
        control.on_signal(sig);
    }
  }).detach();
}

// The wait before the final balance is read (the exchange books the last fills); tests
// of the program shorten it.
std::chrono::milliseconds final_balance_wait() {
  if (const char* text = std::getenv("ALPHA_BOT_FINAL_BALANCE_WAIT_MS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 0 && value <= 60'000)
      return std::chrono::milliseconds(value);
  }
  return std::chrono::milliseconds(10'000);
}

// The stored proxy and alert address, as the window takes them at start.
void load_stored_settings(const std::filesystem::path& config_path) {
  const ConfigFileRead read = read_config_file(config_path);
  if (read.notice)
    log_info(*read.notice);
  if (read.status != ConfigFileRead::Status::Loaded)
    return;
  bot_config().set_proxy(read.config.proxy_type, read.config.proxy_string);
  bot_config().set_ALERT_URL(read.config.alert_url);
  bot_config().set_ALERT_FORMAT(read.config.alert_format);
}

struct Journal {
  std::shared_ptr<SqliteJournal> db;
};

Journal open_program_journal(const std::filesystem::path& data_dir) {
  JournalOpenResult opened = open_journal(data_dir / "journal.db", [](const std::string& error) {
    log_error("交易日志写入失败: " + error);
  });
  if (!opened.journal) {
    log_error("交易日志无法打开，本次不记录: " + opened.error);
    log_info(
        fmt::format("⚠️ 交易记录无法打开（{}），本次运行不会被记录，"
                    "也无法检查上次运行是否正常结束。",
                    opened.error));
  }
  return {opened.journal};
}

// Runs one run (a trading run or a clean-up) on this thread to its end.
RunOutcome run_to_end(BotRun& run, StopControl& control, bool cleanup_only, ConsoleSink& lines) {
  control.attach(run.engine.get(), cleanup_only);
  run_bot_async(run, lines, final_balance_wait());
  control.attach(nullptr, false);
  return run.outcome().value_or(RunOutcome{});
}

// The earlier run that did not end, cleaned up as the window's default choice does.
// Nothing when the new run may start; otherwise the exit code.
std::optional<int> recover_unfinished(const Journal& journal, bool keep, StopControl& control,
                                      ConsoleSink& lines, ConsoleSink& engine_sink,
                                      const std::shared_ptr<AlertSink>& alerts) {
  if (!journal.db)
    return std::nullopt;
  const JournalKnowledge knowledge = what_the_journal_knows(*journal.db);
  const std::vector<std::string> said = unfinished_run_lines(knowledge);
  for (const std::string& line : said)
    log_info(line);
  if (!knowledge.unfinished)
    return std::nullopt;
  const UnfinishedRun& unfinished = *knowledge.unfinished;
  if (alerts) {
    AlertEvent event;
    event.kind = AlertKind::RecoveryNeeded;
    event.token = unfinished.run.start.token;
    event.detail = fmt::format("{}", fmt::join(said, "\n"));
    alerts->alert(std::move(event));
  }
  if (keep) {
    log_info(
        "ℹ️ 按 --recover=keep "
        "的要求，上次运行暂不清理，下次启动时将再次核对。");
    return std::nullopt;
  }
  log_info("▶️ 正在到交易所核对上次运行的挂单和余额...");
  ExchangeCheck check;
  try {
    BinanceAPIClient client(bot_config().REQUEST_HEADERS());
    check = check_against_exchange(client, unfinished.run.start.token);
  } catch (const std::exception&) {
    // Neither read: said as failed queries.
  }
  for (const std::string& line : exchange_check_lines(unfinished, check))
    log_info(line);
  if (control.stop_requested())
    return kExitFinished;

  auto run = std::make_shared<BotRun>();
  run->config = std::make_shared<BotConfig>();
  run->config->copy_from(bot_config());
  apply_recovery_token(*run->config, unfinished.run.start.token);
  run->journal = journal.db;
  run->alerts = alerts;
  run->loop = std::make_unique<boost::asio::io_context>(1);
  run->recovers = unfinished.run.id;
  const CleanupOnlyRun cleanup = cleanup_run_for(unfinished);
  log_info(
      fmt::format("▶️ 正在启动上次运行的清理 ({})...", run->config->BASE_ASSET()));
  try {
    run->engine =
        make_real_recovery_engine(engine_sink, run->loop->get_executor(), *run->config, cleanup);
  } catch (const std::exception& e) {
    log_info(fmt::format("🚨 初始化交易核心失败: {}", e.what()));
  }
  if (!run->engine)
    return kExitFatalStop;
  const auto orders = journal.db->orders_of_run(unfinished.run.id);
  const auto fills = journal.db->fills_of_run(unfinished.run.id);
  if (orders && fills) {
    const RunFigures figures = run_figures(unfinished.run, *orders, *fills);
    run->earlier = {figures.cycles, figures.volume, figures.realised};
  }
  const RunOutcome outcome = run_to_end(*run, control, true, lines);
  if (run->engine->cleanup_succeeded())
    return control.stop_requested() ? std::optional<int>(kExitFinished) : std::nullopt;
  log_info("🚨 上次运行的清理没有完成，本次不开始新的运行：请到交易所检查挂单和代币。");
  const int code = exit_code_for(outcome.end);
  return code == kExitFinished ? kExitFatalStop : code;
}

// How the run ended, said once more as the last line.
void say_end(const RunOutcome& outcome, int code) {
  const std::string because =
      outcome.reason.empty() ? std::string() : fmt::format("（原因: {}）", outcome.reason);
  std::string line;
  switch (outcome.end) {
    case RunEnd::Success:
      line = outcome.account_change
                 ? "✅ 交易任务已完全结束。"
                 : "⚠️ "
                   "最终余额查询失败，账户资金变化未知，请至交易所核对资金账户。";
      break;
    case RunEnd::LossLimit:
      line = "🛑 已达到亏损上限，交易已停止，最终清扫已完成。";
      break;
    case RunEnd::LoginExpired:
      line =
          "🔑 登录已失效，交易已停止：请在网站扫码登录后抓取请求头，用 alpha-bot "
          "--import-headers 文件 导入。";
      break;
    case RunEnd::NetworkError:
      line = fmt::format(
          "🚨 交易因网络问题中止{}，最终清理可能未完成：交易所可能仍有挂单或未卖出的代币，"
          "请立即检查。",
          because);
      break;
    case RunEnd::AwaitingFunds:
      line = "🚫 资金不足，交易未开始。";
      break;
    case RunEnd::Other:
      line = fmt::format(
          "🚨 交易因严重错误中止{}，最终清理可能未完成：交易所可能仍有挂单或未卖出的代币，"
          "请立即检查。",
          because);
      break;
  }
  log_info(line);
  if (outcome.result) {
    log_info(fmt::format("累计盈亏 {} USDT{}",
                         result_text(*outcome.result, outcome.result_estimated).text,
                         outcome.result_estimated ? "（估算）" : ""));
  }
  log_info(fmt::format("退出代码 {}", code));
}

}  // namespace

int exit_code_for(RunEnd end) {
  switch (end) {
    case RunEnd::Success:
      return kExitFinished;
    case RunEnd::LossLimit:
      return kExitLossLimit;
    case RunEnd::NetworkError:
      return kExitNetworkStop;
    case RunEnd::LoginExpired:
      // The session was refused mid-run: a new import is needed, as at start.
      return kExitSessionRefused;
    case RunEnd::AwaitingFunds:
    case RunEnd::Other:
      break;
  }
  return kExitFatalStop;
}

std::optional<std::string> check_headless_start(const ProgramOptions& options,
                                                const FileLocations& files, HeadlessPlan& plan) {
  plan.run_path =
      options.run_file ? std::filesystem::path(*options.run_file) : files.data_dir / kRunFileName;
  const uid_t user = ::geteuid();
  RunFileRead read = read_run_file(plan.run_path, user);
  if (!read.run)
    return read.error;
  plan.run = std::move(*read.run);
  // The same checks and words as Start, on a scratch copy of the settings.
  BotConfig scratch;
  if (auto error = apply_run_file(plan.run, scratch, plan.run_path))
    return error;
  if (!plan.run.totp_secret_file.empty()) {
    SecretFileRead secret = read_secret_file(plan.run.totp_secret_file, user);
    if (!secret.error.empty())
      return secret.error;
    plan.totp_secret = std::move(secret.secret);
  }
  return std::nullopt;
}

int run_headless(const ProgramStart& start, HeadlessPlan plan) {
  StopControl control;
  start_signal_thread(control);
  ConsoleSink lines(true);
  ConsoleSink engine_sink(false);
  const std::filesystem::path config_path = _get_config_path(start.files.data_dir);
  log_info(fmt::format("▶️ 无界面运行: 运行文件 {}",
                       escape_log_text(plan.run_path.string())));

  const Journal journal = open_program_journal(start.files.data_dir);
  load_stored_settings(config_path);
  const std::shared_ptr<AlertSink> alerts = program_alert_sender(bot_config());
  const auto finish = [&](int code) {
    secure_wipe(plan.totp_secret);
    if (!flush_program_alerts())
      log_warning("⚠️ 退出时仍有通知未发送完成，已放弃。");
    return code;
  };

  // A proxy chosen that cannot be read stops the run before anything goes out.
  if (const auto proxies = get_requests_proxies(); proxies.is_refused()) {
    log_error(fmt::format("🚨 {}（config.json 的 proxy_string）后再运行。",
                          proxy_refusal_text(proxies.problem())));
    return finish(kExitSettings);
  }
  // The window's start: the clock, then config.json and the check of its session.
  sync_clock_hook(lines);
  load_and_validate_config_sequence(default_session_context(lines));
  if (bot_config().REQUEST_HEADERS().empty() || bot_config().LISTEN_KEY().empty()) {
    log_error(
        "🚨 没有可用的登录（请求头）：请在网站登录后抓取请求头，用 alpha-bot --import-headers "
        "文件 导入后再运行。");
    return finish(kExitSessionRefused);
  }
  if (control.stop_requested())
    return finish(kExitFinished);

  if (auto code = recover_unfinished(journal, start.options.keep_unfinished, control, lines,
                                     engine_sink, alerts)) {
    return finish(*code);
  }
  if (control.stop_requested())
    return finish(kExitFinished);

  auto run = std::make_shared<BotRun>();
  run->config = std::make_shared<BotConfig>();
  run->config->copy_from(bot_config());
  if (auto error = apply_run_file(plan.run, *run->config, plan.run_path)) {
    log_error(*error);
    return finish(kExitSettings);
  }
  if (!plan.totp_secret.empty()) {
    run->config->set_TOTP_SECRET(plan.totp_secret);
    secure_wipe(plan.totp_secret);
    log_info("✅ 验证码密钥已从文件读取。");
  } else {
    log_info(
        "ℹ️ "
        "运行文件未指定验证密钥文件：交易所要求验证码时将无法自动回答。");
  }
  // The day of the history's setting: the exchange's (UTC) unless the user chose local.
  engine_sink.day_clock = day_clock_from_setting(run->config->HISTORY_DAY());
  if (journal.db) {
    if (const auto history = load_run_history(*journal.db))
      engine_sink.today_before =
          volume_of_today(history->runs, journal_now_ms(), engine_sink.day_clock);
  }
  // The target is the day's goal: what earlier runs of today traded counts towards it.
  const Decimal target = run->config->TARGET_VOLUME_USDT();
  if (!target.is_zero()) {
    if (engine_sink.today_before >= target) {
      log_info(fmt::format("✅ 今日交易量 {} USDT 已达到目标 {} USDT，今天不再交易。",
                           engine_sink.today_before.to_fixed(2), target.to_fixed(2)));
      return finish(kExitFinished);
    }
    if (!engine_sink.today_before.is_zero()) {
      const Decimal left = target - engine_sink.today_before;
      log_info(fmt::format(
          "ℹ️ 今日已交易 {} USDT，本次运行的目标为余下的 {} USDT。",
          engine_sink.today_before.to_fixed(2), left.to_fixed(2)));
      run->config->set_TARGET_VOLUME_USDT(left);
    }
  }
  const BotConfig& c = *run->config;
  log_info(fmt::format(
      "🔹 交易代币: {} ({}) | 交易次数: {} | 单笔金额: {} USDT | 目标交易量: {} | 亏损上限: {}",
      escape_log_text(c.SYMBOL()), escape_log_text(c.BASE_ASSET()),
      c.TOTAL_CYCLES() == 0 && !c.TARGET_VOLUME_USDT().is_zero() ? std::string("直到达到目标")
                                                                 : std::to_string(c.TOTAL_CYCLES()),
      c.TRADE_AMOUNT_USDT().to_fixed(2),
      c.TARGET_VOLUME_USDT().is_zero() ? std::string("无") : c.TARGET_VOLUME_USDT().to_fixed(2),
      c.LOSS_LIMIT_USDT().is_zero() ? std::string("无") : c.LOSS_LIMIT_USDT().to_fixed(2)));
  log_info("▶️ 正在初始化并启动交易核心...");
  run->journal = journal.db;
  run->alerts = alerts;
  run->loop = std::make_unique<boost::asio::io_context>(1);
  try {
    run->engine = make_real_engine(engine_sink, run->loop->get_executor(), *run->config);
  } catch (const std::exception& e) {
    log_info(fmt::format("🚨 初始化交易核心失败: {}", e.what()));
  }
  if (!run->engine) {
    log_info("🚨 初始化交易核心失败: 交易核心不可用");
    return finish(kExitFatalStop);
  }
  const RunOutcome outcome = run_to_end(*run, control, false, lines);
  const int code = exit_code_for(outcome.end);
  say_end(outcome, code);
  return finish(code);
}

int import_headers_headless(const ProgramStart& start, const std::string& source) {
  // Read as the run file is: a regular file, no link at its name, at most 64 KB, and
  // standard input cut at the same size.
  constexpr std::size_t kMaxHeadersBytes = 64 * 1024;
  const bool from_stdin = source == "-";
  SmallFile read = from_stdin ? read_small_stream(STDIN_FILENO, kMaxHeadersBytes)
                              : read_small_file(source, kMaxHeadersBytes);
  const std::string where = from_stdin ? std::string("（标准输入）") : escape_log_text(source);
  if (!read.text) {
    log_error(fmt::format("🚨 无法读取请求头文件 {}: {}", where, read.error));
    return 1;
  }
  std::string text = std::move(*read.text);
  // The cookies stay in the file after the import: others should not be able to read it.
  if (!from_stdin && (read.st.st_mode & 077) != 0) {
    log_warning(
        fmt::format("⚠️ 请求头文件 {} 的权限是 "
                    "{:04o}，其他用户可以读取其中的登录信息：请在导入后删除该文件，"
                    "或至少执行 chmod 600 {}。",
                    where, read.st.st_mode & 07777, where));
  }
  const std::filesystem::path config_path = _get_config_path(start.files.data_dir);
  // The proxy in force is the stored one, as the window's proxy fields show it.
  load_stored_settings(config_path);
  ConsoleSink lines(true);
  const std::string proxy_type = bot_config().PROXY_TYPE();
  parse_headers_task(default_session_context(lines), text,
                     proxy_name_for_type(proxy_type).value_or(proxy_type),
                     bot_config().PROXY_STRING());
  secure_wipe(text);
  if (!lines.validated)
    return 1;
  // Saved: the file holds the key the import fetched.
  const ConfigFileRead saved = read_config_file(config_path);
  const bool written = saved.status == ConfigFileRead::Status::Loaded &&
                       !saved.config.listen_key.empty() &&
                       saved.config.listen_key == bot_config().LISTEN_KEY();
  return written ? 0 : 1;
}

}  // namespace alpha
