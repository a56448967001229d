// The history window offscreen, built from a known journal: the runs table, the chart's
// points, the totals, a run's orders and their CSV file; and its entry in the main
// window, which moves nothing of the fixed layout.

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLayout>
#include <QLineSeries>
#include <QTabWidget>
#include <QTableWidget>
#include <filesystem>
#include <map>

#include "common/bot_config.h"
#include "frontend/config_file.h"
#include "frontend/run_history.h"
#include "gui/window/history_window.h"
#include "support/memory_journal.h"
#include "support/time_zone.h"
#include "window_test_support.h"

namespace alpha::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The history shows the exchange's day (UTC) unless told otherwise.
QString utc_time(JournalTime ms) {
  return QString::fromStdString(time_on(DayClock::Exchange, ms));
}

QStringList row_texts(QTableWidget* table, int row) {
  QStringList texts;
  for (int column = 0; column < table->columnCount(); ++column)
    texts << table->item(row, column)->text();
  return texts;
}

std::string rect_text(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) +
         "x" + std::to_string(r.height());
}

QByteArray file_bytes(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return file.readAll();
}

class HistoryWindowTest : public WindowTest {
 protected:
  void make_history() {
    history_ = std::make_unique<HistoryWindow>(journal_);
    history_->show();
  }
  QTableWidget* table(const char* name) const {
    auto* widget = history_->findChild<QTableWidget*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QChart* chart() const { return history_->findChild<QChartView*>("history_chart")->chart(); }
  QString label(const char* name) const { return history_->findChild<QLabel*>(name)->text(); }
  QString path(const char* name) const { return QString::fromStdString((dir_ / name).string()); }

  test::MemoryJournal journal_ = test::known_journal();
  std::unique_ptr<HistoryWindow> history_;
};

TEST_F(HistoryWindowTest, RunsTableChartAndTotalsFromAKnownJournal) {
  make_history();
  EXPECT_EQ(history_->windowTitle(), "历史记录");

  QTableWidget* runs = table("history_runs_table");
  ASSERT_EQ(runs->rowCount(), 3);
  QStringList headers;
  for (int column = 0; column < runs->columnCount(); ++column)
    headers << runs->horizontalHeaderItem(column)->text();
  EXPECT_EQ(headers,
            QStringList({"开始时间 (UTC)", "代币", "轮次", "成交量 (USDT)", "手续费 (USDT)",
                         "净结果 (USDT)", "每1000 USDT成本", "结束状态"}));
  // Newest first, numbered as the chart numbers them (oldest 1); estimates marked.
  const QStringList expected[] = {
      {utc_time(test::kRun3Start), "KOGE", "1", "10.00", "0.01 + BNB", "≈-0.01", "≈1.00",
       "其他 (STOPPED_ERROR)"},
      {utc_time(test::kRun2Start), "KOGE", "1", "20.00", "0.03", "≈-0.07", "≈3.50", "未结束"},
      {utc_time(test::kRun1Start), "KOGE", "2", "20.00", "0.04", "-0.05", "2.50", "成功完成"},
  };
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(row_texts(runs, row), expected[row]) << row;
    EXPECT_EQ(runs->verticalHeaderItem(row)->text(), QString::number(3 - row));
  }
  EXPECT_EQ(label("history_totals"),
            "合计 3 次运行：成交量 50.00 USDT，净结果 ≈-0.13 USDT，每1000 USDT成本 ≈2.60 "
            "USDT；今日 (UTC) 成交量 0.00 USDT");

