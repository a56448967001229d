/*
 * Turns journaled runs, orders and fills into figures per run, per day and overall, and into the
 * texts and CSV exports that show them. load_run_history reads the runs from a JournalSource and
 * passes each through run_figures; the resulting RunFigures feed the day figures, the totals, the
 * volume series and runs_csv. Figures that rest on assumed values carry an estimated flag, which
 * the sums pass on. Times become text through time_on, where DayClock picks UTC or local time. No
 * state is kept between calls.
 */
#include "frontend/run_history.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string_view>

namespace alpha {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day comes
  // last, so it shifts no month after it.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
  // lowered first: -1 gives -146097 / 146097 = -1, not 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Year within the era, 0 to 399. The corrections take out the leap days so that a plain division
  // by 365 lands on the right year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: 0 is March, 10 is January. For 1970-01-01, doe is 135080, yoe 369
  // and doy 306, so mp is 1532 / 153 = 10, which gives day 1 and month 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began the year before, so they add
  // one: 369 + 4 * 400 + 1 = 1970.
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// Rounds down where C++ division rounds toward zero. Times before 1970 need this: -1 ms gives
// second -1 with 999 ms left over, not second 0 with -1 ms.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0)))
    --q;
  return q;
}

// Pads with zeros on the left up to `width` and never cuts a longer number: 7 at width 3 gives
// "007". Values should not be negative, since the minus sign counts toward the width and would
// come after the zeros.
void append_number(std::string& out, std::int64_t value, int width) {
  // Large enough for any 64-bit value, whose longest form is 20 characters with the sign, so
  // to_chars cannot run out of room.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  const auto length = static_cast<int>(end - buffer);
  for (int i = length; i < width; ++i)
    out += '0';
  out.append(buffer, end);
}

void append_field(std::string& line, const std::string& field) {
  // ";" too: a spreadsheet whose list separator it is would split the field there.
  if (field.find_first_of(",;\"\r\n") == std::string::npos) {
    line += field;
    return;
  }
  // Inside a quoted field each quote is doubled, so a"b is written as "a""b". Line breaks may then
  // stay in the field without ending the row.
  line += '"';
  for (char c : field) {
    if (c == '"')
      line += '"';
    line += c;
  }
  line += '"';
}

// A spreadsheet takes a cell that starts with one of these for a formula; the
// exchange's texts get a leading quote so that they stay text. The same after every
// separator inside the text: a spreadsheet that splits at another one than ours would
// start a cell there.
std::string guarded_text(const std::string& text) {
  constexpr std::string_view kFormulaStart = "=+-@\t\r";
  constexpr std::string_view kSeparators = ",;\t|";
  std::string out;
  out.reserve(text.size() + 1);
  // The start of the text counts as the start of a cell. "=1,+2" becomes "'=1,'+2": one quote for
  // the first character and one for the character after the comma.
  bool cell_start = true;
  for (char c : text) {
    if (cell_start && kFormulaStart.find(c) != std::string_view::npos)
      out += '\'';
    out += c;
    // A tab is in both lists, so it can get a quote itself and still open a new cell for the
    // character after it.
    cell_start = kSeparators.find(c) != std::string_view::npos;
  }
  return out;
}

}  // namespace

// Adds the fills up in the order given. The quote amount is worked out as price times quantity,
// and a fill whose side is neither BUY nor SELL is left out entirely.
FillSums fill_sums(const std::vector<JournalFill>& fills, const std::string& token) {
  FillSums sums;
  for (const auto& fill : fills) {
    if (fill.side != "BUY" && fill.side != "SELL")
      continue;
    add_fill_line(sums,
                  {fill.side == "BUY", fill.quantity, fill.price * fill.quantity, fill.price,
                   fill.commission, fill.commission_asset},
                  token);
  }
  return sums;
}

Decimal tokens_held_by_fills(const std::vector<JournalFill>& fills, const std::string& token) {
  return tokens_held(fill_sums(fills, token));
}

