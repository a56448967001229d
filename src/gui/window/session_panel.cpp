// The window's side of the session: the paste dialog, the proxy check button, the proxy
// widgets filled from the stored configuration. The work itself runs on detached threads.

#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "frontend/proxy_names.h"
#include "gui/logic/gui_logic.h"
#include "gui/window/main_window.h"
#include "gui/window/secret_field_guard.h"

namespace alpha {

void BotGUI::parse_headers_dialog() {
  if (bot_running_)
    return;  // the button is off during a run; a run keeps the session it started with
  bool confirmed = false;
  QString text = QInputDialog::getMultiLineText(this, "粘贴请求头", "请粘贴完整请求头：", QString(),
                                                &confirmed);
  if (!confirmed || text.trimmed().isEmpty()) {
    wipe_qstring(text);
    return;
  }
  std::string pasted = text.toStdString();
  wipe_qstring(text);
  const std::string type_name = proxy_type_combo->currentText().toStdString();
  const std::string proxy = proxy_string_input->text().trimmed().toStdString();
  auto import = options_.session.import_headers;
  if (!import) {
    secure_wipe(pasted);
    return;
  }
  start_background([import, pasted = std::move(pasted), type_name, proxy](EventSink& sink) mutable {
    import(sink, pasted, type_name, proxy);
    secure_wipe(pasted);  // the pasted headers carry the session
  });
}

void BotGUI::handle_proxy_test_button_click() {
  if (bot_running_)
    return;  // the button is off during a run
  const QString proxy = proxy_string_input->text().trimmed();
  const QString type_name = proxy_type_combo->currentText();
  if (type_name == "不使用" || proxy.isEmpty()) {
    log_line("SUMMARY", "ℹ️ 未设置代理，无需检测。");
    return;
  }
  log_line("SUMMARY", fmt::format("▶️ 正在检测 {} 代理...", type_name.toStdString()));
  btn_test_proxy->setEnabled(false);
  proxy_check_running_ = true;
  auto check = options_.session.check_proxy;
  start_background(
      [check, proxy = proxy.toStdString(), type_name = type_name.toStdString()](EventSink& sink) {
        if (check)
          check(sink, proxy, type_name);
        // The button comes back whatever the check did.
        sink.proxy_test_finished_signal();
      });
}

void BotGUI::update_proxy_ui(const QString& proxy_type, const QString& proxy_string) {
  proxy_string_input->setText(proxy_string);
  const QString name = QString::fromStdString(proxy_display_name(proxy_type.toStdString()));
  proxy_type_combo->setCurrentIndex(proxy_type_combo->findText(name));
  // Stored as read: an unknown type value is kept, not turned into "none".
  bot_config().set_proxy(proxy_type.toStdString(), proxy_string.toStdString());
}

}  // namespace alpha
