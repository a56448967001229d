#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "common/settings.h"
#include "gui/window/main_window.h"

int main(int argc, char** argv) {
  // The console log needs no set-up: it writes to standard error at INFO from the
  // first line on.
  alpha::install_deployment_settings(alpha::load_deployment_settings(alpha::resource_directory()));
  QApplication app(argc, argv);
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
