/*
 * Shows the journal's runs by run and by day, with a chart, totals and the orders of the selected
 * run, and exports the tables as CSV. reload() reads the runs into history_ and the show_ methods
 * draw from the members, so show_days(), which rebuilds days_, has to come before show_chart(),
 * which reads it. Selecting a run fetches its orders from the source. The day clock decides how
 * times and days are written, and changing it redraws everything without reading the journal
 * again.
 */
#include "gui/window/history_window.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/private_file.h"

namespace alpha {
namespace {

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

QStringList column_names(const std::vector<std::string>& names) {
  QStringList list;
  for (const auto& name : names)
    list << QString::fromStdString(name);
  return list;
}

// An estimate from the fills is marked, so that it is never read as the balance change.
QString money(const std::optional<Decimal>& value, bool estimated) {
  // A missing value is a plain "-", without the mark even when `estimated` is set.
  if (!value)
    return "-";
  return (estimated ? "≈" : "") + text(value->to_fixed(2));
}

// Fees with an execution missing are marked, never shown as the smaller figure's fact.
QString fees_text(const RunFigures& run) {
  // Assets whose fee has no value are named after the sum: 1.50 with one such asset XYZ reads
  // "1.50 + XYZ".
  QString shown = (run.fees_estimated ? "≈" : "") + text(run.fees.to_fixed(2));
  for (const auto& asset : run.unvalued_fee_assets)
    shown += " + " + text(asset);
  return shown;
}

// Makes an empty read-only table with one column per header. The show_ methods address columns by
// number, so those numbers must follow the order of the header lists. The table has no parent
// until a layout or the tab widget takes it.
QTableWidget* make_table(const QStringList& headers, const char* name) {
  auto* table = new QTableWidget(0, static_cast<int>(headers.size()));
  table->setObjectName(name);
  table->setHorizontalHeaderLabels(headers);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table->horizontalHeader()->setStretchLastSection(true);
  return table;
}

void set_cell(QTableWidget* table, int row, int column, const QString& value, bool number = false) {
  auto* item = new QTableWidgetItem(value);
  if (number)
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The table takes over the item and deletes the one it replaces, so cells can be refilled
  // freely.
  table->setItem(row, column, item);
}

}  // namespace

// The layout has to exist before reload() fills its widgets. Qt::Window keeps this a window of its
// own even with a parent.
HistoryWindow::HistoryWindow(JournalSource& source, QWidget* parent, DayClock clock)
    : QWidget(parent, Qt::Window), source_(source), clock_(clock) {
  setWindowTitle("历史记录");
  resize(1200, 680);
  build_layout();
  reload();
}

void HistoryWindow::build_layout() {
  auto* top = new QVBoxLayout(this);

  // The column names are the CSV files' too.
  runs_table_ = make_table(column_names(runs_columns(clock_)), "history_runs_table");
  // Columns 5 and 6 are the net result and the cost per 1000, as show_runs() fills them.
  // name_the_day() later changes only the text of these header items, so the tooltips stay.
  runs_table_->horizontalHeaderItem(5)->setToolTip(
      "结束余额减初始余额；≈ 为未知时按成交估算（剩余代币按最后成交价计）");
  runs_table_->horizontalHeaderItem(6)->setToolTip(
      "每成交 1000 USDT 的净花费 = -净结果 / 成交量 × 1000");
  // Fires for a move to another column of the same row as well, which loads that run's orders
  // again.
  connect(runs_table_, &QTableWidget::currentCellChanged, this,
          [this](int row, int, int, int) { select_run(row); });

  chart_ = new QChart;
  chart_->setTitle("累计成交量与每次净结果");
  chart_->legend()->setAlignment(Qt::AlignBottom);
  chart_view_ = new QChartView(chart_);
  chart_view_->setObjectName("history_chart");
  chart_view_->setRenderHint(QPainter::Antialiasing);
  chart_view_->setMinimumHeight(220);

  days_table_ = make_table(column_names(days_columns(clock_)), "history_days_table");
  // Days and runs share the place; the chart follows the table shown.
  tabs_ = new QTabWidget;
  tabs_->setObjectName("history_tabs");
  tabs_->addTab(runs_table_, "按运行");
  tabs_->addTab(days_table_, "按日");
  // Connected after the tabs are added. Adding the first one already changes the current tab, and
  // name_the_day() would then reach the export button and the orders table before they exist.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int) {
    show_chart();
    name_the_day();
  });

  // Whose day: the exchange counts its days in UTC; the local day is the other choice.
  auto* clock_row = new QHBoxLayout;
  clock_row->addWidget(new QLabel("日期按:"));
  clock_combo_ = new QComboBox;
  clock_combo_->setObjectName("history_day_clock");
  clock_combo_->addItem("交易所日 (UTC)", "utc");
  clock_combo_->addItem("本地日 (本地时间)", "local");
  clock_combo_->setCurrentIndex(clock_ == DayClock::Local ? 1 : 0);
  clock_combo_->setToolTip("交易所按 UTC 计日（北京时间 08:00 开始新的一天）");
  // Connected after the items and the index are set. The first item added becomes current by
  // itself, which would switch a window opened on the local day to UTC.
  connect(clock_combo_, &QComboBox::currentIndexChanged, this, [this](int) {
    set_day_clock(day_clock_from_setting(clock_combo_->currentData().toString().toStdString()));
  });
  clock_row->addWidget(clock_combo_);
  clock_row->addStretch();
  // Gets its text from name_the_day(), since that depends on the tab shown.
  export_table_button_ = new QPushButton;
  export_table_button_->setObjectName("btn_export_table_csv");
  connect(export_table_button_, &QPushButton::clicked, this, &HistoryWindow::handle_export_table);
  clock_row->addWidget(export_table_button_);
  top->addLayout(clock_row);

  auto* upper = new QHBoxLayout;
  upper->addWidget(tabs_, 2);
  upper->addWidget(chart_view_, 1);
  top->addLayout(upper, 3);

  totals_label_ = new QLabel;
  totals_label_->setObjectName("history_totals");
  top->addWidget(totals_label_);

  auto* orders_row = new QHBoxLayout;
  orders_label_ = new QLabel("订单");
  orders_label_->setObjectName("history_orders_label");
  orders_row->addWidget(orders_label_);
  orders_row->addStretch();
  export_status_ = new QLabel;
  export_status_->setObjectName("history_export_status");
  orders_row->addWidget(export_status_);
  export_button_ = new QPushButton("导出CSV");
  export_button_->setObjectName("btn_export_csv");
  // Stays disabled until select_run() has orders to export.
  export_button_->setEnabled(false);
  connect(export_button_, &QPushButton::clicked, this, &HistoryWindow::handle_export);
  orders_row->addWidget(export_button_);
  top->addLayout(orders_row);

  orders_table_ = make_table(column_names(orders_columns(clock_)), "history_orders_table");
  top->addWidget(orders_table_, 2);
  // Has to come last, because it writes to the tabs, the export button and all three tables.
  name_the_day();
}

