// Pasted header text: the parser takes any bytes and gives a map whose names and values
// carry no white space at their ends; blank text gives nothing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frontend/header_parser.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto headers = alpha::_internal_parse_headers(text);
  if (alpha::is_blank_text(text) && !headers.empty())
    fail("blank text gave headers");
  for (const auto& [name, value] : headers) {
    if (alpha::trim_unicode(name) != name || alpha::trim_unicode(value) != value)
      fail("a name or value keeps white space at an end");
    if (!name.empty() && name.front() == ':')
      fail("a pseudo-header line became a header");
  }
  const std::string trimmed = alpha::trim_unicode(text);
  if (alpha::trim_unicode(trimmed) != trimmed)
    fail("trimming twice changes the text");
  return 0;
}
