#include "common/decimal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json_util.h"

namespace alpha {
namespace {

using boost::multiprecision::cpp_int;

// Python's default context: results whose adjusted exponent would pass kEmax
// overflow; smaller ones than kEmin become subnormal, down to an exponent of kEtiny.
constexpr int kEmax = 999999;
constexpr int kEmin = -999999;
constexpr int kEtiny = kEmin - (Decimal::kPrecision - 1);
constexpr int kEtop = kEmax - (Decimal::kPrecision - 1);

// Parsing refuses exponents beyond these (Python accepts them but cannot compute
// with them), so that exponent arithmetic never leaves int.
constexpr long kMaxExponentMagnitude = 999999;

constexpr std::size_t kPow10TableSize = 128;

const std::array<cpp_int, kPow10TableSize>& pow10_table() {
  static const auto table = [] {
    std::array<cpp_int, kPow10TableSize> t;
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i)
      t[i] = t[i - 1] * 10;
    return t;
  }();
  return table;
}

// 10^n. Beyond the table the result lives in a per-thread slot that the next call
// overwrites, so use it before calling again.
const cpp_int& pow10(int n) {
  if (n >= 0 && n < static_cast<int>(kPow10TableSize)) {
    return pow10_table()[static_cast<std::size_t>(n)];
  }
  thread_local cpp_int big;
  big = boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n));
  return big;
}

constexpr std::array<std::uint64_t, 20> kPow10U64 = [] {
  std::array<std::uint64_t, 20> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i)
    t[i] = t[i - 1] * 10;
  return t;
}();

int digit_count(std::uint64_t v) {
  // bits * log10(2), then one comparison corrects the estimate.
  if (v < 10)
    return 1;
  const int bits = 64 - std::countl_zero(v);
  const int estimate = (bits * 1233) >> 12;
  return estimate + 1 - (v < kPow10U64[static_cast<std::size_t>(estimate)] ? 1 : 0);
}

int digit_count(const cpp_int& c) {
  // Prices, amounts and most intermediate results fit in one limb.
  if (c.backend().size() == 1)
    return digit_count(static_cast<std::uint64_t>(*c.backend().limbs()));
  // 2^(bits-1) <= c < 2^bits: the digits of 2^(bits-1), or one more.
  auto bits = static_cast<long>(boost::multiprecision::msb(c)) + 1;
  int estimate = static_cast<int>(static_cast<double>(bits - 1) * 0.30102999566398120) + 1;
  if (c >= pow10(estimate))
    ++estimate;
  return estimate;
}

// Drops `drop` trailing digits of `c`, rounding; returns the shortened coefficient.
cpp_int drop_digits(const cpp_int& c, int drop, Rounding rounding) {
  if (drop <= 0)
    return c * pow10(-drop);
  // Below half of the last kept place: 0 in both modes, without forming 10^drop.
  if (drop > digit_count(c))
    return 0;
  const cpp_int& divisor = pow10(drop);
  cpp_int q, r;
  boost::multiprecision::divide_qr(c, divisor, q, r);
  if (rounding == Rounding::HalfEven && r != 0) {
    cpp_int twice = r * 2;
    if (twice > divisor || (twice == divisor && (q & 1) != 0))
      ++q;
  }
  return q;
}

}  // namespace

Decimal::Decimal(bool negative, cpp_int coefficient, int exponent)
    : negative_(negative), coefficient_(std::move(coefficient)), exponent_(exponent) {}

Decimal::Decimal(int value) : Decimal(static_cast<std::int64_t>(value)) {}

Decimal::Decimal(std::int64_t value) : negative_(value < 0) {
  coefficient_ = value < 0 ? -cpp_int(value) : cpp_int(value);
}

Decimal::Decimal(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed)
    throw std::invalid_argument("invalid decimal text");
  *this = std::move(*parsed);
}

namespace {
thread_local std::uint64_t t_digits_converted = 0;
constexpr long kUnbounded = std::numeric_limits<long>::max();
}  // namespace

std::uint64_t Decimal::digits_converted_on_this_thread() {
  return t_digits_converted;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  return parse_digits(text, kUnbounded);
}

std::optional<Decimal> Decimal::parse_bounded(std::string_view text) {
  return parse_digits(text, kMaxOutsideDigits);
}