// Refreshes the texts that depend on the clock or on the tab shown: a tab title, the export button
// and the table headers. Cells are not touched, so after a change of clock the show_ methods must
// run too.
void HistoryWindow::name_the_day() {
  const QString name = QString::fromStdString(day_clock_name(clock_));
  tabs_->setTabText(tabs_->indexOf(days_table_), QString("按日 (%1)").arg(name));
  export_table_button_->setText(chart_shows_days() ? "导出每日CSV" : "导出运行CSV");
  runs_table_->setHorizontalHeaderLabels(column_names(runs_columns(clock_)));
  days_table_->setHorizontalHeaderLabels(column_names(days_columns(clock_)));
  orders_table_->setHorizontalHeaderLabels(column_names(orders_columns(clock_)));
}

void HistoryWindow::set_day_clock(DayClock clock) {
  // Returning early for the same clock means that the listener hears only real changes.
  if (clock == clock_)
    return;
  clock_ = clock;
  {
    // The clock may be set from outside the combo box, so the box is brought in line here, with
    // its signals blocked to keep it from calling back into this method.
    const QSignalBlocker quiet(clock_combo_);
    clock_combo_->setCurrentIndex(clock_ == DayClock::Local ? 1 : 0);
  }
  name_the_day();
  {
    // The runs and their order stay the same, only the times are written anew. The blocker keeps
    // the refill from calling select_run(), which would fetch the orders again.
    const QSignalBlocker quiet(runs_table_);
    show_runs();
  }
  show_orders();
  // Regroups the runs into days under the new clock, which the chart drawn next relies on.
  show_days();
  show_chart();
  show_totals();
  // Told last, when the window already shows the new clock throughout.
  if (clock_listener_)
    clock_listener_(clock_);
}

