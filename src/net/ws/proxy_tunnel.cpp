/*
 * Reaches a destination through an HTTP or SOCKS5 proxy and parses the addresses needed for that.
 * The two URL parsers turn text into checked parts, both through split_host_port, and the two
 * tunnel coroutines then run the proxy handshake on a socket that must already be connected to the
 * proxy. An empty status means the next byte on the socket belongs to the destination, so TLS can
 * start there. After an error the handshake may have stopped partway, so the socket cannot carry a
 * second attempt. Network and proxy failures come back as WsError values, while cancellation
 * leaves as an exception.
 */
#include "net/ws/proxy_tunnel.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace alpha::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes each socket operation return its error code instead of throwing, so the tunnels can name
// the failed step. An aborted operation then looks like any other error, which is why
// throw_if_cancelled follows each one.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Splits "host:port" (host may be a bracketed IPv6 literal). Port must be 1-65535.
bool split_host_port(std::string_view authority, std::string& host, std::string& port,
                     bool port_required) {
  // Views into the input; the output strings are assigned only after every check has passed, so a
  // false return leaves them as they were.
  std::string_view host_part;
  std::string_view port_part;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return false;
    // For "[::1]:443" the bracket closes at index 4, which gives host "::1" without brackets and
    // leaves ":443" for the port.
    host_part = authority.substr(1, close - 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return false;
      port_part = rest.substr(1);
      if (port_part.empty())
        return false;
    }
  } else {
    // A missing port is accepted here and judged below, but "host:" with nothing after the colon
    // fails even where the port is optional.
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      host_part = authority;
    } else {
      host_part = authority.substr(0, colon);
      port_part = authority.substr(colon + 1);
      if (port_part.empty())
        return false;
    }
    // A colon still left in the host means an IPv6 literal without brackets, where the port could
    // not be told from the last group: "::1" would split into ":" and "1".
    if (host_part.find(':') != std::string_view::npos)
      return false;
  }
  if (host_part.empty())
    return false;
  if (port_part.empty() && port_required)
    return false;
  if (!port_part.empty()) {
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
    if (port_part.size() > 5)
      return false;
    unsigned value = 0;
    for (char c : port_part) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
      return false;
  }
  host = std::string(host_part);
  port = std::string(port_part);
  return true;
}

WsError other(std::string message) {
  return WsError{WsErrorKind::Other, std::move(message)};
}

// The part of a proxy's status line that an error text may quote: never the password we
// sent, which a proxy may echo, then up to 120 bytes with control bytes replaced.
std::string quotable_status(std::string_view text, const ProxyAddress& proxy) {
  std::string out(text);
  // An empty password must be skipped: an empty search text matches at every position, and the
  // loop would never end.
  if (proxy.password && !proxy.password->empty()) {
    const std::string& secret = *proxy.password;
    // The search resumes after the three stars just written. With the password "*" it would
    // otherwise find its own replacement again and again.
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  // Cut only after the password is replaced; cutting first could leave the front part of a
  // password at the end, which the search would no longer match.
  out.resize(std::min<std::size_t>(out.size(), 120));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '?';
  }
  return out;
}

// Sorts a failed read or write into Closed or Other and puts the step's name before the system's
// message.
WsError transport_error(std::string_view what, const error_code& ec) {
  return WsError{is_closed_or_refused(ec) ? WsErrorKind::Closed : WsErrorKind::Other,
                 fmt::format("{}: {}", what, ec.message())};
}

// Wording for a non-zero SOCKS5 reply code; success, code 0, is handled by the caller and would
// read as unknown here.
std::string_view socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply";
  }
}

}  // namespace

