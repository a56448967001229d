#pragma once

// The run history: a table of the journal's runs with what each cost per 1000 USDT of
// volume, the selected run's orders with their CSV export, and a chart of the
// cumulative volume and each run's net result. It reads the journal on the GUI thread
// when opened and when asked to reload.

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "core/base/trade_journal.h"
#include "frontend/run_history.h"

class QBarSet;
class QChart;
class QComboBox;
class QChartView;
class QLabel;
class QLineSeries;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace alpha {

class HistoryWindow : public QWidget {
  Q_OBJECT

 public:
  // `source` must outlive the window. Days and times follow `clock` until the user
  // chooses the other.
  explicit HistoryWindow(JournalSource& source, QWidget* parent = nullptr,
                         DayClock clock = DayClock::Exchange);

  // Reads the journal again; false (and an empty window) when its runs cannot be read.
  bool reload();
  // The last reload could read the runs.
  bool readable() const { return readable_; }
  // Runs shown, newest first.
  const RunHistory& history() const { return history_; }
  // Shows the days' table and chart (true) or the runs' (false).
  void show_days_view(bool days);
  // Shows the orders of the run in `row` of the runs table.
  void select_run(int row);
  // Asks for a file and writes the selected run's orders to it.
  void handle_export();
  // Writes the selected run's orders to `path`; a failure is a message box.
  bool export_orders(const QString& path);
  // The same for the table shown, runs or days: the file dialog, then the file.
  void handle_export_table();
  bool export_table(const QString& path);

  // The calendar of the days and times shown ("按日 (UTC)"); the choice box sets it and
  // tells `listener`, which keeps it.
  DayClock day_clock() const { return clock_; }
  void set_day_clock(DayClock clock);
  void set_day_clock_listener(std::function<void(DayClock)> listener) {
    clock_listener_ = std::move(listener);
  }

 private:
  void build_layout();
  void show_runs();
  void show_chart();
  void show_days();
  struct ChartTexts {
    QString title;
    QString volume_axis;
    QString volume_series;
    QString result_set;
  };
  struct ChartPoint {
    QString category;
    Decimal volume;
    Decimal result;
  };
  void draw_chart(const ChartTexts& texts, const std::vector<ChartPoint>& points);
  bool chart_shows_days() const;
  void show_totals();
  void show_orders();
  void name_the_day();
  bool write_csv(const QString& path, const std::string& csv, const QString& done);

  JournalSource& source_;
  RunHistory history_;
  bool readable_ = false;
  JournalId selected_run_ = 0;
  bool has_selection_ = false;
  std::vector<JournalOrder> orders_;
  std::vector<DayFigures> days_;
  DayClock clock_ = DayClock::Exchange;
  std::function<void(DayClock)> clock_listener_;

  QTableWidget* runs_table_ = nullptr;
  QTableWidget* orders_table_ = nullptr;
  QTableWidget* days_table_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QLabel* totals_label_ = nullptr;
  QLabel* orders_label_ = nullptr;
  QLabel* export_status_ = nullptr;
  QPushButton* export_button_ = nullptr;
  QPushButton* export_table_button_ = nullptr;
  QComboBox* clock_combo_ = nullptr;
  QChart* chart_ = nullptr;
  QChartView* chart_view_ = nullptr;
  QLineSeries* volume_series_ = nullptr;
  QBarSet* result_set_ = nullptr;
};

}  // namespace alpha
