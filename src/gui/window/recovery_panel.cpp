// Recovery at start: says that the last run did not end and what the journal knows,
// checks the exchange once the session is valid, and runs the clean-up on the user's word
// through the same run path as a trading run.

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/bot_config.h"
#include "frontend/run_history.h"
#include "gui/window/main_window.h"

namespace alpha {
namespace {

QString joined(const std::vector<std::string>& lines) {
  QStringList list;
  for (const std::string& line : lines)
    list.push_back(QString::fromStdString(line));
  return list.join("\n");
}

}  // namespace

void BotGUI::check_unfinished_run() {
  if (!options_.journal_error.empty()) {
    log_line("SUMMARY",
             fmt::format("⚠️ 交易记录无法打开（{}），本次运行不会被记录，"
                         "也无法检查上次运行是否正常结束。",
                         options_.journal_error));
  }
  if (!options_.recovery.read_journal)
    return;
  const JournalKnowledge knowledge = options_.recovery.read_journal();
  const std::vector<std::string> lines = unfinished_run_lines(knowledge);
  if (lines.empty())
    return;
  LogEntries entries;
  for (const std::string& line : lines)
    entries.emplace_back("SUMMARY", line);
  log(entries);
  if (!knowledge.unfinished)
    return;
  unfinished_run_ = knowledge.unfinished;
  if (options_.alerts) {
    AlertEvent event;
    event.kind = AlertKind::RecoveryNeeded;
    event.token = unfinished_run_->run.start.token;
    event.detail = fmt::format("{}", fmt::join(lines, "\n"));
    options_.alerts->alert(std::move(event));
  }
  QMessageBox box(QMessageBox::Warning, "上次运行未正常结束", joined(lines), QMessageBox::Ok, this);
  box.setObjectName("unfinished_run_dialog");
  box.setTextFormat(Qt::PlainText);  // names the token and the exchange's answers
  box.exec();
}

void BotGUI::handle_session_validated() {
  if (!unfinished_run_ || recovery_check_running_ || bot_running_ ||
      !options_.recovery.check_exchange) {
    return;
  }
  recovery_check_running_ = true;
  log_line("SUMMARY", "▶️ 正在到交易所核对上次运行的挂单和余额...");
  auto check = options_.recovery.check_exchange;
  auto unfinished = *unfinished_run_;
  start_background([check, unfinished](EventSink& sink) {
    const ExchangeCheck result = check(unfinished.run.start.token);
    sink.recovery_check_signal(exchange_check_lines(unfinished, result),
                               needs_cleanup(unfinished, result));
  });
}

void BotGUI::show_recovery_check(const QStringList& lines, bool offers_cleanup) {
  recovery_check_running_ = false;
  LogEntries entries;
  for (const QString& line : lines)
    entries.emplace_back("SUMMARY", line.toStdString());
  log(entries);
  if (!unfinished_run_ || bot_running_)
    return;
  // Nothing of the crashed run's is left (what the account holds is the user's): the
  // clean-up run only records that it ended, and nobody is asked.
  if (!offers_cleanup) {
    start_recovery_run();
    return;
  }
  QMessageBox box(QMessageBox::Warning, "清理上次运行", lines.join("\n"), QMessageBox::NoButton,
                  this);
  box.setObjectName("recovery_dialog");
  box.setTextFormat(Qt::PlainText);
  QPushButton* clean = box.addButton("清理上次运行", QMessageBox::AcceptRole);
  QPushButton* later = box.addButton("稍后处理", QMessageBox::RejectRole);
  box.setEscapeButton(later);
  box.setDefaultButton(clean);
  box.exec();
  if (box.clickedButton() == clean)
    start_recovery_run();
  else
    log_line("SUMMARY",
             "ℹ️ 上次运行暂不清理，下次验证请求头后将再次核对。");
}

void BotGUI::start_recovery_run() {
  if (bot_running_ || !unfinished_run_)
    return;
  const auto refuse = [this](const QString& text) { QMessageBox::warning(this, "提示", text); };
  auto run_config = std::make_shared<BotConfig>();
  run_config->copy_from(bot_config());
  if (run_config->REQUEST_HEADERS().empty() || run_config->LISTEN_KEY().empty())
    return refuse("缺少必要配置，请先解析请求头。");
  apply_recovery_token(*run_config, unfinished_run_->run.start.token);

  const CleanupOnlyRun cleanup = cleanup_run_for(*unfinished_run_);

  log_line("SUMMARY", fmt::format("▶️ 正在启动上次运行的清理 ({})...",
                                  run_config->BASE_ASSET()));
  auto run = prepare_run(run_config, [this, &cleanup](BotRun& r) -> std::unique_ptr<EngineHandle> {
    if (!options_.recovery.make_engine)
      return nullptr;
    return options_.recovery.make_engine(*relay_, r.loop->get_executor(), *r.config, cleanup);
  });
  if (!run)
    return;
  run->recovers = unfinished_run_->run.id;
  // The earlier run keeps its cycles and volume; its result is completed by what the
  // clean-up sells.
  if (journal_source_) {
    const auto orders = journal_source_->orders_of_run(unfinished_run_->run.id);
    const auto fills = journal_source_->fills_of_run(unfinished_run_->run.id);
    if (orders && fills) {
      const RunFigures figures = run_figures(unfinished_run_->run, *orders, *fills);
      run->earlier = {figures.cycles, figures.volume, figures.realised};
    }
  }
  QLabel* pnl = info("累计盈亏");
  pnl->setStyleSheet("color: black;");
  pnl->setText("运行中...");
  recovery_run_active_ = true;
  launch_run(std::move(run));
}

}  // namespace alpha
