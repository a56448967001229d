// One desktop program on a profile, for the profile tests: the entry's own start (options,
// the profile's data directory and its lock), then the real window with the program's
// own wiring, driven as a user would. Arguments: FOLDER PROFILE MODE. FOLDER stands for
// the copied program folder; FOLDER/session-PROFILE.json (0600, so that no header is on
// the command line) names the simulator, the headers to paste and the run. MODE "trade"
// waits for FOLDER/go, imports the headers, starts the run and waits for its end; MODE
// "recover" answers the notice of the unfinished run and cleans it up. Prints the window
// title and the tokens of the runs in the history; exits with 0 when the run ended well,
// with the entry's code when it refused to start.

#include <QApplication>
#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/json_util.h"
#include "common/program_start.h"
#include "common/settings.h"
#include "gui/window/history_window.h"
#include "gui/window/main_window.h"
#include "support/temp_files.h"

namespace {

namespace fs = std::filesystem;

// Answers every modal dialog as the user of these tests would.
void answer_dialogs(const QString& pasted) {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [pasted] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* input = qobject_cast<QInputDialog*>(modal)) {
      input->setTextValue(pasted);
      input->accept();
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      const QString title = box->windowTitle();
      const QString wanted = title == "确认交易任务"   ? "确认 (继续执行)"
                             : title == "清理上次运行" ? "清理上次运行"
                                                       : QString();
      for (QAbstractButton* button : box->buttons()) {
        if (wanted.isEmpty() || button->text() == wanted) {
          std::cout << "dialog: " << title.toStdString() << "\n";
          button->click();
          break;
        }
      }
    }
  });
  timer->start(10);
}

template <class W>
W* child(QWidget& window, const char* name) {
  W* widget = window.findChild<W*>(name);
  if (widget == nullptr) {
    std::cerr << "no widget " << name << "\n";
    std::_Exit(20);
  }
  return widget;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace alpha;
  if (argc != 4)
    return 10;
  const fs::path folder = argv[1];
  const std::string profile = argv[2];
  const std::string mode = argv[3];

  LocationInputs inputs;
  inputs.program_dir = folder;
  inputs.user_data_dir = folder / "user-data";
  ProgramStart start = start_program({"--profile", profile}, inputs, "test", std::cout, std::cerr);
  if (start.exit_code)
    return *start.exit_code;

  const auto session = parse_json(test::read_file(folder / ("session-" + profile + ".json")));
  if (!session || !session->is_object())
    return 11;
  DeploymentSettings settings;
  settings.EXCHANGE_WEB_HOST = session->at("host").get<std::string>();
  settings.EXCHANGE_STREAM_HOST = settings.EXCHANGE_WEB_HOST;
  settings.TOKEN_LIST_HOST = settings.EXCHANGE_WEB_HOST;
  settings.IP_ECHO_HOST = settings.EXCHANGE_WEB_HOST;
  settings.EXTRA_CA_FILE = session->at("ca_file").get<std::string>();
  install_deployment_settings(settings);

  QApplication app(argc, argv);
  GuiOptions options = default_gui_options();
  options.resource_dir = ALPHA_RESOURCE_DIR;
  options.session.sync_clock = nullptr;  // never the machine's clock
  options.final_balance_wait = std::chrono::milliseconds(0);
  int code = 30;
  {
    BotGUI window(std::move(options));
    std::cout << "title: " << window.windowTitle().toStdString() << "\n";
    answer_dialogs(QString::fromStdString(session->at("pasted").get<std::string>()));
    window.show_and_start();
    // The token list arrives from its own thread; the search below needs it.
    if (!QTest::qWaitFor([&] { return !window.token_list_loading(); }, 30000))
      std::cerr << "the token list did not arrive\n";
    auto* log = child<QTextEdit>(window, "log_output");
    const auto logged = [log](const char* text) { return log->toPlainText().contains(text); };
    constexpr int kLimit = 90'000;

    bool ended = false;
    if (mode == "trade") {
      const bool go = QTest::qWaitFor([&] { return fs::exists(folder / "go"); }, kLimit);
      if (go)
        child<QPushButton>(window, "btn_parse_headers")->click();
      if (go && QTest::qWaitFor([&] { return logged("✅ KEY 获取完成"); }, kLimit)) {
        child<QLineEdit>(window, "token_search_input")
            ->setText(QString::fromStdString(session->at("search").get<std::string>()));
        child<QLineEdit>(window, "trade_count_input")
            ->setText(QString::fromStdString(session->at("cycles").get<std::string>()));
        child<QLineEdit>(window, "trade_amount_input")->setText("10");
        child<QLineEdit>(window, "trade_delay_input")->setText("0");
        child<QCheckBox>(window, "random_delay_checkbox")->setChecked(false);
        child<QCheckBox>(window, "amount_float_checkbox")->setChecked(false);
        child<QPushButton>(window, "btn_start")->click();
        ended = QTest::qWaitFor(
            [&] { return !window.bot_running() && logged("✅ 交易任务已完全结束。"); }, kLimit);
        ended = ended && logged("✅ 已完成所有任务并成功停止。");
      }
    } else if (mode == "recover") {
      ended = QTest::qWaitFor(
          [&] {
            return logged("▶️ 正在启动上次运行的清理") && !window.bot_running() &&
                   logged("✅ 交易任务已完全结束。");
          },
          kLimit);
    }
    // The history of this profile, as its window lists it.
    child<QLabel>(window, "history_link")->linkActivated("history");
    if (auto* history = window.findChild<HistoryWindow*>()) {
      auto* runs = child<QTableWidget>(*history, "history_runs_table");
      for (int row = 0; row < runs->rowCount(); ++row)
        std::cout << "history: " << runs->item(row, 1)->text().toStdString() << "\n";
    }
    window.wait_for_background_tasks(std::chrono::seconds(30));
    if (!ended)
      std::cerr << log->toPlainText().toStdString() << "\n";
    code = ended ? 0 : 31;
  }
  // As the program does: no static destructors racing detached threads.
  std::fflush(nullptr);
  std::_Exit(code);
}
