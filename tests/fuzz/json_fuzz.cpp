// parse_json on arbitrary bytes: whatever it accepts must be written by dump_json,
// in both styles, as text that parses back to the same value; numbers must turn
// into decimals that read back as the same double.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/decimal.h"
#include "common/json_util.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

void check_numbers(const alpha::Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    const auto decimal = alpha::Decimal::from_json(value);
    if (!decimal) {
      // Refused only for more digits than an outside number may have.
      if (alpha::Decimal::parse_bounded(alpha::format_float(d)) ||
          !alpha::Decimal::parse(alpha::format_float(d)))
        fail("float did not become a decimal", alpha::format_float(d));
      return;
    }
    if (decimal->to_double() != d)
      fail("float does not read back", alpha::format_float(d));
  } else if (value.is_number()) {
    if (!alpha::Decimal::from_json(value))
      fail("integer did not become a decimal", value.dump());
  } else if (value.is_structured()) {
    for (const auto& item : value)
      check_numbers(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = alpha::parse_json(input);
  if (!parsed)
    return 0;
  for (auto style : {alpha::JsonStyle::Inline, alpha::JsonStyle::File}) {
    const std::string text = alpha::dump_json(*parsed, style);
    const auto again = alpha::parse_json(text);
    if (!again)
      fail("written form does not parse", text);
    if (*again != *parsed)
      fail("written form parses to another value", text);
    if (alpha::dump_json(*again, style) != text)
      fail("written form changes on a second round", text);
  }
  check_numbers(*parsed);
  return 0;
}
