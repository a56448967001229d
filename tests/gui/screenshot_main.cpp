// Takes the README's picture of the window during a run against the simulator:
//   xvfb-run -a -s "-screen 0 1024x768x24" gui_screenshot docs/window.png

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>

#include "common/bot_config.h"
#include "sim_harness.h"

namespace {

// Qt events go on being handled while this waits, so the window's timers and queued signals keep
// working. False means that the time ran out first.
bool wait_for(const std::function<bool()>& done, int ms) {
  return QTest::qWaitFor(done, ms);
}

// Gives back the exit code 1, so main can report and leave in one statement.
int fail(const char* what) {
  std::fprintf(stderr, "gui_screenshot: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return fail("usage: gui_screenshot OUTPUT.png");
  QApplication app(argc, argv);

  alpha::sim::SimOptions sim_options;
  sim_options.tick_interval = std::chrono::milliseconds(100);
  // Declared before the window and so destroyed after it: the simulator is still there while the
  // window goes down.
  alpha::testing::SimHarness harness(sim_options);
  if (!harness.error().empty())
    return fail(harness.error().c_str());

  alpha::GuiOptions options = harness.gui_options();
  options.resource_dir = ALPHA_RESOURCE_DIR;
  alpha::BotGUI window(std::move(options));
  window.show_and_start();
  if (!QTest::qWaitFor([&] { return !window.token_list_loading(); }, 30000))
    return fail("the token list did not arrive");
  const auto text_of = [&](const char* name) { return window.findChild<QLabel*>(name)->text(); };
  auto* log = window.findChild<QTextEdit*>("log_output");

  // The outcome of the session check is read from the log text, and the fields below are filled in
  // only after it has appeared.
  if (!wait_for([&] { return log->toPlainText().contains("KEY 有效"); }, 30000)) {
    return fail("the stored session was not validated");
  }
  window.findChild<QLineEdit*>("token_search_input")->setText("simb");
  window.findChild<QLineEdit*>("trade_count_input")->setText("5");
  window.findChild<QLineEdit*>("trade_amount_input")->setText("10");
  window.findChild<QLineEdit*>("target_volume_input")->setText("100");
  window.findChild<QLineEdit*>("loss_limit_input")->setText("1");
  window.findChild<QLineEdit*>("trade_delay_input")->setText("1");
  window.findChild<QCheckBox*>("random_delay_checkbox")->setChecked(false);
  window.findChild<QLineEdit*>("proxy_string_input")->setText("");

  // Confirm the task as the user would.
  QTimer::singleShot(300, [] {
    // Set up before the click on the start button, because the box is modal and holds that click
    // until it is answered. If no message box is up when the timer fires, nothing is pressed.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      for (QAbstractButton* button : box->buttons()) {
        if (button->text() == "确认 (继续执行)")
          button->click();
      }
    }
  });
  window.findChild<QPushButton*>("btn_start")->click();
  if (!window.bot_running())
    return fail("the run did not start");

  // Two of the five cycles asked for above are done, so the picture shows a run still in progress.
  if (!wait_for([&] { return text_of("info_completed").startsWith("2/"); }, 60000)) {
    return fail("no second cycle");
  }
  QTest::qWait(1200);  // one status refresh after the summary
  if (!window.grab().save(QString::fromLocal8Bit(argv[1])))
    return fail("cannot write the PNG");

  // The picture is already stored. The run is stopped and its background work waited for before
  // the window is destroyed.
  window.findChild<QPushButton*>("btn_stop")->click();
  wait_for([&] { return !window.bot_running(); }, 60000);
  window.wait_for_background_tasks(std::chrono::seconds(30));
  return 0;
}
