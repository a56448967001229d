// The volume target and loss limit in the window: their fields in the control grid's
// row 2, their checks at Start, the confirmation that names them, and the cost row.

#include <QApplication>
#include <QGridLayout>
#include <QLayout>
#include <QMessageBox>
#include <QSignalSpy>

#include "gui/window/main_window.h"
#include "window_test_support.h"

namespace alpha::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The control grid's row of the layout or widget that holds `widget`.
int goals_grid_row(QGridLayout* grid, QWidget* widget) {
  // Grid items are numbered in the order they were added, not by row, so the row has to be asked
  // of the grid once the item is found. A widget matches directly in a cell or one layout down, no
  // deeper.
  for (int i = 0; i < grid->count(); ++i) {
    QLayoutItem* item = grid->itemAt(i);
    const bool holds = item->widget() == widget ||
                       (item->layout() != nullptr && item->layout()->indexOf(widget) >= 0);
    if (!holds)
      continue;
    int row = 0, column = 0, rows = 0, columns = 0;
    grid->getItemPosition(i, &row, &column, &rows, &columns);
    return row;
  }
  return -1;
}

// Confirms the start, then records the next box into `seen` and clicks its first button.
void confirm_goals_then_answer(SeenBox& seen) {
  // The second answer is armed from within the first box's handler, so the ending box cannot take
  // the answer meant for the confirmation. `seen` is captured by reference and has to outlive both
  // boxes.
  on_next_modal([&seen](QWidget* confirm) {
    for (QAbstractButton* b : qobject_cast<QMessageBox*>(confirm)->buttons()) {
      if (b->text() == "确认 (继续执行)")
        b->click();
    }
    answer_next_box(seen);
  });
}

// Tops are taken in the window's coordinates because a widget's own y is relative to its parent,
// and the widgets compared sit in different frames. `widget` must be a descendant of `window`, as
// mapTo requires.
int goals_top(QWidget* window, QWidget* widget) {
  return widget->mapTo(window, QPoint(0, 0)).y();
}

TEST_F(WindowTest, GoalFieldsFillRowTwoAndMoveNothingElseInTheGrid) {
  make_window(options());
  // Layouts settle their positions when the window is shown and its events are handled; the
  // geometry checks further down depend on it.
  window_->show();
  QApplication::processEvents();
  auto* grid = qobject_cast<QGridLayout*>(child<QWidget>("control_frame")->layout());
  ASSERT_NE(grid, nullptr);

  // Label, field, label, field, as row 1 has them.
  QLineEdit* target = field("target_volume_input");
  QLineEdit* limit = field("loss_limit_input");
  QLayout* row_two = nullptr;
  for (int i = 0; i < grid->count(); ++i) {
    if (grid->itemAt(i)->layout() && grid->itemAt(i)->layout()->indexOf(target) >= 0)
      row_two = grid->itemAt(i)->layout();
  }
  ASSERT_NE(row_two, nullptr);
  // Labels are listed by text and other widgets by object name, so one comparison covers both
  // order and content of the row. Items without a widget, such as spacers, are left out.
  QStringList texts;
  for (int i = 0; i < row_two->count(); ++i) {
    QWidget* w = row_two->itemAt(i)->widget();
    if (auto* label = qobject_cast<QLabel*>(w))
      texts << label->text();
    else if (w != nullptr)
      texts << w->objectName();
  }
  EXPECT_EQ(texts,
            QStringList({"目标交易量:", "target_volume_input", "亏损上限:", "loss_limit_input"}));
  for (QLineEdit* f : {target, limit}) {
    EXPECT_EQ(f->width(), 65);
    EXPECT_EQ(f->placeholderText(), "USDT");
    EXPECT_TRUE(f->text().isEmpty());
  }

  // Every earlier widget keeps its row, and the rows keep their order on screen.
  const struct {
    const char* name;
    int row;
  } rows[] = {{"token_combo", 0},        {"trade_count_input", 1}, {"target_volume_input", 2},
              {"loss_limit_input", 2},   {"trade_delay_input", 3}, {"secret_input", 4},
              {"proxy_string_input", 5}, {"btn_start", 6}};
  // The start value lets a first row at top 0 pass. Equal tops are allowed because the target and
  // the limit share row 2, but a row that moved above an earlier one still fails.
  int previous_top = -1;
  for (const auto& r : rows) {
    QWidget* w = child<QWidget>(r.name);
    EXPECT_EQ(goals_grid_row(grid, w), r.row) << r.name;
    const int top = goals_top(window_.get(), w);
    EXPECT_GE(top, previous_top) << r.name;
    previous_top = top;
  }

  // The cost row sits below the status panel's line, inside the fixed window.
  EXPECT_EQ(window_->size(), QSize(620, 460));
  QLabel* cost = info("info_cost_per_1000");
  EXPECT_EQ(cost->text(), "-");
  EXPECT_GT(goals_top(window_.get(), cost), goals_top(window_.get(), info("info_elapsed")));
  const QRect frame(child<QWidget>("status_frame")->mapTo(window_.get(), QPoint(0, 0)),
                    child<QWidget>("status_frame")->size());
  EXPECT_LE(frame.bottom(), window_->height());
  EXPECT_LE(goals_top(window_.get(), cost) + cost->height(), frame.bottom());
}

