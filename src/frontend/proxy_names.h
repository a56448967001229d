#pragma once

// Proxy type names shown in the window <-> values stored in BotConfig and config.json.
// Header-only: the window's widgets and the Qt-free session tasks both need it.

#include <optional>
#include <string>

namespace alpha {

// A name that is not one of "不使用", "HTTP", "SOCKS5" maps to "none".
inline std::string proxy_type_from_name(const std::string& shown_name) {
  if (shown_name == "HTTP")
    return "http";
  if (shown_name == "SOCKS5")
    return "socks5";
  return "none";
}

// The shown name of a stored value; nothing for a value that is not one of the three.
inline std::optional<std::string> proxy_name_for_type(const std::string& stored_type) {
  if (stored_type == "none")
    return "不使用";
  if (stored_type == "http")
    return "HTTP";
  if (stored_type == "socks5")
    return "SOCKS5";
  return std::nullopt;
}

// What the proxy type list shows for a stored value: "不使用" for anything unknown.
inline std::string proxy_display_name(const std::string& stored_type) {
  return proxy_name_for_type(stored_type).value_or("不使用");
}

}  // namespace alpha
