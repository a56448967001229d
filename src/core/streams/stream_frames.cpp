#include "core/streams/stream_frames.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/streams/public_frame_scan.h"

namespace alpha {

std::string make_subscription_message(const std::string& method, const std::string& param, int id) {
  Json message = Json::object();
  message["method"] = method;
  message["params"] = Json::array({param});
  message["id"] = id;
  return dump_json(message, JsonStyle::Inline);
}

namespace {

// Python truthiness: the exchange's "p" counts only when it is not empty or zero.
bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

// Parses a frame that must be a JSON object. Otherwise nothing, with `kind` and `error`
// set: not JSON (a number beyond a double's range and absurd nesting count as such, so
// the frame is skipped) or valid JSON that is no object. `quote_text` puts the frame
// into the latter error.
template <class Frame>
std::optional<Json> read_object(std::string_view text, Frame& frame, bool quote_text) {
  auto message = parse_json(text, &frame.error);
  if (!message) {
    frame.kind = FrameKind::NotJson;
  } else if (!message->is_object()) {
    frame.kind = FrameKind::Invalid;
    frame.error = quote_text ? fmt::format("message is not a JSON object: {}", text)
                             : std::string("message is not a JSON object");
    message.reset();
  }
  return message;
}

Json& payload_of(Json& message) {
  auto it = message.find("data");
  return it != message.end() ? *it : message;
}

}  // namespace

PublicFrame parse_public_frame(std::string_view text) {
  // Every trade passes here: most take the one-pass reader.
  if (auto frame = scan_public_frame(text))
    return std::move(*frame);
  return parse_public_frame_general(text);
}

PublicFrame parse_public_frame_general(std::string_view text) {
  PublicFrame frame;
  auto message = read_object(text, frame, /*quote_text=*/true);
  if (!message)
    return frame;
  const Json& payload = payload_of(*message);
  if (!payload.is_object())
    return frame;
  auto p = payload.find("p");
  if (p == payload.end() || !is_truthy(*p))
    return frame;
  frame.price = Decimal::from_json(*p);
  if (!frame.price) {
    frame.kind = FrameKind::Invalid;
    frame.error = fmt::format("price is not a number: {}", dump_json(*p, JsonStyle::Inline));
    return frame;
  }
  frame.kind = FrameKind::Item;
  return frame;
}

PrivateFrame parse_private_frame(std::string_view text) {
  PrivateFrame frame;
  auto message = read_object(text, frame, /*quote_text=*/false);
  if (!message)
    return frame;
  Json& payload = payload_of(*message);
  if (!payload.is_object())
    return frame;
  auto e = payload.find("e");
  if (e == payload.end() || *e != "executionReport")
    return frame;
  frame.kind = FrameKind::Item;
  frame.report = std::move(payload);  // the message is dropped here: no copy
  return frame;
}

}  // namespace alpha
