#include "core/base/proxy_parser.h"

#include <vector>

#include "common/bot_config.h"

namespace alpha {
namespace {

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

std::optional<std::string> proxy_url_for(const BotConfig& config, bool for_streams) {
  const auto [type, proxy_string] = config.proxy();  // one consistent pair
  if (type == "none" || proxy_string.empty())
    return std::nullopt;
  std::string_view scheme = type == "socks5" ? (for_streams ? "socks5" : "socks5h") : "http";
  return build_proxy_url(scheme, proxy_string);
}

}  // namespace

std::string percent_encode_userinfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '.' || c == '-' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> build_proxy_url(std::string_view scheme, std::string_view proxy_string) {
  auto fields = split_fields(proxy_string);
  if (fields.size() != 2 && fields.size() != 4)
    return std::nullopt;
  std::string url(scheme);
  url += "://";
  if (fields.size() == 4) {
    url += percent_encode_userinfo(fields[2]);
    url += ':';
    url += percent_encode_userinfo(fields[3]);
    url += '@';
  }
  url += fields[0];
  url += ':';
  url += fields[1];
  return url;
}

std::optional<ProxyMap> get_requests_proxies(const BotConfig& config) {
  auto url = proxy_url_for(config, /*for_streams=*/false);
  if (!url)
    return std::nullopt;
  ProxyMap map;
  map["http"] = *url;
  map["https"] = *url;
  return map;
}

std::optional<ProxyMap> get_requests_proxies() {
  return get_requests_proxies(bot_config());
}

std::optional<std::string> get_stream_proxy(const BotConfig& config) {
  return proxy_url_for(config, /*for_streams=*/true);
}

std::optional<std::string> get_stream_proxy() {
  return get_stream_proxy(bot_config());
}

}  // namespace alpha
