#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json_fwd.hpp>

namespace alpha {

enum class Rounding { HalfEven, Down };

// Exact decimal number with the semantics of Python's `decimal` module in its
// default context: 28 significant digits, half-even rounding, exponent and
// trailing zeros kept (so 1.20 and 1.2 compare equal but print differently).
// Only finite values exist; invalid text is a parse failure, not a NaN.
class Decimal {
 public:
  static constexpr int kPrecision = 28;

  Decimal() = default;  // 0
  Decimal(int value);   // NOLINT(google-explicit-constructor): 0, 1, 10 read naturally
  explicit Decimal(std::int64_t value);
  // Throws std::invalid_argument for text that is not a finite decimal number.
  explicit Decimal(std::string_view text);

  // Python `Decimal(str)` syntax for finite numbers: optional sign, digits with an
  // optional point, optional exponent; surrounding white space allowed. Unlike
  // Python, a number whose last digit's exponent is beyond +-999999 is refused.
  static std::optional<Decimal> parse(std::string_view text);
  // Numbers from outside (replies, stream frames) hold at most this many digits when
  // written out without an exponent. A real price or quantity has at most 8 decimals
  // and far fewer than 28 integer digits, and the engine computes with 28 digits, so
  // anything longer is no price; refusing it before any digit becomes a coefficient
  // keeps a frame's arithmetic to a few machine words (turning text into a
  // coefficient, and printing one, takes time that grows with the square of its
  // length).
  static constexpr int kMaxOutsideDigits = 64;
  // parse, refusing numbers beyond kMaxOutsideDigits digits in positional form.
  static std::optional<Decimal> parse_bounded(std::string_view text);
  // Digits that parsing has turned into coefficients on this thread so far, so that
  // tests can measure the work a message costs.
  static std::uint64_t digits_converted_on_this_thread();
  // The exact binary value of a double, as `Decimal(float)` gives it.
  // Throws std::invalid_argument for NaN and infinities.
  static Decimal from_double(double value);
  // A JSON value: a string by its text, an integer by its digits, a floating-point
  // number by the shortest text that reads back as the same double. Nothing for
  // other kinds, unreadable text, or more digits than parse_bounded accepts.
  static std::optional<Decimal> from_json(const nlohmann::json& value);
  static std::optional<Decimal> from_json(const nlohmann::ordered_json& value);

  // Arithmetic rounds to 28 significant digits, half-even, within Python's default
  // exponent range: results below 1E-999999 lose digits (down to 0E-1000026), a
  // result above 9.99...E+999999 throws std::overflow_error.
  // Division by zero throws std::domain_error.
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  friend Decimal operator/(const Decimal& a, const Decimal& b);
  // Python's `-x`: rounded like any result, and -0 gives 0. Subtraction negates
  // exactly.
  Decimal operator-() const;
  Decimal& operator+=(const Decimal& other);
  Decimal& operator-=(const Decimal& other);
  Decimal& operator*=(const Decimal& other);
  Decimal& operator/=(const Decimal& other);

  // Numeric comparison: 1.0 == 1.00, -0 == 0.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

  // Python `quantize`: the result has exactly the given exponent (for example
  // -8 for a step of 0.00000001). `quantize(Decimal("0.01"), ...)` takes the
  // exponent of the step. Throws std::domain_error where Python raises
  // InvalidOperation: a result of more than 28 digits, or an exponent outside
  // -1000026..999999.
  Decimal quantize(int exponent, Rounding rounding) const;
  Decimal quantize(const Decimal& step, Rounding rounding) const;

  // to-scientific-string of the General Decimal Arithmetic standard
  // (Python's `str(Decimal)`): "0E-8", "1.234E-7", "12.30".
  std::string to_string() const;
  // Fixed-point with `places` decimals, half-even (Python `f"{d:.2f}"`), with a
  // leading "+" for non-negative values when `always_sign` is set.
  std::string to_fixed(int places, bool always_sign = false) const;
  // The nearest double (Python `float(Decimal)`).
  double to_double() const;

  bool is_zero() const { return coefficient_ == 0; }
  bool is_negative() const { return negative_ && coefficient_ != 0; }
  bool sign_bit() const { return negative_; }
  int exponent() const { return exponent_; }
  const boost::multiprecision::cpp_int& coefficient() const { return coefficient_; }

 private:
  static std::optional<Decimal> parse_digits(std::string_view text, long max_positional_digits);
  Decimal(bool negative, boost::multiprecision::cpp_int coefficient, int exponent);

  bool negative_ = false;
  boost::multiprecision::cpp_int coefficient_ = 0;
  int exponent_ = 0;
};

std::ostream& operator<<(std::ostream& out, const Decimal& value);

}  // namespace alpha