std::optional<Decimal> Decimal::parse_digits(std::string_view text, long max_positional_digits) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  std::string digits;
  int fraction_digits = 0;
  bool seen_point = false;
  bool any_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      any_digit = true;
      if (seen_point)
        ++fraction_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any_digit)
    return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      exp_negative = text[i++] == '-';
    bool exp_digit = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      exp_digit = true;
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > kMaxExponentMagnitude * 10)
        return std::nullopt;
    }
    if (!exp_digit)
      return std::nullopt;
    if (exp_negative)
      exponent = -exponent;
  }
  if (i != text.size())
    return std::nullopt;
  exponent -= fraction_digits;
  if (exponent > kMaxExponentMagnitude || exponent < -kMaxExponentMagnitude)
    return std::nullopt;
  // cpp_int reads a leading zero as an octal prefix.
  std::size_t first = digits.find_first_not_of('0');
  const long significant =
      first == std::string::npos ? 0 : static_cast<long>(digits.size() - first);
  const long integer_places = significant > 0 ? std::max(significant + exponent, 0L) : 0;
  const long fraction_places = std::max(-exponent, 0L);
  if (integer_places + fraction_places > max_positional_digits)
    return std::nullopt;
  t_digits_converted += static_cast<std::uint64_t>(significant);
  cpp_int coefficient;
  if (first == std::string::npos) {
    coefficient = 0;
  } else if (digits.size() - first <= 19) {  // fits one limb: skip the text conversion
    std::uint64_t value = 0;
    for (std::size_t k = first; k < digits.size(); ++k) {
      value = value * 10 + static_cast<std::uint64_t>(digits[k] - '0');
    }
    coefficient = value;
  } else {
    coefficient = cpp_int(digits.substr(first));
  }
  return Decimal(negative, std::move(coefficient), static_cast<int>(exponent));
}

Decimal Decimal::from_double(double value) {
  if (!std::isfinite(value))
    throw std::invalid_argument("not a finite number");
  bool negative = std::signbit(value);
  double magnitude = std::fabs(value);
  if (magnitude == 0)
    return Decimal(negative, 0, 0);
  int exp2 = 0;
  double mantissa = std::frexp(magnitude, &exp2);  // magnitude = mantissa * 2^exp2
  auto m = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  exp2 -= 53;
  while ((m & 1) == 0) {  // reduce the ratio, as as_integer_ratio does
    m >>= 1;
    ++exp2;
  }
  cpp_int coefficient = m;
  if (exp2 >= 0)
    return Decimal(negative, coefficient << exp2, 0);
  // m / 2^k == m * 5^k / 10^k
  cpp_int five_pow = 1;
  for (int k = 0; k < -exp2; ++k)
    five_pow *= 5;
  return Decimal(negative, coefficient * five_pow, exp2);
}

template <class JsonT>
static std::optional<Decimal> decimal_from_json(const JsonT& value) {
  if (value.is_string())
    return Decimal::parse_bounded(value.template get_ref<const std::string&>());
  if (value.is_number_unsigned())
    return Decimal::parse_bounded(std::to_string(value.template get<std::uint64_t>()));
  if (value.is_number_integer())
    return Decimal::parse_bounded(std::to_string(value.template get<std::int64_t>()));
  if (value.is_number_float()) {
    double d = value.template get<double>();
    if (!std::isfinite(d))
      return std::nullopt;
    return Decimal::parse_bounded(format_float(d));
  }
  return std::nullopt;
}

std::optional<Decimal> Decimal::from_json(const nlohmann::json& value) {
  return decimal_from_json(value);
}

std::optional<Decimal> Decimal::from_json(const nlohmann::ordered_json& value) {
  return decimal_from_json(value);
}

namespace {

struct Parts {
  bool negative;
  cpp_int coefficient;
  int exponent;
};

// Python's `_fix`: rounds to 28 digits half-even, keeps the exponent within the
// context's range (subnormal results lose digits, zeros are clamped) and traps
// overflow as Python's default context does.
Parts fix(Parts p) {
  if (p.coefficient == 0) {
    p.exponent = std::clamp(p.exponent, kEtiny, kEmax);
    return p;
  }
  const int digits = digit_count(p.coefficient);
  int exp_min = std::max(digits + p.exponent - Decimal::kPrecision, kEtiny);
  if (exp_min > kEtop)
    throw std::overflow_error("decimal overflow");
  if (p.exponent >= exp_min)
    return p;
  p.coefficient = drop_digits(p.coefficient, exp_min - p.exponent, Rounding::HalfEven);
  if (digit_count(p.coefficient) > Decimal::kPrecision) {  // carried into a new digit
    p.coefficient /= 10;
    exp_min += 1;
    if (exp_min > kEtop)
      throw std::overflow_error("decimal overflow");
  }
  p.exponent = exp_min;
  return p;
}

// Python's `_rescale`: the same value at exponent `exp`, rounding where digits drop.
Parts rescale(const Parts& p, int exp, Rounding rounding) {
  if (p.coefficient == 0)
    return {p.negative, 0, exp};
  if (p.exponent >= exp)
    return {p.negative, p.coefficient * pow10(p.exponent - exp), exp};
  return {p.negative, drop_digits(p.coefficient, exp - p.exponent, rounding), exp};
}

}  // namespace

