/*
 * Turns Json values into text in two layouts, reads text back under a nesting limit, and builds
 * one-line objects without a Json value. Strings and floats take the same path through
 * write_string and format_float whether dump_json or InlineJsonObject asks, which keeps their
 * bytes alike; a change to either helper shows in both. The writers append to one string handed
 * down through the calls. No state outlives a call except the text an InlineJsonObject gathers
 * until finish.
 */
#include "common/json_util.h"

#include "common/inline_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace alpha {
namespace {

void append_hex4(std::string& out, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", value & 0xFFFFu);
  out += buf;
}

// Decodes one UTF-8 sequence starting at `i`; invalid bytes come back as U+FFFD
// so that escaping never produces broken output.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // The top bits of the lead byte tell how many bytes follow: 0xC3 begins with 110, so one. A
  // continuation byte in this place gives -1.
  int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  // A sequence cut short by the end of the text is refused here. `i` still moves on by one byte,
  // so the caller's loop cannot stall.
  if (extra < 0 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte. For C3 A9 that is 0x03, and the loop makes
  // it 0x03 << 6 | 0x29 = 0xE9.
  char32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// Every round consumes at least one byte: a run of plain characters, a single ASCII character, or
// one non-ASCII sequence.
void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII that needs no escape goes out in whole runs.
    std::size_t run = i;
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned they fail the second. Either way the run ends before them.
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7f && s[run] != '"' && s[run] != '\\')
      ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            append_hex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    // Decoding serves only to find where the sequence ends; its bytes are copied as they came,
    // malformed ones included.
    if (!ensure_ascii) {
      std::size_t start = i;
      next_code_point(s, i);
      out.append(s.substr(start, i - start));
      continue;
    }
    char32_t cp = next_code_point(s, i);
    // Above 0xFFFF the escape needs a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
    // bits give 0xD83D and lower ten bits 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_hex4(out, 0xD800 + static_cast<unsigned>(cp >> 10));
      append_hex4(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
    } else {
      append_hex4(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

// Calls itself for each item, so stack use grows with the nesting of `v`. `depth` sets the
// indentation and limits nothing; the limit is applied in parse_json, not to values built in code.
void write_value(std::string& out, const Json& v, JsonStyle style, int depth) {
  const bool indent = style == JsonStyle::File;
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    // The stored kind of a number decides its text: an integer 10 gives 10, a double 10 gives
    // 10.0.
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out += format_float(v.get<double>());
      break;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), style == JsonStyle::Inline);
      break;
    case Json::value_t::array: {
      // Without this case the File style would put the closing bracket of an empty array on a line
      // of its own.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first)
          out += indent ? "," : ", ";
        first = false;
        if (indent)
          newline(depth + 1);
        write_value(out, item, style, depth + 1);
      }
      if (indent)
        newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first)
          out += indent ? "," : ", ";
        first = false;
        if (indent)
          newline(depth + 1);
        write_string(out, key, style == JsonStyle::Inline);
        out += ": ";
        write_value(out, item, style, depth + 1);
      }
      if (indent)
        newline(depth);
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // The exception passes through dump_json to its caller.
      throw std::invalid_argument("value cannot be written as JSON");
  }
}

}  // namespace

void InlineJsonObject::key(std::string_view name) {
  // The text starts as "{", so a length of 1 means no member yet and no separator. Repeated names
  // are not detected; both would be written.
  if (text_.size() > 1)
    text_ += ", ";
  write_string(text_, name, true);
  text_ += ": ";
}

InlineJsonObject& InlineJsonObject::member(std::string_view name, std::string_view text) {
  key(name);
  write_string(text_, text, true);
  return *this;
}

InlineJsonObject& InlineJsonObject::member(std::string_view name, double number) {
  key(name);
  text_ += format_float(number);
  return *this;
}

InlineJsonObject& InlineJsonObject::raw_member(std::string_view name, std::string_view json) {
  key(name);
  text_ += json;
  return *this;
}

// Callable only on an rvalue, because the text is moved out and the object is spent. With no
// members the result is "{}", as write_value gives.
std::string InlineJsonObject::finish() && {
  text_ += '}';
  return std::move(text_);
}

std::string format_float(double value) {
  // These must leave before the digits are split: their to_chars text has no exponent for stoi to
  // read.
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits in scientific form, then laid out as Python's repr.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative)
    sci.erase(0, 1);
  std::size_t e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  int exp10 = std::stoi(sci.substr(e_pos + 1));
  // From here the number is its bare digits plus the power of ten of the first one: 123.45 is
  // "12345" with exp10 = 2.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0')
    digits.pop_back();

  std::string out = negative ? "-" : "";
  // Below 0.0001 and from 1e16 up the exponent form is used: 0.00001234 has exp10 = -5 and becomes
  // 1.234e-05.
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += ebuf;
  } else if (exp10 < 0) {
    // 0.01231 has exp10 = -2, so one zero goes between the point and "1231".
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else {
    // Digits before the point. 10.0 has the single digit "1" and int_len 2, so a zero is filled in
    // and ".0" marks it as a float; "12345" with int_len 3 splits into 123.45.
    const auto int_len = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  return out;
}

std::string dump_json(const Json& value, JsonStyle style) {
  std::string out;
  out.reserve(256);
  write_value(out, value, style, 0);
  return out;
}

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  // The parser itself copes with any depth, but writing (ours and nlohmann's dump)
  // recurses, so a hostile reply of nested brackets must stop here, early.
  struct TooDeep {};
  int open = 0;
  const Json::parser_callback_t depth_check = [&open](int, Json::parse_event_t event, Json&) {
    using Event = Json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      // 512 open brackets pass and the 513th throws, which ends the parse before the rest is read.
      if (++open > kMaxJsonDepth)
        throw TooDeep{};
    } else if (event == Event::object_end || event == Event::array_end) {
      --open;
    }
    return true;
  };
  try {
    // Text with no more brackets than the limit cannot nest too deep: the reader then
    // goes without the per-event callback, which costs more than the parse itself.
    const auto brackets =
        std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; });
    if (brackets <= kMaxJsonDepth)
      return Json::parse(text);
    return Json::parse(text, depth_check);
  } catch (const Json::exception& e) {
    // Syntax errors, and numbers too large for a double (out_of_range).
    if (error)
      *error = e.what();
  } catch (const TooDeep&) {
    if (error)
      *error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  }
  return std::nullopt;
}

// The caller cannot tell a missing member from one that holds an empty string.
std::string string_member(const Json& object, std::string_view key) {
  if (!object.is_object())
    return {};
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string())
    return {};
  return it->get<std::string>();
}

}  // namespace alpha
