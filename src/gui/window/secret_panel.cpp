// The authenticator secret panel: save the secret for the engine, or show the code it
// gives right now with a live countdown. The secret is held in memory only; every copy
// taken here is overwritten before it is released.

#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "core/base/clock_offset.h"
#include "gui/logic/gui_logic.h"
#include "gui/logic/totp_code.h"
#include "gui/window/main_window.h"
#include "gui/window/secret_field_guard.h"

namespace alpha {
namespace {

// The field's text trimmed and upper-cased, as bytes that the caller wipes. Built
// character by character so that no hidden UTF-8 buffer is left behind; a character
// outside ASCII cannot belong to a valid secret and is kept as a marker that fails it.
std::string read_secret(const QLineEdit* field) {
  QString text = field->text();
  QString normalized = text.trimmed().toUpper();
  std::string secret;
  secret.reserve(static_cast<std::size_t>(normalized.size()));
  for (QChar c : normalized)
    secret += c.unicode() < 0x80 ? static_cast<char>(c.unicode()) : '\x7f';
  wipe_qstring(normalized);
  wipe_qstring(text);
  return secret;
}

}  // namespace

void BotGUI::save_totp_secret() {
  std::string secret = read_secret(secret_input);
  if (secret.empty()) {
    bot_config().set_TOTP_SECRET({});
    log_line("SUMMARY", "验证码密钥已清空。");
    QMessageBox::information(this, "提示", "验证码密钥已清空。");
  } else if (is_valid_totp_secret(secret) && !totp_secret_decodes(secret)) {
    // Stored, it would fail only at the exchange's first challenge, mid-run.
    QMessageBox::warning(this, "格式错误",
                         "密钥长度不正确，无法解码为验证器密钥。\n请检查是否漏输或多输了字符。");
  } else if (is_valid_totp_secret(secret)) {
    bot_config().set_TOTP_SECRET(secret);
    log_line("SUMMARY", "✅ 验证码密钥已在程序中设置。");
    QMessageBox::information(this, "成功",
                             "验证码密钥已设置成功！\n注意：关闭程序后需要重新设置。");
  } else {
    QMessageBox::warning(this, "格式错误",
                         "密钥格式似乎不正确。\n请确保输入了正确的Google Authenticator密钥。");
  }
  secure_wipe(secret);
}

void BotGUI::test_totp_secret() {
  std::string secret = read_secret(secret_input);
  if (!is_valid_totp_secret(secret)) {
    secure_wipe(secret);
    QMessageBox::warning(this, "格式错误", "请输入有效的密钥后再进行测试。");
    return;
  }

  QMessageBox box(this);
  box.setObjectName("totp_test_dialog");
  box.setWindowTitle("验证码测试");
  box.setIcon(QMessageBox::Information);
  box.setTextFormat(Qt::RichText);
  box.setStandardButtons(QMessageBox::Ok);

  TotpCountdown countdown;
  std::string error;
  const auto refresh = [&]() -> bool {
    // The exchange's time: the local clock plus the measured offset.
    const std::int64_t now = std::chrono::floor<std::chrono::seconds>(clock_offset_tracker().now())
                                 .time_since_epoch()
                                 .count();
    const int left = countdown.seconds_left(now);
    TotpResult result = generate_totp_code(secret, now);
    if (result.code.empty()) {
      error = result.error;
      return false;
    }
    box.setText(QString::fromStdString(totp_dialog_html(result.code, left)));
    secure_wipe(result.code);
    return true;
  };

  if (!refresh()) {
    secure_wipe(secret);
    QMessageBox::critical(
        this, "生成失败",
        QString::fromStdString(
            fmt::format("无法根据您输入的密钥生成验证码，请检查密钥是否正确。\n错误: {}", error)));
    return;
  }
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, &box, [&] { refresh(); });
  timer->start(1000);
  box.exec();
  timer->stop();
  timer->deleteLater();
  secure_wipe(secret);
}

}  // namespace alpha
