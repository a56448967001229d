// Proxy strings as the user types them: the addresses built from them parse back with
// the same host, port, user name and password, whatever bytes the fields hold.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/bot_config.h"
#include "core/base/proxy_parser.h"
#include "net/ws/proxy_tunnel.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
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
  // A proxy chosen that cannot be read is refused for both clients, never direct.
  if (requests.is_refused() != stream.is_refused())
    fail("one client refuses the proxy and the other does not", text);
  const bool chosen = std::string_view(type) != "none" && !text.empty();
  if (chosen != stream.has_value() || chosen != requests.has_value())
    fail("a chosen proxy reads as a direct connection", text);
  if (stream.is_refused() || !stream.readable())
    return 0;
  if (requests.readable()->size() != 2)
    fail("the request proxies are not one per scheme", text);

  // What the stream client reads must be what the user typed.
  const auto typed = alpha::parse_proxy_string(text);
  if (!typed.parts)
    fail("an address was built from a string that does not read", text);
  const auto parsed = alpha::net::parse_proxy_url(*stream.readable());
  if (!parsed || parsed->host != typed.parts->host || parsed->port != typed.parts->port ||
      parsed->user != typed.parts->user || parsed->password != typed.parts->password) {
    fail("the address read back is not the one typed", text);
  }
  if (alpha::percent_decode(alpha::percent_encode_userinfo(text)) != text)
    fail("percent encoding does not decode to the same bytes", text);
  (void)alpha::net::parse_proxy_url(text);
  (void)alpha::net::parse_wss_url(text);
  return 0;
}
