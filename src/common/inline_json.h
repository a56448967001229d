#pragma once

#include <string>
#include <string_view>

namespace alpha {

// Writes one object in the Inline style of dump_json, member by member, giving exactly
// the bytes that dump_json gives for the same members: for request bodies on the order
// path, which then need no Json value.
class InlineJsonObject {
 public:
  InlineJsonObject() : text_("{") {}
  InlineJsonObject& member(std::string_view key, std::string_view text);
  InlineJsonObject& member(std::string_view key, double number);
  // `json` is already written JSON (an array or object in the same style).
  InlineJsonObject& raw_member(std::string_view key, std::string_view json);
  std::string finish() &&;

 private:
  void key(std::string_view name);
  std::string text_;
};

}  // namespace alpha
