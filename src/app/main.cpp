#include <QApplication>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "common/console_log.h"
#include "common/file_locations.h"
#include "common/settings.h"
#include "gui/window/main_window.h"
#include "gui/window/qt_translations.h"

namespace {

// Where this user's files are; computed without a display, so --help can show it.
alpha::FileLocations locate() {
  alpha::LocationInputs inputs;
  inputs.program_dir = alpha::program_directory();
  inputs.user_data_dir =
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
  inputs.install_resource_dir = ALPHA_INSTALL_RESOURCE_DIR;
  inputs.install_bin_dir = ALPHA_INSTALL_BIN_DIR;
  return alpha::locate_files(inputs);
}

void print_help(const alpha::FileLocations& files) {
  std::cout << "Usage: alpha-bot [--help | --version]\n\n"
               "Opens the window of the volume bot. Other arguments go to Qt\n"
               "(for example -platform offscreen).\n\n"
               "Files of this user:\n"
               "  config.json, tokens_cache.json: "
            << files.data_dir.string() << "\n  settings.json, the first that exists of:\n";
  for (const auto& candidate : files.settings_candidates) {
    std::cout << "    " << candidate.string()
              << (candidate == files.settings_file ? "  (in use)" : "") << "\n";
  }
  std::cout << "  sounds: " << files.resource_dir.string()
            << "\n\nName the token-list server as TOKEN_LIST_HOST in "
            << files.user_settings_file().string() << ".\n";
}

}  // namespace

int main(int argc, char** argv) {
  // The console log needs no set-up: it writes to standard error at INFO from the
  // first line on.
  QApplication::setApplicationName("alpha-bot");
  QApplication::setApplicationVersion(ALPHA_VERSION);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::cout << "alpha-bot " << ALPHA_VERSION << "\n";
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      print_help(locate());
      return 0;
    }
  }

  const alpha::FileLocations files = locate();
  if (!files.beside_program) {
    if (auto failed = alpha::ensure_private_directory(files.data_dir))
      alpha::log_error(*failed);
  }
  alpha::install_file_locations(files);
  alpha::log_info(alpha::describe_locations(files));
  alpha::install_deployment_settings(alpha::load_deployment_settings_file(files.settings_file));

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
  // The process ends at once: detached threads (a run in progress included) are cut
  // off where they stand instead of racing the static destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
