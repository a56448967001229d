/*
 * Pins down Decimal as observable text: most checks build a value, run one operation and compare
 * the printed digits, because the trailing zeros and exponent are part of the contract and numeric
 * equality would hide them. Expected results come from half-even and round-down rules, a 28-digit
 * limit on arithmetic, and a 64-digit limit on numbers from outside. Failure takes two forms:
 * parse, parse_bounded and from_json give an empty result, while construction from bad text and
 * division by zero throw.
 */
#include "common/decimal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace alpha {
namespace {

// Two overloads let tests write D("1.50") where scale matters and D(3) where it doesn't. A literal
// 0 picks the int overload, since that match is exact and a null pointer would need a conversion.
Decimal D(const char* text) {
  return Decimal(std::string_view(text));
}
Decimal D(int value) {
  return Decimal(value);
}

// Exponent form appears for a positive exponent or once the leading digit falls beyond the sixth
// decimal place: 0.000001 stays positional, 0.0000001 becomes 1E-7. Zero keeps its scale, so eight
// decimals print as 0E-8.
TEST(Decimal, ParseAndPrintKeepsDigitsAsRead) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0.01234", "0.01234"}, {"12.30", "12.30"},       {"-0", "-0"},
      {"1e-8", "1E-8"},       {"0.00000000", "0E-8"},   {"1.234e-7", "1.234E-7"},
      {"  42 ", "42"},        {"+.5", "0.5"},           {"5.", "5"},
      {"1E+3", "1E+3"},       {"123.456e2", "12345.6"}, {"0.000001", "0.000001"},
      {"0.0000001", "1E-7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(D(c.in).to_string(), c.out) << c.in;
}

TEST(Decimal, RejectsText) {
  for (const char* bad : {"", " ", "abc", "1.2.3", "1e", "--1", "NaN", "Infinity", "1,5", "0x10"}) {
    EXPECT_FALSE(Decimal::parse(bad).has_value()) << bad;
  }
  // The constructor throws on the kind of text for which parse returns an empty result.
  EXPECT_THROW(D("nope"), std::invalid_argument);
}

TEST(Decimal, ExamplesUsedByTheEngine) {
  EXPECT_EQ(D("11.995").to_fixed(2), "12.00");
  // Ties go to the even neighbour: 0.005 lies between 0.00 and 0.01 and gives 0.00, while 0.015
  // lies between 0.01 and 0.02 and gives 0.02.
  EXPECT_EQ(D("0.005").to_fixed(2), "0.00");
  EXPECT_EQ(D("0.015").to_fixed(2), "0.02");
  // The exact product is 0.00123702912, so rounding down keeps ...702 where rounding to nearest
  // would give ...703.
  EXPECT_EQ((D("0.00123456") * D("1.002")).quantize(D("0.00000001"), Rounding::Down).to_string(),
            "0.00123702");
  EXPECT_EQ((D("10") * D("1.2")).to_string(), "12.0");
  EXPECT_EQ((D("12.0") - D("11.995")).to_string(), "0.005");
  EXPECT_EQ(D("1.5").to_fixed(2, true), "+1.50");
  EXPECT_EQ(D("-1.5").to_fixed(2, true), "-1.50");
  EXPECT_EQ((D("812.34") * D("0.01231")).to_string(), "9.9999054");
}

TEST(Decimal, BuyPriceQuantityAndAmountRounding) {
  // Only values with more places than the target are cut. 0.0125 to two places isn't a tie (1.25
  // hundredths), so it gives 0.01. The profit row starts from 0.199999996 and carries up to
  // 0.20000000.
  struct Case {
    const char* what;
    Decimal value;
    const char* out;
  } cases[] = {
      {"buy price 0.00123456 x 1.002 down to 1e-8",
       (D("0.00123456") * D("1.002")).quantize(-8, Rounding::Down), "0.00123702"},
      {"quantity 10.00 / 0.00123702 down to 0.01",
       (D("10.00") / D("0.00123702")).quantize(D("0.01"), Rounding::Down), "8083.94"},
      {"amount 0.0095 half-even to 0.01", D("0.0095").quantize(-2, Rounding::HalfEven), "0.01"},
      {"amount 0.0125 half-even to 0.01", D("0.0125").quantize(-2, Rounding::HalfEven), "0.01"},
      {"amount 10.555 kept as is", D("10.555"), "10.555"},
      {"price below 1e-8 / 1.002 rounds down to zero",
       (D("0.000000009") * D("1.002")).quantize(-8, Rounding::Down), "0E-8"},
      {"negative rounds toward zero", D("-1.239").quantize(-2, Rounding::Down), "-1.23"},
      {"profit of sells minus buys to 8 places",
       (D("10.2") - D("10.000000004")).quantize(-8, Rounding::HalfEven), "0.20000000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.value.to_string(), c.out) << c.what;
  // The price 0.000000009 x 1.002 is below one step of 1e-8 and rounds to zero, so using it as a
  // divisor has to throw, not produce a quantity.
  EXPECT_THROW(D("10") / (D("0.000000009") * D("1.002")).quantize(-8, Rounding::Down),
               std::domain_error);
}

TEST(Decimal, FixedPointTexts) {
  // With the sign flag set, zero also gets a plus. A positive exponent is written out, so 1E+3
  // becomes 1000.00.
  struct Case {
    const char* in;
    int places;
    bool sign;
    const char* out;
  } cases[] = {
      {"11.995", 2, false, "12.00"},   {"0.005", 2, false, "0.00"},
      {"0.015", 2, false, "0.02"},     {"0", 8, true, "+0.00000000"},
      {"-0.5", 4, true, "-0.5000"},    {"0.00005", 4, false, "0.0000"},
      {"0.00015", 4, false, "0.0002"}, {"1E+3", 2, false, "1000.00"},
      {"40.00", 2, false, "40.00"},    {"12.3456789", 8, true, "+12.34567890"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).to_fixed(c.places, c.sign), c.out) << c.in << " to " << c.places;
  }
}

TEST(Decimal, ArithmeticRoundsTo28DigitsHalfEven) {
  EXPECT_EQ((D(1) / D(3)).to_string(), "0.3333333333333333333333333333");
  EXPECT_EQ((D(2) / D(3)).to_string(), "0.6666666666666666666666666667");
  EXPECT_EQ((D(10) / D(4)).to_string(), "2.5");
  EXPECT_EQ((D("1.00") / D(4)).to_string(), "0.25");
  // The exact sum needs 31 digits; cut to 28 it is 1 followed by 27 zeros, so the small addend
  // vanishes but the scale it forced remains.
  EXPECT_EQ((D(1) + D("1e-30")).to_string(), "1.000000000000000000000000000");
  // A sum takes the finer scale of its operands, even when that operand is zero.
  EXPECT_EQ((D("0E-8") + D("1.5")).to_string(), "1.50000000");
  EXPECT_EQ((D("1.5") - D("1.5")).to_string(), "0.0");
  EXPECT_THROW(D(1) / D(0), std::domain_error);
}

TEST(Decimal, ComparesNumerically) {
  EXPECT_EQ(D("1.0"), D("1.00"));
  EXPECT_EQ(D("-0"), D("0"));
  EXPECT_LT(D("-2"), D("-1"));
  EXPECT_LT(D("0.999"), D(1));
  EXPECT_GT(D("1e3"), D("999.99"));
}

TEST(Decimal, FromDoubleIsExact) {
  EXPECT_EQ(Decimal::from_double(0.5).to_string(), "0.5");
  // All 55 decimals of the stored binary value survive, so this conversion isn't subject to the
  // 28-digit limit of arithmetic.
  EXPECT_EQ(Decimal::from_double(0.1).to_string(),
            "0.1000000000000000055511151231257827021181583404541015625");
  EXPECT_EQ(Decimal::from_double(10.0).to_string(), "10");
  EXPECT_EQ(Decimal::from_double(-0.0).to_string(), "-0");
}

TEST(Decimal, FromJsonUsesTextOrShortestDigits) {
  using nlohmann::json;
  EXPECT_EQ(Decimal::from_json(json("0.01234"))->to_string(), "0.01234");
  // A JSON number goes through its shortest digits, unlike from_double, which would expose the
  // binary tail of 12.34.
  EXPECT_EQ(Decimal::from_json(json::parse("12.34"))->to_string(), "12.34");
  EXPECT_EQ(Decimal::from_json(json::parse("100.0"))->to_string(), "100.0");
  EXPECT_EQ(Decimal::from_json(json::parse("123456789"))->to_string(), "123456789");
  EXPECT_EQ(Decimal::from_json(json::parse("1e16"))->to_string(), "1E+16");
  EXPECT_FALSE(Decimal::from_json(json(nullptr)).has_value());
  EXPECT_FALSE(Decimal::from_json(json("")).has_value());
  EXPECT_FALSE(Decimal::from_json(json::array()).has_value());
}

TEST(Decimal, OutsideNumbersHaveAtMost64PositionalDigits) {
  const std::string digits64(64, '7');
  struct Case {
    std::string text;
    bool accepted;
  };
  // The limit counts digits after the exponent is applied, not characters. 1e63 needs 64 digits
  // and passes, 1e64 needs 65 and fails. A lone zero before the point is free, but the 7 in "7."
  // plus 64 decimals makes 65.
  const Case cases[] = {
      {"0.00000001", true},
      {"812.34", true},
      {digits64, true},
      {digits64 + "7", false},
      {"0." + digits64, true},
      {"0." + digits64 + "7", false},
      {"7." + digits64, false},
      {"1e63", true},
      {"1e64", false},  // 65 digits once written out
      {"1e-64", true},
      {"1e-65", false},
      {"00000000000000000000000000000000000000000000000000000000000000000001", true},
      {"0E+999999", true},  // a zero is one digit, whatever its exponent
      {"0E-65", false},
      {"1" + std::string(10000, '0') + "E-10000", false},
      {"0." + std::string(10000, '0') + "1E+10000", true},  // 0.1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(Decimal::parse_bounded(c.text).has_value(), c.accepted);
    EXPECT_TRUE(Decimal::parse(c.text).has_value());  // the unbounded reader takes all
  }
  using nlohmann::json;
  EXPECT_FALSE(Decimal::from_json(json(digits64 + "7")).has_value());
  EXPECT_FALSE(Decimal::from_json(json::parse("1e300")).has_value());
  EXPECT_EQ(Decimal::from_json(json::parse("18446744073709551615"))->to_string(),
            "18446744073709551615");
}

TEST(Decimal, RefusedOutsideNumberCostsNoConversion) {
  const std::string huge = "1" + std::string(200000, '3');
  // The counter accumulates over the thread, so only differences from this reading mean anything.
  // A refusal must leave it unchanged, which shows the length check comes before the conversion;
  // 812.34 then adds its five digits.
  const auto before = Decimal::digits_converted_on_this_thread();
  EXPECT_FALSE(Decimal::from_json(nlohmann::json(huge)).has_value());
  EXPECT_EQ(Decimal::digits_converted_on_this_thread(), before);
  ASSERT_TRUE(Decimal::parse_bounded("812.34"));
  EXPECT_EQ(Decimal::digits_converted_on_this_thread(), before + 5);
}

TEST(Decimal, ToDoubleIsNearest) {
  EXPECT_EQ(D("0.01231").to_double(), 0.01231);
  EXPECT_EQ(D("9.9999054").to_double(), 9.9999054);
}

}  // namespace
}  // namespace alpha
