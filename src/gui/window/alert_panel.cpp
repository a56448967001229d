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

// Copies the stored settings into the running configuration, then hands the proxy to the window.
// With any read status but Loaded it returns early and changes nothing.
void BotGUI::load_stored_settings() {
  const ConfigFileRead read = read_config_file(_get_config_path(options_.program_dir));
  if (read.status != ConfigFileRead::Status::Loaded)
    return;
  apply_kept_settings(read.config, bot_config());
  // The saved proxy before any thread or request starts: with one set, neither the token
  // list, the clock nor an alert may go out directly.
  update_proxy_ui(QString::fromStdString(read.config.proxy_type),
                  QString::fromStdString(read.config.proxy_string));
}

// Checks the channel, puts it in force for the session and then stores it. False means that a
// check refused it and nothing was changed; a failed write to the file still gives true.
bool BotGUI::save_alert_channel_from(QWidget* parent, LocalConfig channel) {
  // The format goes from text to enum and back, so the session and the file both get the spelling
  // that alert_format_setting uses.
  const AlertFormat format = alert_format_from_setting(channel.alert_format);
  channel.alert_format = std::string(alert_format_setting(format));
  // Telegram does not post to this address, so a bad one left in the hidden field does not block
  // saving that channel.
  if (auto problem = alert_address_problem(channel.alert_url);
      problem && format != AlertFormat::Telegram) {
    QMessageBox::warning(parent, "通知地址无效", QString::fromStdString(*problem));
    return false;
  }
  // Both Telegram fields empty means that the channel is being cleared and needs no check. As soon
  // as one is filled, the pair is checked.
  if (format == AlertFormat::Telegram &&
      !(channel.alert_telegram_token.empty() && channel.alert_telegram_chat.empty())) {
    AlertTarget target;
    target.format = format;
    target.telegram_token = channel.alert_telegram_token;
    target.telegram_chat = channel.alert_telegram_chat;
    if (auto problem = alert_target_problem(target)) {
      QMessageBox::warning(parent, "Telegram 设置无效", QString::fromStdString(*problem));
      return false;
    }
  }
  // Set only after both checks, so a refused channel leaves the earlier values whole. All five are
  // set, including those of formats not chosen, so that switching back finds them again.
  bot_config().set_ALERT_URL(channel.alert_url);
  bot_config().set_ALERT_FORMAT(channel.alert_format);
  bot_config().set_ALERT_SECRET(channel.alert_secret);
  bot_config().set_ALERT_TELEGRAM_TOKEN(channel.alert_telegram_token);
  bot_config().set_ALERT_TELEGRAM_CHAT(channel.alert_telegram_chat);
  // The secrets go to config.json with the address, never to a log line.
  if (auto error = save_alert_channel(_get_config_path(options_.program_dir), channel)) {
    log_line("SUMMARY", fmt::format("🚨 保存通知地址失败: {}", *error));
    return true;  // in force for this session all the same
  }
  // The message follows the field that the chosen format needs: without a token for Telegram, or
  // an address for the others, notifications count as switched off.
  const bool off = format == AlertFormat::Telegram ? channel.alert_telegram_token.empty()
                                                   : channel.alert_url.empty();
  log_line("SUMMARY", off ? "通知地址已清除，不再发送通知。" : "✅ 通知地址已保存。");
  return true;
}

// Tests what bot_config() holds and not what a dialog shows, so the dialog has to save changed
// fields before it calls this. Without a sender it returns silently.
void BotGUI::send_test_alert() {
  if (!options_.alerts)
    return;
  // Only the presence of a problem counts here; its text gives way to a hint that names the fields
  // to fill in for the format in force.
  if (alert_target_problem(alert_target_of(bot_config()))) {
    QMessageBox::warning(
        this, "提示",
        alert_format_from_setting(bot_config().ALERT_FORMAT()) == AlertFormat::Telegram
            ? "请先填写并保存 Telegram 机器人令牌和聊天 ID。"
            : "请先填写并保存通知地址。");
    return;
  }
  log_line("SUMMARY", "▶️ 正在发送测试通知...");
  AlertEvent event;
  event.kind = AlertKind::Test;
  event.token = bot_config().SYMBOL();
  event.detail = "这是一条测试通知：运行结束、异常停止或需要处理时会发送到这里。";
  // The answer comes on the sender's thread: through the relay, like any worker's line.
  auto task = std::make_shared<SinkRelay::Task>(relay_);
  // The shared pointer in the capture keeps the task alive after this method returns, for as long
  // as the sender holds the callback. The event is moved away and must not be used afterwards.
  options_.alerts->alert(std::move(event), [task](bool delivered, const std::string& error) {
    task->sink().log_signal(
        {{"SUMMARY", delivered ? std::string("✅ 测试通知已发送。")
                               : fmt::format("⚠️ 测试通知发送失败: {}", error)}});
  });
}