struct GoalsFieldCase {
  const char* count;
  const char* target;
  const char* limit;
  const char* refusal;  // nullptr: Start gets to its confirmation
};

TEST_F(WindowTest, GoalValuesOutsideTheirRangeAreRefused) {
  make_window(options());
  make_startable();
  const char* format = "交易参数格式不正确，必须是数字。";
  const char* target = "目标交易量必须在 1 到 100000000 USDT 之间（留空或 0 表示不设目标）。";
  const char* limit = "亏损上限必须在 0.01 到 1000000 USDT 之间（留空或 0 表示不设上限）。";
  // Text that is not a number gets the format message, a number outside the limits the range
  // message: 9.9e999999 still reads as a number and is refused by range. Both ends of each range
  // are accepted, and 0 passes as no goal.
  const GoalsFieldCase cases[] = {
      {"3", "0.5", "", target},
      {"3", "100000001", "", target},
      {"3", "-5", "", target},
      {"3", "9.9e999999", "", target},
      {"3", "", "0.001", limit},
      {"3", "", "1000001", limit},
      {"3", "", "-1", limit},
      {"3", "lots", "", format},
      {"3", "", "1 USDT", format},
      {"", "", "5", format},  // no count and no target
      {"3", "0", "0", nullptr},
      {"3", "1", "0.01", nullptr},
      {"3", "100000000", "1000000", nullptr},
      {"", "500", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.count) + " / " + c.target + " / " + c.limit);
    // Seven lies inside both ranges and is typed in no case, so a changed value shows that a
    // refused start stored something. Both settings are checked because a refused limit must not
    // leave the target beside it stored.
    bot_config().set_TARGET_VOLUME_USDT(Decimal(7));
    bot_config().set_LOSS_LIMIT_USDT(Decimal(7));
    field("trade_count_input")->setText(c.count);
    field("target_volume_input")->setText(c.target);
    field("loss_limit_input")->setText(c.limit);
    SeenBox seen;
    // The answer is set up before handle_start, which opens the box and would otherwise wait for a
    // click. Accepted cases are answered with the cancel button, so no run begins.
    answer_next_box(seen, c.refusal ? QString() : QString("取消 (调整设置)"));
    window_->handle_start();
    EXPECT_FALSE(window_->bot_running());
    if (c.refusal) {
      EXPECT_EQ(seen.title, "提示");
      EXPECT_EQ(seen.text, c.refusal);
      // A refused value is never stored.
      EXPECT_EQ(bot_config().TARGET_VOLUME_USDT(), Decimal(7));
      EXPECT_EQ(bot_config().LOSS_LIMIT_USDT(), Decimal(7));
    } else {
      EXPECT_EQ(seen.title, "确认交易任务");
    }
  }
  EXPECT_FALSE(engine_->started);
}