  // Cumulative volume as a line, each run's net result as a bar, oldest run first.
  QLineSeries* line = nullptr;
  QBarSeries* bars = nullptr;
  for (QAbstractSeries* series : chart()->series()) {
    if (auto* l = qobject_cast<QLineSeries*>(series))
      line = l;
    if (auto* b = qobject_cast<QBarSeries*>(series))
      bars = b;
  }
  ASSERT_NE(line, nullptr);
  ASSERT_NE(bars, nullptr);
  const QList<QPointF> points = line->points();
  ASSERT_EQ(points.size(), 3);
  const double volumes[] = {20, 40, 50};
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(points[i].x(), i);
    EXPECT_DOUBLE_EQ(points[i].y(), volumes[i]);
  }
  ASSERT_EQ(bars->barSets().size(), 1);
  QBarSet* results = bars->barSets()[0];
  ASSERT_EQ(results->count(), 3);
  const double nets[] = {-0.05, -0.06996, -0.01};
  for (int i = 0; i < 3; ++i)
    EXPECT_DOUBLE_EQ(results->at(i), nets[i]) << i;
  auto* categories = qobject_cast<QBarCategoryAxis*>(chart()->axes(Qt::Horizontal).value(0));
  ASSERT_NE(categories, nullptr);
  EXPECT_EQ(categories->categories(), QStringList({"1", "2", "3"}));

  // A reload after a new run shows it, and the chart follows.
  JournalRun run4 = test::journal_run(4, test::kRun3Start + 3'600'000);
  run4.end = JournalRunEnd{test::kRun3Start + 3'700'000, "STOPPED_SUCCESS", 1, Decimal("10"),
                           Decimal("-0.2")};
  journal_.runs_newest_first.insert(journal_.runs_newest_first.begin(), run4);
  ASSERT_TRUE(history_->reload());
  EXPECT_EQ(runs->rowCount(), 4);
  EXPECT_EQ(runs->item(0, 6)->text(), "20.00");
  // The new run is the selected one, though the current cell stayed in the first row.
  EXPECT_EQ(runs->currentRow(), 0);
  EXPECT_EQ(label("history_orders_label"), "第 4 次运行的订单 (0)");
  EXPECT_EQ(table("history_orders_table")->rowCount(), 0);
  EXPECT_FALSE(history_->findChild<QPushButton*>("btn_export_csv")->isEnabled());
  ASSERT_EQ(chart()->series().size(), 2);
  for (QAbstractSeries* series : chart()->series()) {
    if (auto* l = qobject_cast<QLineSeries*>(series)) {
      ASSERT_EQ(l->points().size(), 4);
      EXPECT_DOUBLE_EQ(l->points()[3].y(), 60);
    }
  }
}

