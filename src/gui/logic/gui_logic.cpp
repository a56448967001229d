/*
 * Turns what a user types for a run into checked settings, and a run's figures into display text.
 * Parsers look only at a text's form and yield nothing when it is wrong, while the range checks
 * take the parsed value and yield the refusal to show; `apply_start_fields` chains the two and
 * writes what passes into the `BotConfig`. The other functions mostly build strings from their
 * arguments alone, some of them rich text whose outside parts must be escaped first.
 * `TotpCountdown` is the one piece that remembers anything between calls.
 */
#include "gui/logic/gui_logic.h"

#include "core/base/run_result.h"
#include "gui/logic/token_list.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace alpha {

// Units that are zero are left out: 3661.9 gives "1 小时 1 分钟 1 秒", 3600 gives just "1 小时".
std::string format_duration(double seconds) {
  // Whole seconds; a negative or non-finite value (a clock moved backwards) shows as 0.
  std::int64_t total = 0;
  if (std::isfinite(seconds) && seconds > 0) {
    // Casting a double beyond the int64 range is undefined behaviour. 9.2e18 lies just below 2^63
    // (about 9.223e18), so larger values are clamped before the cast.
    total = seconds >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(seconds);
  }
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = (total % 3600) / 60;
  const std::int64_t secs = total % 60;
  std::vector<std::string> parts;
  if (hours > 0)
    parts.push_back(fmt::format("{} 小时", hours));
  if (minutes > 0)
    parts.push_back(fmt::format("{} 分钟", minutes));
  // The `parts.empty()` case keeps the text from being blank: 0.4 seconds shows as "0 秒".
  if (secs > 0 || parts.empty())
    parts.push_back(fmt::format("{} 秒", secs));
  return fmt::format("{}", fmt::join(parts, " "));
}

// Without a slash `find` gives npos and `substr` takes the whole text, so "7" reads as 7. A sign,
// a blank or an overflow also ends in 0, so a caller cannot tell those from a true zero.
int parse_completed_count(std::string_view row_text) {
  const auto slash = row_text.find('/');
  const std::string_view head = row_text.substr(0, slash);
  if (head.empty())
    return 0;
  int value = 0;
  for (char c : head) {
    if (c < '0' || c > '9')
      return 0;
    // Tests before multiplying, since signed overflow is undefined. With 214748364 read so far, a
    // next digit 7 passes and gives 2147483647, while an 8 lowers the bound to 214748363 and is
    // refused.
    if (value > (std::numeric_limits<int>::max() - (c - '0')) / 10)
      return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string format_average_duration(double elapsed_seconds, int completed) {
  // The guard avoids a division by zero before the first cycle ends; 37 seconds over 3 cycles
  // gives "12.33 秒".
  const double average = completed > 0 ? elapsed_seconds / completed : 0.0;
  return fmt::format("{:.2f} 秒", average);
}

std::string format_local_time(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // `localtime_r` fills our own `tm` instead of the static buffer that `localtime` shares between
  // threads. `tm_year` counts from 1900 and `tm_mon` from 0, hence the additions below.
  localtime_r(&t, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::optional<int> parse_cycle_count(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  // Catches both the empty text and a lone sign, which would otherwise read as 0.
  if (i == text.size())
    return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
    // The bound is one above the int maximum because the sign is applied later: 2147483648 must
    // survive here for "-2147483648" to parse. Leaving at once also keeps `value` from overflowing
    // on a long row of digits.
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1)
      return std::nullopt;
  }
  if (negative)
    value = -value;
  // Refuses the one magnitude the loop let through for the negative side, a positive 2147483648.
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

namespace {

// The syntax of a floating-point literal: [sign] digits [. digits] [e [sign] digits],
// with digits on at least one side of the point.
bool is_float_literal(std::string_view text) {
  // A single index moves through the optional parts in order, and the text matches only if it ends
  // exactly at the end. So "1.", ".5" and "-2e3" pass, while ".", "1e", "1 " and "nan" fail.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    ++i;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    ++i;
    digits = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
      digits = true;
    }
  }
  if (!digits)
    return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      ++i;
    bool exp_digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
      exp_digits = true;
    }
    if (!exp_digits)
      return false;
  }
  return i == text.size();
}

}  // namespace

std::optional<Decimal> parse_trade_amount(std::string_view text) {
  // Settling the form first means that this field accepts nothing beyond the literal syntax,
  // whatever else `Decimal::parse` may understand.
  if (!is_float_literal(text))
    return std::nullopt;
  return Decimal::parse(text);
}

