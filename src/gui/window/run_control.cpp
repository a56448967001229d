// Run control: Start's checks and confirmation, the bot thread, Pause/Resume/Stop, the end
// of a run and the cycle rows of the status panel.

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <initializer_list>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "core/base/proxy_parser.h"
#include "frontend/run_history.h"
#include "gui/logic/gui_logic.h"
#include "gui/window/main_window.h"

namespace alpha {
namespace {

std::string trimmed_text(const QLineEdit* field) {
  return field->text().trimmed().toStdString();
}

}  // namespace

void BotGUI::handle_start() {
  // Nothing typed may throw out of a Qt handler: a failure here refuses the start.
  try {
    handle_start_checked();
  } catch (const std::exception& e) {
    const std::string text = fmt::format("启动交易失败: {}", e.what());
    log_line("SUMMARY", "🚫 " + text);
    show_plain_warning(this, "提示", QString::fromStdString(text));
  }
}

void BotGUI::handle_start_checked() {
  // The log view keeps the reason after the box is gone.
  const auto refuse = [this](const QString& text) {
    log_line("SUMMARY", "🚫 未启动交易: " + QString(text).replace('\n', ' ').toStdString());
    QMessageBox::warning(this, "提示", text);
  };
  if (bot_running_)
    return refuse("交易已经在运行中。");
  if (!token_combo->currentData().isValid())
    return refuse("请选择代币。");

  BotConfig& config = bot_config();
  StartFields fields;
  fields.cycles = trimmed_text(trade_count_input);
  fields.amount = trimmed_text(trade_amount_input);
  fields.delay = trimmed_text(trade_delay_input);
  fields.target_volume = trimmed_text(target_volume_input);
  fields.loss_limit = trimmed_text(loss_limit_input);
  fields.random_delay = random_delay_checkbox->isChecked();
  fields.amount_float = amount_float_checkbox->isChecked();
  if (auto error = apply_start_fields(fields, config))
    return refuse(QString::fromStdString(error->text));

  // Nothing goes out directly while a proxy is chosen, so an unreadable one stops here.
  const auto proxy_refusal = [](const BotConfig& c) -> std::optional<QString> {
    const auto proxies = get_requests_proxies(c);
    if (!proxies.is_refused())
      return std::nullopt;
    return QString::fromStdString(
        fmt::format("{}后再启动。", proxy_refusal_text(proxies.problem())));
  };
  if (auto refusal = proxy_refusal(config))
    return refuse(*refusal);
  if (config.REQUEST_HEADERS().empty() || config.LISTEN_KEY().empty()) {
    return refuse("缺少必要配置，请先解析请求头。");
  }
  if (config.SYMBOL().empty()) {
    return refuse("请选择要交易的代币。\n如搜索的代币名称少于3个字母，请在列表中手动选择。");
  }

  set_run_stream_names(config);

  // The run's own settings, taken before the confirmation: what the user confirms is
  // what runs, whatever a token choice, header import or proxy check writes later.
  auto run_config = std::make_shared<BotConfig>();
  run_config->copy_from(config);
  if (auto refusal = proxy_refusal(*run_config))
    return refuse(*refusal);
  if (run_config->REQUEST_HEADERS().empty() || run_config->LISTEN_KEY().empty())
    return refuse("缺少必要配置，请先解析请求头。");
  const std::string symbol = run_config->SYMBOL();
  if (symbol.empty()) {
    return refuse("请选择要交易的代币。\n如搜索的代币名称少于3个字母，请在列表中手动选择。");
  }

  QMessageBox confirm(this);
  confirm.setObjectName("confirm_dialog");
  confirm.setWindowTitle("确认交易任务");
  confirm.setIcon(QMessageBox::Information);
  confirm.setTextFormat(Qt::RichText);
  confirm.setText(QString::fromStdString(confirmation_text(
      symbol, run_config->BASE_ASSET(), run_config->TOTAL_CYCLES(), run_config->TRADE_AMOUNT_USDT(),
      {run_config->TARGET_VOLUME_USDT(), run_config->LOSS_LIMIT_USDT()},
      chain_of_token(symbol, run_config->BASE_ASSET()))));
  QPushButton* yes = confirm.addButton("确认 (继续执行)", QMessageBox::YesRole);
  QPushButton* no = confirm.addButton("取消 (调整设置)", QMessageBox::NoRole);
  confirm.setEscapeButton(no);
  confirm.exec();
  if (confirm.clickedButton() != yes)
    return;

  play_sound("gogo");
  log_line("SUMMARY", "▶️ 正在初始化并启动交易核心...");

  auto run = prepare_run(run_config, [this](BotRun& r) -> std::unique_ptr<EngineHandle> {
    if (!options_.make_engine)
      return nullptr;
    return options_.make_engine(*relay_, r.loop->get_executor(), *r.config);
  });
  if (run)
    launch_run(std::move(run));
}

std::shared_ptr<BotRun> BotGUI::prepare_run(
    std::shared_ptr<BotConfig> config,
    const std::function<std::unique_ptr<EngineHandle>(BotRun&)>& make) {
  auto run = std::make_shared<BotRun>();
  run->sink = relay_;
  run->config = std::move(config);
  run->journal = options_.journal;
  run->alerts = options_.alerts;
  run->loop = std::make_unique<boost::asio::io_context>(1);
  try {
    run->engine = make(*run);
  } catch (const std::exception& e) {
    log_line("SUMMARY", fmt::format("🚨 初始化交易核心失败: {}", e.what()));
    return nullptr;
  }
  if (!run->engine) {
    log_line("SUMMARY", "🚨 初始化交易核心失败: 交易核心不可用");
    return nullptr;
  }
  return run;
}

void BotGUI::launch_run(std::shared_ptr<BotRun> run) {
  bot_ = run;

  bot_running_ = true;
  is_paused_ = false;
  btn_start->setEnabled(false);
  btn_stop->setEnabled(true);
  btn_pause->setEnabled(true);
  btn_pause->setText("暂停");
  set_run_widgets_enabled(false);

  start_time_ = QDateTime::currentDateTime();
  elapsed_time_ = 0;
  // Only now: a refused or cancelled start leaves the last result shown.
  QLabel* pnl = info("累计盈亏");
  pnl->setStyleSheet("color: black;");
  pnl->setText("运行中...");

  // Read before the run writes its own start: the run's volume is added as it comes.
  today_volume_before_run_ = Decimal(0);
  run_day_clock_ = day_clock_from_setting(bot_config().HISTORY_DAY());
  if (journal_source_) {
    if (const auto history = load_run_history(*journal_source_))
      today_volume_before_run_ = volume_of_today(history->runs, journal_now_ms(), run_day_clock_);
  }
  shown_realised_ = std::nullopt;
  shown_run_volume_ = Decimal(0);
  shown_volume_estimated_ = false;
  cost_row_shown_ = true;
  set_info("每千成本",
           QString::fromStdString(cost_row_text(std::nullopt, Decimal(0), today_volume_before_run_,
                                                day_clock_name(run_day_clock_))));

  std::thread thread([run, task = SinkRelay::Task(relay_), wait = options_.final_balance_wait] {
    run_bot_async(*run, task.sink(), wait);
  });
  bot_thread_ = thread.get_id();
  thread.detach();
}

void BotGUI::set_run_widgets_enabled(bool enabled) {
  for (QWidget* widget :
       std::initializer_list<QWidget*>{token_combo, token_search_input, proxy_type_combo,
                                       proxy_string_input, btn_parse_headers}) {
    widget->setEnabled(enabled);
  }
  // A check still under way re-enables its button when it ends.
  btn_test_proxy->setEnabled(enabled && !proxy_check_running_);
}

void BotGUI::handle_pause_resume() {
  if (!bot_running_ || !bot_)
    return;
  is_paused_ = !is_paused_;
  if (is_paused_) {
    bot_->engine->pause();
    btn_pause->setText("继续");
  } else {
    bot_->engine->resume();
    btn_pause->setText("暂停");
  }
}

void BotGUI::handle_stop() {
  if (!bot_running_ || !bot_)
    return;
  bot_->engine->stop();
  btn_stop->setText("正在停止...");
  btn_stop->setEnabled(false);
  btn_pause->setEnabled(false);
}

void BotGUI::on_bot_finished(const Decimal& result) {
  bot_running_ = false;
  is_paused_ = false;
  btn_start->setEnabled(true);
  btn_stop->setEnabled(false);
  btn_pause->setEnabled(false);
  btn_pause->setText("暂停");
  btn_stop->setText("停止交易");
  set_run_widgets_enabled(true);
  if (recovery_run_active_) {
    recovery_run_active_ = false;
    // Cleaned up: the journal now records the earlier run as ended.
    if (bot_ && bot_->engine && bot_->engine->cleanup_succeeded())
      unfinished_run_.reset();
  }

  // The bot thread records how the run ended; without a run the result alone is shown.
  RunOutcome outcome{RunEnd::Success, result};
  if (bot_) {
    if (auto recorded = bot_->outcome())
      outcome = *recorded;
  }
  QLabel* pnl = info("累计盈亏");
  if (outcome.result) {
    const ResultText shown = result_text(*outcome.result, outcome.result_estimated);
    pnl->setStyleSheet(QString::fromStdString(fmt::format("color: {};", shown.color)));
    pnl->setText(QString::fromStdString(shown.text));
  } else {
    // Never a loss that was not measured.
    pnl->setStyleSheet("color: darkorange;");
    pnl->setText("未知");
  }
  log_line("SUMMARY", "✅ 交易任务已完全结束。");
  // The cleanup has ended: no forced close from here on, even while a dialog is open.
  const bool close_after = close_pending_;
  if (close_pending_) {
    close_timer_->stop();
    close_pending_ = false;
  }
  show_run_end(outcome);
  if (close_after) {
    close_now_ = true;
    close();
  }
}

void BotGUI::show_run_end(const RunOutcome& outcome) {
  // The cause beside what may be left: the step that failed and the exchange's words.
  const std::string because =
      outcome.reason.empty() ? std::string() : fmt::format("（原因: {}）", outcome.reason);
  switch (outcome.end) {
    case RunEnd::Success:
      if (!outcome.account_change) {
        log_line("SUMMARY",
                 "⚠️ "
                 "最终余额查询失败，账户资金变化未知，请至交易所核对资金账户。");
      }
      return;
    case RunEnd::AwaitingFunds:
      return;
    case RunEnd::LossLimit: {
      log_line("SUMMARY",
               "🛑 已达到亏损上限，交易已停止，最终清扫已完成。");
      QMessageBox box(QMessageBox::Warning, "已达到亏损上限",
                      "本次运行的亏损已达到设定的亏损上限，机器人已停止。\n\n"
                      "挂单已撤销，剩余代币已卖出（低于粉尘阈值的部分除外）。",
                      QMessageBox::Ok, this);
      box.setObjectName("loss_limit_dialog");
      box.exec();
      return;
    }
    case RunEnd::LoginExpired:
      // The engine said it at SUMMARY; the way out is one button away.
      log_line("SUMMARY",
               "🔑 登录已失效，交易已停止：请在网站扫码登录后抓取请求头，点击“解析请求头”导入。");
      btn_parse_headers->setToolTip("登录已失效：请在网站扫码登录后抓取请求头，在此导入");
      btn_parse_headers->setFocus(Qt::OtherFocusReason);
      return;
    case RunEnd::NetworkError:
      // The network dialog has already said what to check.
      log_line("SUMMARY",
               fmt::format("🚨 交易因网络问题中止{}，最终清理可能未完成：交易所可能仍有挂单或"
                           "未卖出的代币，请立即检查。",
                           because));
      return;
    case RunEnd::Other:
      break;
  }
  log_line("SUMMARY", fmt::format("🚨 交易因严重错误中止{}，最终清理可能未完成：交易所可能仍有挂单或"
                                  "未卖出的代币，请立即检查。",
                                  because));
  std::string text = "机器人因严重错误已停止，最终清理可能没有完成。\n\n";
  if (!outcome.reason.empty())
    text += fmt::format("原因: {}\n\n", outcome.reason);
  text += "请至交易所检查是否存在挂单或未卖出的代币，避免损失。";
  QMessageBox box(QMessageBox::Critical, "交易异常终止", QString::fromStdString(text),
                  QMessageBox::Ok, this);
  box.setObjectName("fatal_end_dialog");
  box.setTextFormat(Qt::PlainText);  // quotes the exchange
  box.exec();
}

void BotGUI::closeEvent(QCloseEvent* event) {
  if (!bot_running_ || close_now_) {
    event->accept();
    return;
  }
  if (close_pending_) {
    // A second close while the cleanup runs: the user will not wait.
    close_timer_->stop();
    close_pending_ = false;
    close_with_warning();
    event->accept();
    return;
  }
  QMessageBox ask(QMessageBox::Warning, "交易仍在运行",
                  "交易仍在运行。关闭窗口将先停止交易：撤销挂单并卖出剩余代币，"
                  "清理完成后窗口自动关闭。\n\n确定要停止交易并关闭窗口吗？",
                  QMessageBox::NoButton, this);
  ask.setObjectName("close_during_run_dialog");
  QPushButton* stop_and_close = ask.addButton("停止并关闭", QMessageBox::AcceptRole);
  QPushButton* keep = ask.addButton("取消", QMessageBox::RejectRole);
  ask.setEscapeButton(keep);
  ask.setDefaultButton(keep);
  ask.exec();
  if (ask.clickedButton() != stop_and_close) {
    event->ignore();
    return;
  }
  if (!bot_running_) {
    // The run ended while the question was open.
    event->accept();
    return;
  }
  event->ignore();
  close_pending_ = true;
  if (btn_stop->isEnabled())
    handle_stop();
  log_line("SUMMARY", "⏳ 正在停止交易，清理完成后窗口将自动关闭...");
  if (close_timer_ == nullptr) {
    close_timer_ = new QTimer(this);
    close_timer_->setSingleShot(true);
    connect(close_timer_, &QTimer::timeout, this, [this] {
      if (!close_pending_)
        return;
      close_pending_ = false;
      close_with_warning();
      close_now_ = true;
      close();
    });
  }
  close_timer_->start(options_.close_timeout);
}

void BotGUI::close_with_warning() {
  const char* text =
      "交易的最终清理尚未完成，窗口将立即关闭。\n\n"
      "交易所可能仍有挂单或未卖出的代币，请登录交易所检查并手动处理，避免损失。";
  // The console keeps the warning after the window is gone.
  log_warning("窗口在交易清理完成前关闭：交易所可能仍有挂单或未卖出的代币。");
  QMessageBox box(QMessageBox::Warning, "强制关闭", text, QMessageBox::Ok, this);
  box.setObjectName("forced_close_dialog");
  box.exec();
}

void BotGUI::update_summary_data(const CycleSummary& summary) {
  const SummaryTexts texts = summary_texts(summary);
  set_info("完成次数", QString::fromStdString(texts.completed));
  set_info("累计金额", QString::fromStdString(texts.volume));
  set_info("ALPHA四", QString::fromStdString(texts.alpha_four));
  shown_realised_ = summary.realised;
  shown_run_volume_ = summary.total_trade_volume;
  shown_volume_estimated_ = summary.volume_estimated;
  set_info("每千成本", QString::fromStdString(cost_row_text(
                           summary.realised, summary.total_trade_volume,
                           today_volume_before_run_ + summary.total_trade_volume,
                           day_clock_name(run_day_clock_), summary.volume_estimated)));
}

void BotGUI::show_network_error_message() {
  QMessageBox box(QMessageBox::Warning, "网络连接失败",
                  "机器人因网络问题已停止。\n\n"
                  "请检查您的网络和代理设置，并至交易所检查是否存在挂单或未卖出的代币，避免损失。",
                  QMessageBox::Ok, this);
  box.setObjectName("network_error_dialog");
  box.exec();
}

}  // namespace alpha
