// The cost of exact decimals: each operation the engine performs on prices and
// amounts, beside the same operation on double.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/decimal.h"
#include "common/json_util.h"

namespace alpha {
namespace {

// Times Decimal operations one by one, with a double twin for each except the request-body
// conversion. Inputs are built before the timed loop, so text parsing is charged only to the parse
// and buy-step benchmarks. DoNotOptimize makes the compiler treat a value as used and possibly
// changed, which keeps constant arithmetic from being folded away. The last pair chains parsing,
// rounding and formatting, each step feeding the next within one iteration.
const char* const kPriceText = "0.01234567";

// Built from text rather than from a double literal, so the value is exactly 0.01234567 and not
// its nearest binary fraction.
Decimal price() {
  return Decimal(std::string_view(kPriceText));
}

void BM_DecimalParse(benchmark::State& state) {
  std::string text = kPriceText;
  for (auto _ : state) {
    auto d = Decimal::parse(text);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecimalParse);

void BM_DoubleParse(benchmark::State& state) {
  std::string text = kPriceText;
  for (auto _ : state) {
    double d = std::strtod(text.c_str(), nullptr);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DoubleParse);

void BM_DecimalMultiply(benchmark::State& state) {
  Decimal p = price();
  Decimal factor(std::string_view("1.002"));
  for (auto _ : state) {
    // Hides the operand's value on each pass; one opaque operand is enough to stop the product
    // being computed once and reused.
    benchmark::DoNotOptimize(p);
    Decimal r = p * factor;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecimalMultiply);

void BM_DoubleMultiply(benchmark::State& state) {
  double p = 0.01234567;
  double factor = 1.002;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    double r = p * factor;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DoubleMultiply);

void BM_DecimalDivide(benchmark::State& state) {
  Decimal amount(std::string_view("10.00"));
  Decimal p = price();
  for (auto _ : state) {
    benchmark::DoNotOptimize(amount);
    // The quotient, 810.00059..., has no finite decimal expansion, so this times a division that
    // runs to the precision limit.
    Decimal r = amount / p;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecimalDivide);

void BM_DoubleDivide(benchmark::State& state) {
  double amount = 10.0;
  double p = 0.01234567;
  for (auto _ : state) {
    benchmark::DoNotOptimize(amount);
    double r = amount / p;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DoubleDivide);

// The buy price: price x 1.002 (12 digits) down to 1e-8.
void BM_DecimalQuantize8Down(benchmark::State& state) {
  Decimal raw = price() * Decimal(std::string_view("1.002"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw);
    // The product 0.01237036134 becomes 0.01237036; the exponent -8 means eight decimal places.
    Decimal r = raw.quantize(-8, Rounding::Down);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecimalQuantize8Down);

void BM_DoubleQuantize8Down(benchmark::State& state) {
  double raw = 0.01234567 * 1.002;
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw);
    // Scales to 1237036.134, drops the fraction and scales back. floor rounds towards minus
    // infinity, which equals cutting digits only because the value is positive.
    double r = std::floor(raw * 1e8) / 1e8;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DoubleQuantize8Down);

// The quantity: amount / price (28 digits) down to 0.01.
void BM_DecimalQuantize2Down(benchmark::State& state) {
  Decimal raw = Decimal(std::string_view("10.00")) / price();
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw);
    Decimal r = raw.quantize(-2, Rounding::Down);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecimalQuantize2Down);

void BM_DoubleQuantize2Down(benchmark::State& state) {
  double raw = 10.0 / 0.01234567;
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw);
    double r = std::floor(raw * 100) / 100;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DoubleQuantize2Down);

void BM_DecimalToFixed2(benchmark::State& state) {
  Decimal amount = Decimal(std::string_view("10.00")) / price();
  for (auto _ : state) {
    // Formats the unrounded quotient, so cutting it to two places is part of the measured time.
    std::string s = amount.to_fixed(2);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecimalToFixed2);

void BM_DoubleToFixed2(benchmark::State& state) {
  double amount = 10.0 / 0.01234567;
  for (auto _ : state) {
    char buf[64];
    benchmark::DoNotOptimize(amount);
    int n = std::snprintf(buf, sizeof buf, "%.2f", amount);
    // snprintf returns the length without the terminator, here 6 for "810.00", so the string is
    // built without a second scan.
    std::string s(buf, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DoubleToFixed2);

void BM_DecimalToString(benchmark::State& state) {
  Decimal p = price();
  for (auto _ : state) {
    std::string s = p.to_string();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecimalToString);

void BM_DoubleToString(benchmark::State& state) {
  double p = 0.01234567;
  for (auto _ : state) {
    char buf[64];
    benchmark::DoNotOptimize(p);
    // Seventeen significant digits are enough for any double to be read back unchanged.
    int n = std::snprintf(buf, sizeof buf, "%.17g", p);
    std::string s(buf, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DoubleToString);

// Request bodies: a decimal becomes the nearest double, written shortest.
void BM_DecimalToBodyNumber(benchmark::State& state) {
  Decimal p = price();
  for (auto _ : state) {
    std::string s = format_float(p.to_double());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecimalToBodyNumber);

// One buy step: price from the stream, buy price, quantity, log texts.
void BM_DecimalBuyStep(benchmark::State& state) {
  std::string text = kPriceText;
  Decimal amount(std::string_view("10.00"));
  Decimal factor(std::string_view("1.002"));
  for (auto _ : state) {
    Decimal p = *Decimal::parse(text);
    Decimal buy = (p * factor).quantize(-8, Rounding::Down);
    // Divides by the already rounded buy price: 10 / 0.01237036 = 808.383... gives 808.38.
    // Rounding down keeps quantity times price within the amount, about 9.99995 of 10.
    Decimal qty = (amount / buy).quantize(-2, Rounding::Down);
    std::string log = buy.to_string() + " " + qty.to_fixed(2);
    benchmark::DoNotOptimize(log);
  }
}
BENCHMARK(BM_DecimalBuyStep);

void BM_DoubleBuyStep(benchmark::State& state) {
  std::string text = kPriceText;
  double amount = 10.0;
  for (auto _ : state) {
    double p = std::strtod(text.c_str(), nullptr);
    double buy = std::floor(p * 1.002 * 1e8) / 1e8;
    double qty = std::floor(amount / buy * 100) / 100;
    char buf[96];
    // One call writes both numbers into a stack buffer, where the Decimal twin joins separate
    // strings.
    int n = std::snprintf(buf, sizeof buf, "%.17g %.2f", buy, qty);
    std::string log(buf, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(log);
  }
}
BENCHMARK(BM_DoubleBuyStep);

}  // namespace
}  // namespace alpha

// Defines main, so it has to stand outside the namespaces; it runs the benchmarks that the
// BENCHMARK lines registered during static initialization.
BENCHMARK_MAIN();