std::optional<double> parse_delay_seconds(std::string_view text) {
  if (!is_float_literal(text))
    return std::nullopt;
  bool negative = false;
  // `std::from_chars` does not accept a leading '+', so the sign is taken off here and put back at
  // the end. `front()` is valid because the literal check has already refused empty text.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A well-formed literal can still fail here: "1e999" does not fit a double and comes back as an
  // out-of-range error.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Both bounds are inclusive, so exactly 0.1 and exactly 1000000 are accepted.
std::optional<std::string> trade_amount_range_error(const Decimal& amount) {
  // Below a tenth the randomised amount of a buy can round to nothing; above a million
  // the text is far more likely a slip of the keyboard than a wish.
  if (amount < Decimal("0.1") || amount > Decimal(1'000'000))
    return "交易金额必须在 0.1 到 1000000 USDT 之间。";
  return std::nullopt;
}

// Written as a negated "inside" test so that a NaN, for which both comparisons are false, is
// refused too.
std::optional<std::string> delay_range_error(double seconds) {
  // An hour between cycles is already more than any volume run needs; far beyond it
  // the engine's timer cannot even hold the wait.
  if (!(seconds >= 0.0 && seconds <= 3600.0))
    return "轮次间隔必须在 0 到 3600 秒之间。";
  return std::nullopt;
}

// Keeps two cases apart: an empty field is a valid 0, and an empty optional means text that is no
// number.
std::optional<Decimal> parse_optional_usdt(std::string_view text) {
  if (text.empty())
    return Decimal(0);
  return parse_trade_amount(text);
}

std::optional<StartFieldsError> apply_start_fields(const StartFields& fields, BotConfig& config) {
  const std::string format_error = "交易参数格式不正确，必须是数字。";
  const auto refuse = [](StartField field, std::string text) {
    return std::optional<StartFieldsError>(StartFieldsError{field, std::move(text)});
  };
  // A number that parses but lies outside its sane range is refused before it is stored.
  const auto cycles = fields.cycles.empty() && !fields.target_volume.empty()
                          ? std::optional<int>(0)
                          : parse_cycle_count(fields.cycles);
  // An empty count passes only beside a filled-in target; with both empty, `parse_cycle_count`
  // refuses the text and the error points at the count.
  if (!cycles)
    return refuse(StartField::Cycles, format_error);
  const auto target = parse_optional_usdt(fields.target_volume);
  if (!target)
    return refuse(StartField::TargetVolume, format_error);
  const auto limit = parse_optional_usdt(fields.loss_limit);
  if (!limit)
    return refuse(StartField::LossLimit, format_error);
  // Ranges are checked after all three texts have parsed, so a malformed loss limit is reported
  // ahead of a target that is out of range.
  if (auto error = target_volume_range_error(*target))
    return refuse(StartField::TargetVolume, *error);
  if (auto error = loss_limit_range_error(*limit))
    return refuse(StartField::LossLimit, *error);
  // First writes to `config`: a failure above leaves it untouched. From here on a refusal leaves
  // partial changes, for example an amount of "0.05" is refused with the new target, limit and
  // count already stored.
  config.set_TARGET_VOLUME_USDT(*target);
  config.set_LOSS_LIMIT_USDT(*limit);
  config.set_TOTAL_CYCLES(*cycles);
  const auto amount = parse_trade_amount(fields.amount);
  if (!amount)
    return refuse(StartField::Amount, format_error);
  if (auto error = trade_amount_range_error(*amount))
    return refuse(StartField::Amount, *error);
  config.set_TRADE_AMOUNT_USDT(*amount);
  const auto delay = parse_delay_seconds(fields.delay);
  if (!delay)
    return refuse(StartField::Delay, format_error);
  if (auto error = delay_range_error(*delay))
    return refuse(StartField::Delay, *error);
  config.set_FIXED_DELAY_SECONDS(*delay);
  // The two switches cannot fail and are stored last, so they change only when every number was
  // accepted.
  config.set_RANDOM_DELAY_ENABLED(fields.random_delay);
  config.set_AMOUNT_FLOAT_ENABLED(fields.amount_float);
  return std::nullopt;
}

// Reads BASE_ASSET from `config`, so the token must be set first and this called again after a
// change. "ABC" gives the stream "abcusdt@aggTrade" and the cancel id "ABCUSDT".
void set_run_stream_names(BotConfig& config) {
  const std::string base_asset = config.BASE_ASSET();
  config.set_PUBLIC_STREAM_NAME(to_lower_text(base_asset) + "usdt@aggTrade");
  config.set_CANCEL_ID(base_asset + "USDT");
}

std::optional<std::string> target_volume_range_error(const Decimal& target) {
  // Zero means no target and must leave before the lower bound of 1 would refuse it. Negative
  // values fall through to that bound.
  if (target.is_zero())
    return std::nullopt;
  if (target < Decimal(1) || target > Decimal(100'000'000))
    return "目标交易量必须在 1 到 100000000 USDT 之间（留空或 0 表示不设目标）。";
  return std::nullopt;
}

std::optional<std::string> loss_limit_range_error(const Decimal& limit) {
  // As with the target, 0 means none and is let through before the lower bound of 0.01 applies.
  if (limit.is_zero())
    return std::nullopt;
  if (limit < Decimal("0.01") || limit > Decimal(1'000'000))
    return "亏损上限必须在 0.01 到 1000000 USDT 之间（留空或 0 表示不设上限）。";
  return std::nullopt;
}

std::string cost_row_text(const std::optional<Decimal>& realised, const Decimal& run_volume,
                          const Decimal& today_volume, std::string_view day_name,
                          bool volume_estimated) {
  const std::optional<Decimal> cost =
      realised ? cost_per_1000(*realised, run_volume) : std::optional<Decimal>();
  // The mark goes on the cost as well because the cost is derived from the volume. An unknown cost
  // stays a bare "-", while today's volume still carries the mark.
  const std::string_view mark = volume_estimated ? "≈" : "";
  return fmt::format("{} · 今日({}) {}{} USDT",
                     cost ? fmt::format("{}{}", mark, cost->to_fixed(2)) : std::string("-"),
                     day_name, mark, today_volume.to_fixed(2));
}

std::string masked_proxy_text(std::string_view text) {
  std::size_t colon = std::string_view::npos;
  // Finds the third colon, each search starting just after the last hit. With fewer than three
  // there is no password field and the text is returned unchanged.
  for (int field = 0; field < 3; ++field) {
    colon = text.find(':', colon == std::string_view::npos ? 0 : colon + 1);
    if (colon == std::string_view::npos)
      return std::string(text);
  }
  // Nothing follows the third colon, so there is no password to mask and no dots that would
  // suggest one.
  if (colon + 1 >= text.size())
    return std::string(text);
  // A fixed mask: not even the password's length shows.
  return std::string(text.substr(0, colon + 1)) + "••••••";
}

std::string confirmation_text(std::string_view symbol, std::string_view base_asset, int cycles,
                              const Decimal& amount, const RunGoals& goals,
                              std::string_view chain) {
  const bool has_target = goals.target_volume > Decimal(0);
  // A positive count wins over the target in the figures: 10 cycles of 50 USDT show a total of 500
  // even with a target of 3000, whereas a count of 0 shows 3000.
  const bool until_target = has_target && cycles <= 0;
  // Without a count the target is the whole run's volume.
  const Decimal total = until_target ? goals.target_volume : Decimal(cycles) * amount;
  const Decimal four_x = total * Decimal(4);
  // Depends on the single amount alone, not on the count or the target: 50 USDT gives 75.
  const Decimal suggested = amount * Decimal("1.5");
  // Appended piece by piece: g++ 12 at -O1 with ThreadSanitizer reports a false
  // array-bounds error for a temporary string plus a literal here.
  std::string text = "<p style=\"white-space:pre-wrap\">\n";
  // Indents with real spaces and newlines, which show only because the paragraph is opened with
  // `white-space:pre-wrap`.
  const auto line = [&text](std::size_t indent, std::string_view content) {
    text.append(indent, ' ');
    text += content;
    text += '\n';
  };
  // A label in bold, then its value.
  const auto row = [&line](std::string_view icon, std::string_view label, std::string_view value) {
    // Label and value go in as markup without escaping, so any text from outside must pass through
    // `outside_text` before it gets here.
    std::string content(icon);
    content += " <b>";
    content += label;
    content += "</b>:  ";
    content += value;
    line(8, content);
  };
  line(11, "请确认您的交易任务信息：");
  line(0, "");
  // Outside texts as text: escaped, so that nothing in them is markup. The list's reader
  // refuses control characters already; a blank keeps the block whole whatever a caller
  // passes.
  const auto outside_text = [](std::string_view outside) {
    std::string text;
    for (char c : outside) {
      // The cast matters where `char` is signed: bytes of 0x80 and above would be negative, count
      // as below 0x20, and turn every non-ASCII token name into blanks.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        text += ' ';
      else if (c == '&')
        text += "&amp;";
      else if (c == '<')
        text += "&lt;";
      else if (c == '>')
        text += "&gt;";
      else if (c == '"')
        text += "&quot;";
      else if (c == '\'')
        text += "&#39;";
      else
        text += c;
    }
    return text;
  };
  row("🔹", "交易代币", fmt::format("{} ({})", outside_text(symbol), outside_text(base_asset)));
  if (!chain.empty())
    row("⛓️", "所在链", outside_text(chain));
  if (until_target)
    row("🔄", "交易次数", "不限（直到达到目标）");
  else
    row("🔄", "交易次数", fmt::format("{} 次", cycles));
  row("💵", "单笔金额", fmt::format("{} USDT", amount.to_fixed(2)));
  // Shown beside a fixed count as well, since a run can have both a count and a target.
  if (has_target) {
    row("🎯", "目标交易量",
        fmt::format("{} USDT（达到后本轮结束即停止）", goals.target_volume.to_fixed(2)));
  }
  if (goals.loss_limit > Decimal(0)) {
    row("🛑", "亏损上限",
        fmt::format("{} USDT（亏损达到后清仓停止）", goals.loss_limit.to_fixed(2)));
  }
  line(0, "");
  line(8, std::string(32, '-'));
  line(0, "");
  row("📈", "预计总量", fmt::format("{} USDT", total.to_fixed(2)));
  row("🚀", "预计四倍", fmt::format("{} USDT", four_x.to_fixed(2)));
  row("💰", "建议资金", fmt::format("{} USDT", suggested.to_fixed(2)));
  line(0, "");
  // The run never touches what the account held before it.
  line(8, "🔒 账户中原有的该代币和挂单不属于本次运行，不会被卖出或撤销。");
  line(8, "点击“确认”后将立即开始执行。");
  text += "</p>";
  return text;
}

ResultText result_text(const Decimal& result, bool estimated) {
  // The colour follows the unrounded value, so a loss too small to show in four places is still
  // red.
  return {(estimated ? "≈" : "") + result.to_fixed(4, /*always_sign=*/true),
          result.is_negative() ? "red" : "green"};
}

SummaryTexts summary_texts(const CycleSummary& summary) {
  const std::string mark = summary.volume_estimated ? "≈" : "";
  // The values fill `SummaryTexts` by position and all are strings, so a swapped order would still
  // compile. "3/∞" remains readable for `parse_completed_count`, which stops at the slash.
  return {
      summary.until_target ? fmt::format("{}/∞", summary.completed_cycles)
                           : fmt::format("{}/{}", summary.completed_cycles, summary.total_cycles),
      mark + summary.total_trade_volume.to_fixed(2),
      mark + (summary.total_trade_volume * Decimal(4)).to_fixed(2) + " （详见APP数据）",
  };
}

// Checks the form only. Lower case, '=' and the digits 0, 1, 8 and 9 fail, which is why the caller
// has to normalise the text first.
bool is_valid_totp_secret(std::string_view secret) {
  if (secret.size() < 16)
    return false;
  for (char c : secret) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')))
      return false;
  }
  return true;
}

int TotpCountdown::seconds_left(std::int64_t unix_seconds) {
  // Traced from a fresh object: at 95 the step is 3, the end becomes 120 and 25 is returned; at
  // 119 the end stands and 1 is returned; at 120 the end moves to 150 and the count restarts at
  // 30.
  if (unix_seconds >= step_end_) {
    // Floor division, so that times before the epoch still land on a step boundary.
    std::int64_t step = unix_seconds / 30;
    if (unix_seconds % 30 < 0)
      --step;
    step_end_ = (step + 1) * 30;
  }
  const std::int64_t left = step_end_ - unix_seconds;
  return left < 0 ? 0 : static_cast<int>(left);
}

// The seconds are fixed into the text, so the caller has to build it again for the countdown to
// move. `code` is inserted as markup, unescaped, and is expected to be plain digits.
std::string totp_dialog_html(std::string_view code, int seconds_left) {
  return fmt::format(
      "<h2>当前生成的验证码是: <font color='blue'>{}</font></h2>"
      "请立即与您身份验证器中显示的6位数字进行核对。<br><br>如果一致，说明密钥有效！<br><br>"
      "<b><font color='red'>此验证码将在 {} 秒后更新</font></b>",
      code, seconds_left);
}

}  // namespace alpha
