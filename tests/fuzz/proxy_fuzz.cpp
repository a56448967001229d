// Proxy strings as the user types them: the addresses built from them parse back with
// the same host, port, user name and password, whatever bytes the fields hold.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/bot_config.h"
#include "core/base/proxy_parser.h"
#include "net/ws/proxy_tunnel.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    out.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos)
      return out;
    start = colon + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const char* const kTypes[] = {"none", "http", "socks5", "HTTP", ""};
  const char* type = kTypes[data[0] % std::size(kTypes)];

  alpha::BotConfig config;
  config.set_proxy(type, text);
  const auto requests = alpha::get_requests_proxies(config);
  const auto stream = alpha::get_stream_proxy(config);
  if (requests && requests->size() != 2)
    fail("the request proxies are not one per scheme", text);

  // What the stream client reads must be what the user typed. (A host or port with
  // "@", "/" or brackets reads as another address: such a string is malformed.)
  const auto parts = fields(text);
  if (stream && parts.size() == 4 &&
      (parts[0].find_first_of("@/[]") == std::string_view::npos &&
       parts[1].find_first_of("@/[]") == std::string_view::npos)) {
    const auto parsed = alpha::net::parse_proxy_url(*stream);
    if (parsed &&
        (parsed->user != std::string(parts[2]) || parsed->password != std::string(parts[3]) ||
         parsed->host != parts[0] || parsed->port != parts[1])) {
      fail("the address read back is not the one typed", text);
    }
  }
  if (alpha::net::percent_decode(alpha::percent_encode_userinfo(text)) != text)
    fail("percent encoding does not decode to the same bytes", text);
  (void)alpha::net::parse_proxy_url(text);
  (void)alpha::net::parse_wss_url(text);
  return 0;
}