RunFigures run_figures(const JournalRun& run, const std::vector<JournalOrder>& orders,
                       const std::vector<JournalFill>& fills) {
  RunFigures figures;
  figures.id = run.id;
  figures.started_at_ms = run.start.started_at_ms;
  figures.token = run.start.token;
  figures.recovery = run.start.recovery;

  // Fills name only their order, so the cycle of a sale has to be looked up through it.
  std::map<JournalId, int> cycle_of_order;
  for (const auto& order : orders)
    cycle_of_order[order.id] = order.cycle;

  std::optional<Decimal> last_price;
  JournalTime last_at = 0;
  // A set, because one cycle may sell in several partial fills and must count once. Sales of an
  // unknown order or of a cycle below 1 do not count.
  std::set<int> sold_cycles;
  for (const auto& fill : fills) {
    if (fill.side == "SELL") {
      const auto cycle = cycle_of_order.find(fill.order);
      if (cycle != cycle_of_order.end() && cycle->second >= 1)
        sold_cycles.insert(cycle->second);
    }
    // Keeps the price of the latest fill by time, whatever the order of the list. On equal times
    // the later entry wins because of >=.
    if (!last_price || fill.at_ms >= last_at) {
      last_price = fill.price;
      last_at = fill.at_ms;
    }
  }
  // Later steps share these sums, so the assumed buys must be added below before fees, realised
  // result and buy volume are read.
  FillSums sums = fill_sums(fills, run.start.token);
  // A buy whose reply was lost and that the account showed filled has no report: its
  // limit value stands in, and the figures are estimates from then on.
  bool estimated = false;
  for (const auto& order : orders) {
    if (order.side == "BUY" && order.outcome == JOURNAL_FOUND && !order.order_id) {
      add_fill_line(
          sums,
          {true, order.quantity, order.quantity * order.price, order.price, Decimal(0), "USDT"},
          run.start.token);
      estimated = true;
    }
  }
  // An order whose reports skip an execution ("z" grows by more than the "l" seen) has
  // a commission nobody journaled.
  std::map<JournalId, Decimal> filled_by_fills;
  for (const auto& fill : fills)
    filled_by_fills[fill.order] += fill.quantity;
  // Only orders with an order id are checked. With filled_quantity 10 and fills of 4 and 3, 7 < 10
  // marks the fees as estimated; an order without fills counts as 0 seen.
  bool execution_missing = false;
  for (const auto& order : orders) {
    const auto it = filled_by_fills.find(order.id);
    const Decimal seen = it == filled_by_fills.end() ? Decimal(0) : it->second;
    if (order.order_id && seen < order.filled_quantity)
      execution_missing = true;
  }
  figures.fees = fees_in_usdt(sums);
  figures.fees_estimated = estimated || execution_missing;
  figures.unvalued_fee_assets.assign(sums.unvalued_fee_assets.begin(),
                                     sums.unvalued_fee_assets.end());
  figures.realised = realised_result(sums);
  const Decimal buy_quote = sums.buy_quote;

  // The end record takes precedence over anything derived. Without one, cycles are those that sold
  // something, and volume is the quote amount bought, assumed buys included.
  if (run.end) {
    figures.ended = true;
    figures.ending = run.end->ending;
    figures.cycles = run.end->completed_cycles;
    figures.volume = run.end->volume;
    figures.result = run.end->result;
  } else {
    figures.cycles = static_cast<int>(sold_cycles.size());
    figures.volume = buy_quote;
  }
  // Also reached by an ended run whose record holds no result. With no fill there is no price to
  // value the tokens at, and the result stays empty.
  if (!figures.result && last_price) {
    figures.result = result_at_price(sums, *last_price);
    figures.result_estimated = true;
  }
  // Can set the flag while the result is still empty, when an assumed buy is the run's only trade.
  // Readers therefore test `result` before they use the flag.
  if (estimated && !run.end)
    figures.result_estimated = true;
  if (figures.result)
    figures.cost_per_1000 = cost_per_1000(*figures.result, figures.volume);
  return figures;
}

// Returns nothing only when the list of runs cannot be read. A run whose orders or fills cannot be
// read stays in the history and has its id listed in `incomplete`.
std::optional<RunHistory> load_run_history(JournalSource& source) {
  auto runs = source.runs();
  if (!runs)
    return std::nullopt;
  RunHistory history;
  history.runs.reserve(runs->size());
  for (const auto& run : *runs) {
    auto orders = source.orders_of_run(run.id);
    auto fills = source.fills_of_run(run.id);
    if (!orders || !fills)
      history.incomplete.push_back(run.id);
    // An unreadable list is treated as empty, so an ended run still shows the cycles, volume and
    // result of its end record, while its fees lack whatever was not read.
    history.runs.push_back(run_figures(run, orders ? *orders : std::vector<JournalOrder>{},
                                       fills ? *fills : std::vector<JournalFill>{}));
  }
  return history;
}

// Takes runs newest first but returns the running total oldest first, hence the reverse walk:
// volumes 5, 3 give 3, 8.
std::vector<Decimal> cumulative_volume_series(const std::vector<RunFigures>& newest_first) {
  std::vector<Decimal> series;
  series.reserve(newest_first.size());
  Decimal total;
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    total += it->volume;
    series.push_back(total);
  }
  return series;
}

