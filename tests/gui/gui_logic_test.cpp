// Widget-free logic of the window: texts of the status panel, the confirmation and the
// result row, the number fields of Start, the secret's form, its code and countdown.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "gui/logic/gui_logic.h"
#include "gui/logic/totp_code.h"

namespace alpha {
namespace {

// Fractions of a second are cut off, not rounded (59.9 gives 59), and zero parts are left out, so
// 3601 shows no minutes. Hours are the largest unit: 90000 seconds read as 25 hours. Negative and
// not-a-number input counts as zero.
TEST(FormatDuration, WholeSecondsIntoHoursMinutesSeconds) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0 秒"},
      {59.9, "59 秒"},
      {60, "1 分钟"},
      {61, "1 分钟 1 秒"},
      {3600, "1 小时"},
      {3601, "1 小时 1 秒"},
      {3660, "1 小时 1 分钟"},
      {3661, "1 小时 1 分钟 1 秒"},
      {90000, "25 小时"},
      {-5, "0 秒"},
      {std::nan(""), "0 秒"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

// The count is the text before the slash, or the whole text when there is no slash. It must be
// plain ASCII digits that fit an int; a sign, a letter, a full-width digit or 99999999999 gives 0
// and no error.
TEST(StatusPanel, CompletedCountReadBackFromTheRow) {
  const struct {
    const char* row;
    int count;
  } cases[] = {
      {"-", 0},    {"3/10", 3},          {"12", 12},  {"/5", 0}, {"a/5", 0},
      {"", 0},     {"0/0", 0},           {"３/5", 0},  // full-width digit
      {"-1/5", 0}, {"99999999999/1", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_completed_count(c.row), c.count) << c.row;
}

TEST(StatusPanel, AverageAndStartTime) {
  // A count of zero yields 0.00 whatever the duration, in place of a division by zero.
  EXPECT_EQ(format_average_duration(0, 0), "0.00 秒");
  EXPECT_EQ(format_average_duration(100, 0), "0.00 秒");
  EXPECT_EQ(format_average_duration(10, 3), "3.33 秒");
  // The time point is built from local calendar fields, so the expected text holds in whatever
  // zone the test runs. tm_year counts from 1900 and tm_mon from 0, and an isdst of -1 leaves
  // daylight saving for mktime to work out.
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 3;
  local.tm_sec = 7;
  local.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(format_local_time(when), "2024-01-05 09:03:07");
}

// These parsers judge form only: -2 cycles, an amount of -5 and a delay of -1.5 come through, and
// the amount and delay ranges are checked in apply_start_fields. The whole text has to be a
// number, so trailing letters or a blank in the middle refuse it.
TEST(StartFields, CountAmountAndDelayForms) {
  EXPECT_EQ(parse_cycle_count("3"), 3);
  EXPECT_EQ(parse_cycle_count("+3"), 3);
  EXPECT_EQ(parse_cycle_count("-2"), -2);
  EXPECT_EQ(parse_cycle_count("0"), 0);
  for (const char* bad : {"", "3.0", "1e1", "abc", "+", "3 4", "99999999999"}) {
    EXPECT_FALSE(parse_cycle_count(bad)) << bad;
  }

  // The decimal keeps the exponent it was typed with, so 1e1 prints as 1E+1 while comparing equal
  // to 10. Code that shows an amount has to format it first.
  EXPECT_EQ(parse_trade_amount("1e1")->to_string(), "1E+1");
  EXPECT_EQ(*parse_trade_amount("1e1"), Decimal(10));
  EXPECT_EQ(parse_trade_amount("0.125")->to_string(), "0.125");
  EXPECT_EQ(parse_trade_amount("-5")->to_string(), "-5");
  EXPECT_EQ(parse_trade_amount(".5")->to_string(), "0.5");
  for (const char* bad : {"", "abc", "1e", "Infinity", "NaN", "1,000", "1_000", "."}) {
    EXPECT_FALSE(parse_trade_amount(bad)) << bad;
  }

  // 1e400 is well formed but overflows a double to infinity, so it is refused along with inf and
  // nan. The hexadecimal 0x10, which strtod would take, is refused too.
  EXPECT_EQ(parse_delay_seconds("2"), 2.0);
  EXPECT_EQ(parse_delay_seconds("-1.5"), -1.5);
  EXPECT_EQ(parse_delay_seconds("+.5"), 0.5);
  EXPECT_EQ(parse_delay_seconds("1e-1"), 0.1);
  for (const char* bad : {"", "inf", "nan", "1e400", "2s", "0x10"}) {
    EXPECT_FALSE(parse_delay_seconds(bad)) << bad;
  }
}

// Builds the whole box from figures already written out, so the tests state each amount themselves
// and repeat none of the arithmetic. The paragraph is pre-wrap, where indents and line breaks
// show, so blanks count in the comparison.
std::string expected_confirmation(const std::string& symbol, const std::string& cycles,
                                  const std::string& amount, const std::string& total,
                                  const std::string& four, const std::string& suggested) {
  const std::string s8(8, ' ');
  return "<p style=\"white-space:pre-wrap\">\n" + std::string(11, ' ') +
         "请确认您的交易任务信息：\n\n" + s8 + "🔹 <b>交易代币</b>:  " + symbol + "\n" + s8 +
         "🔄 <b>交易次数</b>:  " + cycles + " 次\n" + s8 + "💵 <b>单笔金额</b>:  " + amount +
         " USDT\n\n" + s8 + std::string(32, '-') + "\n\n" + s8 + "📈 <b>预计总量</b>:  " + total +
         " USDT\n" + s8 + "🚀 <b>预计四倍</b>:  " + four + " USDT\n" + s8 +
         "💰 <b>建议资金</b>:  " + suggested + " USDT\n\n" + s8 +
         "🔒 账户中原有的该代币和挂单不属于本次运行，不会被卖出或撤销。\n" + s8 +
         "点击“确认”后将立即开始执行。\n</p>";
}

// Start's checks as a whole, for the window and a run file alike: the first refusal
// names its field, and what came before it stays stored.
TEST(StartFields, FirstRefusalNamesItsFieldAndKeepsWhatCameBefore) {
  struct Case {
    const char* name;
    StartFields fields;
    std::optional<StartField> refused;
    const char* text;  // part of the refusal
    int cycles;        // stored TOTAL_CYCLES (-1: untouched)
  };
  const auto fields = [](const char* cycles, const char* amount, const char* delay,
                         const char* target = "", const char* limit = "") {
    StartFields f;
    f.cycles = cycles;
    f.amount = amount;
    f.delay = delay;
    f.target_volume = target;
    f.loss_limit = limit;
    return f;
  };
  const char* format = "交易参数格式不正确，必须是数字。";
  // The stored count shows how far the checks got. Count, target and limit are judged before the
  // count is stored, hence -1 for a refusal there; after that a bad amount leaves 4 and a bad
  // delay leaves 5.
  const Case cases[] = {
      {"all_good", fields("3", "10", "0.5"), std::nullopt, "", 3},
      {"until_target", fields("", "10", "0", "500"), std::nullopt, "", 0},
      {"no_count_no_target", fields("", "10", "0"), StartField::Cycles, format, -1},
      {"count_text", fields("three", "10", "0"), StartField::Cycles, format, -1},
      {"target_text", fields("3", "10", "0", "lots"), StartField::TargetVolume, format, -1},
      {"limit_text", fields("3", "10", "0", "", "1 USDT"), StartField::LossLimit, format, -1},
      {"target_range", fields("3", "10", "0", "0.5"), StartField::TargetVolume, "目标交易量", -1},
      {"limit_range", fields("3", "10", "0", "", "-1"), StartField::LossLimit, "亏损上限", -1},
      // The count is stored before the amount is read.
      {"amount_text", fields("4", "ten", "0"), StartField::Amount, format, 4},
      {"amount_range", fields("4", "0.01", "0"), StartField::Amount, "", 4},
      {"delay_text", fields("5", "10", "soon"), StartField::Delay, format, 5},
      {"delay_range", fields("5", "10", "3601"), StartField::Delay, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotConfig config;
    // Minus one is a marker that no case's fields would store, and a fresh config per case keeps
    // one count from passing for the next.
    config.set_TOTAL_CYCLES(-1);
    const auto error = apply_start_fields(c.fields, config);
    EXPECT_EQ(error.has_value(), c.refused.has_value());
    if (error && c.refused) {
      EXPECT_EQ(error->field, *c.refused);
      EXPECT_NE(error->text.find(c.text), std::string::npos) << error->text;
      EXPECT_FALSE(error->text.empty());
    }
    EXPECT_EQ(config.TOTAL_CYCLES(), c.cycles);
  }
}

TEST(Confirmation, FiguresInTwoPlacesHalfEven) {
  // The total is count times amount, the fourfold figure four times that, and the suggested funds
  // one and a half times the amount. Each is rounded from the exact value, ties to the even digit:
  // for 0.125 the amount reads 0.12 and the total of 0.375 reads 0.38, not 0.36 from the rounded
  // amount. A count of -2 turns the totals negative but not the funds.
  EXPECT_EQ(confirmation_text("ABC", "abc", 3, Decimal(10)),
            expected_confirmation("ABC (abc)", "3", "10.00", "30.00", "120.00", "15.00"));
  EXPECT_EQ(confirmation_text("ABC", "abc", 3, Decimal("0.125")),
            expected_confirmation("ABC (abc)", "3", "0.12", "0.38", "1.50", "0.19"));
  EXPECT_EQ(confirmation_text("X", "X", -2, Decimal("1e1")),
            expected_confirmation("X (X)", "-2", "10.00", "-20.00", "-80.00", "15.00"));
}

// The token line names the asset traded; outside texts go in escaped (nothing in them is
// markup), control characters as blanks so the block stays whole.
TEST(Confirmation, TokenLineNamesTheTradedAsset) {
  // An ampersand is escaped even where it already begins an entity, so the name is displayed as it
  // was received. Each control character becomes one blank: a carriage return and a tab give two.
  const struct {
    const char* symbol;
    const char* base_asset;
    const char* shown;
  } cases[] = {
      {"ALPHA_118", "KOGE", "ALPHA_118 (KOGE)"},
      {"**X**", "[a](b)", "**X** ([a](b))"},
      {"<h1>X</h1>", "<b>y</b>", "&lt;h1&gt;X&lt;/h1&gt; (&lt;b&gt;y&lt;/b&gt;)"},
      {"A&amp;\"'", "</p><img src=x>", "A&amp;amp;&quot;&#39; (&lt;/p&gt;&lt;img src=x&gt;)"},
      {"A\nB", "C\r\tD", "A B (C  D)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confirmation_text(c.symbol, c.base_asset, 3, Decimal(10)),
              expected_confirmation(c.shown, "3", "10.00", "30.00", "120.00", "15.00"))
        << c.shown;
  }
}

// A chain from the token list gets a line of its own below the token, escaped like the
// other outside texts; without one the box is as before.
TEST(Confirmation, NamesTheChainTheListGives) {
  const std::string s8(8, ' ');
  const struct {
    const char* chain;
    std::string line;
  } cases[] = {
      {"BSC", s8 + "⛓️ <b>所在链</b>:  BSC\n"},
      {"<i>Sol</i>", s8 + "⛓️ <b>所在链</b>:  &lt;i&gt;Sol&lt;/i&gt;\n"},
      {"", ""},
  };
  const std::string token_line = s8 + "🔹 <b>交易代币</b>:  KOGE (ALPHA_22)\n";
  for (const auto& c : cases) {
    // The box without a chain is the base and the chain's line goes in directly after the token
    // line, so everything else has to stay identical to the character.
    std::string expected =
        expected_confirmation("KOGE (ALPHA_22)", "3", "10.00", "30.00", "120.00", "15.00");
    expected.insert(expected.find(token_line) + token_line.size(), c.line);
    EXPECT_EQ(confirmation_text("KOGE", "ALPHA_22", 3, Decimal(10), {}, c.chain), expected)
        << c.chain;
  }
}

// What a screenshot of the proxy field may show: never the password.
TEST(ProxyField, MaskedTextHidesThePasswordOnly) {
  // What follows the third colon is the password, further colons included. It is replaced by a
  // fixed six dots so that its length does not show. Text with nothing after the third colon, or
  // with fewer colons, stays as typed.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"1.2.3.4:1080:user:s3cret", "1.2.3.4:1080:user:••••••"},
      {"1.2.3.4:1080:user:a", "1.2.3.4:1080:user:••••••"},
      {"1.2.3.4:1080:user:pa:ss", "1.2.3.4:1080:user:••••••"},
      {"1.2.3.4:1080::pw", "1.2.3.4:1080::••••••"},
      {"1.2.3.4:1080:user:", "1.2.3.4:1080:user:"},
      {"1.2.3.4:1080", "1.2.3.4:1080"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(masked_proxy_text(c.text), c.shown) << c.text;
}

// Ties go to the even digit: 12.34565 becomes 12.3456. The colour comes from the value before
// rounding, so -0.00005 is red though it reads -0.0000, while -0 equals zero and is green with its
// sign kept.
TEST(ResultRow, SignedFourPlacesGreenFromZero) {
  const struct {
    const char* result;
    const char* text;
    const char* color;
  } cases[] = {
      {"0", "+0.0000", "green"},         {"0.00005", "+0.0000", "green"},
      {"-0.00005", "-0.0000", "red"},    {"-1.23456", "-1.2346", "red"},
      {"12.34565", "+12.3456", "green"}, {"-0", "-0.0000", "green"},
  };
  for (const auto& c : cases) {
    const ResultText shown = result_text(Decimal(c.result));
    EXPECT_EQ(shown.text, c.text) << c.result;
    EXPECT_EQ(shown.color, c.color) << c.result;
  }
}

TEST(CycleRows, VolumeAndFourfoldInTwoPlaces) {
  // The fourfold figure is computed from the exact volume: 4 times 123.455 is 493.82, whereas the
  // rounded 123.46 would give 493.84.
  SummaryTexts texts = summary_texts({2, 10, Decimal("123.455")});
  EXPECT_EQ(texts.completed, "2/10");
  EXPECT_EQ(texts.volume, "123.46");
  EXPECT_EQ(texts.alpha_four, "493.82 （详见APP数据）");
  texts = summary_texts(CycleSummary{});
  EXPECT_EQ(texts.completed, "0/0");
  EXPECT_EQ(texts.volume, "0.00");
  EXPECT_EQ(texts.alpha_four, "0.00 （详见APP数据）");
}

// A volume counted without every report reads "≈" wherever it shows: the status
// panel's rows, the headless lines built from them, the cost row and today's volume.
TEST(CycleRows, AnEstimatedVolumeIsMarkedWhereverItShows) {
  // A loss of 0.05 on 20 USDT costs 2.50 per 1000. The mark goes on the cost as well, since it is
  // divided by the estimated volume; a missing cost is a bare dash.
  const struct {
    bool estimated;
    std::optional<Decimal> realised;
    const char* volume;
    const char* four;
    const char* cost_row;
  } cases[] = {
      {false, Decimal("-0.05"), "20.00", "80.00 （详见APP数据）", "2.50 · 今日(UTC) 120.00 USDT"},
      {true, Decimal("-0.05"), "≈20.00", "≈80.00 （详见APP数据）",
       "≈2.50 · 今日(UTC) ≈120.00 USDT"},
      // No cost without a realised figure; the volume is still marked.
      {true, std::nullopt, "≈20.00", "≈80.00 （详见APP数据）", "- · 今日(UTC) ≈120.00 USDT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cost_row);
    CycleSummary summary{2, 10, Decimal("20")};
    summary.realised = c.realised;
    summary.volume_estimated = c.estimated;
    const SummaryTexts texts = summary_texts(summary);
    EXPECT_EQ(texts.completed, "2/10");
    EXPECT_EQ(texts.volume, c.volume);
    EXPECT_EQ(texts.alpha_four, c.four);
    EXPECT_EQ(cost_row_text(summary.realised, summary.total_trade_volume, Decimal("120"), "UTC",
                            summary.volume_estimated),
              c.cost_row);
  }
}

// The mark goes in front of the sign, and the rounding is the same with or without it.
TEST(ResultRow, AnEstimateReadsApproximately) {
  const struct {
    const char* result;
    bool estimated;
    const char* text;
  } cases[] = {
      {"-1.23456", false, "-1.2346"},
      {"-1.23456", true, "≈-1.2346"},
      {"0.5", true, "≈+0.5000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(result_text(Decimal(c.result), c.estimated).text, c.text) << c.text;
}

// Capital letters and the digits 2 to 7 pass; padding, blanks and small letters are refused, so a
// caller has to clean typed text first. Only the form is judged, and a secret that passes can
// still fail in generate_totp_code.
TEST(SecretForm, Base32AlphabetAtLeastSixteen) {
  EXPECT_TRUE(is_valid_totp_secret("JBFHX9CSUMMI2IFV"));
  EXPECT_TRUE(is_valid_totp_secret("JBIQC4DYCQGB3JBMA"));  // 17: form ok, length not base32
  EXPECT_FALSE(is_valid_totp_secret("JBSWY3DPEHPK3PX"));   // 15
  EXPECT_FALSE(is_valid_totp_secret(""));
  for (const char* bad :
       {"JBSWY3DPEHPK3PX0", "JBSWY3DPEHPK3PX1", "JBSWY3DPEHPK3PX8", "JBSWY3DPEHPK3PX9",
        "JBSWY3DPEHPK3PX=", "JBSW Y3DP EHPK 3PXP", "jbswy3dpehpk3pxp"}) {
    EXPECT_FALSE(is_valid_totp_secret(bad)) << bad;
  }
}

TEST(SecretCode, Rfc6238Sha1Vectors) {
  // The RFC's 20-byte key "12345678901234567890" in base32; six of its eight digits.
  const char* secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  // The times 1111111109 and 1111111111 lie on either side of a 30-second step that begins at
  // 1111111110, so their codes differ. Codes are compared as text because leading zeros, as in
  // 005924, belong to them.
  const struct {
    std::int64_t time;
    const char* code;
  } cases[] = {{59, "287082"},
               {1111111109, "081804"},
               {1111111111, "050471"},
               {1234567890, "005924"},
               {2000000000, "279037"}};
  for (const auto& c : cases) {
    const TotpResult result = generate_totp_code(secret, c.time);
    EXPECT_EQ(result.code, c.code) << c.time;
    EXPECT_TRUE(result.error.empty());
  }
}

TEST(SecretCode, LengthsThatAreNotBase32Fail) {
  // Unpadded base32 cannot have a length that leaves 1, 3 or 6 when divided by 8, and these
  // lengths of 17, 19 and 22 do. The 18 characters tried after the loop leave 2, which decodes and
  // gives a code.
  for (const char* secret :
       {"JBIQC4DYCQGB3JBMA", "JBIQC4DYCQGB3JBMABC", "JBIQC4DYCQGB3JBMABCDEF"}) {
    const TotpResult result = generate_totp_code(secret, 59);
    EXPECT_TRUE(result.code.empty()) << secret;
    EXPECT_FALSE(result.error.empty()) << secret;
  }
  EXPECT_EQ(generate_totp_code("JBIQC4DYCQGB3JBMAB", 59).code.size(), 6u);
}

TEST(SecretCountdown, RunsFromThirtyToOneThenStartsAgain) {
  constexpr std::int64_t kStepStart = 1'700'000'010;  // a multiple of 30
  // The value is 30 minus the seconds gone in the current step, so it runs down to 1 and goes back
  // to 30 without showing 0.
  TotpCountdown countdown;
  EXPECT_EQ(countdown.seconds_left(kStepStart), 30);
  EXPECT_EQ(countdown.seconds_left(kStepStart + 1), 29);
  EXPECT_EQ(countdown.seconds_left(kStepStart + 29), 1);
  EXPECT_EQ(countdown.seconds_left(kStepStart + 30), 30);
  EXPECT_EQ(countdown.seconds_left(kStepStart + 59), 1);
  // First asked 10 seconds into a step, a new countdown starts at 20: it follows the clock, not
  // its own first call.
  TotpCountdown fresh;
  EXPECT_EQ(fresh.seconds_left(kStepStart + 10), 20);
  // A second skipped by a slow refresh still lands in the next step.
  EXPECT_EQ(fresh.seconds_left(kStepStart + 31), 29);
  EXPECT_EQ(totp_dialog_html("012345", 7),
            "<h2>当前生成的验证码是: <font color='blue'>012345</font></h2>"
            "请立即与您身份验证器中显示的6位数字进行核对。<br><br>如果一致，说明密钥有效！<br><br>"
            "<b><font color='red'>此验证码将在 7 秒后更新</font></b>");
}

}  // namespace
}  // namespace alpha