// Reads the journal again and returns whether that worked. A failed read empties the window and
// does not leave the old rows standing.
bool HistoryWindow::reload() {
  auto loaded = load_run_history(source_);
  readable_ = loaded.has_value();
  // Moving the value out does not empty the optional, so `loaded` can still be tested further
  // down.
  history_ = loaded ? std::move(*loaded) : RunHistory{};
  {
    // The rows change under the selection: the newest run is selected once, below, even
    // when the current cell stays where it was.
    const QSignalBlocker quiet(runs_table_);
    show_runs();
    if (!history_.runs.empty())
      runs_table_->setCurrentCell(0, 0);
  }
  // Called directly, because the table's signals were blocked above. With no runs, -1 clears the
  // orders of the earlier selection.
  select_run(history_.runs.empty() ? -1 : 0);
  show_days();
  show_chart();
  show_totals();
  // Has to follow show_totals(), which would overwrite the message with sums of nothing.
  if (!loaded)
    totals_label_->setText("交易记录读取失败");
  return readable_;
}

void HistoryWindow::show_runs() {
  const int count = static_cast<int>(history_.runs.size());
  runs_table_->setRowCount(count);
  QStringList numbers;
  for (int row = 0; row < count; ++row) {
    const RunFigures& run = history_.runs[static_cast<std::size_t>(row)];
    // With 5 runs, row 0 gets the number 5 and row 4 the number 1.
    numbers << QString::number(count - row);  // the chart's numbering, oldest run 1
    set_cell(runs_table_, row, 0, text(time_on(clock_, run.started_at_ms)));
    set_cell(runs_table_, row, 1, text(run.token));
    set_cell(runs_table_, row, 2, QString::number(run.cycles), true);
    set_cell(runs_table_, row, 3, text(run.volume.to_fixed(2)), true);
    set_cell(runs_table_, row, 4, fees_text(run), true);
    // A run without a result reads "未知"; the "-" that money() would give is left to the cost
    // column.
    set_cell(runs_table_, row, 5, run.result ? money(run.result, run.result_estimated) : "未知",
             true);
    set_cell(runs_table_, row, 6, money(run.cost_per_1000, run.result_estimated), true);
    set_cell(runs_table_, row, 7, text(ending_text(run)));
  }
  runs_table_->setVerticalHeaderLabels(numbers);
}

// Rebuilds days_ from the runs before filling the table. The chart and the daily export use the
// same days_, so they agree with what the table shows.
void HistoryWindow::show_days() {
  days_ = day_figures(history_.runs, clock_);
  days_table_->setRowCount(static_cast<int>(days_.size()));
  for (int row = 0; row < static_cast<int>(days_.size()); ++row) {
    const DayFigures& day = days_[static_cast<std::size_t>(row)];
    set_cell(days_table_, row, 0, text(day.day));
    set_cell(days_table_, row, 1, QString::number(day.runs), true);
    set_cell(days_table_, row, 2, text(day.volume.to_fixed(2)), true);
    set_cell(days_table_, row, 3, money(day.fees, day.fees_estimated), true);
    // The count decides, because the day's sum holds a figure even when no run of that day has a
    // known result, and that figure would read as a real zero.
    set_cell(days_table_, row, 4,
             day.runs_with_result > 0 ? money(day.result, day.estimated) : QString("未知"), true);
    set_cell(days_table_, row, 5, money(day.cost_per_1000, day.estimated), true);
  }
}