// A run without a result is skipped with its volume too; otherwise that volume would make the cost
// per 1000 look lower than it was.
HistoryTotals history_totals(const std::vector<RunFigures>& runs) {
  HistoryTotals totals;
  for (const auto& run : runs) {
    if (!run.result)
      continue;
    totals.volume += run.volume;
    totals.result += *run.result;
    totals.estimated = totals.estimated || run.result_estimated;
    ++totals.runs_counted;
  }
  totals.cost_per_1000 = cost_per_1000(totals.result, totals.volume);
  return totals;
}

// Anything but "local" means the exchange's clock, so an empty or unknown setting falls back to
// UTC. The two values written by day_clock_setting read back unchanged.
DayClock day_clock_from_setting(std::string_view setting) {
  return setting == "local" ? DayClock::Local : DayClock::Exchange;
}

std::string_view day_clock_setting(DayClock clock) {
  return clock == DayClock::Local ? "local" : "utc";
}

std::string day_clock_name(DayClock clock) {
  return clock == DayClock::Local ? "本地时间" : "UTC";
}

std::string local_day(JournalTime ms) {
  return day_on(DayClock::Local, ms);
}

std::string utc_day(JournalTime ms) {
  return day_on(DayClock::Exchange, ms);
}

// Takes the date from the front of time_on's "YYYY-MM-DD hh:mm:ss", so a change to that layout
// breaks the grouping by day.
std::string day_on(DayClock clock, JournalTime ms) {
  return time_on(clock, ms).substr(0, 10);
}

std::string time_on(DayClock clock, JournalTime ms, bool millis) {
  const std::int64_t seconds = floor_div(ms, 1000);
  std::string text;
  if (clock == DayClock::Exchange) {
    // Keeps the 19 characters up to the seconds and puts a space in place of the "T" at index 10,
    // to match the local form below.
    text = format_iso8601_utc(ms).substr(0, 19);
    text[10] = ' ';
  } else {
    const auto t = static_cast<std::time_t>(seconds);
    // Cleared first so that the fields hold defined values even if localtime_r fails. That call
    // fills the caller's own struct, where localtime would share one between threads.
    std::tm local{};
    ::localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    append_number(text, local.tm_year + 1900, 4);
    text += '-';
    append_number(text, local.tm_mon + 1, 2);
    text += '-';
    append_number(text, local.tm_mday, 2);
    text += ' ';
    append_number(text, local.tm_hour, 2);
    text += ':';
    append_number(text, local.tm_min, 2);
    text += ':';
    append_number(text, local.tm_sec, 2);
  }
  if (millis) {
    text += '.';
    // `seconds` was rounded down, so the rest is 0 to 999 even before 1970.
    append_number(text, ms - seconds * 1000, 3);
  }
  return text;
}

// Groups runs by the text `day_of` gives for their start. The final sort compares those texts, so
// they must sort in date order, as YYYY-MM-DD does.
std::vector<DayFigures> day_figures(const std::vector<RunFigures>& newest_first,
                                    const std::function<std::string(JournalTime)>& day_of) {
  std::vector<DayFigures> days;
  // Holds positions rather than pointers, since push_back may move the entries of `days`.
  std::map<std::string, std::size_t> index;
  // Volume of runs with a result, kept apart from the day's full volume. With 1000 USDT in a run
  // with a result and 500 in one without, the day shows 1500 but its cost per 1000 is taken over
  // 1000.
  std::map<std::string, Decimal> counted_volume;
  for (const auto& run : newest_first) {
    const std::string day = day_of(run.started_at_ms);
    // For a day already known, emplace changes nothing and returns the stored position; for a new
    // one it stores the index that push_back is about to fill.
    auto [it, added] = index.emplace(day, days.size());
    if (added)
      days.push_back(DayFigures{day});
    DayFigures& figures = days[it->second];
    ++figures.runs;
    figures.volume += run.volume;
    figures.fees += run.fees;
    figures.fees_estimated = figures.fees_estimated || run.fees_estimated;
    if (run.result) {
      figures.result += *run.result;
      ++figures.runs_with_result;
      figures.estimated = figures.estimated || run.result_estimated;
      counted_volume[day] += run.volume;
    }
  }
  // A day on which no run has a result has no entry here, and its cost stays unset.
  for (auto& figures : days) {
    if (const auto it = counted_volume.find(figures.day); it != counted_volume.end())
      figures.cost_per_1000 = cost_per_1000(figures.result, it->second);
  }
  // A clock set back can list an older day first; the newest day leads.
  std::stable_sort(days.begin(), days.end(),
                   [](const DayFigures& a, const DayFigures& b) { return a.day > b.day; });
  return days;
}

