// Takes the README's picture of the token box, open, with the figures of the exchange's
// list (the simulator's) and a token added by hand:
//   xvfb-run -a -s "-screen 0 1024x768x24" gui_token_screenshot docs/token-box.png

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <algorithm>
#include <cstdio>

#include "common/settings.h"
#include "frontend/config_file.h"
#include "sim_harness.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "gui_token_screenshot: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return fail("usage: gui_token_screenshot OUTPUT.png");
  QApplication app(argc, argv);

  alpha::sim::SimOptions sim_options;
  sim_options.tick_interval = std::chrono::milliseconds(0);  // the prices as set
  alpha::testing::SimHarness harness(sim_options);
  if (!harness.error().empty())
    return fail(harness.error().c_str());
  // The shipped settings name no server of our own: the exchange's list.
  alpha::DeploymentSettings settings = alpha::deployment_settings();
  settings.TOKEN_LIST_HOST = "";
  alpha::install_deployment_settings(settings);
  if (alpha::save_added_tokens(harness.program_dir() / alpha::kConfigFileName,
                               {{"KOGE", "ALPHA_22"}}))
    return fail("cannot store the token added by hand");

  alpha::GuiOptions options = harness.gui_options();
  options.resource_dir = ALPHA_RESOURCE_DIR;
  alpha::BotGUI window(std::move(options));
  window.resize(1024, 640);
  window.show_and_start();
  if (!QTest::qWaitFor([&] { return !window.token_list_loading(); }, 30000))
    return fail("the token list did not arrive");
  window.wait_for_background_tasks(std::chrono::seconds(30));

  // The open list is a window of its own: drawn onto the window's picture below the box.
  auto* combo = window.findChild<QComboBox*>("token_combo");
  combo->showPopup();
  QTest::qWait(500);
  QWidget* popup = combo->view()->window();
  const QPoint at = popup->mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0));
  // Wide enough for the open list where it reaches past the window's edge.
  QPixmap picture(std::max(window.width(), at.x() + popup->width() + 16), window.height());
  picture.fill(window.palette().window().color());
  {
    QPainter painter(&picture);
    painter.drawPixmap(0, 0, window.grab());
    painter.drawPixmap(at, popup->grab());
  }
  combo->hidePopup();
  // The controls' part of the window, down to the open list's end.
  const QRect area(0, 0, picture.width(), std::min(window.height(), at.y() + popup->height() + 16));
  if (!picture.copy(area).save(QString::fromLocal8Bit(argv[1])))
    return fail("cannot write the PNG");
  window.wait_for_background_tasks(std::chrono::seconds(30));
  return 0;
}