void HistoryWindow::show_days_view(bool days) {
  // The cast gives both branches one pointer type. A real change of tab fires currentChanged, so
  // the chart and the button text follow without further calls.
  tabs_->setCurrentWidget(days ? static_cast<QWidget*>(days_table_) : runs_table_);
}

bool HistoryWindow::chart_shows_days() const {
  return tabs_->currentWidget() == days_table_;
}

void HistoryWindow::show_chart() {
  // This deletes the series along with their bar set, so volume_series_ and result_set_ point to
  // nothing usable until draw_chart() assigns new ones.
  chart_->removeAllSeries();
  for (QAbstractAxis* axis : chart_->axes()) {
    chart_->removeAxis(axis);
    delete axis;  // removing hands it back
  }
  std::vector<ChartPoint> points;
  if (chart_shows_days()) {
    // Each day's volume and net result, oldest day first.
    for (auto day = days_.rbegin(); day != days_.rend(); ++day)
      points.push_back({text(day->day.substr(5)), day->volume, day->result});  // "12-17"
    draw_chart({"每日成交量与净结果", "成交量 (USDT)", "每日成交量", "每日净结果"}, points);
    return;
  }
  // Oldest run first, as the vertical header of the runs table numbers them.
  const auto cumulative = cumulative_volume_series(history_.runs);
  for (std::size_t i = 0; i < cumulative.size(); ++i) {
    // The cumulative series starts with the oldest run while history_.runs starts with the newest,
    // so the index is mirrored: with 3 runs, i = 0 takes runs[2].
    const RunFigures& run = history_.runs[history_.runs.size() - 1 - i];
    // A run without a known result gets a bar of zero height, so that each run keeps its place on
    // the axis; the table is where it reads "未知".
    points.push_back({QString::number(i + 1), cumulative[i], run.result.value_or(Decimal(0))});
  }
  draw_chart({"累计成交量与每次净结果", "累计成交量 (USDT)", "累计成交量", "净结果"}, points);
}

// The volume as a line over the results as bars, each on its own axis.
void HistoryWindow::draw_chart(const ChartTexts& texts, const std::vector<ChartPoint>& points) {
  // Expects a chart without series and axes, as show_chart() leaves it; otherwise the new ones
  // would be added to the old.
  chart_->setTitle(texts.title);
  auto* categories = new QBarCategoryAxis;
  auto* volume_axis = new QValueAxis;
  volume_axis->setTitleText(texts.volume_axis);
  volume_axis->setLabelFormat("%.0f");
  auto* result_axis = new QValueAxis;
  result_axis->setTitleText("净结果 (USDT)");
  result_axis->setLabelFormat("%.2f");
  volume_series_ = new QLineSeries;
  volume_series_->setName(texts.volume_series);
  result_set_ = new QBarSet(texts.result_set);
  auto* bars = new QBarSeries;
  // Starting all three at zero keeps zero in the range even when the results share one sign: -3
  // and -1 give low = -3 and high = 0.
  double top = 0;
  double low = 0;
  double high = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    categories->append(points[i].category);
    // Display only: money arithmetic stays in Decimal.
    const double volume = points[i].volume.to_double();
    const double result = points[i].result.to_double();
    // The position on the category axis is the index, so each point of the line sits over the bar
    // with the same index.
    volume_series_->append(static_cast<double>(i), volume);
    *result_set_ << result;
    top = std::max(top, volume);
    low = std::min(low, result);
    high = std::max(high, result);
  }
  bars->append(result_set_);
  // Series and axes must both be in the chart before attachAxis() can join them. The chart owns
  // them from here on.
  chart_->addSeries(bars);
  chart_->addSeries(volume_series_);
  chart_->addAxis(categories, Qt::AlignBottom);
  chart_->addAxis(volume_axis, Qt::AlignLeft);
  chart_->addAxis(result_axis, Qt::AlignRight);
  bars->attachAxis(categories);
  bars->attachAxis(result_axis);
  volume_series_->attachAxis(categories);
  volume_series_->attachAxis(volume_axis);
  // Leaves a tenth of headroom, so a top of 5000 gives 5500. Without any volume the end is 1.0, as
  // a range from 0 to 0 could not be drawn.
  volume_axis->setRange(0, top > 0 ? top * 1.1 : 1.0);
  // Zero inside the range, so that a bar's direction reads at a glance.
  const double span = std::max(high - low, 0.01);
  // Results from -3 to 0 have a span of 3 and give the range -3.3 to 0.3. When all are zero, the
  // minimum span of 0.01 still leaves a range of -0.001 to 0.001.
  result_axis->setRange(low - span * 0.1, high + span * 0.1);
}