std::vector<DayFigures> day_figures(const std::vector<RunFigures>& newest_first, DayClock clock) {
  return day_figures(newest_first, [clock](JournalTime ms) { return day_on(clock, ms); });
}

// The current time and the run starts go through the same clock; mixing two would put runs near
// midnight on the wrong day.
Decimal volume_of_today(const std::vector<RunFigures>& runs, JournalTime now_ms, DayClock clock) {
  return volume_of_day(runs, day_on(clock, now_ms),
                       [clock](JournalTime ms) { return day_on(clock, ms); });
}

Decimal volume_of_day(const std::vector<RunFigures>& runs, const std::string& day,
                      const std::function<std::string(JournalTime)>& day_of) {
  Decimal volume;
  for (const auto& run : runs) {
    // A run counts in full for the day it started on, even if it goes on past midnight.
    if (day_of(run.started_at_ms) == day)
      volume += run.volume;
  }
  return volume;
}

// `ended` is tested first because run_figures fills `ending` only from an end record. An ending
// without a text of its own is shown raw in brackets, so it is not lost.
std::string ending_text(const RunFigures& run) {
  std::string text;
  if (!run.ended)
    text = "未结束";
  else if (run.ending == "STOPPED_SUCCESS")
    text = "成功完成";
  else if (run.ending == "STOPPED_FATAL_ERROR")
    text = "异常终止";
  else if (run.ending == "STOPPED_NETWORK_ERROR")
    text = "网络中断";
  else if (run.ending == "STOPPED_AWAITING_FUNDS")
    text = "余额不足";
  else if (run.ending == "STOPPED_LOSS_LIMIT")
    text = "达到亏损上限";
  else if (run.ending == "STOPPED_LOGIN_EXPIRED")
    text = "登录已失效";
  else if (run.ending == "RECOVERED")
    text = "已恢复";
  else
    text = "其他 (" + run.ending + ")";
  return run.recovery ? "恢复: " + text : text;
}

// No outcome gives "-", and an unrecognised one is shown as it was journaled.
std::string outcome_text(std::string_view outcome) {
  if (outcome == JOURNAL_PLACED)
    return "已下单";
  if (outcome == JOURNAL_UNKNOWN)
    return "未知";
  if (outcome == JOURNAL_FOUND)
    return "已找到";
  if (outcome == JOURNAL_REFUSED)
    return "被拒绝";
  if (outcome == JOURNAL_ABSENT)
    return "未找到";
  if (outcome.empty())
    return "-";
  return "其他 (" + std::string(outcome) + ")";
}

std::string format_money(const std::optional<Decimal>& value) {
  return value ? value->to_fixed(2) : std::string("-");
}

// Splits by rounding down at both steps, so -1 ms gives 1969-12-31T23:59:59.999Z. time_on cuts
// this text at fixed positions and depends on its layout.
std::string format_iso8601_utc(JournalTime ms) {
  const std::int64_t seconds = floor_div(ms, 1000);
  const std::int64_t millis = ms - seconds * 1000;
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t second_of_day = seconds - days * 86400;
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  civil_from_days(days, year, month, day);
  std::string text;
  append_number(text, year, 4);
  text += '-';
  append_number(text, month, 2);
  text += '-';
  append_number(text, day, 2);
  text += 'T';
  append_number(text, second_of_day / 3600, 2);
  text += ':';
  append_number(text, second_of_day / 60 % 60, 2);
  text += ':';
  append_number(text, second_of_day % 60, 2);
  text += '.';
  append_number(text, millis, 3);
  text += 'Z';
  return text;
}

namespace {

std::string with_clock(const char* name, DayClock clock) {
  return std::string(name) + " (" + day_clock_name(clock) + ")";
}

// One CSV line from its fields, CRLF at its end.
class CsvLine {
 public:
  CsvLine& operator<<(const std::string& field) {
    if (!first_)
      line_ += ',';
    first_ = false;
    append_field(line_, field);
    return *this;
  }
  // Moves the text out, so a line can be ended once and must not be used afterwards.
  std::string end() { return std::move(line_) + "\r\n"; }