Decimal operator+(const Decimal& a, const Decimal& b) {
  int exp = std::min(a.exponent_, b.exponent_);
  if (a.is_zero() && b.is_zero()) {
    Parts p = fix({a.negative_ && b.negative_, 0, exp});
    return Decimal(p.negative, std::move(p.coefficient), p.exponent);
  }
  if (a.is_zero() || b.is_zero()) {
    const Decimal& other = a.is_zero() ? b : a;
    exp = std::max(exp, other.exponent_ - Decimal::kPrecision - 1);
    Parts p = fix(
        rescale({other.negative_, other.coefficient_, other.exponent_}, exp, Rounding::HalfEven));
    return Decimal(p.negative, std::move(p.coefficient), p.exponent);
  }
  // Python's `_normalize`: a far smaller operand only matters as a sticky digit.
  Parts big{a.negative_, a.coefficient_, a.exponent_};
  Parts small{b.negative_, b.coefficient_, b.exponent_};
  if (big.exponent < small.exponent)
    std::swap(big, small);
  int big_len = digit_count(big.coefficient);
  int small_len = digit_count(small.coefficient);
  int limit = big.exponent + std::min(-1, big_len - Decimal::kPrecision - 2);
  if (small_len + small.exponent - 1 < limit) {
    small.coefficient = 1;
    small.exponent = limit;
  }
  big.coefficient *= pow10(big.exponent - small.exponent);
  big.exponent = small.exponent;

  Parts result{false, 0, small.exponent};
  if (big.negative == small.negative) {
    result.negative = big.negative;
    result.coefficient = big.coefficient + small.coefficient;
  } else if (big.coefficient == small.coefficient) {
    Parts p = fix({false, 0, exp});
    return Decimal(p.negative, std::move(p.coefficient), p.exponent);
  } else if (big.coefficient > small.coefficient) {
    result.negative = big.negative;
    result.coefficient = big.coefficient - small.coefficient;
  } else {
    result.negative = small.negative;
    result.coefficient = small.coefficient - big.coefficient;
  }
  result = fix(std::move(result));
  return Decimal(result.negative, std::move(result.coefficient), result.exponent);
}

// Python negates the subtrahend exactly (copy_negate), without rounding it first.
Decimal operator-(const Decimal& a, const Decimal& b) {
  return a + Decimal(!b.negative_, b.coefficient_, b.exponent_);
}

Decimal operator*(const Decimal& a, const Decimal& b) {
  Parts p =
      fix({a.negative_ != b.negative_, a.coefficient_ * b.coefficient_, a.exponent_ + b.exponent_});
  return Decimal(p.negative, std::move(p.coefficient), p.exponent);
}

Decimal operator/(const Decimal& a, const Decimal& b) {
  if (b.is_zero())
    throw std::domain_error("decimal division by zero");
  bool negative = a.negative_ != b.negative_;
  if (a.is_zero()) {
    Parts p = fix({negative, 0, a.exponent_ - b.exponent_});
    return Decimal(p.negative, std::move(p.coefficient), p.exponent);
  }
  // Python's `_divide`: prec + 1 digits with a sticky last digit, then `_fix`.
  int shift = digit_count(b.coefficient_) - digit_count(a.coefficient_) + Decimal::kPrecision + 1;
  int exp = a.exponent_ - b.exponent_ - shift;
  cpp_int q, r;
  if (shift >= 0) {
    boost::multiprecision::divide_qr(a.coefficient_ * pow10(shift), b.coefficient_, q, r);
  } else {
    boost::multiprecision::divide_qr(a.coefficient_, b.coefficient_ * pow10(-shift), q, r);
  }
  if (r != 0) {
    if (q % 5 == 0)
      q += 1;
  } else {
    int ideal = a.exponent_ - b.exponent_;
    while (exp < ideal && q % 10 == 0) {
      q /= 10;
      ++exp;
    }
  }
  Parts p = fix({negative, q, exp});
  return Decimal(p.negative, std::move(p.coefficient), p.exponent);
}

Decimal Decimal::operator-() const {
  // Python's `-x`: a zero comes out positive and the result is rounded.
  Parts p = fix({!negative_ && !is_zero(), coefficient_, exponent_});
  return Decimal(p.negative, std::move(p.coefficient), p.exponent);
}