// Sums up all runs, whatever is selected. One mark stands for the net result and the cost alike.
// Today is worked out from the current time at each call, so the line does not move on at midnight
// by itself; a reload or a change of clock renews it.
void HistoryWindow::show_totals() {
  const HistoryTotals totals = history_totals(history_.runs);
  const QString mark = totals.estimated ? "≈" : "";
  QString shown =
      QString("合计 %1 次运行：成交量 %2 USDT，净结果 %3%4 USDT，每1000 USDT成本 %5")
          .arg(totals.runs_counted)
          .arg(text(totals.volume.to_fixed(2)))
          .arg(mark)
          .arg(text(totals.result.to_fixed(2)))
          .arg(totals.cost_per_1000 ? mark + text(totals.cost_per_1000->to_fixed(2)) + " USDT"
                                    : QString("-"));
  // How far today's volume is, at a glance, on the day the history shows.
  shown += QString("；今日 (%1) 成交量 %2 USDT")
               .arg(text(day_clock_name(clock_)))
               .arg(text(volume_of_today(history_.runs, journal_now_ms(), clock_).to_fixed(2)));
  // Says that the figures may be short, since the orders of these runs could not be read.
  if (!history_.incomplete.empty())
    shown += "（部分运行的订单读取失败）";
  totals_label_->setText(shown);
}

// Loads and shows the orders of the run in this row; a row outside the history, such as -1, clears
// the selection. The old orders and the export message go first, so a failed read leaves an empty
// table and not another run's orders.
void HistoryWindow::select_run(int row) {
  orders_.clear();
  has_selection_ = row >= 0 && row < static_cast<int>(history_.runs.size());
  export_status_->clear();
  if (has_selection_) {
    // The id is kept and not the row, since handle_export() needs it for the file name.
    selected_run_ = history_.runs[static_cast<std::size_t>(row)].id;
    auto orders = source_.orders_of_run(selected_run_);
    if (orders) {
      orders_ = std::move(*orders);
      // The number is the one in the table's vertical header: row 0 of 5 runs is run 5.
      orders_label_->setText(QString("第 %1 次运行的订单 (%2)")
                                 .arg(static_cast<int>(history_.runs.size()) - row)
                                 .arg(orders_.size()));
    } else {
      orders_label_->setText("订单读取失败");
    }
  } else {
    orders_label_->setText("订单");
  }
  // A failed read and a run without orders both leave orders_ empty, so neither can be exported.
  export_button_->setEnabled(has_selection_ && !orders_.empty());
  show_orders();
}