 private:
  std::string line_;
  bool first_ = true;
};

// The byte order mark has to be the very first bytes of the export; spreadsheets use it to
// recognise UTF-8, which the Chinese headings need.
std::string csv_start(const std::vector<std::string>& columns) {
  CsvLine header;
  for (const auto& column : columns)
    header << column;
  return std::string(CSV_BYTE_ORDER_MARK) + header.end();
}

std::string yes_no(bool value) {
  return value ? "是" : "否";
}

}  // namespace

// runs_csv writes its fields in this order, so a column added or moved here needs the same change
// there.
std::vector<std::string> runs_columns(DayClock clock) {
  return {with_clock("开始时间", clock),
          "代币",
          "轮次",
          "成交量 (USDT)",
          "手续费 (USDT)",
          "净结果 (USDT)",
          "每1000 USDT成本",
          "结束状态"};
}

// days_csv writes its fields in this order and must change along with it.
std::vector<std::string> days_columns(DayClock clock) {
  return {with_clock("日期", clock), "运行次数",      "成交量 (USDT)",
          "手续费 (USDT)",           "净结果 (USDT)", "每1000 USDT成本"};
}

// orders_csv uses these columns as they are, with one field for each in the same order.
std::vector<std::string> orders_columns(DayClock clock) {
  return {with_clock("下单时间", clock),
          "轮次",
          "方向",
          "价格",
          "数量",
          "结果",
          "订单号",
          "状态",
          "成交数量",
          "成交额",
          "手续费",
          "手续费币种"};
}

std::string runs_csv(const std::vector<RunFigures>& runs, DayClock clock) {
  auto columns = runs_columns(clock);
  // These three columns exist only in the export and match the last three fields of each row.
  columns.emplace_back("净结果为估算");
  columns.emplace_back("未计价的手续费币种");
  columns.emplace_back("手续费为估算");
  std::string csv = csv_start(columns);
  for (const auto& run : runs) {
    std::string unvalued;
    // Joined with spaces, which guarded_text does not treat as a separator, so only the start of
    // the whole list can get a quote.
    for (const auto& asset : run.unvalued_fee_assets)
      unvalued += (unvalued.empty() ? "" : " ") + asset;
    CsvLine line;
    // Amounts keep their full precision and only the cost is rounded. The estimate column says yes
    // only when there is a result, since the flag can be set without one.
    line << time_on(clock, run.started_at_ms) << guarded_text(run.token)
         << std::to_string(run.cycles) << run.volume.to_string() << run.fees.to_string()
         << (run.result ? run.result->to_string() : std::string("未知"))
         << (run.cost_per_1000 ? run.cost_per_1000->to_fixed(2) : std::string("-"))
         << guarded_text(ending_text(run)) << yes_no(run.result && run.result_estimated)
         << guarded_text(unvalued) << yes_no(run.fees_estimated);
    csv += line.end();
  }
  return csv;
}

std::string days_csv(const std::vector<DayFigures>& days, DayClock clock) {
  auto columns = days_columns(clock);
  columns.emplace_back("净结果为估算");
  columns.emplace_back("手续费为估算");
  std::string csv = csv_start(columns);
  for (const auto& day : days) {
    // A day's result of 0 may be a real total or mean that no run had one; runs_with_result tells
    // them apart, and the second case is written as unknown.
    CsvLine line;
    line << day.day << std::to_string(day.runs) << day.volume.to_string() << day.fees.to_string()
         << (day.runs_with_result > 0 ? day.result.to_string() : std::string("未知"))
         << (day.cost_per_1000 ? day.cost_per_1000->to_fixed(2) : std::string("-"))
         << yes_no(day.runs_with_result > 0 && day.estimated) << yes_no(day.fees_estimated);
    csv += line.end();
  }
  return csv;
}

std::string orders_csv(const std::vector<JournalOrder>& orders, DayClock clock) {
  std::string csv = csv_start(orders_columns(clock));
  for (const auto& order : orders) {
    // Placing times carry milliseconds, which tell apart orders placed within one second. An empty
    // outcome stays an empty cell, because the "-" from outcome_text would come out of
    // guarded_text as "'-".
    CsvLine line;
    // Numbers go out as they are (a negative one stays a number); texts are guarded.
    line << time_on(clock, order.placed_at_ms, true) << std::to_string(order.cycle)
         << guarded_text(order.side) << order.price.to_string() << order.quantity.to_string()
         << (order.outcome.empty() ? std::string() : guarded_text(outcome_text(order.outcome)))
         << guarded_text(order.order_id.value_or("")) << guarded_text(order.status)
         << order.filled_quantity.to_string() << order.filled_quote.to_string()
         << order.commission.to_string() << guarded_text(order.commission_asset);
    csv += line.end();
  }
  return csv;
}

}  // namespace alpha
