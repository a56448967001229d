#pragma once

// Driving the real window in tests: modal dialogs answered from a timer, a scripted
// engine, and a fixture with its own program directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gui/window/main_window.h"

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace alpha::testing {

// What a message box showed when the test answered it.
struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QWidget* parent = nullptr;
  QStringList buttons;
};

// Runs `act` on the next modal widget to appear (polled from the event loop that the
// dialog's own exec runs), within `timeout_ms`.
void on_next_modal(std::function<void(QWidget*)> act, int timeout_ms = 5000);

// Answers the next message box by clicking the button with `button_text` (the first
// button when empty) and records what it showed into `seen`.
void answer_next_box(SeenBox& seen, const QString& button_text = {});

// Answers the next input dialog with `text` (accepted) or cancels it.
void answer_next_input(const QString& text, bool accept = true);

// An engine that runs until stopped, recording the window's requests.
struct FakeEngineState {
  std::atomic<bool> started{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<int> pauses{0};
  std::atomic<int> resumes{0};
  std::atomic<bool> finish_by_itself{false};
  std::atomic<bool> ignore_stop{false};  // a cleanup that does not end
  RunEnd end = RunEnd::Success;
  Decimal initial{100};
  std::optional<Decimal> final{Decimal("101.5")};  // nothing: the query failed
  // What the run's own fills realised; an estimate unless `own_exact`.
  std::optional<Decimal> own{Decimal("1.5")};
  bool own_exact = true;
  std::string symbol;              // the token of the settings the engine was built from
  bool cleanup_succeeded = false;  // as a clean-up-only run reports it
  std::string reason;              // why the run stopped, as the engine says it
};
EngineFactory fake_engine_factory(std::shared_ptr<FakeEngineState> state);

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Options with a scripted token list (ABC, ABCD, XYZ), no clock sync and no start-up
  // loading; tests adjust them before make_window.
  GuiOptions options();
  void make_window(GuiOptions options);

  template <class W>
  W* child(const char* name) const {
    W* widget = window_->findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QPushButton* button(const char* name) const { return child<QPushButton>(name); }
  QLineEdit* field(const char* name) const { return child<QLineEdit>(name); }
  QLabel* info(const char* name) const { return child<QLabel>(name); }
  QString log_text() const { return child<QTextEdit>("log_output")->toPlainText(); }

  // Chooses the token with `symbol` in the combo box as the user would.
  void choose_token(const QString& symbol);
  // Session and token in BotConfig, so that Start gets to its confirmation.
  void make_startable();

  std::filesystem::path dir_;
  std::unique_ptr<BotGUI> window_;
  std::shared_ptr<FakeEngineState> engine_ = std::make_shared<FakeEngineState>();
  int downloads_ = 0;
  bool server_up_ = true;
};

}  // namespace alpha::testing