// Fees that leave out an execution nobody journaled read "≈" in the runs and the days
// tables, never as the smaller figure's fact.
TEST_F(HistoryWindowTest, FeesWithAMissingExecutionAreMarked) {
  const struct {
    const char* name;
    bool drop_first_fill;  // run 1's first buy then filled more than its fills say
    const char* fees;
  } cases[] = {
      {"every execution", false, "0.04"},
      {"a missing execution", true, "≈0.03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_ = test::known_journal();
    if (c.drop_first_fill)
      journal_.fills[1].erase(journal_.fills[1].begin());
    make_history();
    EXPECT_EQ(table("history_runs_table")->item(2, 4)->text(), c.fees);
    EXPECT_EQ(table("history_days_table")->item(2, 3)->text(), c.fees);
    history_.reset();
  }
}

// The known journal's three runs fall on three days; the days' tab lists them newest
// first in the window's words, and the chart follows the tab shown.
TEST_F(HistoryWindowTest, DaysTableAndTheirChart) {
  make_history();
  QTableWidget* days = table("history_days_table");
  ASSERT_EQ(days->rowCount(), 3);
  QStringList headers;
  for (int column = 0; column < days->columnCount(); ++column)
    headers << days->horizontalHeaderItem(column)->text();
  EXPECT_EQ(headers, QStringList({"日期 (UTC)", "运行次数", "成交量 (USDT)", "手续费 (USDT)",
                                  "净结果 (USDT)", "每1000 USDT成本"}));
  const auto day = [](JournalTime ms) {
    return QString::fromStdString(day_on(DayClock::Exchange, ms));
  };
  EXPECT_EQ(row_texts(days, 0),
            QStringList({day(test::kRun3Start), "1", "10.00", "0.01", "≈-0.01", "≈1.00"}));
  EXPECT_EQ(row_texts(days, 2),
            QStringList({day(test::kRun1Start), "1", "20.00", "0.04", "-0.05", "2.50"}));

  const auto categories = [&] {
    auto* axis = qobject_cast<QBarCategoryAxis*>(chart()->axes(Qt::Horizontal).value(0));
    return axis ? axis->categories() : QStringList();
  };
  EXPECT_EQ(categories(), QStringList({"1", "2", "3"}));
  history_->show_days_view(true);
  EXPECT_EQ(chart()->title(), "每日成交量与净结果");
  EXPECT_EQ(categories(), QStringList({day(test::kRun1Start).mid(5), day(test::kRun2Start).mid(5),
                                       day(test::kRun3Start).mid(5)}));
  history_->show_days_view(false);
  EXPECT_EQ(chart()->title(), "累计成交量与每次净结果");
}

TEST_F(HistoryWindowTest, ARunsOrdersAndTheirCsvFile) {
  make_history();
  QTableWidget* orders = table("history_orders_table");
  // The newest run is selected first.
  EXPECT_EQ(orders->rowCount(), 2);
  EXPECT_EQ(label("history_orders_label"), "第 3 次运行的订单 (2)");

  table("history_runs_table")->setCurrentCell(1, 0);
  EXPECT_EQ(label("history_orders_label"), "第 2 次运行的订单 (3)");
  ASSERT_EQ(orders->rowCount(), 3);
  EXPECT_EQ(row_texts(orders, 1),
            QStringList({utc_time(test::kRun2Start + 6000), "1", "SELL", "2.49", "3.996", "已下单",
                         "2002", "FILLED", "3.996", "9.95004", "0.01", "USDT"}));

  // The export button through its file dialog: the file holds the CSV's exact bytes.
  const QString target = path("run2.csv");
  on_next_modal([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr) << modal->metaObject()->className();
    dialog->selectFile(target);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own is protected
  });
  auto* export_button = history_->findChild<QPushButton*>("btn_export_csv");
  ASSERT_TRUE(export_button->isEnabled());
  export_button->click();
  const std::string csv = orders_csv(journal_.orders[2], DayClock::Exchange);
  EXPECT_EQ(file_bytes(target), QByteArray::fromStdString(csv));
  EXPECT_THAT(csv, StartsWith("\xEF\xBB\xBF下单时间 (UTC),轮次,方向,"));
  EXPECT_EQ(label("history_export_status"), "已导出 3 条订单");

  // A file that cannot be written is a message box, and an earlier file stays whole.
  SeenBox seen;
  answer_next_box(seen);
  EXPECT_FALSE(history_->export_orders(path("missing/run2.csv")));
  EXPECT_EQ(seen.title, "提示");
  EXPECT_THAT(seen.text.toStdString(),
              StartsWith("导出失败：" + path("missing/run2.csv").toStdString()));
  EXPECT_EQ(seen.parent, history_.get());
  EXPECT_EQ(label("history_export_status"), "");
  EXPECT_EQ(file_bytes(target), QByteArray::fromStdString(csv));

  // A link planted at the chosen name is refused and not followed; the exported file is
  // owner-only.
  std::filesystem::create_symlink(target.toStdString(), path("linked.csv").toStdString());
  answer_next_box(seen);
  EXPECT_FALSE(history_->export_orders(path("linked.csv")));
  EXPECT_THAT(seen.text.toStdString(), HasSubstr("符号链接"));
  EXPECT_EQ(file_bytes(target), QByteArray::fromStdString(csv));
  EXPECT_EQ(
      std::filesystem::status(target.toStdString()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The local day as the user's choice, in Shanghai: the tab, the columns, the times and
// the days follow it, the choice is handed on, and the runs and days export as shown.
TEST_F(HistoryWindowTest, LocalDayChosenAndTablesExported) {
  test::TimeZone shanghai("Asia/Shanghai");
  make_history();
  auto* tabs = history_->findChild<QTabWidget*>("history_tabs");
  auto* clock = history_->findChild<QComboBox*>("history_day_clock");
  ASSERT_TRUE(tabs && clock);
  EXPECT_EQ(tabs->tabText(1), "按日 (UTC)");
  std::vector<DayClock> told;
  history_->set_day_clock_listener([&](DayClock chosen) { told.push_back(chosen); });

  clock->setCurrentIndex(1);
  EXPECT_EQ(history_->day_clock(), DayClock::Local);
  EXPECT_EQ(told, std::vector<DayClock>{DayClock::Local});
  EXPECT_EQ(tabs->tabText(1), "按日 (本地时间)");
  QTableWidget* runs = table("history_runs_table");
  EXPECT_EQ(runs->horizontalHeaderItem(0)->text(), "开始时间 (本地时间)");
  // The first run began at 08:00 UTC, 16:00 in Shanghai.
  EXPECT_EQ(runs->item(2, 0)->text(), "2026-12-14 16:00:00");
  EXPECT_EQ(table("history_orders_table")->horizontalHeaderItem(0)->text(), "下单时间 (本地时间)");
  EXPECT_EQ(table("history_days_table")->horizontalHeaderItem(0)->text(), "日期 (本地时间)");
  EXPECT_THAT(label("history_totals").toStdString(), HasSubstr("今日 (本地时间) 成交量"));

  // The table shown is the one exported, in the window's calendar.
  auto* export_table = history_->findChild<QPushButton*>("btn_export_table_csv");
  ASSERT_NE(export_table, nullptr);
  EXPECT_EQ(export_table->text(), "导出运行CSV");
  ASSERT_TRUE(history_->export_table(path("runs.csv")));
  EXPECT_EQ(file_bytes(path("runs.csv")),
            QByteArray::fromStdString(runs_csv(history_->history().runs, DayClock::Local)));
  EXPECT_EQ(label("history_export_status"), "已导出 3 次运行");
  history_->show_days_view(true);
  EXPECT_EQ(export_table->text(), "导出每日CSV");
  ASSERT_TRUE(history_->export_table(path("days.csv")));
  EXPECT_EQ(file_bytes(path("days.csv")),
            QByteArray::fromStdString(
                days_csv(day_figures(history_->history().runs, DayClock::Local), DayClock::Local)));
  EXPECT_THAT(file_bytes(path("days.csv")).toStdString(),
              StartsWith("\xEF\xBB\xBF日期 (本地时间),运行次数,"));

  // Back to the exchange's day.
  clock->setCurrentIndex(0);
  EXPECT_EQ(told, (std::vector<DayClock>{DayClock::Local, DayClock::Exchange}));
  EXPECT_EQ(tabs->tabText(1), "按日 (UTC)");
  EXPECT_EQ(runs->item(2, 0)->text(), "2026-12-14 08:00:00");
}

TEST_F(HistoryWindowTest, UnreadableJournalShowsAnEmptyWindowWithItsReason) {
  journal_.orders_unreadable.insert(3);
  make_history();
  EXPECT_EQ(label("history_orders_label"), "订单读取失败");
  EXPECT_FALSE(history_->findChild<QPushButton*>("btn_export_csv")->isEnabled());
  EXPECT_THAT(label("history_totals").toStdString(),
              ::testing::EndsWith("（部分运行的订单读取失败）"));

  journal_.runs_unreadable = true;
  EXPECT_FALSE(history_->reload());
  EXPECT_EQ(table("history_runs_table")->rowCount(), 0);
  EXPECT_EQ(label("history_totals"), "交易记录读取失败");
}

TEST_F(HistoryWindowTest, MainWindowEntryOpensTheHistory) {
  make_window(options());
  auto* link = child<QLabel>("history_link");
  EXPECT_EQ(link->text(), "<a href=\"history\">历史记录</a>");

  test::MemoryJournal empty;
  test::MemoryJournal unreadable;
  unreadable.runs_unreadable = true;
  const struct {
    const char* name;
    JournalSource* source;
    const char* box;  // nullptr: the history window opens
  } cases[] = {
      {"no journal", nullptr, "暂无交易记录"},
      {"no run yet", &empty, "暂无交易记录"},
      {"unreadable", &unreadable, "交易记录读取失败"},
      {"known journal", &journal_, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_->set_journal_source(c.source);
    SeenBox seen;
    if (c.box)
      answer_next_box(seen);
    emit link->linkActivated("history");
    if (c.box) {
      EXPECT_EQ(seen.title, "提示");
      EXPECT_EQ(seen.text, c.box);
      EXPECT_EQ(seen.parent, window_.get());
      EXPECT_TRUE(window_->history_window() == nullptr || !window_->history_window()->isVisible());
    } else {
      ASSERT_NE(window_->history_window(), nullptr);
      EXPECT_TRUE(window_->history_window()->isVisible());
      EXPECT_TRUE(window_->history_window()->isWindow());
      EXPECT_EQ(window_->history_window()->history().runs.size(), 3u);
    }
  }
}

// The day chosen in the history is kept in config.json and is the next window's.
TEST_F(HistoryWindowTest, TheChosenDayIsKeptForTheNextStart) {
  make_window(options());
  window_->set_journal_source(&journal_);
  emit child<QLabel>("history_link")->linkActivated("history");
  ASSERT_NE(window_->history_window(), nullptr);
  auto* clock = window_->history_window()->findChild<QComboBox*>("history_day_clock");
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock->currentIndex(), 0);  // the exchange's day by default
  clock->setCurrentIndex(1);
  EXPECT_EQ(bot_config().HISTORY_DAY(), "local");
  const ConfigFileRead stored = read_config_file(dir_ / "config.json");
  ASSERT_EQ(stored.status, ConfigFileRead::Status::Loaded);
  EXPECT_EQ(stored.config.history_day, "local");

  ASSERT_TRUE(window_->wait_for_background_tasks(std::chrono::seconds(10)));
  window_.reset();
  bot_config().set_HISTORY_DAY("utc");
  make_window(options());
  EXPECT_EQ(bot_config().HISTORY_DAY(), "local");
  window_->set_journal_source(&journal_);
  emit child<QLabel>("history_link")->linkActivated("history");
  ASSERT_NE(window_->history_window(), nullptr);
  EXPECT_EQ(window_->history_window()->day_clock(), DayClock::Local);
  EXPECT_EQ(window_->history_window()->findChild<QTabWidget*>("history_tabs")->tabText(1),
            "按日 (本地时间)");
}

TEST_F(HistoryWindowTest, TheEntryMovesNothingInTheMainWindow) {
  make_window(options());
  window_->show();
  auto* link = child<QLabel>("history_link");
  const auto geometries = [&] {
    // Every layout of the window settles, nested ones included.
    QApplication::sendPostedEvents();
    QApplication::processEvents();
    window_->layout()->activate();
    std::map<QWidget*, QRect> all;
    for (QWidget* widget : window_->findChildren<QWidget*>()) {
      if (widget != link && widget->isVisibleTo(window_.get()))
        all[widget] = QRect(widget->mapTo(window_.get(), QPoint(0, 0)), widget->size());
    }
    return all;
  };
  ASSERT_TRUE(link->isVisibleTo(window_.get()));
  const auto with_link = geometries();
  link->hide();
  const auto without_link = geometries();
  ASSERT_EQ(with_link.size(), without_link.size());
  // Hidden, the link leaves the layout as it was before the entry existed.
  for (const auto& [widget, rect] : without_link) {
    EXPECT_EQ(rect_text(with_link.at(widget)), rect_text(rect))
        << widget->metaObject()->className() << " " << widget->objectName().toStdString();
  }
  // It sits in the symbol's row, right of a symbol of ten characters.
  QLabel* symbol = info("info_symbol");
  const QRect link_rect(link->mapTo(window_.get(), QPoint(0, 0)), link->size());
  const QRect symbol_rect(symbol->mapTo(window_.get(), QPoint(0, 0)), symbol->size());
  // The symbol keeps its whole cell, as wide as every other value of the panel.
  const QRect below(info("info_start_time")->mapTo(window_.get(), QPoint(0, 0)),
                    info("info_start_time")->size());
  EXPECT_EQ(symbol_rect.left(), below.left());
  EXPECT_EQ(symbol_rect.width(), below.width());
  EXPECT_LE(link_rect.height(), symbol_rect.height());
  EXPECT_GE(link_rect.top(), symbol_rect.top());
  EXPECT_GT(link_rect.left(),
            symbol_rect.left() + symbol->fontMetrics().horizontalAdvance("BANANAS310"));
}

}  // namespace
}  // namespace alpha::testing
