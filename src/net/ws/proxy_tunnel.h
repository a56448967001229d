#pragma once

// Address parsing and the proxy handshakes that run on the TCP layer before TLS.
// Plain Asio (no Beast), so this translation unit stays cheap to rebuild.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/percent_decode.h"
#include "net/ws/ws_connection.h"

namespace alpha::net {

struct WssUrl {
  std::string host;         // without brackets for IPv6 literals
  std::string port;         // "443" when not given
  std::string target;       // path and query, "/" when empty
  std::string host_header;  // host as written, with ":port" when one was given
};

// "wss://host[:port][/target]"; nothing for another scheme or a malformed authority.
std::optional<WssUrl> parse_wss_url(std::string_view url);

struct ProxyAddress {
  enum class Scheme { Http, Socks5 };
  Scheme scheme = Scheme::Http;
  std::string host;
  std::string port;
  // Percent-decoded; present together or not at all.
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// "http://[user:pass@]host:port" or "socks5://[user:pass@]host:port"; nothing when
// malformed or of another scheme.
std::optional<ProxyAddress> parse_proxy_url(std::string_view url);

std::string base64_encode(std::string_view data);

// Runs on a socket already connected to the proxy and leaves it as a byte tunnel to
// the destination. Cancellation of the awaiting coroutine throws operation_aborted.
boost::asio::awaitable<WsStatus> open_http_tunnel(boost::asio::ip::tcp::socket& socket,
                                                  const ProxyAddress& proxy,
                                                  const std::string& host, const std::string& port);

// SOCKS5 (RFC 1928) with user/password authentication (RFC 1929) when the address
// carries credentials. A host name is handed over as a name (address type 3) for the
// proxy to resolve, so that no lookup of it leaves this machine; an IP literal as an
// address.
boost::asio::awaitable<WsStatus> open_socks5_tunnel(boost::asio::ip::tcp::socket& socket,
                                                    const ProxyAddress& proxy,
                                                    const std::string& host,
                                                    const std::string& port);

// Whether an error of the transport means that the connection was closed or refused.
bool is_closed_or_refused(const boost::system::error_code& ec);

}  // namespace alpha::net
