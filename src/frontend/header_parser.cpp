#include "frontend/header_parser.h"

#include <vector>

namespace alpha {
namespace {

// One decoded code point and its byte length. Invalid UTF-8 yields the lone byte with a
// value no predicate matches, so such bytes are kept and never taken for a blank.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

constexpr char32_t kInvalid = 0xFFFFFFFF;

CodePoint decode_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80)
    return {c, 1};
  std::size_t extra = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 0;
  if (extra == 0 || i + extra >= s.size())
    return {kInvalid, 1};
  char32_t cp = c & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return {kInvalid, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, extra + 1};
}

// Line boundaries of Python's str.splitlines (CR LF counts as one break).
bool is_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    CodePoint cp = decode_at(text, i);
    if (!is_line_break(cp.value)) {
      i += cp.length;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += cp.length;
    if (cp.value == '\r' && i < text.size() && text[i] == '\n')
      ++i;
    start = i;
  }
  if (start < text.size())
    lines.emplace_back(text.substr(start));
  return lines;
}

// "POST /path HTTP/1.1" or "GET https://host/x HTTP/2": the first line of a raw copy.
// It names no header, and taken by the two-line rule it would swallow the line after it.
bool is_request_line(std::string_view line) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos)
    return false;
  for (std::size_t k = 0; k < sp1; ++k) {
    if (line[k] < 'A' || line[k] > 'Z')
      return false;
  }
  std::size_t sp2 = line.rfind(' ');
  if (sp2 <= sp1 + 1)
    return false;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.find(' ') != std::string_view::npos)
    return false;
  std::string_view version = line.substr(sp2 + 1);
  if (version.substr(0, 5) != "HTTP/" || version.size() < 6)
    return false;
  for (char c : version.substr(5)) {
    if (!((c >= '0' && c <= '9') || c == '.'))
      return false;
  }
  return true;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20))
    return true;
  if (cp == 0x85 || cp == 0xA0 || cp == 0x1680)
    return true;
  if (cp >= 0x2000 && cp <= 0x200A)
    return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    CodePoint cp = decode_at(text, begin);
    if (!is_unicode_space(cp.value))
      break;
    begin += cp.length;
  }
  // The end is found walking forward, since UTF-8 is decoded front to back.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    CodePoint cp = decode_at(text, i);
    i += cp.length;
    if (!is_unicode_space(cp.value))
      end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_blank_text(std::string_view text) {
  return trim_unicode(text).empty();
}

HeaderMap _internal_parse_headers(std::string_view raw) {
  std::string text = trim_unicode(raw);

  // A block wrapped in brackets: drop the opening line and everything from the last ")".
  if (!text.empty() && text.front() == '(') {
    std::size_t last_paren = text.rfind(')');
    std::size_t first_lf = text.find('\n');
    if (last_paren != std::string::npos && first_lf != std::string::npos && first_lf < last_paren) {
      text = trim_unicode(std::string_view(text).substr(first_lf, last_paren - first_lf));
    }
  }

  std::vector<std::string> lines;
  for (const auto& line : split_lines(text)) {
    std::string trimmed = trim_unicode(line);
    if (!trimmed.empty())
      lines.push_back(std::move(trimmed));
  }

  HeaderMap headers;
  const auto store = [&](std::string name, std::string value) {
    headers[std::move(name)] = std::move(value);  // a repeated name keeps its first place
  };
  const auto starts_with_colon = [](const std::string& line) { return line.front() == ':'; };

  std::size_t pos = 0;
  if (!lines.empty() && is_request_line(lines.front()))
    pos = 1;
  while (pos < lines.size()) {
    const std::string& line = lines[pos];
    const bool has_next = pos + 1 < lines.size();
    if (starts_with_colon(line)) {
      // HTTP/2 pseudo-header (":authority: host"), dropped. Copied as a name line of its own
      // (":authority" or ":authority:") its value follows on the next line and goes with it;
      // read alone, the last such value would pair with the first real header name and
      // shift every header after it.
      std::size_t second = line.find(':', 1);
      bool bare = second == std::string::npos ||
                  trim_unicode(std::string_view(line).substr(second + 1)).empty();
      pos += (bare && has_next && !starts_with_colon(lines[pos + 1])) ? 2 : 1;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = trim_unicode(std::string_view(line).substr(0, colon));
      std::string value = trim_unicode(std::string_view(line).substr(colon + 1));
      if (value.empty() && has_next && !starts_with_colon(lines[pos + 1])) {
        store(std::move(name), lines[pos + 1]);
        pos += 2;
      } else {
        store(std::move(name), std::move(value));
        pos += 1;
      }
      continue;
    }
    if (has_next && !starts_with_colon(lines[pos + 1])) {
      store(line, lines[pos + 1]);
      pos += 2;
    } else {
      pos += 1;
    }
  }
  return headers;
}

}  // namespace alpha
