/*
 * Turns the configured proxy type and string into the proxy URL that one connection uses, or into
 * a refusal that stops it from going out directly. The string is split and checked by
 * parse_proxy_string, which decodes the credentials, and build_proxy_url puts the parts together
 * again with the credentials encoded. The HTTP and stream getters share one helper and differ in
 * the SOCKS5 scheme they ask for. Both pass a reading problem on as a refused choice, so an
 * unreadable string is never taken for "no proxy".
 */
#include "core/base/proxy_parser.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/bot_config.h"
#include "common/percent_decode.h"

namespace alpha {
namespace {

constexpr const char* kForm = "格式应为 IP:Port 或 IP:Port:User:Pass";

// True for an empty host as well, so the caller tests for that first. Bytes above 127 fail, which
// rules out names in other scripts.
bool is_host_name(std::string_view host) {
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed)
      return false;
  }
  return true;
}

// The five-digit limit keeps the value at 99999 or less, so the sum cannot overflow before the
// range test. Leading zeros pass: "00080" counts as 80 but stays as written.
bool is_port(std::string_view port) {
  if (port.empty() || port.size() > 5)
    return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Nothing is returned both for "no proxy" and for an unreadable string; only a filled `problem`
// tells them apart, so callers must test it before the result.
std::optional<std::string> proxy_url_for(const BotConfig& config, bool for_streams,
                                         std::string& problem) {
  const auto [type, proxy_string] = config.proxy();  // one consistent pair
  if (type == "none" || proxy_string.empty())
    return std::nullopt;
  ProxyStringRead read = parse_proxy_string(proxy_string);
  if (!read.parts) {
    problem = std::move(read.problem);
    return std::nullopt;
  }
  std::string_view scheme = type == "socks5" ? (for_streams ? "socks5" : "socks5h") : "http";
  return build_proxy_url(scheme, *read.parts);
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
      // The high four bits come first: ":" is 0x3A, so digits 3 and 10 give "%3A".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

ProxyStringRead parse_proxy_string(std::string_view text) {
  // Each text must be non-empty, because ProxyChoice recognises a refusal by its non-empty
  // problem; an empty one would end as a direct connection.
  const auto fail = [](std::string problem) { return ProxyStringRead{std::nullopt, problem}; };
  if (text.empty())
    return fail("代理地址为空");
  ProxyParts parts;
  std::string_view rest;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos)
      return fail("IPv6 地址缺少右方括号“]”");
    // inet_pton needs a terminated string, which a view does not promise, hence the copy. For
    // "[::1]:1080" the bracket closes at 4 and the literal is "::1".
    const std::string literal(text.substr(1, close - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1)
      return fail("方括号中不是有效的 IPv6 地址");
    parts.host = literal;
    rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':')
      return fail(fmt::format("{}（IPv6 地址写作 [地址]:端口）", kForm));
    rest.remove_prefix(1);
  } else {
    // An IPv6 address without brackets is cut at its first colon: "2001:db8::1" gives host "2001"
    // and port "db8", which the port check refuses.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
      return fail(kForm);
    parts.host = std::string(text.substr(0, colon));
    rest = text.substr(colon + 1);
    if (parts.host.empty())
      return fail("缺少代理的 IP 或主机名");
    if (!is_host_name(parts.host))
      return fail("IP 或主机名中有不允许的字符");
  }
  const auto port_end = rest.find(':');
  parts.port = std::string(rest.substr(0, port_end));
  if (!is_port(parts.port)) {
    return fail("端口应为 1 到 65535 之间的数字（IPv6 地址请写在方括号中，如 [2001:db8::1]:1080）");
  }
  if (port_end == std::string_view::npos)
    return {std::move(parts), {}};
  const std::string_view credentials = rest.substr(port_end + 1);
  const auto user_end = credentials.find(':');
  // A user name without a second colon is refused, while "host:80:user:" is accepted with an empty
  // password.
  if (user_end == std::string_view::npos)
    return fail(kForm);
  if (user_end == 0)
    return fail("用户名为空");
  // The password is the rest: it may hold ":" as it is.
  parts.user = percent_decode(credentials.substr(0, user_end));
  parts.password = percent_decode(credentials.substr(user_end + 1));
  return {std::move(parts), {}};
}

std::string build_proxy_url(std::string_view scheme, const ProxyParts& parts) {
  std::string url(scheme);
  url += "://";
  if (parts.user) {
    url += percent_encode_userinfo(*parts.user);
    url += ':';
    url += percent_encode_userinfo(parts.password.value_or(""));
    url += '@';
  }
  // Only an IPv6 literal can hold a colon here when the parts come from parse_proxy_string, since
  // is_host_name rejects it.
  if (parts.host.find(':') != std::string::npos) {
    url += '[';
    url += parts.host;
    url += ']';
  } else {
    url += parts.host;
  }
  url += ':';
  url += parts.port;
  return url;
}

bool proxy_chosen(const BotConfig& config) {
  const auto [type, proxy_string] = config.proxy();
  // The string is not parsed, so an unreadable one still counts as chosen.
  return type != "none" && !proxy_string.empty();
}

std::string proxy_refusal_text(std::string_view problem) {
  return fmt::format("代理设置无法识别：{}。选择了代理时不会直接连接，请修正代理设置", problem);
}

ProxyChoice<ProxyMap> get_requests_proxies(const BotConfig& config) {
  std::string problem;
  auto url = proxy_url_for(config, /*for_streams=*/false, problem);
  if (!problem.empty())
    return ProxyChoice<ProxyMap>::refused(std::move(problem));
  if (!url)
    return ProxyChoice<ProxyMap>::direct();
  ProxyMap map;
  map["http"] = *url;
  map["https"] = *url;
  return ProxyChoice<ProxyMap>::through(std::move(map));
}

ProxyChoice<ProxyMap> get_requests_proxies() {
  return get_requests_proxies(bot_config());
}

ProxyChoice<std::string> get_https_proxy(const BotConfig& config) {
  auto choice = get_requests_proxies(config);
  // This test must come first, as readable() throws on a refused choice.
  if (choice.is_refused())
    return ProxyChoice<std::string>::refused(choice.problem());
  if (!choice.readable())
    return ProxyChoice<std::string>::direct();
  return ProxyChoice<std::string>::through(choice.readable()->at("https"));
}

ProxyChoice<std::string> get_stream_proxy(const BotConfig& config) {
  std::string problem;
  auto url = proxy_url_for(config, /*for_streams=*/true, problem);
  if (!problem.empty())
    return ProxyChoice<std::string>::refused(std::move(problem));
  if (!url)
    return ProxyChoice<std::string>::direct();
  return ProxyChoice<std::string>::through(std::move(*url));
}

ProxyChoice<std::string> get_stream_proxy() {
  return get_stream_proxy(bot_config());
}

}  // namespace alpha
