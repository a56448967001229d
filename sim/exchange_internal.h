#pragma once

// Helpers shared by the exchange's files (sim/exchange*.cpp) and by nothing else: the
// price step, the amounts' text, the JSON answers and members, the open-order test.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/exchange.h"

namespace alpha::sim {

inline const Decimal kPriceStep("0.00000001");

inline std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Eight decimals like the exchange writes amounts; more only when the value needs them
// (quote amounts are kept exact, e.g. 8083.94 x 0.00123702).
inline std::string fix8(const Decimal& d) {
  std::string text = d.to_fixed(std::max(8, -d.exponent()));
  auto point = text.find('.');
  while (point != std::string::npos && text.size() > point + 9 && text.back() == '0') {
    text.pop_back();
  }
  return text;
}

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline Decimal round_up8(const Decimal& d) {
  Decimal down = d.quantize(-8, Rounding::Down);
  return down == d ? down : down + kPriceStep;
}

inline Json success_envelope(Json data) {
  Json j = Json::object();
  j["code"] = "000000";
  j["message"] = nullptr;
  j["messageDetail"] = nullptr;
  j["data"] = std::move(data);
  j["success"] = true;
  return j;
}

inline Json failure_envelope(const std::string& code, const std::string& message) {
  Json j = Json::object();
  j["code"] = code;
  j["message"] = message;
  j["messageDetail"] = nullptr;
  j["data"] = nullptr;
  j["success"] = false;
  return j;
}

inline WireResponse json_reply(int status, const Json& j) {
  WireResponse r;
  r.status = status;
  r.body = wire_text(j);
  return r;
}

inline WireResponse ok(Json data) {
  return json_reply(200, success_envelope(std::move(data)));
}
inline WireResponse refuse(const std::string& code, const std::string& message, int status = 200) {
  return json_reply(status, failure_envelope(code, message));
}
inline WireResponse illegal_parameter() {
  return refuse("000002", "illegal parameter");
}

inline bool is_open(const OrderInfo& o) {
  return o.status == "NEW" || o.status == "PARTIALLY_FILLED";
}

inline const Json* member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

inline std::optional<std::string> string_member(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v || !v->is_string())
    return std::nullopt;
  return v->get<std::string>();
}

// Base32 TOTP secret to its bytes; nothing when it is not base32 (exchange_endpoints.cpp).
std::optional<std::string> decode_secret(const std::string& secret);

// The answer a fault scripts; nothing when it only adds a delay or a header
// (exchange_faults.cpp).
std::optional<WireResponse> scripted_reply(const Fault& f);

}  // namespace alpha::sim
