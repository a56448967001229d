// Takes the README's picture of the history window, built from a made-up journal of
// eight runs (the sixth never ended, the last stopped at its loss limit), and with a
// second file the same window showing days:
//   xvfb-run -a -s "-screen 0 1280x800x24" gui_history_screenshot docs/history-window.png
//       docs/history-days.png

#include <QApplication>
#include <QPixmap>
#include <QTableWidget>
#include <QTest>
#include <cstdio>
#include <string>

#include "gui/window/history_window.h"
#include "support/memory_journal.h"

namespace {

using alpha::Decimal;
using alpha::JournalId;
using alpha::JournalRunEnd;
using alpha::JournalTime;
using alpha::test::journal_fill;
using alpha::test::journal_order;
using alpha::test::journal_run;

int fail(const char* what) {
  std::fprintf(stderr, "gui_history_screenshot: %s\n", what);
  return 1;
}

std::string text(const Decimal& value) {
  return value.to_string();
}

// Runs of `cycles` buy/sell pairs of 10 USDT at prices drifting down a little each sale.
alpha::test::MemoryJournal demo_journal() {
  alpha::test::MemoryJournal journal;
  const int cycles_of[] = {5, 8, 12, 6, 10, 4, 15, 9};
  JournalTime start = alpha::test::kRun1Start;
  JournalId order_id = 100;
  for (int r = 0; r < 8; ++r) {
    const JournalId run_id = r + 1;
    auto run = journal_run(run_id, start);
    const int cycles = cycles_of[r];
    Decimal volume;
    Decimal result;
    const Decimal buy_price("0.5000");
    const Decimal sell_price = Decimal("0.4995") - Decimal(r % 3) * Decimal("0.0001");
    for (int c = 1; c <= cycles; ++c) {
      const JournalTime at = start + c * 20'000;
      const Decimal quantity("20");
      const Decimal commission("0.02");  // in the token, 0.1 %
      const Decimal sold = quantity - commission;
      const std::string buy_quote = text(buy_price * quantity);
      const std::string sell_quote = text(sell_price * sold);
      const JournalId buy_id = ++order_id;
      const JournalId sell_id = ++order_id;
      journal.orders[run_id].push_back(
          journal_order(buy_id, run_id, c, "BUY", text(buy_price).c_str(), "20", at,
                        std::to_string(5000 + buy_id).c_str(), "FILLED", "20", buy_quote.c_str(),
                        "0.02", "KOGE"));
      journal.fills[run_id].push_back(
          journal_fill(buy_id, "BUY", text(buy_price).c_str(), "20", "0.02", "KOGE", at + 300));
      journal.orders[run_id].push_back(
          journal_order(sell_id, run_id, c, "SELL", text(sell_price).c_str(), text(sold).c_str(),
                        at + 2000, std::to_string(5000 + sell_id).c_str(), "FILLED",
                        text(sold).c_str(), sell_quote.c_str(), "0.00998", "USDT"));
      journal.fills[run_id].push_back(journal_fill(sell_id, "SELL", text(sell_price).c_str(),
                                                   text(sold).c_str(), "0.00998", "USDT",
                                                   at + 2300));
      volume += buy_price * quantity;
      result += sell_price * sold - buy_price * quantity - Decimal("0.00998");
    }
    if (r != 5)
      run.end =
          JournalRunEnd{start + cycles * 20'000 + 15'000,
                        r == 7 ? "STOPPED_LOSS_LIMIT" : "STOPPED_SUCCESS", cycles, volume, result};
    journal.runs_newest_first.insert(journal.runs_newest_first.begin(), run);
    start += 7 * 3'600'000;
  }
  return journal;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3)
    return fail("usage: gui_history_screenshot OUTPUT.png [DAYS.png]");
  QApplication app(argc, argv);
  auto journal = demo_journal();
  alpha::HistoryWindow window(journal);
  window.resize(1200, 680);
  window.show();
  // The run that never ended, so that its estimate shows in the orders' title.
  window.findChild<QTableWidget*>("history_runs_table")->setCurrentCell(2, 0);
  QTest::qWait(300);  // the chart's first layout
  if (!window.grab().save(QString::fromLocal8Bit(argv[1])))
    return fail("cannot write the PNG");
  if (argc == 3) {
    window.show_days_view(true);
    QTest::qWait(300);
    if (!window.grab().save(QString::fromLocal8Bit(argv[2])))
      return fail("cannot write the days' PNG");
  }
  return 0;
}
