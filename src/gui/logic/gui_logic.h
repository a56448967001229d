#pragma once

// What the window shows and accepts, without any widget: texts of the status panel,
// the confirmation, the result row, the number fields of Start and the secret's form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bot_config.h"
#include "common/decimal.h"
#include "core/base/event_sink.h"

namespace alpha {

// "1 小时 1 分钟 1 秒"; the fraction is dropped and hours are not folded into days.
std::string format_duration(double seconds);

// The completed count read back from the "完成次数" row ("3/10" -> 3, "-" -> 0).
int parse_completed_count(std::string_view row_text);

// "12.35 秒": elapsed seconds per completed cycle, 0 without a completed cycle.
std::string format_average_duration(double elapsed_seconds, int completed);

// "2024-01-05 09:03:07" in local time.
std::string format_local_time(std::chrono::system_clock::time_point when);

// The number fields of Start, already trimmed. Nothing when the text is not a number
// of the field's kind: plain decimal digits with an optional sign for the count; for
// the amount and the delay also a fraction and an exponent. Non-finite values and
// counts outside the integer range are refused.
std::optional<int> parse_cycle_count(std::string_view text);
std::optional<Decimal> parse_trade_amount(std::string_view text);
std::optional<double> parse_delay_seconds(std::string_view text);

// Sane ranges of Start's amount and pause, checked once the text has parsed: the text
// of Start's refusal, or nothing when the value is in range. Out of range are amounts
// below 0.1 or above 1000000 USDT and pauses below 0 or above 3600 seconds.
std::optional<std::string> trade_amount_range_error(const Decimal& amount);
std::optional<std::string> delay_range_error(double seconds);

// The optional volume target and loss limit of Start: empty text is 0 (none); otherwise
// the amount's form. Out of range are a target other than 0 below 1 or above 100000000
// USDT and a limit other than 0 below 0.01 or above 1000000 USDT; negatives always.
std::optional<Decimal> parse_optional_usdt(std::string_view text);
std::optional<std::string> target_volume_range_error(const Decimal& target);
std::optional<std::string> loss_limit_range_error(const Decimal& limit);

// What a run aims at and where it gives up; 0 is none.
struct RunGoals {
  Decimal target_volume;
  Decimal loss_limit;
};

// Start's settings as typed, each text trimmed: the window's fields, or a run file's.
struct StartFields {
  std::string cycles;
  std::string amount;
  std::string delay;
  std::string target_volume;
  std::string loss_limit;
  bool random_delay = false;
  bool amount_float = false;
};

enum class StartField { Cycles, Amount, Delay, TargetVolume, LossLimit };

// Why Start refuses the settings, and which field it is about.
struct StartFieldsError {
  StartField field;
  std::string text;
};

// Start's checks of the settings, storing them in `config` one by one: a failure leaves
// the settings before it with their new values. With a target, an empty count means
// "until the target" (0). Nothing when every setting was stored.
std::optional<StartFieldsError> apply_start_fields(const StartFields& fields, BotConfig& config);

// Start's names of the chosen token (BASE_ASSET): its public stream and the id its
// orders are cancelled under.
void set_run_stream_names(BotConfig& config);

// The proxy field's text as shown without the focus: "IP:端口:用户名:密码" with the
// password (everything after the third colon) as "••••••"; other forms as they are.
std::string masked_proxy_text(std::string_view text);

// Rich text of the "确认交易任务" box: one paragraph that keeps its spaces and line
// breaks, labels in bold, the token list's symbol and base asset escaped so that nothing
// in them is markup. The token line names the symbol and, in brackets, the asset traded.
// Control characters in the outside texts become blanks.
// With a target the box says it, and a count of 0 reads as "until the target"; with a
// limit the box says it. A chain the token list names is given on a line of its own.
std::string confirmation_text(std::string_view symbol, std::string_view base_asset, int cycles,
                              const Decimal& amount, const RunGoals& goals = {},
                              std::string_view chain = {});

// The "每千成本" row: the run's realised cost per 1000 USDT of its volume, and today's
// volume over every run, the day named ("0.27 · 今日(UTC) 1234.56 USDT"); "-" for a cost
// not known. With `volume_estimated` both figures read "≈".
std::string cost_row_text(const std::optional<Decimal>& realised, const Decimal& run_volume,
                          const Decimal& today_volume, std::string_view day_name,
                          bool volume_estimated = false);

// The "累计盈亏" row at the end of a run: signed, four places, green from zero up; an
// estimate starts with "≈".
struct ResultText {
  std::string text;
  std::string color;  // "green" or "red"
};
ResultText result_text(const Decimal& result, bool estimated = false);

// The cycle rows of the status panel; the volume figures read "≈" when the volume is an
// estimate.
struct SummaryTexts {
  std::string completed;   // "完成次数"
  std::string volume;      // "累计金额"
  std::string alpha_four;  // "ALPHA四"
};
SummaryTexts summary_texts(const CycleSummary& summary);

// Authenticator secret: trimmed and upper-cased by the caller; at least 16 characters
// of the RFC 4648 base32 alphabet, no padding and no blanks.
bool is_valid_totp_secret(std::string_view secret);

// Countdown of the "验证码测试" box: remembers the end of the current 30-second step
// and moves it on only when that end has been reached.
class TotpCountdown {
 public:
  int seconds_left(std::int64_t unix_seconds);

 private:
  std::int64_t step_end_ = 0;
};

std::string totp_dialog_html(std::string_view code, int seconds_left);

}  // namespace alpha
