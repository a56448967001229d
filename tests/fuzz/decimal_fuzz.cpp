// Decimal::parse on arbitrary bytes: whatever it accepts must print in a form that
// reads back as the very same number, and every operation on it must end quickly
// with a value or a documented exception (outside input such as a price of
// 1E+999999 reaches the arithmetic).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/decimal.h"

namespace {

using alpha::Decimal;
using alpha::Rounding;

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

void check_round_trip(const Decimal& d, const std::string& text) {
  const auto again = Decimal::parse(text);
  if (!again) {
    fail("printed form does not parse", text);
  }
  if (again->to_string() != text) {
    fail("printed form changes on a second round", text);
  }
  if (again->sign_bit() != d.sign_bit() || again->exponent() != d.exponent() ||
      again->coefficient() != d.coefficient()) {
    fail("round trip changes sign, coefficient or exponent", text);
  }
  if (!(*again == d) || *again < d || d < *again) {
    fail("round trip compares unequal", text);
  }
}

void check_arithmetic(const Decimal& d, const std::string& text) {
  try {
    if (!(d + d == d * Decimal(2))) {
      fail("d + d != d * 2", text);
    }
  } catch (const std::overflow_error&) {
  }
  if (!(d - d).is_zero()) {
    fail("d - d is not zero", text);
  }
  if (!d.is_zero() && !(d / d == Decimal(1))) {
    fail("d / d != 1", text);
  }
  try {
    (void)(d * Decimal(std::string_view("1.002")));
    (void)(Decimal(10) / d);
  } catch (const std::overflow_error&) {
  } catch (const std::domain_error&) {
    if (!d.is_zero()) {
      fail("division by a non-zero value threw", text);
    }
  }
  try {
    if (!(-d == Decimal(0) - d)) {
      fail("-d != 0 - d", text);
    }
  } catch (const std::overflow_error&) {
  }
  (void)d.to_double();
}

void check_rounding(const Decimal& d, const std::string& text) {
  for (int exponent : {-8, -2, 0}) {
    for (Rounding rounding : {Rounding::HalfEven, Rounding::Down}) {
      try {
        const Decimal q = d.quantize(exponent, rounding);
        if (q.exponent() != exponent) {
          fail("quantize keeps another exponent", text);
        }
        if (rounding == Rounding::Down && (d.is_negative() ? q < d : d < q)) {
          fail("rounding down moved away from zero", text);
        }
      } catch (const std::domain_error&) {
        // more than 28 digits: refused, as Python refuses
      }
    }
  }
  // Huge values print all their digits, as Python does; keep the runs fast.
  if (d.exponent() > 10000) {
    return;
  }
  const std::string fixed = d.to_fixed(8, true);
  if (fixed.size() < 11 || (fixed[0] != '+' && fixed[0] != '-') || fixed[fixed.size() - 9] != '.') {
    fail("to_fixed has a wrong shape", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = Decimal::parse(input);
  if (!parsed) {
    return 0;
  }
  const std::string text = parsed->to_string();
  check_round_trip(*parsed, text);
  check_arithmetic(*parsed, text);
  check_rounding(*parsed, text);
  return 0;
}
