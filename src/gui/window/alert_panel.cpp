// The alert settings: the address that run ends and other unattended events are posted
// to, its body form, and a test. The address may carry a webhook's key, so it is stored
// with the session in config.json and never written to a log line.

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "frontend/alert_sender.h"
#include "frontend/config_file.h"
#include "gui/window/main_window.h"

namespace alpha {

void BotGUI::load_alert_settings() {
  const ConfigFileRead read = read_config_file(_get_config_path(options_.program_dir));
  if (read.status != ConfigFileRead::Status::Loaded || read.config.alert_url.empty())
    return;
  bot_config().set_ALERT_URL(read.config.alert_url);
  bot_config().set_ALERT_FORMAT(read.config.alert_format);
}

bool BotGUI::save_alert_settings_from(QWidget* parent, const QString& url_text,
                                      const QString& format) {
  const std::string url = url_text.trimmed().toStdString();
  if (auto problem = alert_address_problem(url)) {
    QMessageBox::warning(parent, "通知地址无效", QString::fromStdString(*problem));
    return false;
  }
  const std::string form(alert_format_setting(alert_format_from_setting(format.toStdString())));
  bot_config().set_ALERT_URL(url);
  bot_config().set_ALERT_FORMAT(form);
  if (auto error = save_alert_settings(_get_config_path(options_.program_dir), url, form)) {
    log_line("SUMMARY", fmt::format("🚨 保存通知地址失败: {}", *error));
    return true;  // in force for this session all the same
  }
  log_line("SUMMARY", url.empty() ? "通知地址已清除，不再发送通知。" : "✅ 通知地址已保存。");
  return true;
}

void BotGUI::send_test_alert() {
  if (!options_.alerts)
    return;
  if (bot_config().ALERT_URL().empty()) {
    QMessageBox::warning(this, "提示", "请先填写并保存通知地址。");
    return;
  }
  log_line("SUMMARY", "▶️ 正在发送测试通知...");
  AlertEvent event;
  event.kind = AlertKind::Test;
  event.token = bot_config().SYMBOL();
  event.detail = "这是一条测试通知：运行结束、异常停止或需要处理时会发送到这里。";
  // The answer comes on the sender's thread: through the relay, like any worker's line.
  auto task = std::make_shared<SinkRelay::Task>(relay_);
  options_.alerts->alert(std::move(event), [task](bool delivered, const std::string& error) {
    task->sink().log_signal(
        {{"SUMMARY", delivered ? std::string("✅ 测试通知已发送。")
                               : fmt::format("⚠️ 测试通知发送失败: {}", error)}});
  });
}

void BotGUI::open_alert_settings() {
  QDialog dialog(this);
  dialog.setObjectName("alert_dialog");
  dialog.setWindowTitle("通知设置");
  auto* column = new QVBoxLayout(&dialog);
  column->addWidget(
      new QLabel("运行结束、异常停止、风控验证无法完成或上次运行需要清理时，\n"
                 "向此地址发送通知（仅限 https，经当前代理发送）。"));

  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("通知地址:"));
  auto* url = new QLineEdit(QString::fromStdString(bot_config().ALERT_URL()));
  url->setObjectName("alert_url_input");
  url->setPlaceholderText("https://...（可选）");
  url->setMinimumWidth(320);
  row->addWidget(url);
  column->addLayout(row);

  auto* form_row = new QHBoxLayout;
  form_row->addWidget(new QLabel("通知格式:"));
  auto* format = new QComboBox;
  format->setObjectName("alert_format_combo");
  format->addItem("群机器人（msgtype text）", "chat");
  format->addItem("JSON（自建接收端）", "json");
  format->setCurrentIndex(bot_config().ALERT_FORMAT() == "json" ? 1 : 0);
  form_row->addWidget(format);
  form_row->addStretch();
  column->addLayout(form_row);

  auto* buttons = new QHBoxLayout;
  auto* save = new QPushButton("保存");
  save->setObjectName("btn_save_alert");
  auto* test = new QPushButton("测试通知");
  test->setObjectName("btn_test_alert");
  auto* close = new QPushButton("关闭");
  close->setObjectName("btn_close_alert");
  buttons->addStretch();
  buttons->addWidget(save);
  buttons->addWidget(test);
  buttons->addWidget(close);
  column->addLayout(buttons);

  connect(save, &QPushButton::clicked, &dialog, [&] {
    save_alert_settings_from(&dialog, url->text(), format->currentData().toString());
  });
  connect(test, &QPushButton::clicked, &dialog, [&] {
    // What the field shows is what is tested: saved first when it changed.
    const bool changed =
        url->text().trimmed().toStdString() != bot_config().ALERT_URL() ||
        format->currentData().toString().toStdString() != bot_config().ALERT_FORMAT();
    if (changed &&
        !save_alert_settings_from(&dialog, url->text(), format->currentData().toString()))
      return;
    send_test_alert();
  });
  connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
  dialog.exec();
}

}  // namespace alpha
