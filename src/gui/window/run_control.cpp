// Run control: Start's checks and confirmation, the bot thread, Pause/Resume/Stop, the end
// of a run and the cycle rows of the status panel.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <thread>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "gui/logic/gui_logic.h"
#include "gui/window/main_window.h"

namespace alpha {
namespace {

std::string trimmed_text(const QLineEdit* field) {
  return field->text().trimmed().toStdString();
}

}  // namespace

void BotGUI::handle_start() {
  const auto refuse = [this](const QString& text) { QMessageBox::warning(this, "提示", text); };
  if (bot_running_)
    return refuse("交易已经在运行中。");
  if (!token_combo->currentData().isValid())
    return refuse("请选择代币。");

  QLabel* pnl = info("累计盈亏");
  pnl->setStyleSheet("color: black;");
  pnl->setText("运行中...");

  BotConfig& config = bot_config();
  const QString format_error = "交易参数格式不正确，必须是数字。";
  // Stored one by one: a failure leaves the settings before it with their new values.
  const auto cycles = parse_cycle_count(trimmed_text(trade_count_input));
  if (!cycles)
    return refuse(format_error);
  config.set_TOTAL_CYCLES(*cycles);
  const auto amount = parse_trade_amount(trimmed_text(trade_amount_input));
  if (!amount)
    return refuse(format_error);
  config.set_TRADE_AMOUNT_USDT(*amount);
  const auto delay = parse_delay_seconds(trimmed_text(trade_delay_input));
  if (!delay)
    return refuse(format_error);
  config.set_FIXED_DELAY_SECONDS(*delay);
  config.set_RANDOM_DELAY_ENABLED(random_delay_checkbox->isChecked());
  config.set_AMOUNT_FLOAT_ENABLED(amount_float_checkbox->isChecked());

  if (config.REQUEST_HEADERS().empty() || config.LISTEN_KEY().empty()) {
    return refuse("缺少必要配置，请先解析请求头。");
  }
  const std::string symbol = config.SYMBOL();
  if (symbol.empty()) {
    return refuse("请选择要交易的代币。\n如搜索的代币名称少于3个字母，请在列表中手动选择。");
  }

  const std::string base_asset = config.BASE_ASSET();
  config.set_PUBLIC_STREAM_NAME(QString::fromStdString(base_asset).toLower().toStdString() +
                                "usdt@aggTrade");
  config.set_CANCEL_ID(base_asset + "USDT");

  QMessageBox confirm(this);
  confirm.setObjectName("confirm_dialog");
  confirm.setWindowTitle("确认交易任务");
  confirm.setIcon(QMessageBox::Information);
  confirm.setTextFormat(Qt::MarkdownText);
  confirm.setText(QString::fromStdString(confirmation_text(symbol, *cycles, *amount)));
  QPushButton* yes = confirm.addButton("确认 (继续执行)", QMessageBox::YesRole);
  QPushButton* no = confirm.addButton("取消 (调整设置)", QMessageBox::NoRole);
  confirm.setEscapeButton(no);
  confirm.exec();
  if (confirm.clickedButton() != yes)
    return;

  play_sound("gogo");
  log_line("SUMMARY", "▶️ 正在初始化并启动交易核心...");

  auto run = std::make_shared<BotRun>();
  run->sink = relay_;
  run->loop = std::make_unique<boost::asio::io_context>(1);
  try {
    if (options_.make_engine)
      run->engine = options_.make_engine(*relay_, run->loop->get_executor());
  } catch (const std::exception& e) {
    log_line("SUMMARY", fmt::format("🚨 初始化交易核心失败: {}", e.what()));
    return;
  }
  if (!run->engine) {
    log_line("SUMMARY", "🚨 初始化交易核心失败: 交易核心不可用");
    return;
  }
  bot_ = run;

  bot_running_ = true;
  is_paused_ = false;
  btn_start->setEnabled(false);
  btn_stop->setEnabled(true);
  btn_pause->setEnabled(true);
  btn_pause->setText("暂停");

  start_time_ = QDateTime::currentDateTime();
  elapsed_time_ = 0;

  std::thread thread([run, task = SinkRelay::Task(relay_), wait = options_.final_balance_wait] {
    run_bot_async(*run, task.sink(), wait);
  });
  bot_thread_ = thread.get_id();
  thread.detach();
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

  const ResultText shown = result_text(result);
  QLabel* pnl = info("累计盈亏");
  pnl->setStyleSheet(QString::fromStdString(fmt::format("color: {};", shown.color)));
  pnl->setText(QString::fromStdString(shown.text));
  log_line("SUMMARY", "✅ 交易任务已完全结束。");
}

void BotGUI::update_summary_data(const CycleSummary& summary) {
  const SummaryTexts texts = summary_texts(summary);
  set_info("完成次数", QString::fromStdString(texts.completed));
  set_info("累计金额", QString::fromStdString(texts.volume));
  set_info("ALPHA四", QString::fromStdString(texts.alpha_four));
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