// Draws from orders_ alone, so set_day_clock() can rewrite the times without asking the source
// again. Amounts use to_string() here, not the two decimals of the run sums.
void HistoryWindow::show_orders() {
  orders_table_->setRowCount(static_cast<int>(orders_.size()));
  for (int i = 0; i < static_cast<int>(orders_.size()); ++i) {
    const JournalOrder& order = orders_[static_cast<std::size_t>(i)];
    set_cell(orders_table_, i, 0, text(time_on(clock_, order.placed_at_ms)));
    set_cell(orders_table_, i, 1, QString::number(order.cycle), true);
    set_cell(orders_table_, i, 2, text(order.side));
    set_cell(orders_table_, i, 3, text(order.price.to_string()), true);
    set_cell(orders_table_, i, 4, text(order.quantity.to_string()), true);
    set_cell(orders_table_, i, 5, text(outcome_text(order.outcome)));
    // An order without an id gets an empty cell.
    set_cell(orders_table_, i, 6, text(order.order_id.value_or("")));
    set_cell(orders_table_, i, 7, text(order.status));
    set_cell(orders_table_, i, 8, text(order.filled_quantity.to_string()), true);
    set_cell(orders_table_, i, 9, text(order.filled_quote.to_string()), true);
    set_cell(orders_table_, i, 10, text(order.commission.to_string()), true);
    set_cell(orders_table_, i, 11, text(order.commission_asset));
  }
}

// Only asks for the path; export_orders() does the writing and works without a dialog.
void HistoryWindow::handle_export() {
  if (!has_selection_)
    return;
  const QString path = QFileDialog::getSaveFileName(
      this, "导出订单", QString("run_%1_orders.csv").arg(selected_run_), "CSV 文件 (*.csv)");
  if (path.isEmpty())
    return;  // cancelled
  export_orders(path);
}

// Writes the orders loaded at the selection, with times on the clock now shown.
bool HistoryWindow::export_orders(const QString& path) {
  return write_csv(path, orders_csv(orders_, clock_),
                   QString("已导出 %1 条订单").arg(orders_.size()));
}

// Exports the table whose tab is shown. The suggested name carries the clock's setting, which
// tells the day grouping of a file apart later.
void HistoryWindow::handle_export_table() {
  const bool days = chart_shows_days();
  const QString path = QFileDialog::getSaveFileName(
      this, days ? "导出每日汇总" : "导出运行记录",
      QString(days ? "days_%1.csv" : "runs_%1.csv")
          .arg(QString::fromStdString(std::string(day_clock_setting(clock_)))),
      "CSV 文件 (*.csv)");
  if (path.isEmpty())
    return;  // cancelled
  export_table(path);
}

bool HistoryWindow::export_table(const QString& path) {
  // Looks at the current tab again, so a direct call without the dialog also exports what is
  // shown.
  if (chart_shows_days())
    return write_csv(path, days_csv(days_, clock_), QString("已导出 %1 天").arg(days_.size()));
  return write_csv(path, runs_csv(history_.runs, clock_),
                   QString("已导出 %1 次运行").arg(history_.runs.size()));
}

// Shared end of the exports: returns true and shows `done` only once the file is written,
// otherwise reports the error and returns false.
bool HistoryWindow::write_csv(const QString& path, const std::string& csv, const QString& done) {
  // Written whole or not at all, owner-only, never through a link planted at the name.
  const auto failed =
      write_private_file(std::filesystem::path(path.toStdString()), std::string_view(csv));
  if (failed) {
    QMessageBox box(QMessageBox::Warning, "提示",
                    QString("导出失败：%1\n%2").arg(path, QString::fromStdString(*failed)),
                    QMessageBox::Ok, this);
    // The path and the error text are inserted as they are; as plain text, a "<" in a file name is
    // shown and not taken for markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
    // Removes the message of an earlier export, which would otherwise read as the success of this
    // one.
    export_status_->clear();
    return false;
  }
  export_status_->setText(done);
  return true;
}

}  // namespace alpha