// Splits a wss URL into what the connection needs; nullopt for another scheme, credentials, or a
// bad host or port. The scheme is matched without regard to case.
std::optional<WssUrl> parse_wss_url(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.size() < kScheme.size())
    return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
      return std::nullopt;
  }
  auto rest = url.substr(kScheme.size());
  auto slash = rest.find_first_of("/?");
  auto authority = rest.substr(0, slash);
  // Only the part before the first "/" or "?" is searched, so an "@" in the path or query is
  // allowed.
  if (authority.find('@') != std::string_view::npos)
    return std::nullopt;
  WssUrl result;
  if (!split_host_port(authority, result.host, result.port, false))
    return std::nullopt;
  // Kept as written, with brackets and with a port only if the URL named one, whereas host loses
  // its brackets and port gets the default.
  result.host_header = std::string(authority);
  if (result.port.empty())
    result.port = "443";
  result.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (result.target.front() == '?')
    result.target.insert(0, "/");
  return result;
}

// Unlike the wss parser, this one wants the scheme in lower case and an explicit port. User and
// password are either both set or both absent, and open_socks5_tunnel relies on that when it reads
// the password.
std::optional<ProxyAddress> parse_proxy_url(std::string_view url) {
  ProxyAddress result;
  auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return std::nullopt;
  auto scheme = url.substr(0, sep);
  if (scheme == "http") {
    result.scheme = ProxyAddress::Scheme::Http;
  } else if (scheme == "socks5") {
    result.scheme = ProxyAddress::Scheme::Socks5;
  } else {
    return std::nullopt;
  }
  auto rest = url.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  // "/" is left unencoded in credentials, so only the part after the "@" must be free
  // of it.
  auto at = rest.rfind('@');
  if (rest.find('/', at == std::string_view::npos ? 0 : at) != std::string_view::npos) {
    return std::nullopt;
  }
  if (at != std::string_view::npos) {
    auto userinfo = rest.substr(0, at);
    // The first colon separates the two, so a password may contain more of them. Decoding comes
    // after the split, so an encoded colon in the user name does not move it.
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      result.user = percent_decode(userinfo);
      result.password = std::string();
    } else {
      result.user = percent_decode(userinfo.substr(0, colon));
      result.password = percent_decode(userinfo.substr(colon + 1));
    }
    rest = rest.substr(at + 1);
  }
  if (!split_host_port(rest, result.host, result.port, true))
    return std::nullopt;
  return result;
}

// Standard base64 with padding; empty input gives an empty string.
std::string base64_encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended over their
    // neighbours.
    auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8) |
             static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 2]));
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One or two bytes are left over. "M" (0x4D) gives the indexes 19 and 16, hence "TQ=="; with two
  // bytes the third character carries data and only one "=" follows.
  if (i < data.size()) {
    auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < data.size()) {
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    }
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Turns a cancellation recorded for the running coroutine into operation_aborted, so that callers
// never take it for a proxy failure.
asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// True when the peer refused or ended the connection, including a TLS stream cut off without its
// closing message.
bool is_closed_or_refused(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::ssl::error::stream_truncated;
}

