#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace alpha {

using Json = nlohmann::ordered_json;  // key order is part of the wire format and of our files

enum class JsonStyle {
  // One line, ", " and ": " between items, non-ASCII escaped as \uXXXX: request
  // bodies and stream messages.
  Inline,
  // Two-space indent, non-ASCII written as is, no trailing line break: files.
  File,
};

// Shortest text that reads back as the same double, in Python's `repr` form:
// "10.0", "0.01231", "1.234e-05", "1e+16".
std::string format_float(double value);

// Serialises with Python's json conventions (floats through format_float).
std::string dump_json(const Json& value, JsonStyle style);

// Deeper nesting is refused by parse_json (Python's json gives up near 1000 too).
inline constexpr int kMaxJsonDepth = 512;

// Parses text; nothing when it is not JSON, holds a number beyond the range of a
// double, or nests deeper than kMaxJsonDepth. `error`, when given, receives the
// reader's description of the failure.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

// A member of an object as text: a string as it is; missing, any other kind, or no
// object at all gives "".
std::string string_member(const Json& object, std::string_view key);

}  // namespace alpha