// Builds the dialog on the stack and runs it modally. exec() returns only once it is closed, which
// is why the lambdas below may hold local variables by reference. The widgets come under the
// dialog through its layouts and are deleted with it.
void BotGUI::open_alert_settings() {
  QDialog dialog(this);
  dialog.setObjectName("alert_dialog");
  dialog.setWindowTitle("通知设置");
  auto* column = new QVBoxLayout(&dialog);
  column->addWidget(
      new QLabel("运行结束、异常停止、风控验证无法完成或上次运行需要清理时，\n"
                 "向所选渠道发送通知（仅限 https，经当前代理发送）。"));

  auto* form_row = new QHBoxLayout;
  form_row->addWidget(new QLabel("通知格式:"));
  auto* format = new QComboBox;
  format->setObjectName("alert_format_combo");
  // The second text of each item is the setting value. It has to match what alert_format_setting
  // gives, because findData() below looks it up and the save writes it back.
  format->addItem("群机器人（msgtype text）", "chat");
  format->addItem("JSON（自建接收端）", "json");
  format->addItem("Telegram 机器人", "telegram");
  format->addItem("飞书机器人", "feishu");
  format->addItem("钉钉机器人（加签）", "dingtalk");
  const int current = format->findData(QString::fromStdString(
      std::string(alert_format_setting(alert_format_from_setting(bot_config().ALERT_FORMAT())))));
  // findData() gives -1 for a value that is not in the box; the first format is then shown.
  format->setCurrentIndex(current < 0 ? 0 : current);
  form_row->addWidget(format);
  form_row->addStretch();
  column->addLayout(form_row);

  // One row per field; the channel chosen shows the ones it uses.
  const auto field_row = [&](const char* label, const char* name, const std::string& value,
                             const char* placeholder, bool secret) {
    // Caption and field share one widget, so that show_fields can hide both at once. The row is
    // returned for that and the edit for reading its text.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* caption = new QLabel(label);
    caption->setMinimumWidth(90);
    layout->addWidget(caption);
    auto* edit = new QLineEdit(QString::fromStdString(value));
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    edit->setMinimumWidth(320);
    if (secret)
      edit->setEchoMode(QLineEdit::Password);
    layout->addWidget(edit);
    column->addWidget(row);
    return std::pair{row, edit};
  };
  auto [url_row, url] = field_row("通知地址:", "alert_url_input", bot_config().ALERT_URL(),
                                  "https://...（可选）", false);
  auto [secret_row, secret] = field_row("加签密钥:", "alert_secret_input",
                                        bot_config().ALERT_SECRET(), "SEC...（可选）", true);
  auto [token_row, token] = field_row("机器人令牌:", "alert_telegram_token_input",
                                      bot_config().ALERT_TELEGRAM_TOKEN(), "123456:ABC...", true);
  auto [chat_row, chat] = field_row("聊天 ID:", "alert_telegram_chat_input",
                                    bot_config().ALERT_TELEGRAM_CHAT(), "-100...", false);
  // The row pointers come from structured bindings and are copied into the capture by name;
  // `format` is reached by reference.
  const auto show_fields = [&, url_row = url_row, secret_row = secret_row, token_row = token_row,
                            chat_row = chat_row] {
    const AlertFormat chosen =
        alert_format_from_setting(format->currentData().toString().toStdString());
    url_row->setVisible(chosen != AlertFormat::Telegram);
    secret_row->setVisible(chosen == AlertFormat::DingTalk);
    token_row->setVisible(chosen == AlertFormat::Telegram);
    chat_row->setVisible(chosen == AlertFormat::Telegram);
  };
  // Called once directly, because the index was set before the connection below existed and no
  // signal will set the first visibility.
  show_fields();
  connect(format, &QComboBox::currentIndexChanged, &dialog, [&](int) { show_fields(); });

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

  // Uses a LocalConfig only to carry the five alert values; its other members keep their defaults.
  // Hidden fields are read too, so a save keeps what was entered for other formats. Blanks around
  // pasted values are trimmed.
  const auto shown = [&, url = url, secret = secret, token = token, chat = chat] {
    LocalConfig channel;
    channel.alert_url = url->text().trimmed().toStdString();
    channel.alert_format = format->currentData().toString().toStdString();
    channel.alert_secret = secret->text().trimmed().toStdString();
    channel.alert_telegram_token = token->text().trimmed().toStdString();
    channel.alert_telegram_chat = chat->text().trimmed().toStdString();
    return channel;
  };
  // The result is not needed: the dialog stays open either way, with the fields as typed.
  connect(save, &QPushButton::clicked, &dialog, [&] { save_alert_channel_from(&dialog, shown()); });
  connect(test, &QPushButton::clicked, &dialog, [&] {
    // What the fields show is what is tested: saved first when it changed.
    const LocalConfig channel = shown();
    // Compared with the session's settings, which a save updates even if the file could not be
    // written, so a second test does not save again.
    const bool changed = channel.alert_url != bot_config().ALERT_URL() ||
                         channel.alert_format != bot_config().ALERT_FORMAT() ||
                         channel.alert_secret != bot_config().ALERT_SECRET() ||
                         channel.alert_telegram_token != bot_config().ALERT_TELEGRAM_TOKEN() ||
                         channel.alert_telegram_chat != bot_config().ALERT_TELEGRAM_CHAT();
    // A refused save ends here, since a test would go out with the old settings and not with those
    // shown.
    if (changed && !save_alert_channel_from(&dialog, channel))
      return;
    send_test_alert();
  });
  // Closing saves nothing; edits made since the last save are lost.
  connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
  dialog.exec();
}

}  // namespace alpha