asio::awaitable<WsStatus> open_http_tunnel(tcp::socket& socket, const ProxyAddress& proxy,
                                           const std::string& host, const std::string& port) {
  // IPv6 literals go in brackets in the request target and Host header.
  std::string authority = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                              : fmt::format("{}:{}", host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (proxy.user) {
    std::string credentials = *proxy.user + ":" + proxy.password.value_or("");
    request += "Proxy-Authorization: Basic " + base64_encode(credentials) + "\r\n";
    std::fill(credentials.begin(), credentials.end(), '\0');
  }
  request += "\r\n";
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  // Overwritten once the write no longer needs the buffer, and ahead of the cancellation check,
  // whose exception would skip this line.
  std::fill(request.begin(), request.end(), '\0');
  co_await throw_if_cancelled();
  if (write_ec)
    co_return transport_error("proxy CONNECT request", write_ec);

  // The destination speaks only after our TLS ClientHello, so nothing may follow the
  // proxy's header block; bytes read past it would be lost to TLS, hence an error.
  asio::streambuf header(16 * 1024);
  // header_size counts up to and including the blank line, while the buffer may already hold bytes
  // beyond it; not_found means 16 KiB arrived without one.
  auto [read_ec, header_size] = co_await asio::async_read_until(socket, header, "\r\n\r\n", kTuple);
  co_await throw_if_cancelled();
  if (read_ec) {
    if (read_ec == asio::error::not_found)
      co_return other("proxy reply header too large");
    co_return transport_error("proxy CONNECT reply", read_ec);
  }
  std::string text(asio::buffers_begin(header.data()),
                   asio::buffers_begin(header.data()) + static_cast<std::ptrdiff_t>(header_size));
  auto line_end = text.find("\r\n");
  std::string status_line = text.substr(0, line_end);
  // "HTTP/1.1 200 Connection established"
  auto space = status_line.find(' ');
  // Three characters must follow the first space: "HTTP/1.1 200" has its space at 8 and exactly
  // the 12 bytes needed.
  if (status_line.rfind("HTTP/", 0) != 0 || space == std::string::npos ||
      status_line.size() < space + 4) {
    co_return other("malformed proxy reply");
  }
  auto code = status_line.substr(space + 1, 3);
  // Any 2xx status opens the tunnel.
  if (code.size() != 3 || code[0] != '2' || !std::isdigit(static_cast<unsigned char>(code[1])) ||
      !std::isdigit(static_cast<unsigned char>(code[2]))) {
    // A refusal may come with a body; only the status line matters.
    co_return other(fmt::format("proxy refused the tunnel: {}",
                                quotable_status(status_line.substr(space + 1), proxy)));
  }
  // Checked after the status, so that a refusal with a body is reported as a refusal and not as
  // stray data.
  if (header.size() != header_size)
    co_return other("unexpected data after proxy reply");
  co_return std::nullopt;
}

asio::awaitable<WsStatus> open_socks5_tunnel(tcp::socket& socket, const ProxyAddress& proxy,
                                             const std::string& host, const std::string& port) {
  // Port, host and credentials are all checked before the first write, so bad input sends nothing
  // to the proxy.
  unsigned port_number = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || port.size() > 5)
      co_return other("invalid destination port");
    port_number = port_number * 10 + static_cast<unsigned>(c - '0');
  }
  if (port.empty() || port_number == 0 || port_number > 65535)
    co_return other("invalid destination port");
  error_code not_an_address;
  // A parse failure is no error in itself: it marks the host as a name, which goes to the proxy
  // unresolved. Its length must then fit in one byte.
  const auto literal = asio::ip::make_address(host, not_an_address);
  if (not_an_address && (host.empty() || host.size() > 255))
    co_return other("destination host name empty or longer than 255 bytes");
  const bool with_password = proxy.user.has_value();
  if (with_password && (proxy.user->empty() || proxy.user->size() > 255 ||
                        proxy.password->empty() || proxy.password->size() > 255)) {
    // RFC 1929 needs 1-255 bytes for each.
    co_return other("SOCKS5 user name or password empty or longer than 255 bytes");
  }
  // Greeting: version 5 and the methods offered (0 none, 2 user/password).
  std::vector<std::uint8_t> greeting{5};
  if (with_password) {
    greeting.insert(greeting.end(), {2, 0, 2});
  } else {
    greeting.insert(greeting.end(), {1, 0});
  }
  auto [ec1, n1] = co_await asio::async_write(socket, asio::buffer(greeting), kTuple);
  co_await throw_if_cancelled();
  if (ec1)
    co_return transport_error("SOCKS5 greeting", ec1);
  std::array<std::uint8_t, 2> choice{};
  auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(choice), kTuple);
  co_await throw_if_cancelled();
  if (ec2)
    co_return transport_error("SOCKS5 greeting reply", ec2);
  if (choice[0] != 5)
    co_return other("not a SOCKS5 proxy");
  if (choice[1] == 0xFF)
    co_return other("SOCKS5 proxy accepts none of the offered methods");
  // A proxy may also pick method 0 although a password was offered; authentication is then
  // skipped.
  if (choice[1] == 2) {
    if (!with_password)
      co_return other("SOCKS5 proxy chose a method that was not offered");
    // Each field follows its length byte: user "bob" with password "pw" becomes 1, 3, "bob", 2,
    // "pw". The casts lose nothing because both sizes were limited to 255 above.
    std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(proxy.user->size())};
    auth.insert(auth.end(), proxy.user->begin(), proxy.user->end());
    auth.push_back(static_cast<std::uint8_t>(proxy.password->size()));
    auth.insert(auth.end(), proxy.password->begin(), proxy.password->end());
    auto [ec3, n3] = co_await asio::async_write(socket, asio::buffer(auth), kTuple);
    std::fill(auth.begin(), auth.end(), 0);
    co_await throw_if_cancelled();
    if (ec3)
      co_return transport_error("SOCKS5 authentication", ec3);
    std::array<std::uint8_t, 2> status{};
    auto [ec4, n4] = co_await asio::async_read(socket, asio::buffer(status), kTuple);
    co_await throw_if_cancelled();
    if (ec4)
      co_return transport_error("SOCKS5 authentication reply", ec4);
    if (status[1] != 0)
      co_return other("SOCKS5 proxy rejected the user name or password");
  } else if (choice[1] != 0) {
    co_return other("SOCKS5 proxy chose a method that was not offered");
  }

  // Version 5, command 1 (connect) and a reserved zero; the address type, the address and the port
  // follow.
  std::vector<std::uint8_t> request{5, 1, 0};
  if (not_an_address) {
    request.push_back(3);
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  } else if (literal.is_v4()) {
    request.push_back(1);
    auto bytes = literal.to_v4().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    request.push_back(4);
    auto bytes = literal.to_v6().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  }
  // High byte first: port 443 is sent as 1, 187.
  request.push_back(static_cast<std::uint8_t>(port_number >> 8));
  request.push_back(static_cast<std::uint8_t>(port_number & 0xFF));
  auto [ec5, n5] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  co_await throw_if_cancelled();
  if (ec5)
    co_return transport_error("SOCKS5 connect request", ec5);

  std::array<std::uint8_t, 4> head{};
  auto [ec6, n6] = co_await asio::async_read(socket, asio::buffer(head), kTuple);
  co_await throw_if_cancelled();
  if (ec6)
    co_return transport_error("SOCKS5 connect reply", ec6);
  if (head[0] != 5)
    co_return other("malformed SOCKS5 reply");
  if (head[1] != 0) {
    auto text = fmt::format("SOCKS5 proxy: {}", socks5_reply_text(head[1]));
    // Refused by the destination: the same as a refused direct connection.
    co_return WsError{head[1] == 5 ? WsErrorKind::Closed : WsErrorKind::Other, text};
  }
  // Bytes still to come: the proxy's bound address and a two-byte port. Their number depends on
  // the address type, and a name brings its own length byte, so a 9-byte name leaves 11.
  std::size_t rest = 0;
  switch (head[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      std::array<std::uint8_t, 1> length{};
      auto [ec7, n7] = co_await asio::async_read(socket, asio::buffer(length), kTuple);
      co_await throw_if_cancelled();
      if (ec7)
        co_return transport_error("SOCKS5 connect reply", ec7);
      rest = length[0] + 2u;
      break;
    }
    default:
      co_return other("malformed SOCKS5 reply");
  }
  // The content is not used, but it has to be read in full, or TLS would take the remainder for
  // the destination's first bytes.
  std::vector<std::uint8_t> bound(rest);
  auto [ec8, n8] = co_await asio::async_read(socket, asio::buffer(bound), kTuple);
  co_await throw_if_cancelled();
  if (ec8)
    co_return transport_error("SOCKS5 connect reply", ec8);
  co_return std::nullopt;
}

}  // namespace alpha::net
