#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/headless.h"
#include "common/console_log.h"
#include "common/file_locations.h"
#include "common/program_start.h"
#include "common/settings.h"
#include "frontend/alert_sender.h"
#include "gui/window/main_window.h"
#include "gui/window/qt_translations.h"

namespace {

// Where this user's files are; computed without a display, so --help can show it.
alpha::LocationInputs location_inputs() {
  alpha::LocationInputs inputs;
  inputs.program_dir = alpha::program_directory();
  inputs.user_data_dir =
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
  inputs.install_resource_dir = ALPHA_INSTALL_RESOURCE_DIR;
  inputs.install_bin_dir = ALPHA_INSTALL_BIN_DIR;
  return inputs;
}

// A display someone looks at: not the offscreen platform of the tests, where a box would
// wait for a click that never comes.
bool can_show_a_window() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && (std::string_view(platform).starts_with("offscreen") ||
                              std::string_view(platform).starts_with("minimal"))) {
    return false;
  }
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // The console log needs no set-up: it writes to standard error at INFO from the
  // first line on.
  QApplication::setApplicationName("alpha-bot");
  QApplication::setApplicationVersion(ALPHA_VERSION);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Options, the data directory and its lock, all before QApplication: a refused start
  // needs no display and touches no file of the program that holds the directory.
  // A headless start's run file and secret are checked before the directory is touched.
  alpha::HeadlessPlan plan;
  const auto early = [&plan](const alpha::ProgramOptions& options,
                             const alpha::FileLocations& files) -> std::optional<std::string> {
    if (!options.headless)
      return std::nullopt;
    return alpha::check_headless_start(options, files, plan);
  };
  alpha::ProgramStart start =
      alpha::start_program(args, location_inputs(), ALPHA_VERSION, std::cout, std::cerr, early);
  const bool console_only = start.options.headless || start.options.import_headers;
  if (start.exit_code) {
    // Started from the menu there is no console: the refusal is also shown in a box.
    if (!start.refusal.empty() && !console_only && can_show_a_window()) {
      QApplication app(argc, argv);
      alpha::install_qt_translations(app);
      QMessageBox::warning(nullptr, "alpha-bot 未启动", QString::fromStdString(start.refusal));
    }
    return *start.exit_code;
  }

  // Without a window: no QApplication, so no display is needed.
  if (console_only) {
    const int code = start.options.headless
                         ? alpha::run_headless(start, std::move(plan))
                         : alpha::import_headers_headless(start, *start.options.import_headers);
    std::fflush(nullptr);
    std::_Exit(code);
  }

  QApplication app(argc, argv);
  // Standard buttons in Chinese like the window, whatever the system's language.
  if (alpha::install_qt_translations(app).isEmpty()) {
    alpha::log_warning(
        "未找到 Qt 的中文翻译（Debian 软件包 "
        "qt6-translations-l10n），对话框的标准按钮将显示英文。");
  }
  int code = 0;
  {
    alpha::BotGUI window(alpha::default_gui_options());
    window.show_and_start();
    code = QApplication::exec();
  }
  // Alerts of the run's end are still on their way: they get a few seconds.
  if (!alpha::flush_program_alerts())
    alpha::log_warning("⚠️ 退出时仍有通知未发送完成，已放弃。");
  // The process ends at once: detached threads (a run in progress included) are cut
  // off where they stand instead of racing the static destructors. The kernel drops the
  // data directory's lock with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}