Decimal& Decimal::operator+=(const Decimal& other) {
  return *this = *this + other;
}
Decimal& Decimal::operator-=(const Decimal& other) {
  return *this = *this - other;
}
Decimal& Decimal::operator*=(const Decimal& other) {
  return *this = *this * other;
}
Decimal& Decimal::operator/=(const Decimal& other) {
  return *this = *this / other;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  bool a_neg = a.is_negative();
  bool b_neg = b.is_negative();
  if (a.is_zero() && b.is_zero())
    return std::strong_ordering::equal;
  if (a.is_zero())
    return b_neg ? std::strong_ordering::greater : std::strong_ordering::less;
  if (b.is_zero())
    return a_neg ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a_neg != b_neg)
    return a_neg ? std::strong_ordering::less : std::strong_ordering::greater;
  // Same sign: compare magnitudes, by adjusted exponent first.
  int a_adj = a.exponent_ + digit_count(a.coefficient_) - 1;
  int b_adj = b.exponent_ + digit_count(b.coefficient_) - 1;
  std::strong_ordering magnitude = std::strong_ordering::equal;
  if (a_adj != b_adj) {
    magnitude = a_adj <=> b_adj;
  } else {
    int exp = std::min(a.exponent_, b.exponent_);
    cpp_int ca = a.coefficient_ * pow10(a.exponent_ - exp);
    cpp_int cb = b.coefficient_ * pow10(b.exponent_ - exp);
    magnitude = ca == cb ? std::strong_ordering::equal
                         : (ca < cb ? std::strong_ordering::less : std::strong_ordering::greater);
  }
  if (!a_neg)
    return magnitude;
  if (magnitude == std::strong_ordering::less)
    return std::strong_ordering::greater;
  if (magnitude == std::strong_ordering::greater)
    return std::strong_ordering::less;
  return magnitude;
}

bool operator==(const Decimal& a, const Decimal& b) {
  return (a <=> b) == std::strong_ordering::equal;
}

Decimal Decimal::quantize(int exponent, Rounding rounding) const {
  // Python refuses these (InvalidOperation) before forming any digits, which also
  // keeps absurd exponents from building huge coefficients.
  if (exponent < kEtiny || exponent > kEmax) {
    throw std::domain_error("quantize exponent out of range");
  }
  if (!is_zero()) {
    const long adjusted = static_cast<long>(exponent_) + digit_count(coefficient_) - 1;
    if (adjusted > kEmax || adjusted - exponent + 1 > kPrecision) {
      throw std::domain_error("quantize result has too many digits");
    }
  }
  Parts p = rescale({negative_, coefficient_, exponent_}, exponent, rounding);
  if (digit_count(p.coefficient) > kPrecision) {
    throw std::domain_error("quantize result has too many digits");
  }
  return Decimal(p.negative, std::move(p.coefficient), p.exponent);
}

Decimal Decimal::quantize(const Decimal& step, Rounding rounding) const {
  return quantize(step.exponent_, rounding);
}

std::string Decimal::to_string() const {
  std::string coeff = coefficient_.str();
  const int len = static_cast<int>(coeff.size());
  const int left_digits = exponent_ + len;
  const int dot_place = (exponent_ <= 0 && left_digits > -6) ? left_digits : 1;
  std::string out = negative_ ? "-" : "";
  if (dot_place <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dot_place), '0');
    out += coeff;
  } else if (dot_place >= len) {
    out += coeff;
    out.append(static_cast<std::size_t>(dot_place - len), '0');
  } else {
    out += coeff.substr(0, static_cast<std::size_t>(dot_place));
    out += '.';
    out += coeff.substr(static_cast<std::size_t>(dot_place));
  }
  if (left_digits != dot_place) {
    int e = left_digits - dot_place;
    out += e < 0 ? "E-" : "E+";
    out += std::to_string(std::abs(e));
  }
  return out;
}

std::string Decimal::to_fixed(int places, bool always_sign) const {
  std::string digits;
  if (exponent_ >= -places) {  // exact: append zeros as text rather than multiplying
    digits = coefficient_.str();
    if (coefficient_ != 0)
      digits.append(static_cast<std::size_t>(exponent_ + places), '0');
  } else {
    digits = drop_digits(coefficient_, -places - exponent_, Rounding::HalfEven).str();
  }
  if (places > 0 && static_cast<int>(digits.size()) <= places) {
    digits.insert(0, static_cast<std::size_t>(places + 1 - static_cast<int>(digits.size())), '0');
  }
  std::string out = negative_ ? "-" : (always_sign ? "+" : "");
  if (places > 0) {
    out += digits.substr(0, digits.size() - static_cast<std::size_t>(places));
    out += '.';
    out += digits.substr(digits.size() - static_cast<std::size_t>(places));
  } else {
    out += digits;
  }
  return out;
}

// from_chars, not strtod: strtod follows the C numeric locale, which the window's
// toolkit sets to the user's (under a comma-decimal locale "0.01231" read as 0).
double Decimal::to_double() const {
  const std::string text = to_string();
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double's range: too small gives a signed zero, too large infinity.
    const double magnitude = text.find("E-") != std::string::npos ? 0.0 : HUGE_VAL;
    return is_negative() ? -magnitude : magnitude;
  }
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::logic_error("decimal text cannot be read as a double: " + text);
  return value;
}

std::ostream& operator<<(std::ostream& out, const Decimal& value) {
  return out << value.to_string();
}

}  // namespace alpha
