#pragma once

// Turning the header block a user copies from the browser's network view into a
// header map. No Qt: the window calls these on its import thread.

#include <string>
#include <string_view>

#include "common/bot_config.h"

namespace alpha {

// True for every code point that Unicode classes as white space (Python's
// str.isspace: the ASCII blanks and line breaks, U+001C..U+001F, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t cp);

// Removes Unicode white space at both ends of UTF-8 text. Bytes that are not valid
// UTF-8 are kept as they are.
std::string trim_unicode(std::string_view text);

// True when the text holds nothing but Unicode white space (an empty text included).
bool is_blank_text(std::string_view text);

// Pasted header text -> header map in the order names first occur; a repeated name
// keeps its first place and takes the last value. Pure; empty when no line yields a
// name. Understands the bracketed block, every kind of line break, Unicode white space,
// the two-line form (name on one line, value on the next) and HTTP/2 pseudo-header lines,
// which are dropped (":authority: host", or ":authority" with its value on the next line).
// A first line shaped like a request line ("POST /path HTTP/2") is dropped as well.
HeaderMap _internal_parse_headers(std::string_view text);

}  // namespace alpha
