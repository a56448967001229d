#include "core/streams/public_frame_scan.h"

#include <array>
#include <cstddef>

namespace alpha {
namespace {

// One pass over a frame of the plain shape the exchange sends. Anything it is not sure
// to judge exactly as the general JSON reader would (escapes, non-ASCII text, exponents,
// long numbers, deep nesting, any syntax error) makes it give up, and the caller takes
// the general path; so it only ever answers Item or Skipped, whose results carry no
// reader-specific text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text.data()), end_(text.data() + text.size()) {}

  std::optional<PublicFrame> run() {
    skip_ws();
    if (!top_object())
      return std::nullopt;
    skip_ws();
    if (s_ != end_)
      return std::nullopt;
    return judge();
  }

 private:
  // What a value turned out to be, where the frame rules need it.
  enum class Kind { Missing, String, Object, Null, False, Other };
  struct Value {
    Kind kind = Kind::Missing;
    std::string_view text;  // String: the raw content between the quotes
  };

  static constexpr int kMaxDepth = 16;

  // Bytes a string may hold as they are: printable ASCII but the quote and the escape.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
      t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
  }();

  static bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  void skip_ws() {
    while (s_ != end_ && space(*s_))
      ++s_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - s_) < word.size() ||
        std::string_view(s_, word.size()) != word)
      return false;
    s_ += word.size();
    return true;
  }

  // Plain printable ASCII without escapes; the content lands in `out`.
  bool string(std::string_view& out) {
    ++s_;  // the opening quote
    const char* start = s_;
    while (s_ != end_ && kPlain[static_cast<unsigned char>(*s_)])
      ++s_;
    if (s_ == end_ || *s_ != '"')
      return false;
    out = std::string_view(start, static_cast<std::size_t>(s_ - start));
    ++s_;
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)? and short: always within a double's range.
  bool number() {
    const char* start = s_;
    if (*s_ == '-')
      ++s_;
    if (s_ == end_ || !digit(*s_))
      return false;
    if (*s_ == '0') {
      ++s_;
    } else {
      while (s_ != end_ && digit(*s_))
        ++s_;
    }
    if (s_ != end_ && *s_ == '.') {
      ++s_;
      if (s_ == end_ || !digit(*s_))
        return false;
      while (s_ != end_ && digit(*s_))
        ++s_;
    }
    if (s_ != end_ && (*s_ == 'e' || *s_ == 'E' || digit(*s_)))
      return false;
    return s_ - start <= 64;
  }

  bool value(Value& v, int depth) {
    if (s_ == end_)
      return false;
    switch (*s_) {
      case '"':
        v.kind = Kind::String;
        return string(v.text);
      case '{':
        v.kind = Kind::Object;
        return object(depth + 1, nullptr);
      case '[':
        v.kind = Kind::Other;
        return array(depth + 1);
      case 't':
        v.kind = Kind::Other;
        return literal("true");
      case 'f':
        v.kind = Kind::False;
        return literal("false");
      case 'n':
        v.kind = Kind::Null;
        return literal("null");
      default:
        v.kind = Kind::Other;
        return number();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth)
      return false;
    ++s_;
    skip_ws();
    if (s_ != end_ && *s_ == ']') {
      ++s_;
      return true;
    }
    for (;;) {
      skip_ws();
      Value ignored;
      if (!value(ignored, depth))
        return false;
      skip_ws();
      if (s_ == end_)
        return false;
      if (*s_ == ']') {
        ++s_;
        return true;
      }
      if (*s_ != ',')
        return false;
      ++s_;
    }
  }

  // An object; with `p`, the last "p" member's value is noted there (a repeated key's
  // last value is the one the general reader keeps).
  bool object(int depth, Value* p) {
    if (depth > kMaxDepth)
      return false;
    ++s_;
    skip_ws();
    if (s_ != end_ && *s_ == '}') {
      ++s_;
      return true;
    }
    for (;;) {
      skip_ws();
      std::string_view key;
      if (s_ == end_ || *s_ != '"' || !string(key))
        return false;
      skip_ws();
      if (s_ == end_ || *s_ != ':')
        return false;
      ++s_;
      skip_ws();
      if (s_ == end_)
        return false;
      Value v;
      if (p != nullptr && depth == 1 && key == "data") {
        // The payload: a later "data" replaces an earlier one whole.
        data_ = Value{};
        data_p_ = Value{};
        if (*s_ == '{') {
          data_.kind = Kind::Object;
          if (!object(depth + 1, &data_p_))
            return false;
        } else if (!value(data_, depth)) {
          return false;
        }
      } else {
        if (!value(v, depth))
          return false;
        if (p != nullptr && key == "p")
          *p = v;
      }
      skip_ws();
      if (s_ == end_)
        return false;
      if (*s_ == '}') {
        ++s_;
        return true;
      }
      if (*s_ != ',')
        return false;
      ++s_;
    }
  }

  bool top_object() { return s_ != end_ && *s_ == '{' && object(1, &top_p_); }

  std::optional<PublicFrame> judge() const {
    PublicFrame frame;  // Skipped
    if (data_.kind != Kind::Missing && data_.kind != Kind::Object)
      return frame;
    const Value& p = data_.kind == Kind::Object ? data_p_ : top_p_;
    switch (p.kind) {
      case Kind::Missing:
      case Kind::Null:
      case Kind::False:
        return frame;
      case Kind::String:
        break;
      default:
        return std::nullopt;
    }
    if (p.text.empty())
      return frame;
    if (!plain_decimal(p.text))
      return std::nullopt;
    frame.price = Decimal::parse(p.text);
    if (!frame.price)
      return std::nullopt;
    frame.kind = FrameKind::Item;
    return frame;
  }

  // Digits with an optional fraction, short enough that no bound on the length of
  // numbers can apply: the decimal reads exactly as the general path reads it.
  static bool plain_decimal(std::string_view t) {
    if (t.size() > 32)
      return false;
    std::size_t i = 0;
    while (i < t.size() && digit(t[i]))
      ++i;
    if (i == 0)
      return false;
    if (i == t.size())
      return true;
    if (t[i] != '.' || ++i == t.size())
      return false;
    while (i < t.size() && digit(t[i]))
      ++i;
    return i == t.size();
  }

  const char* s_;
  const char* end_;
  Value top_p_;
  Value data_;
  Value data_p_;
};

}  // namespace

std::optional<PublicFrame> scan_public_frame(std::string_view text) {
  return Scanner(text).run();
}

}  // namespace alpha
