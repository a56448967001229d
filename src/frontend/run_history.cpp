#include "frontend/run_history.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

namespace alpha {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0)))
    --q;
  return q;
}

void append_number(std::string& out, std::int64_t value, int width) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  const auto length = static_cast<int>(end - buffer);
  for (int i = length; i < width; ++i)
    out += '0';
  out.append(buffer, end);
}

void append_field(std::string& line, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    line += field;
    return;
  }
  line += '"';
  for (char c : field) {
    if (c == '"')
      line += '"';
    line += c;
  }
  line += '"';
}

// A spreadsheet takes a cell that starts with one of these for a formula; the
// exchange's texts get a leading quote so that they stay text.
std::string guarded_text(const std::string& text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
    return "'" + text;
  return text;
}

}  // namespace

Decimal tokens_held_by_fills(const std::vector<JournalFill>& fills, const std::string& token) {
  Decimal held;
  for (const auto& fill : fills) {
    if (fill.side == "BUY")
      held += fill.quantity;
    else if (fill.side == "SELL")
      held -= fill.quantity;
    if (!token.empty() && fill.commission_asset == token)
      held -= fill.commission;
  }
  return held;
}

std::optional<Decimal> cost_per_1000(const Decimal& result, const Decimal& volume) {
  if (volume.is_zero())
    return std::nullopt;
  return -result / volume * Decimal(1000);
}

RunFigures run_figures(const JournalRun& run, const std::vector<JournalOrder>& orders,
                       const std::vector<JournalFill>& fills) {
  RunFigures figures;
  figures.id = run.id;
  figures.started_at_ms = run.start.started_at_ms;
  figures.token = run.start.token;
  figures.recovery = run.start.recovery;

  std::map<JournalId, int> cycle_of_order;
  for (const auto& order : orders)
    cycle_of_order[order.id] = order.cycle;

  Decimal buy_quote;
  Decimal sell_quote;
  Decimal usdt_commission;
  std::optional<Decimal> last_price;
  JournalTime last_at = 0;
  std::set<std::string> unvalued;
  std::set<int> sold_cycles;
  for (const auto& fill : fills) {
    const Decimal value = fill.price * fill.quantity;
    if (fill.side == "BUY") {
      buy_quote += value;
    } else if (fill.side == "SELL") {
      sell_quote += value;
      const auto cycle = cycle_of_order.find(fill.order);
      if (cycle != cycle_of_order.end() && cycle->second >= 1)
        sold_cycles.insert(cycle->second);
    }
    if (!fill.commission.is_zero()) {
      if (fill.commission_asset == HISTORY_QUOTE_ASSET) {
        usdt_commission += fill.commission;
        figures.fees += fill.commission;
      } else if (fill.commission_asset == run.start.token) {
        figures.fees += fill.commission * fill.price;
      } else {
        unvalued.insert(fill.commission_asset);
      }
    }
    if (!last_price || fill.at_ms >= last_at) {
      last_price = fill.price;
      last_at = fill.at_ms;
    }
  }
  figures.unvalued_fee_assets.assign(unvalued.begin(), unvalued.end());
  figures.realised = sell_quote - buy_quote - usdt_commission;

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
  if (!figures.result && last_price) {
    const Decimal held = tokens_held_by_fills(fills, run.start.token);
    figures.result = figures.realised + held * *last_price;
    figures.result_estimated = true;
  }
  if (figures.result)
    figures.cost_per_1000 = cost_per_1000(*figures.result, figures.volume);
  return figures;
}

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
    history.runs.push_back(run_figures(run, orders ? *orders : std::vector<JournalOrder>{},
                                       fills ? *fills : std::vector<JournalFill>{}));
  }
  return history;
}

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

std::string format_money(const std::optional<Decimal>& value) {
  return value ? value->to_fixed(2) : std::string("-");
}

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

std::string orders_csv(const std::vector<JournalOrder>& orders) {
  std::string csv = ORDERS_CSV_HEADER;
  csv += "\r\n";
  for (const auto& order : orders) {
    std::string line;
    bool first = true;
    const auto field = [&line, &first](const std::string& text) {
      if (!first)
        line += ',';
      first = false;
      append_field(line, text);
    };
    field(format_iso8601_utc(order.placed_at_ms));
    field(std::to_string(order.run_id));
    field(std::to_string(order.cycle));
    // Numbers go out as they are (a negative one stays a number); texts are guarded.
    field(guarded_text(order.side));
    field(order.price.to_string());
    field(order.quantity.to_string());
    field(guarded_text(order.outcome));
    field(guarded_text(order.order_id.value_or("")));
    field(guarded_text(order.status));
    field(order.filled_quantity.to_string());
    field(order.filled_quote.to_string());
    field(order.commission.to_string());
    field(guarded_text(order.commission_asset));
    csv += line;
    csv += "\r\n";
  }
  return csv;
}

}  // namespace alpha
