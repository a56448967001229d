// The journal's readers, which the history window uses: runs, the orders of a run with
// their execution reports folded in, its fills, and the outcomes and cancels written. All
// on the reading connection.

#include "core/journal/sqlite_journal.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_util.h"
#include "core/journal/sqlite_journal_internal.h"

namespace alpha {
namespace {

int status_rank(std::string_view status) {
  if (status == "NEW") {
    return 0;
  }
  if (status == "PARTIALLY_FILLED" || status == "PENDING_CANCEL") {
    return 1;
  }
  return 2;
}

// One report as read back, with the placement it belongs to (0 when none).
struct StoredReport {
  JournalReport report;
  JournalId order = 0;
};

constexpr const char* kReportColumns =
    "r.order_id, r.side, r.execution_type, r.status, r.last_quantity, r.last_price, "
    "r.cumulative_quantity, r.cumulative_quote, r.commission, r.commission_asset, r.event_ms";

std::optional<JournalReport> read_report(const Statement& row) {
  JournalReport report;
  report.order_id = row.text(0);
  report.side = row.text(1);
  report.execution_type = row.text(2);
  report.status = row.text(3);
  const auto last_quantity = row.decimal(4);
  const auto last_price = row.decimal(5);
  const auto cumulative_quantity = row.decimal(6);
  const auto cumulative_quote = row.decimal(7);
  const auto commission = row.decimal(8);
  if (!last_quantity || !last_price || !cumulative_quantity || !cumulative_quote || !commission) {
    return std::nullopt;
  }
  report.last_quantity = *last_quantity;
  report.last_price = *last_price;
  report.cumulative_quantity = *cumulative_quantity;
  report.cumulative_quote = *cumulative_quote;
  report.commission = *commission;
  report.commission_asset = row.text(9);
  report.event_ms = row.integer(10);
  return report;
}

// Keeps the first report with "l" above zero for each (order, cumulative quantity).
bool is_new_fill(std::set<std::pair<std::string, std::string>>& seen, const JournalReport& r) {
  if (!(r.last_quantity > Decimal(0))) {
    return false;
  }
  return seen.emplace(r.order_id, r.cumulative_quantity.to_string()).second;
}

}  // namespace

std::optional<std::vector<JournalRun>> SqliteJournal::runs() {
  std::lock_guard lock(reader_mutex_);
  Statement s(reader_db_,
              "SELECT id, started_at_ms, token, settings_json, recovery, ended_at_ms, ending, "
              "completed_cycles, volume, result, baseline_holding, baseline_orders FROM runs "
              "ORDER BY id DESC");
  if (!s.ok()) {
    return std::nullopt;
  }
  std::vector<JournalRun> out;
  int step;
  while ((step = s.step()) == SQLITE_ROW) {
    JournalRun run;
    run.id = s.integer(0);
    run.start.started_at_ms = s.integer(1);
    run.start.token = s.text(2);
    run.start.settings_json = s.text(3);
    run.start.recovery = s.integer(4) != 0;
    if (!s.is_null(5)) {
      JournalRunEnd end;
      end.ended_at_ms = s.integer(5);
      end.ending = s.text(6);
      end.completed_cycles = static_cast<int>(s.integer(7));
      const auto volume = s.decimal(8);
      if (!volume) {
        return std::nullopt;
      }
      end.volume = *volume;
      if (!s.is_null(9)) {
        end.result = s.decimal(9);
        if (!end.result) {
          return std::nullopt;
        }
      }
      run.end = std::move(end);
    }
    if (!s.is_null(10)) {
      JournalBaseline baseline;
      const auto holding = s.decimal(10);
      const auto ids = parse_json(s.text(11));
      if (!holding || !ids || !ids->is_array()) {
        return std::nullopt;
      }
      baseline.holding = *holding;
      for (const Json& id : *ids) {
        if (!id.is_string()) {
          return std::nullopt;
        }
        baseline.order_ids.push_back(id.get<std::string>());
      }
      run.baseline = std::move(baseline);
    }
    out.push_back(std::move(run));
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<JournalOrder>> SqliteJournal::orders_of_run(JournalId run_id) {
  std::lock_guard lock(reader_mutex_);
  // One read transaction, so the orders and their reports are of the same moment.
  if (!exec(reader_db_, "BEGIN", nullptr, "")) {
    return std::nullopt;
  }
  struct EndRead {
    sqlite3* db;
    ~EndRead() { exec(db, "COMMIT", nullptr, ""); }
  } end_read{reader_db_};

  Statement s(reader_db_,
              "SELECT id, run_id, cycle, side, price, quantity, placed_at_ms, outcome, order_id "
              "FROM orders WHERE run_id = ? ORDER BY id");
  if (!s.ok()) {
    return std::nullopt;
  }
  s.bind(1, run_id);
  std::vector<JournalOrder> out;
  std::unordered_map<std::string, std::size_t> by_order_id;
  int step;
  while ((step = s.step()) == SQLITE_ROW) {
    JournalOrder order;
    order.id = s.integer(0);
    order.run_id = s.integer(1);
    order.cycle = static_cast<int>(s.integer(2));
    order.side = s.text(3);
    const auto price = s.decimal(4);
    const auto quantity = s.decimal(5);
    if (!price || !quantity) {
      return std::nullopt;
    }
    order.price = *price;
    order.quantity = *quantity;
    order.placed_at_ms = s.integer(6);
    order.outcome = s.text(7);
    order.order_id = s.optional_text(8);
    if (order.order_id) {
      by_order_id.emplace(*order.order_id, out.size());
    }
    out.push_back(std::move(order));
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }

  // Appended piece by piece: GCC 12 at -O2 takes a chain of operator+ for a write out
  // of bounds (-Warray-bounds), which stops the plain build.
  std::string sql = "SELECT ";
  sql += kReportColumns;
  sql +=
      " FROM reports r WHERE r.order_id IN (SELECT order_id FROM orders "
      "WHERE run_id = ? AND order_id IS NOT NULL) ORDER BY r.id";
  Statement r(reader_db_, sql.c_str());
  if (!r.ok()) {
    return std::nullopt;
  }
  r.bind(1, run_id);
  std::vector<int> ranks(out.size(), -1);
  while ((step = r.step()) == SQLITE_ROW) {
    const auto report = read_report(r);
    if (!report) {
      return std::nullopt;
    }
    const auto found = by_order_id.find(report->order_id);
    if (found == by_order_id.end()) {
      continue;
    }
    JournalOrder& order = out[found->second];
    // The running total only grows: a late report of an earlier execution carries the
    // total as it was when it was written.
    if (report->commission > order.commission) {
      order.commission = report->commission;
    }
    int& rank = ranks[found->second];
    const int report_rank = status_rank(report->status);
    const bool further =
        rank < 0 || report->cumulative_quantity > order.filled_quantity ||
        (report->cumulative_quantity == order.filled_quantity && report_rank >= rank);
    if (further) {
      order.status = report->status;
      order.filled_quantity = report->cumulative_quantity;
      order.filled_quote = report->cumulative_quote;
      if (!report->commission_asset.empty()) {
        order.commission_asset = report->commission_asset;
      }
      rank = report_rank;
    }
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<JournalFill>> SqliteJournal::fills_of_run(JournalId run_id) {
  std::lock_guard lock(reader_mutex_);
  // The fills of the run's own orders (placed, or found after a lost reply), whichever
  // run saw them. Reports of the account owner's orders that the run saw are journaled
  // too, but they are not the run's trades.
  std::string sql = "SELECT ";  // appended: see orders_of_run
  sql += kReportColumns;
  sql +=
      ", (SELECT o.id FROM orders o WHERE o.order_id = r.order_id "
      "ORDER BY o.id DESC LIMIT 1) FROM reports r WHERE "
      "r.order_id IN (SELECT order_id FROM orders WHERE run_id = ? AND "
      "order_id IS NOT NULL) ORDER BY r.id";
  Statement r(reader_db_, sql.c_str());
  if (!r.ok()) {
    return std::nullopt;
  }
  r.bind(1, run_id);
  std::vector<JournalFill> out;
  std::set<std::pair<std::string, std::string>> seen;
  // Per order, in the order the reports were written: the running total so far, its
  // latest fill, and growth seen before any fill.
  struct Commission {
    Decimal total;
    std::optional<std::size_t> last_fill;
    Decimal pending;
  };
  std::map<std::string, Commission> commissions;
  int step;
  while ((step = r.step()) == SQLITE_ROW) {
    const auto report = read_report(r);
    if (!report) {
      return std::nullopt;
    }
    Commission& commission = commissions[report->order_id];
    Decimal growth;
    if (report->commission > commission.total) {
      growth = report->commission - commission.total;
      commission.total = report->commission;
    }
    if (!is_new_fill(seen, *report)) {
      // Growth on a report that traded nothing (the estimate of an execution whose
      // report was missed) belongs to the fills already seen.
      if (commission.last_fill) {
        out[*commission.last_fill].commission += growth;
      } else {
        commission.pending += growth;
      }
      continue;
    }
    JournalFill fill;
    fill.order = r.is_null(11) ? 0 : r.integer(11);
    fill.order_id = report->order_id;
    fill.side = report->side;
    fill.price = report->last_price;
    fill.quantity = report->last_quantity;
    fill.commission = commission.pending + growth;
    fill.commission_asset = report->commission_asset;
    fill.at_ms = report->event_ms;
    commission.pending = Decimal(0);
    commission.last_fill = out.size();
    out.push_back(std::move(fill));
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<JournalOutcome>> SqliteJournal::outcomes_of_order(JournalId order) {
  std::lock_guard lock(reader_mutex_);
  Statement s(reader_db_,
              "SELECT outcome, order_id, at_ms FROM outcomes WHERE order_ref = ? ORDER BY id");
  if (!s.ok()) {
    return std::nullopt;
  }
  s.bind(1, order);
  std::vector<JournalOutcome> out;
  int step;
  while ((step = s.step()) == SQLITE_ROW) {
    out.push_back({s.text(0), s.optional_text(1), s.integer(2)});
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<JournalCancel>> SqliteJournal::cancels_of_run(JournalId run_id) {
  std::lock_guard lock(reader_mutex_);
  Statement s(reader_db_,
              "SELECT order_id, accepted, at_ms FROM cancels WHERE run_id = ? ORDER BY id");
  if (!s.ok()) {
    return std::nullopt;
  }
  s.bind(1, run_id);
  std::vector<JournalCancel> out;
  int step;
  while ((step = s.step()) == SQLITE_ROW) {
    out.push_back({s.text(0), s.integer(1) != 0, s.integer(2)});
  }
  if (step != SQLITE_DONE) {
    return std::nullopt;
  }
  return out;
}

}  // namespace alpha
