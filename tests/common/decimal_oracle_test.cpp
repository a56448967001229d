// Differential test of Decimal and format_float against /usr/bin/python3's
// `decimal` module and float repr. All cases are generated here with a fixed seed,
// one Python process computes the expected lines, and each operation group is
// compared as its own test so a failure names what broke.

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/decimal.h"
#include "common/json_util.h"

namespace alpha {
namespace {

namespace fs = std::filesystem;

// An absolute path, so PATH does not decide which interpreter gives the expected values.
constexpr const char* kPython = "/usr/bin/python3";

// Reads "op<TAB>arg<TAB>arg..." lines and writes one expected line per case.
constexpr const char* kOracleScript = R"PY(
import decimal, struct, sys
from decimal import Decimal, InvalidOperation, ROUND_DOWN, ROUND_HALF_EVEN

ctx = decimal.getcontext()
assert ctx.prec == 28 and ctx.rounding == ROUND_HALF_EVEN, ctx
ROUNDING = {'half_even': ROUND_HALF_EVEN, 'down': ROUND_DOWN}

def bits(f):
    return '%016x' % struct.unpack('<Q', struct.pack('<d', f))[0]

def run(op, a):
    try:
        return compute(op, a)
    except InvalidOperation:
        return 'InvalidOperation'
    except decimal.Overflow:
        return 'Overflow'

def compute(op, a):
    if op == 'str': return str(Decimal(a[0]))
    if op == 'int': return str(Decimal(int(a[0])))
    if op == 'add': return str(Decimal(a[0]) + Decimal(a[1]))
    if op == 'sub': return str(Decimal(a[0]) - Decimal(a[1]))
    if op == 'mul': return str(Decimal(a[0]) * Decimal(a[1]))
    if op == 'div': return str(Decimal(a[0]) / Decimal(a[1]))
    if op == 'cmp':
        x, y = Decimal(a[0]), Decimal(a[1])
        return 'lt=%d eq=%d gt=%d' % (x < y, x == y, x > y)
    if op == 'neg': return str(-Decimal(a[0]))
    if op == 'quantize':
        step = Decimal((0, (1,), int(a[1])))
        return str(Decimal(a[0]).quantize(step, rounding=ROUNDING[a[2]]))
    if op == 'to_fixed':
        return format(Decimal(a[0]), ('+' if a[2] == '1' else '') + '.' + a[1] + 'f')
    if op == 'from_double': return str(Decimal(float.fromhex(a[0])))
    if op == 'from_json':
        d = Decimal(repr(float.fromhex(a[0])))
        sign, digits, exp = d.as_tuple()
        places = (max(len(digits) + exp, 0) if d else 0) + max(-exp, 0)
        return 'nothing' if places > 64 else str(d)
    if op == 'to_double':
        f = float(Decimal(a[0]))
        return bits(f) + ' ' + repr(f)
    if op == 'format_float': return repr(float.fromhex(a[0]))
    raise ValueError('unknown op ' + op)

with open(sys.argv[1]) as src, open(sys.argv[2], 'w') as out:
    for line in src:
        op, *args = line.rstrip('\n').split('\t')
        try:
            result = run(op, args)
        except Exception as e:
            result = 'python raised ' + type(e).__name__
        out.write(result + '\n')
)PY";

// One comparison. The actual value is computed while the case is generated, before Python starts,
// and the position in the case list is the sole link to Python's answer.
struct Case {
  std::string op;
  std::string request;  // the line Python reads
  std::string actual;   // what our code gives
};

struct Mismatch {
  std::string request;
  std::string expected;
  std::string actual;
};

// The outcome shared by all tests here. When error is set no comparison took place and both maps
// are empty, so error has to be looked at before the counts.
struct OracleRun {
  std::string error;  // set when the oracle itself could not run
  std::size_t compared = 0;
  std::map<std::string, std::size_t> count_by_op;
  std::map<std::string, std::vector<Mismatch>> mismatches_by_op;
  // Division by zero never reaches Python: it must throw here.
  std::size_t zero_divisions = 0;
  // One line for each zero divisor where the quotient came back without an exception.
  std::vector<std::string> zero_division_failures;
};

// A random decimal as its parts and as the text handed to both sides.
struct Operand {
  // The value is digits times ten to the exponent, with the sign in front: "125" with exponent -2
  // is 1.25. Tests pass on the text, so a change to any part needs a new render().
  bool negative = false;
  std::string digits;  // coefficient, no leading zeros unless zero
  int exponent = 0;
  std::string text;
};

// Makes the random inputs. All draws come from one engine, so an added, removed or reordered call
// changes the cases that follow it, though a given build repeats the same ones.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Uniform in [lo, hi]; written out so the sequence does not depend on the library.
  long range(long lo, long hi) {
    // The + 1 makes hi reachable: range(-12, 4) has 17 values. hi must not be below lo; range(1,
    // 0) would take a remainder by zero.
    return lo + static_cast<long>(rng_() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  bool chance(int percent) { return range(0, 99) < percent; }

  std::string digits(int count) {
    std::string out;
    // The first digit comes from 1 to 9, so the coefficient has no leading zero. The count must be
    // at least 1.
    out += static_cast<char>('1' + range(0, 8));
    for (int i = 1; i < count; ++i)
      out += static_cast<char>('0' + range(0, 9));
    return out;
  }

  int digit_count() {
    // Three bands are equally likely, so short numbers stay common. The last one reaches past the
    // 28 digits of the context, which makes results round.
    switch (range(0, 2)) {
      case 0:
        return static_cast<int>(range(1, 8));
      case 1:
        return static_cast<int>(range(9, 20));
      default:
        return static_cast<int>(range(21, 35));
    }
  }

  int exponent() {
    // Half the draws stay between -12 and 4, and the rest spread over -40 to 30, so operands of
    // very different scale meet.
    return chance(50) ? static_cast<int>(range(-12, 4)) : static_cast<int>(range(-40, 30));
  }

  Operand operand() {
    Operand op;
    op.negative = chance(30);
    op.exponent = exponent();
    // A zero keeps its drawn sign and exponent, so forms such as -0E-8 occur and their text has to
    // survive each operation.
    if (chance(8)) {
      op.digits = "0";
    } else {
      op.digits = digits(digit_count());
      const auto len = static_cast<long>(op.digits.size());
      const int shape = static_cast<int>(range(0, 9));
      // Three of the ten shapes alter the digits; the other seven leave them random. Length 1 is
      // excluded in the first two because range(1, 0) is not allowed.
      if (shape == 0 && len > 1) {  // trailing zeros
        std::fill(op.digits.begin() + range(1, len - 1), op.digits.end(), '0');
      } else if (shape == 1 && len > 1) {  // a half at some place: ties to round
        // With length 6 and at = 2, "123456" becomes "12", then "125", then "125000". Since at is
        // at most len - 1, the 5 still fits and the last resize only fills up.
        auto at = static_cast<std::size_t>(range(1, len - 1));
        op.digits.resize(at);
        op.digits += '5';
        op.digits.resize(static_cast<std::size_t>(len), '0');
      } else if (shape == 2) {  // carries all the way up
        // Rounding nines up lengthens the number: thirty of them cut to 28 digits become a 1 with
        // a larger exponent.
        op.digits.assign(static_cast<std::size_t>(len), '9');
      }
    }
    op.text = render(op);
    return op;
  }

  // A number at the edge of the exponent range, where results overflow or become
  // subnormal.
  Operand extreme(bool allow_large = true) {
    Operand op;
    op.negative = chance(30);
    op.digits = chance(8) ? "0" : digits(digit_count());
    // The exponent lies within 40 of either end, 999959 to 999999 or -999999 to -999959.
    // allow_large = false leaves the low end alone, for callers that write the value out in full.
    op.exponent = allow_large && chance(50) ? static_cast<int>(range(999999 - 40, 999999))
                                            : static_cast<int>(range(-999999, -999999 + 40));
    op.text = render(op);
    return op;
  }

  // A value whose first dropped digit, when rounding to `exponent`, is 5 with only
  // zeros or a few digits after it: the cases where half-even and down differ most.
  Operand tie_at(int exponent) {
    Operand op;
    op.negative = chance(30);
    int zeros = static_cast<int>(range(0, 6));
    // After the 5 come zeros (an exact tie) or as many random digits (just past one). digits()
    // cannot start with 0, so one digit more is drawn and the first dropped; what is left may
    // begin with 0.
    op.digits = digits(static_cast<int>(range(1, 20))) + "5" +
                (chance(70) ? std::string(static_cast<std::size_t>(zeros), '0')
                            : digits(zeros + 1).substr(1));
    // Puts the 5 one place below the target. For exponent -2 and three zeros, "135000" gets -6 and
    // is 0.135000: half-even gives 0.14, down gives 0.13.
    op.exponent = exponent - 1 - zeros;
    op.text = render(op);
    return op;
  }

  // Operands whose exact sum (or product) has 29 digits ending in 5, so the
  // rounding to 28 digits is a tie.
  std::pair<Operand, Operand> tie_pair(bool multiply) {
    Operand a;
    Operand b;
    a.negative = chance(30);
    b.negative = chance(30);
    if (multiply) {
      int k = static_cast<int>(range(1, 27));
      a.digits = digits(k) + "5";
      // The last digit is odd (1, 3, 5, 7 or 9), and odd times a number ending in 5 ends in 5
      // again: 15 * 13 = 195. An even digit would give a final 0 and no tie. k stops at 27 so that
      // digits() gets at least 1.
      b.digits = digits(28 - k) + static_cast<char>('1' + 2 * range(0, 4));
      a.exponent = exponent();
      b.exponent = exponent();
    } else {
      a.digits = digits(28) + "5";
      // The final 0, at the same exponent as a, leaves the last digit of the sum or difference at
      // 5, whichever signs were drawn.
      b.digits = digits(static_cast<int>(range(1, 6))) + "0";
      a.exponent = exponent();
      b.exponent = a.exponent;
    }
    a.text = render(a);
    b.text = render(b);
    return {a, b};
  }

  // A neighbour of `a`: same scale, a few low digits changed, maybe the other sign,
  // so that sums cancel and comparisons look past the leading digits.
  Operand near(const Operand& a) {
    Operand b = a;
    if (b.digits == "0")
      b.digits = "1";
    // The count is capped by the length, since the unsigned subtraction in the loop below would
    // otherwise wrap for a one-digit number.
    std::size_t change =
        std::min<std::size_t>(b.digits.size(), static_cast<std::size_t>(range(1, 3)));
    for (std::size_t i = b.digits.size() - change; i < b.digits.size(); ++i) {
      b.digits[i] = static_cast<char>('0' + range(0, 9));
    }
    // Keeps the rule that a coefficient has no leading zero; a lone 0 is allowed and stays.
    if (b.digits.size() > 1 && b.digits[0] == '0')
      b.digits[0] = '1';
    if (chance(50))
      b.negative = !b.negative;
    // A shift of up to two places makes equal digits differ in scale. The clamp is needed because
    // a may come from extreme() and already sit at the limit.
    if (chance(30))
      b.exponent = std::clamp(b.exponent + static_cast<int>(range(-2, 2)), -999999, 999999);
    b.text = render(b);
    return b;
  }

  // The same number in one of the spellings Python's Decimal() accepts.
  std::string render(const Operand& op) {
    std::string sign = op.negative ? "-" : (chance(10) ? "+" : "");
    const auto len = static_cast<int>(op.digits.size());
    std::string lead = chance(5) ? "00" : "";
    // Draws 2 and 3 both reach the default branch, so half of the texts are positional where the
    // exponent allows it.
    switch (range(0, 3)) {
      case 0: {  // coefficient and exponent
        std::string e = chance(50) ? "E" : "e";
        std::string esign = op.exponent < 0 ? "-" : (chance(50) ? "+" : "");
        return sign + lead + op.digits + e + esign + std::to_string(std::abs(op.exponent));
      }
      case 1: {  // with a point, exponent adjusted
        // The point moves left by shift places and the exponent makes up for it: "125" with
        // exponent -4 and shift 2 is "1.25E-2". Shift 0 gives "125." and shift 3 gives ".125",
        // both of which a parser has to take.
        int shift = static_cast<int>(range(0, len));
        std::string body = op.digits.substr(0, static_cast<std::size_t>(len - shift)) + "." +
                           op.digits.substr(static_cast<std::size_t>(len - shift));
        if (body.front() == '.' && chance(50))
          body.insert(0, "0");
        int e = op.exponent + shift;
        // At zero the suffix may go, but sometimes "E0" is written so that this spelling is parsed
        // too.
        if (e == 0 && chance(70))
          return sign + lead + body;
        return sign + lead + body + "E" + std::to_string(e);
      }
      default: {  // plain positional whenever the exponent allows it
        // Writing zeros in place of the exponent would change the number's scale: 12E+3 and 12000
        // are equal but print differently.
        if (op.exponent >= 0) {
          return sign + lead + op.digits + "E+" + std::to_string(op.exponent);
        }
        int frac = -op.exponent;
        if (frac > len + 60) {  // a million zeros would only slow the test
          return sign + lead + op.digits + "E" + std::to_string(op.exponent);
        }
        // The digits do not reach the point, so zeros fill the gap: "125" with exponent -5 gives
        // "0." + "00" + "125". In the other case the point falls inside or right before the
        // digits.
        if (frac >= len) {
          return sign + lead + "0." + std::string(static_cast<std::size_t>(frac - len), '0') +
                 op.digits;
        }
        return sign + lead + op.digits.substr(0, static_cast<std::size_t>(len - frac)) + "." +
               op.digits.substr(static_cast<std::size_t>(len - frac));
      }
    }
  }

  // Doubles of many magnitudes and shapes.
  double real() {
    // The weights are uneven: two draws in ten take raw bit patterns, one each the next three
    // cases, and five the decimal-looking default.
    switch (range(0, 9)) {
      case 0:
      case 1: {  // any finite bit pattern
        // Infinity and NaN need an exponent field of all ones, one pattern in 2048, so a second
        // round is rare.
        for (;;) {
          double d = std::bit_cast<double>(static_cast<std::uint64_t>(rng_()));
          if (std::isfinite(d))
            return d;
        }
      }
      case 2: {  // mantissa times a moderate power of two
        // The shift leaves 53 bits, and dividing by 2^53 turns them into a fraction below 1.
        double m = 1.0 + static_cast<double>(rng_() >> 11) / 9007199254740992.0;
        return std::ldexp(chance(30) ? -m : m, static_cast<int>(range(-80, 80)));
      }
      case 3: {  // integers, around the 1e15/1e16 switch too
        // Integers up to 2^53 are exact in a double. Scaling by 2^-3 to 2^10 then gives eighths or
        // larger values without losing bits.
        auto v = static_cast<double>(range(0, 1L << 53));
        return std::ldexp(v, static_cast<int>(range(-3, 10)));
      }
      case 4: {
        // Signed zeros, the points where repr changes notation, the ends of the normal and
        // subnormal range, and 2^53 + 1, which as a double becomes 2^53.
        static const double special[] = {0.0,
                                         -0.0,
                                         1e15,
                                         1e16,
                                         9999999999999998.0,
                                         1e16 - 2,
                                         1e-4,
                                         0.0001,
                                         0.00009999999999999999,
                                         1e-5,
                                         5e-324,
                                         DBL_MIN,
                                         DBL_MAX,
                                         -DBL_MAX,
                                         0.1,
                                         0.1 + 0.2,
                                         1.0 / 3,
                                         2.5,
                                         0.5,
                                         123456789012345678.0,
                                         1e22,
                                         1e23,
                                         9007199254740993.0};
        return special[range(0, static_cast<long>(std::size(special)) - 1)];
      }
      default: {  // decimal-looking values such as prices and amounts
        std::string text = (chance(20) ? "-" : "") + digits(static_cast<int>(range(1, 17))) + "e" +
                           std::to_string(range(-30, 25));
        return std::strtod(text.c_str(), nullptr);
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// %a writes the double exactly and float.fromhex reads the same bits back. A decimal text here
// would lean on the conversions under test.
std::string hex(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", d);
  return buf;
}

std::string bits_and_repr(double d) {
  char buf[32];
  // Same form as the script's to_double line: 16 hex digits, a space, the repr. The bits tell -0.0
  // from 0.0 and expose an error in the last place even if the text were wrong too.
  std::snprintf(buf, sizeof buf, "%016" PRIx64, std::bit_cast<std::uint64_t>(d));
  // Infinities are spelled here as Python's repr does, so format_float is called with finite
  // values alone.
  std::string repr = std::isfinite(d) ? format_float(d) : (d > 0 ? "inf" : "-inf");
  return std::string(buf) + " " + repr;
}

// Our result as a line, or the exception as Python would name it.
template <class F>
std::string ours(F&& f) {
  // Turns our exceptions into the words the script prints for Python's, so both sides failing
  // alike counts as a match. Any other exception gives a text that no expected line equals. The
  // two specific handlers must stand before std::exception, their base.
  try {
    return f();
  } catch (const std::domain_error&) {
    return "InvalidOperation";
  } catch (const std::overflow_error&) {
    return "Overflow";
  } catch (const std::exception& e) {
    return std::string("C++ threw: ") + e.what();
  }
}

// Builds the whole case list and works out our side of it. Division by zero is tried on the spot
// and recorded in run, because such pairs are not sent to Python.
std::vector<Case> generate_cases(OracleRun& run) {
  Generator gen(20240917);
  std::vector<Case> cases;
  // Joins the operation and its arguments with tabs, as the script splits them, so no argument may
  // hold a tab or a newline.
  const auto add = [&](std::string op, std::vector<std::string> args, std::string actual) {
    std::string request = op;
    for (const auto& a : args)
      request += "\t" + a;
    cases.push_back({std::move(op), std::move(request), std::move(actual)});
  };
  // Parses the text Python will parse as well. Inside ours() a throw becomes a result; outside it
  // ends the generation and lands in run.error.
  const auto D = [](const std::string& text) { return Decimal(std::string_view(text)); };

  for (int i = 0; i < 2000; ++i) {
    auto a = gen.operand();
    add("str", {a.text}, ours([&] { return D(a.text).to_string(); }));
  }
  for (const char* text : {"0", "-0", "0E-8", "-0E-8", "0.00000000", "0E+3", "-0.000", ".5", "5.",
                           "+.5", "1.E5", "0.000001", "0.0000001", "-1E-7", "12.30", "1E+3"}) {
    add("str", {text}, ours([&] { return D(text).to_string(); }));
  }
  for (int i = 0; i < 1000; ++i) {
    auto a = gen.chance(10) ? gen.extreme() : gen.operand();
    add("neg", {a.text}, ours([&] { return (-D(a.text)).to_string(); }));
  }
  for (int i = 0; i < 300; ++i) {
    // The first two rounds take the ends of the 64-bit range. Elsewhere the larger factor reaches
    // at most 1000000 * 9223372036854 = 9223372036854000000, just inside that range.
    std::int64_t v = i == 0   ? std::numeric_limits<std::int64_t>::min()
                     : i == 1 ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(gen.range(-1000000, 1000000)) *
                                    (gen.chance(50) ? 1 : 9223372036854);
    add("int", {std::to_string(v)}, ours([&] { return Decimal(v).to_string(); }));
  }

  // Draws operands for the two-argument operations: one pair in ten is a rounding tie, and
  // otherwise b is near a in a quarter of the draws. The swap puts the neighbour or the extreme
  // value on either side.
  const auto pair = [&](bool multiply = false) {
    if (gen.chance(10))
      return gen.tie_pair(multiply);
    auto a = gen.chance(4) ? gen.extreme() : gen.operand();
    auto b = gen.chance(25) ? gen.near(a) : gen.chance(4) ? gen.extreme() : gen.operand();
    if (gen.chance(50))
      std::swap(a, b);
    return std::pair{a, b};
  };
  for (int i = 0; i < 2500; ++i) {
    auto [a, b] = pair();
    add("add", {a.text, b.text}, ours([&] { return (D(a.text) + D(b.text)).to_string(); }));
  }
  for (int i = 0; i < 2500; ++i) {
    auto [a, b] = pair();
    add("sub", {a.text, b.text}, ours([&] { return (D(a.text) - D(b.text)).to_string(); }));
  }
  for (int i = 0; i < 2500; ++i) {
    auto [a, b] = pair(true);
    add("mul", {a.text, b.text}, ours([&] { return (D(a.text) * D(b.text)).to_string(); }));
  }
  for (int i = 0; i < 2500; ++i) {
    auto [a, b] = pair();
    // The bound on the exponent keeps b * c far from overflow; this product is taken outside
    // ours(), so a throw would end the whole generation.
    if (gen.chance(10) && std::abs(b.exponent) < 1000) {
      // exact quotients: the result drops zeros down to the ideal exponent
      Operand c = gen.operand();
      // If b * c is not rounded, a / b comes back to c: 6 / 3 has to be 2 and not 2.000.
      a.text = (D(b.text) * D(c.text)).to_string();
    }
    // Tests the value and not the text, since zero has many spellings such as 0E+3 or -0.000.
    if (D(b.text).is_zero()) {
      ++run.zero_divisions;
      try {
        (void)(D(a.text) / D(b.text));
        run.zero_division_failures.push_back(a.text + " / " + b.text + " did not throw");
      } catch (const std::domain_error&) {
      }
      continue;
    }
    add("div", {a.text, b.text}, ours([&] { return (D(a.text) / D(b.text)).to_string(); }));
  }
  for (int i = 0; i < 2500; ++i) {
    auto [a, b] = pair();
    if (gen.chance(10)) {  // the same number, maybe spelled differently
      b = a;
      // Equal parts drawn in a new spelling must compare as equal, so the result may not depend on
      // how the text was written.
      b.text = gen.render(b);
    }
    add("cmp", {a.text, b.text}, ours([&] {
          Decimal x = D(a.text);
          Decimal y = D(b.text);
          // to_string prints a bool as 0 or 1, which matches the %d in the script.
          return "lt=" + std::to_string(x < y) + " eq=" + std::to_string(x == y) +
                 " gt=" + std::to_string(x > y);
        }));
  }
  for (int exp : {-8, -2, 0}) {
    // The names go to Python as keys of its ROUNDING table, so a new mode has to be added in both
    // places.
    for (const auto& [name, rounding] :
         {std::pair{"half_even", Rounding::HalfEven}, std::pair{"down", Rounding::Down}}) {
      for (int i = 0; i < 500; ++i) {
        // tie_at gets the same exponent that quantize rounds to, which puts the 5 right at the
        // first dropped digit.
        auto a = gen.chance(30) ? gen.tie_at(exp) : gen.chance(5) ? gen.extreme() : gen.operand();
        add("quantize", {a.text, std::to_string(exp), name},
            ours([&] { return D(a.text).quantize(exp, rounding).to_string(); }));
      }
    }
  }
  for (int places : {2, 4, 8}) {
    for (bool sign : {false, true}) {
      for (int i = 0; i < 400; ++i) {
        // Rounding to a number of places means rounding at exponent -places. Large extremes are
        // left out because a fixed form would write about a million digits for each.
        auto a = gen.chance(30)  ? gen.tie_at(-places)
                 : gen.chance(3) ? gen.extreme(/*allow_large=*/false)
                                 : gen.operand();
        add("to_fixed", {a.text, std::to_string(places), sign ? "1" : "0"},
            ours([&] { return D(a.text).to_fixed(places, sign); }));
      }
    }
  }
  for (int i = 0; i < 1500; ++i) {
    double d = gen.real();
    // The expected value is the exact binary one, not rounded to 28 digits: for 0.1 it has 55
    // decimals.
    add("from_double", {hex(d)}, ours([&] { return Decimal::from_double(d).to_string(); }));
  }
  for (int i = 0; i < 1500; ++i) {
    double d = gen.real();
    add("from_json", {hex(d)}, ours([&] {
          // Here the short repr counts, so 0.1 stays 0.1. The script answers "nothing" above 64
          // places: 1e-70 would need 70 and is refused, while 1e+25 needs 26 and passes.
          auto parsed = Decimal::from_json(Json(d));
          return parsed ? parsed->to_string() : std::string("nothing");
        }));
  }
  for (int i = 0; i < 1500; ++i) {
    auto a = gen.chance(5) ? gen.extreme() : gen.operand();
    add("to_double", {a.text}, ours([&] { return bits_and_repr(D(a.text).to_double()); }));
  }
  // Values at the edges of double: beyond both ends, just above and below half the smallest
  // subnormal (5e-324 or 0), and around the largest finite value (the first still rounds to it,
  // the second to infinity). 9007199254740993 is a tie that goes to the even neighbour ending in
  // 2, and the last text is the exact value of the double 0.1.
  for (const char* text :
       {"1E+400", "-1E+400", "1E-400", "2.4703282292062328E-324", "2.4703282292062327E-324",
        "1.7976931348623158E+308", "1.7976931348623159E+308", "9007199254740993",
        "0.1000000000000000055511151231257827021181583404541015625"}) {
    add("to_double", {text}, ours([&] { return bits_and_repr(D(text).to_double()); }));
  }
  for (int i = 0; i < 4000; ++i) {
    double d = gen.real();
    add("format_float", {hex(d)}, ours([&] { return format_float(d); }));
  }
  return cases;
}

// A file that cannot be opened reads as an empty string; the caller notices through the exit
// status or the line count.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Generates the cases, runs Python once over all of them and compares line by line. The first step
// that fails sets run.error and returns, so the maps are filled after every check has passed.
OracleRun compute_oracle_run() {
  OracleRun run;
  std::vector<Case> cases;
  try {
    cases = generate_cases(run);
  } catch (const std::exception& e) {
    run.error = std::string("generating the cases threw: ") + e.what();
    return run;
  }

  std::string dir_template = (fs::temp_directory_path() / "decimal_oracle_XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    run.error = "cannot create a temporary directory";
    return run;
  }
  const fs::path dir = dir_template;
  {
    // The block closes both streams at its end, which flushes them before Python opens the files.
    std::ofstream script(dir / "oracle.py");
    script << kOracleScript;
    std::ofstream input(dir / "cases.txt");
    for (const auto& c : cases)
      input << c.request << '\n';
  }
  if (!fs::exists(kPython)) {
    // Each way on from here removes the directory, this one because the files are already written.
    fs::remove_all(dir);
    run.error = std::string(kPython) + " is missing: install python3";
    return run;
  }
  // 2>&1 sends Python's traceback down the same pipe, so a failing script explains itself in
  // run.error.
  const std::string command = std::string(kPython) + " '" + (dir / "oracle.py").string() + "' '" +
                              (dir / "cases.txt").string() + "' '" +
                              (dir / "expected.txt").string() + "' 2>&1";
  std::string output;
  // Stays -1 when popen fails, which the status check below then reports like any other failure.
  int status = -1;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    // Reads until Python closes its end, so a long traceback cannot fill the pipe and leave both
    // processes waiting.
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
      output.append(buf, n);
    status = pclose(pipe);
  }
  // Has to come before the directory is removed on the next line.
  std::string expected_text = read_file(dir / "expected.txt");
  fs::remove_all(dir);
  // The script also ends with an error when its context is not 28 digits with half-even rounding,
  // since its expected values would then not apply.
  if (status != 0) {
    run.error = "python oracle failed (status " + std::to_string(status) + "):\n" + output;
    return run;
  }

  std::vector<std::string> expected;
  std::istringstream lines(expected_text);
  for (std::string line; std::getline(lines, line);)
    expected.push_back(line);
  // Answers are matched by position alone. One missing or extra line would shift the rest and
  // report false differences, so nothing is compared then.
  if (expected.size() != cases.size()) {
    run.error = "python gave " + std::to_string(expected.size()) + " lines for " +
                std::to_string(cases.size()) + " cases";
    return run;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Counts matches and mismatches alike; the tests use it to see that an operation was covered
    // at all.
    ++run.count_by_op[cases[i].op];
    ++run.compared;
    if (expected[i] != cases[i].actual) {
      run.mismatches_by_op[cases[i].op].push_back({cases[i].request, expected[i], cases[i].actual});
    }
  }
  std::printf("decimal oracle: compared %zu cases against %s (plus %zu divisions by zero)\n",
              run.compared, kPython, run.zero_divisions);
  std::fflush(stdout);
  return run;
}

const OracleRun& oracle_run() {
  // A local static runs the comparison on first use and keeps it, so the tests share one Python
  // process and any of them can also run alone.
  static const OracleRun run = compute_oracle_run();
  return run;
}

class DecimalOracle : public ::testing::TestWithParam<std::string> {};

TEST_P(DecimalOracle, MatchesPython) {
  const OracleRun& run = oracle_run();
  ASSERT_TRUE(run.error.empty()) << run.error;
  const std::string& op = GetParam();
  auto count = run.count_by_op.find(op);
  // An operation in the list below without generated cases fails here instead of passing with
  // nothing compared.
  ASSERT_NE(count, run.count_by_op.end()) << "no cases for " << op;
  EXPECT_GT(count->second, 100u);
  auto found = run.mismatches_by_op.find(op);
  if (found == run.mismatches_by_op.end())
    return;
  const auto& mismatches = found->second;
  std::string report;
  // At most 15 differences are printed; the failure line still gives the full number.
  for (std::size_t i = 0; i < mismatches.size() && i < 15; ++i) {
    std::string request = mismatches[i].request;
    std::replace(request.begin(), request.end(), '\t', ' ');
    report += "  " + request + "\n    python: " + mismatches[i].expected +
              "\n    ours:   " + mismatches[i].actual + "\n";
  }
  ADD_FAILURE() << op << ": " << mismatches.size() << " of " << count->second
                << " cases differ from python, first ones:\n"
                << report;
}

// These names must equal the op strings passed to add() and known to the script. They also serve
// as test names, so letters, digits and underscores are all they may contain.
INSTANTIATE_TEST_SUITE_P(Operations, DecimalOracle,
                         ::testing::Values("str", "neg", "int", "add", "sub", "mul", "div", "cmp",
                                           "quantize", "to_fixed", "from_double", "from_json",
                                           "to_double", "format_float"),
                         [](const auto& info) { return info.param; });

TEST(DecimalOracleLocal, DivisionByZeroThrows) {
  const OracleRun& run = oracle_run();
  // Shows that zero divisors really came up; without it an empty failure list would prove nothing.
  // Both values are recorded during generation, so they hold even when Python could not run.
  EXPECT_GT(run.zero_divisions, 10u);
  for (const auto& failure : run.zero_division_failures)
    ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace alpha
