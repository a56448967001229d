#pragma once

// What the history window shows of the trade journal, computed without Qt: per-run
// figures (volume, fees, net result, cost per 1000 USDT of volume), the cumulative
// volume over runs, and the CSV export of a run's orders.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/decimal.h"
#include "core/base/run_result.h"
#include "core/base/trade_journal.h"

namespace alpha {

// The quote asset every figure is counted in.
inline constexpr const char* HISTORY_QUOTE_ASSET = "USDT";

struct RunFigures {
  JournalId id = 0;
  JournalTime started_at_ms = 0;
  std::string token;
  bool recovery = false;
  bool ended = false;  // the run wrote its end
  std::string ending;  // the final state's name; "" when the run never ended
  // Completed cycles from the run's end; without an end, the cycles (1 and up) in which
  // a sell traded something.
  int cycles = 0;
  // USDT traded: the end's figure, or without an end the buy fills' value, which is what
  // the window's summary counts.
  Decimal volume;
  // Commissions in USDT: USDT ones as they are, the token's at their fill's price.
  Decimal fees;
  // An execution of an order is missing (its fills add up to less than its last "z"),
  // or a buy counted without reports: `fees` leaves its commission out, an estimate.
  bool fees_estimated = false;
  // Commission assets that could not be valued (neither USDT nor the token): left out of
  // `fees`, so `fees` is then a lower bound.
  std::vector<std::string> unvalued_fee_assets;
  // The run's result. When the run's end knows it, that figure (what its own fills
  // realised; runs of earlier versions wrote the funding balance's change there);
  // otherwise an estimate from the fills (sells minus buys minus USDT commissions, plus
  // the token still held from the run's own fills at the last fill price), marked by
  // `result_estimated`. Nothing when there is neither an end's result nor any fill.
  std::optional<Decimal> result;
  bool result_estimated = false;
  // What the fills realised: sells minus buys minus USDT commissions, the tokens still
  // held left out.
  Decimal realised;
  // -result / volume * 1000, exact; nothing without a result or with no volume.
  std::optional<Decimal> cost_per_1000;
};

// The figures of one run from what the journal holds of it.
RunFigures run_figures(const JournalRun& run, const std::vector<JournalOrder>& orders,
                       const std::vector<JournalFill>& fills);

// What a run's fills leave held of its token: bought minus sold minus the commissions
// paid in the token.
Decimal tokens_held_by_fills(const std::vector<JournalFill>& fills, const std::string& token);

// The run's own fills summed by the one rule the engine uses too.
FillSums fill_sums(const std::vector<JournalFill>& fills, const std::string& token);

// The history as the window shows it.
struct RunHistory {
  std::vector<RunFigures> runs;  // newest first, as the journal lists them
  // Runs whose figures could not be read in full (orders or fills unreadable): shown
  // with what their end says.
  std::vector<JournalId> incomplete;
};

// Nothing when the list of runs cannot be read.
std::optional<RunHistory> load_run_history(JournalSource& source);

// Cumulative volume after each run, oldest run first, from runs listed newest first.
std::vector<Decimal> cumulative_volume_series(const std::vector<RunFigures>& newest_first);

// Over all runs with a result: the summed volume, the summed result and its cost per
// 1000 USDT; `estimated` when an estimated result is among them.
struct HistoryTotals {
  Decimal volume;
  Decimal result;
  std::optional<Decimal> cost_per_1000;
  bool estimated = false;
  int runs_counted = 0;
};
HistoryTotals history_totals(const std::vector<RunFigures>& runs);

// Which calendar the history's days and times follow: the exchange's, which counts its
// days (daily volume, its activity figures) in UTC, or the machine's own. The
// exchange's is the default: in China its day begins at 08:00 local time.
enum class DayClock { Exchange, Local };
// The setting's text ("utc" or "local"); anything else reads as the exchange's.
DayClock day_clock_from_setting(std::string_view setting);
std::string_view day_clock_setting(DayClock clock);
// How the window names the day: "UTC" or "本地时间".
std::string day_clock_name(DayClock clock);

// The runs of each calendar day, by their start; newest day first.
struct DayFigures {
  std::string day;  // "2026-12-17"
  int runs = 0;
  Decimal volume;
  Decimal fees;
  bool fees_estimated = false;  // a run's fees among them are an estimate
  Decimal result;               // summed over the runs with a result
  int runs_with_result = 0;
  bool estimated = false;
  std::optional<Decimal> cost_per_1000;  // over the runs with a result
};
// "YYYY-MM-DD" of a time in the machine's local time zone (TZ), and in UTC.
std::string local_day(JournalTime ms);
std::string utc_day(JournalTime ms);
// "YYYY-MM-DD" of a time on `clock`'s calendar.
std::string day_on(DayClock clock, JournalTime ms);
// "YYYY-MM-DD HH:MM:SS" on `clock`'s calendar, with ".mmm" when `millis`.
std::string time_on(DayClock clock, JournalTime ms, bool millis = false);
// `day_of` names a run's day.
std::vector<DayFigures> day_figures(const std::vector<RunFigures>& newest_first,
                                    const std::function<std::string(JournalTime)>& day_of);
std::vector<DayFigures> day_figures(const std::vector<RunFigures>& newest_first, DayClock clock);
// Volume of the runs started on `day`.
Decimal volume_of_day(const std::vector<RunFigures>& runs, const std::string& day,
                      const std::function<std::string(JournalTime)>& day_of);
// Volume of the runs started on the day of `now_ms` ("今日") on `clock`'s calendar.
Decimal volume_of_today(const std::vector<RunFigures>& runs, JournalTime now_ms, DayClock clock);

// The window's words for a run's ending ("成功完成", "未结束" when it never ended, ...)
// and a placement's outcome ("已下单", ...); a word the program does not know is shown
// as it is, marked.
std::string ending_text(const RunFigures& run);
std::string outcome_text(std::string_view outcome);

// Display text of a USDT amount or a cost: two places, half-even; "-" for nothing.
std::string format_money(const std::optional<Decimal>& value);

// ISO 8601 in UTC with milliseconds: "2026-12-16T09:47:56.123Z".
std::string format_iso8601_utc(JournalTime ms);

// The history's three tables as the window shows them and as CSV. Each table's column
// names are the window's own; the time and day columns name the calendar
// ("开始时间 (UTC)"). The CSV files carry a few columns more at their end (what the window
// marks inside a cell).
std::vector<std::string> runs_columns(DayClock clock);
std::vector<std::string> days_columns(DayClock clock);
std::vector<std::string> orders_columns(DayClock clock);

// CSV (RFC 4180) that a spreadsheet on a Chinese desktop opens as UTF-8: a UTF-8
// byte-order mark, the header line, then one line per row in the given order, every
// line ending in CRLF. Times and days on `clock`'s calendar. A field holding a comma, a
// double quote, CR or LF is quoted, its quotes doubled. Texts from outside (the token,
// the exchange's side, status, order id, assets, an unknown ending) that start with '=',
// '+', '-', '@', tab or CR get a leading "'" so that a spreadsheet never runs them as a
// formula; numbers, negative ones too, and times are written unguarded.
inline constexpr std::string_view CSV_BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// Runs: figures in exact decimals (the cost with two places), "未知" for a result not
// known, then "净结果为估算" (是/否), the commission assets left unvalued and
// "手续费为估算" (是/否).
std::string runs_csv(const std::vector<RunFigures>& runs, DayClock clock);
// Days: figures in exact decimals (the cost with two places), then "净结果为估算" and
// "手续费为估算".
std::string days_csv(const std::vector<DayFigures>& days, DayClock clock);
// A run's orders: decimals as the journal holds them (the exchange's text), times with
// milliseconds, the outcome in the window's words, an unknown order id an empty field.
std::string orders_csv(const std::vector<JournalOrder>& orders, DayClock clock);

}  // namespace alpha