TEST_F(WindowTest, TheConfirmationNamesTheTargetAndTheLimit) {
  make_window(options());
  make_startable();
  // `lines` must appear in the confirmation and `absent` must not. Without a count the estimated
  // total is the target, 500.00; with one it is count times amount, so 3 cycles give 30.00
  // although the target is 25.
  const struct {
    const char* count;
    const char* target;
    const char* limit;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    int stored_cycles;
  } cases[] = {
      {"",
       "500",
       "2",
       {"🔄 <b>交易次数</b>:  不限（直到达到目标）",
        "🎯 <b>目标交易量</b>:  500.00 USDT（达到后本轮结束即停止）",
        "🛑 <b>亏损上限</b>:  2.00 USDT（亏损达到后清仓停止）",
        "📈 <b>预计总量</b>:  500.00 USDT"},
       {"次\n"},
       0},
      {"3",
       "25",
       "",
       {"🔄 <b>交易次数</b>:  3 次", "🎯 <b>目标交易量</b>:  25.00 USDT",
        "📈 <b>预计总量</b>:  30.00 USDT"},
       {"亏损上限"},
       3},
      {"3", "", "", {"🔄 <b>交易次数</b>:  3 次"}, {"目标交易量", "亏损上限"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.count) + " / " + c.target + " / " + c.limit);
    field("trade_count_input")->setText(c.count);
    field("target_volume_input")->setText(c.target);
    field("loss_limit_input")->setText(c.limit);
    SeenBox seen;
    answer_next_box(seen, "取消 (调整设置)");
    window_->handle_start();
    ASSERT_EQ(seen.title, "确认交易任务");
    for (const auto& line : c.lines)
      EXPECT_THAT(seen.text.toStdString(), HasSubstr(line));
    for (const auto& text : c.absent)
      EXPECT_THAT(seen.text.toStdString(), Not(HasSubstr(text)));
    // The box was cancelled, yet the values are stored: they go into the settings before the
    // confirmation is answered, and a blank field is stored as 0.
    EXPECT_EQ(bot_config().TOTAL_CYCLES(), c.stored_cycles);
    EXPECT_EQ(bot_config().TARGET_VOLUME_USDT(), Decimal(*c.target ? c.target : "0"));
    EXPECT_EQ(bot_config().LOSS_LIMIT_USDT(), Decimal(*c.limit ? c.limit : "0"));
  }
}

TEST_F(WindowTest, TheCostRowFollowsTheCycles) {
  make_window(options());
  // The cost is the loss per 1000 USDT of volume, so a gain reads negative: 0.01 gained on 20 USDT
  // gives -0.50. The cases share one window and pass running totals, so the day's volume ends at
  // 30, not at the sum of 60.
  const struct {
    CycleSummary summary;
    const char* completed;
    const char* cost;
  } cases[] = {
      // 0.03 lost on 10 USDT: 3 USDT per 1000.
      {{1, 3, Decimal("10"), Decimal("-0.03")}, "1/3", "3.00 · 今日(UTC) 10.00 USDT"},
      {{2, 0, Decimal("20"), Decimal("0.01"), true}, "2/∞", "-0.50 · 今日(UTC) 20.00 USDT"},
      // A figure the reports do not support is not shown.
      {{3, 3, Decimal("30"), std::nullopt}, "3/3", "- · 今日(UTC) 30.00 USDT"},
  };
  for (const auto& c : cases) {
    window_->update_summary_data(c.summary);
    EXPECT_EQ(info("info_completed")->text(), c.completed);
    EXPECT_EQ(info("info_cost_per_1000")->text(), c.cost);
  }
}

// The run ends at the loss limit: the window says so in the log and in a dialog, plays
// the error sound and shows the run's own result after the cleanup.
TEST_F(WindowTest, ALossLimitStopIsShownAsSuch) {
  engine_->end = RunEnd::LossLimit;
  engine_->finish_by_itself = true;
  engine_->final = Decimal("98.5");
  engine_->own = Decimal("-1.5");
  make_window(options());
  make_startable();
  field("loss_limit_input")->setText("1.5");
  // The spy records only signals sent after it was made, so it comes before the start. Only the
  // last sound is compared; earlier ones are allowed.
  QSignalSpy sounds(window_.get(), &BotGUI::sound_requested);
  SeenBox ending;
  confirm_goals_then_answer(ending);
  window_->handle_start();
  // The ending box opens while events are being handled, so the wait turns on its recorded title.
  // The run may still count as running then, hence the second wait before the panel is read.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ending.title.isEmpty(); }, 10000));
  EXPECT_EQ(ending.title, "已达到亏损上限");
  EXPECT_THAT(ending.text.toStdString(), HasSubstr("亏损已达到设定的亏损上限"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->bot_running(); }, 10000));
  EXPECT_EQ(sounds.last().value(0).toString(), "error");
  EXPECT_EQ(info("info_pnl")->text(), "-1.5000");
  EXPECT_THAT(
      log_text().toStdString(),
      HasSubstr("🛑 已达到亏损上限，交易已停止，最终清扫已完成。\n"));
}

}  // namespace
}  // namespace alpha::testing
