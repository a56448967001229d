// Address parsing, the proxy handshake helpers and the stream frame rules, without a
// network.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/streams/websocket_manager.h"
#include "net/ws/proxy_tunnel.h"

namespace alpha {
namespace {

using net::parse_proxy_url;
using net::parse_wss_url;
using net::ProxyAddress;

// Checks both the split and the defaults: a missing port becomes 443 and a missing path becomes
// "/", even when a query follows the host directly. An IPv6 address loses its brackets in host but
// keeps them in host_header, where the port would otherwise run into the address.
TEST(WssUrl, SplitsHostPortAndTarget) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
    const char* host_header;
  };
  const Case cases[] = {
      {"wss://nbstream.binance.com/w3w/wsa/stream", "nbstream.binance.com", "443",
       "/w3w/wsa/stream", "nbstream.binance.com"},
      {"wss://127.0.0.1:8443/w3w/stream", "127.0.0.1", "8443", "/w3w/stream", "127.0.0.1:8443"},
      {"wss://[::1]:9000/x?y=1", "::1", "9000", "/x?y=1", "[::1]:9000"},
      {"WSS://host", "host", "443", "/", "host"},
      {"wss://host?q", "host", "443", "/?q", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_wss_url(c.url);
    // The lines below dereference the result, so a refused URL has to end the test here.
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->host_header, c.host_header);
  }
  // Refused are other schemes, an empty host, ports that are empty, 0 or above 65535, user data
  // before the host, an unclosed bracket, and a second colon outside brackets, which leaves the
  // port unclear.
  for (const char* bad :
       {"ws://host/x", "https://host", "wss://", "wss://host:0/", "wss://host:70000/",
        "wss://host:/", "wss://user@host/", "wss://[::1/", "wss://a:b:c/"}) {
    EXPECT_FALSE(parse_wss_url(bad)) << bad;
  }
}

// Scheme, host and port are required, credentials are optional. Without them user stays unset.
TEST(ProxyUrl, ParsesTheFormsThatGetStreamProxyBuilds) {
  auto plain = parse_proxy_url("http://192.0.2.10:8080");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scheme, ProxyAddress::Scheme::Http);
  EXPECT_EQ(plain->host, "192.0.2.10");
  EXPECT_EQ(plain->port, "8080");
  EXPECT_FALSE(plain->user);

  // Credentials come percent-encoded; the only raw "@" is the one before the host.
  auto socks = parse_proxy_url("socks5://us%20er%C3%A4:p%40ss%3Aw/d@proxy.example:1080");
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->scheme, ProxyAddress::Scheme::Socks5);
  EXPECT_EQ(socks->host, "proxy.example");
  EXPECT_EQ(socks->port, "1080");
  EXPECT_EQ(*socks->user, "us er\xC3\xA4");
  // The URL must be split before it is decoded. Decoded first, the "@" and ":" inside this
  // password would look like separators. The raw slash shows that a path is not looked for within
  // the credentials.
  EXPECT_EQ(*socks->password, "p@ss:w/d");

  // Neither part of the address has a default here: a missing port or an empty host is refused,
  // and so is a path after the port.
  for (const char* bad : {"socks5h://h:1", "https://h:1", "http://h", "http://:1", "http://h:x",
                          "h:1", "http://h:1/path"}) {
    EXPECT_FALSE(parse_proxy_url(bad)) << bad;
  }
}

// Decoding cannot fail. A "%" without two hex digits after it stays as text, and decoding goes on
// behind it: "%zz%41" keeps "%zz" and still turns "%41" into "A". Hex digits count in either case.
TEST(ProxyUrl, PercentDecodeKeepsMalformedSequences) {
  EXPECT_EQ(percent_decode("a%2"), "a%2");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode("%e4%B8%AD"), "\xE4\xB8\xAD");
}

TEST(ProxyUrl, Base64MatchesRfc4648Vectors) {
  // The lengths 0 to 6 cover every remainder modulo 3, and with it the endings with two, one and
  // no padding characters.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [in, out] : vectors)
    EXPECT_EQ(net::base64_encode(in), out);
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The 24 bits ff fe 00 split into 63, 63, 56 and 0, which are "/", "/", "4" and "A".
  EXPECT_EQ(net::base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

// The proxy's answer arrives on one end of a socket pair in memory.
net::WsStatus http_tunnel_answered_with(const std::string& answer, const ProxyAddress& proxy) {
  int fds[2];
  // The checks in this helper are EXPECT, since the ASSERT macros need a function that returns
  // void.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The whole answer is written before anyone reads. That works because it is short enough for the
  // socket buffer; a much longer one could block here.
  EXPECT_EQ(::write(fds[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  ::shutdown(fds[1], SHUT_WR);
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket socket(ctx);
  // The descriptor is no TCP socket, but Asio needs just something it can read and write. From
  // here on the socket object owns fds[0] and closes it, while fds[1] is closed by hand below.
  socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
  net::WsStatus status;
  // The coroutine refers to locals of this function. That holds because ctx.run() returns after
  // the coroutine has finished, before those locals go away.
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        status = co_await net::open_http_tunnel(socket, proxy, "stream.test", "443");
      },
      boost::asio::detached);
  ctx.run();
  ::close(fds[1]);
  return status;
}

// The proxy's status line ends up in the error message, so it is filtered on the way: the password
// is replaced by "***" and stray line breaks by "?".
TEST(HttpTunnel, ARefusalNeverQuotesThePasswordBack) {
  ProxyAddress proxy;
  proxy.host = "127.0.0.1";
  proxy.port = "8080";
  proxy.user = "user";
  proxy.password = "pw-7f3a";
  struct Case {
    std::string answer;
    std::string message;
  };
  // In the last case the bare line breaks do not end the status line. The "\n" and both "\r" each
  // become "?", the password between them becomes "***", and "2X0" is not taken for a success
  // although it starts with 2.
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy refused the tunnel: 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 no pw-7f3a here\r\n\r\n", "proxy refused the tunnel: 403 no *** here"},
      {"HTTP/1.0 2X0\n0\rpw-7f3a\ry\r\n\r\n", "proxy refused the tunnel: 2X0?0?***?y"},
  };
  for (const auto& c : cases) {
    const auto status = http_tunnel_answered_with(c.answer, proxy);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->message, c.message);
  }
  // An empty status means the tunnel is open.
  EXPECT_FALSE(http_tunnel_answered_with("HTTP/1.1 200 Connection established\r\n\r\n", proxy));
}

// Compares the exact text, including the space after each colon and comma, so a change of JSON
// style fails here even if the meaning stays the same.
TEST(Subscription, WireFormatHasMethodParamsIdInOrder) {
  EXPECT_EQ(make_subscription_message("SUBSCRIBE", "alpha_1usdt@aggTrade", 1),
            R"({"method": "SUBSCRIBE", "params": ["alpha_1usdt@aggTrade"], "id": 1})");
  EXPECT_EQ(make_subscription_message("UNSUBSCRIBE", "alpha@k", 3),
            R"({"method": "UNSUBSCRIBE", "params": ["alpha@k"], "id": 3})");
}

// Pins how a frame is sorted into the four kinds. Empty, zero, null and false count as no price
// and are skipped, while true, a list or a text that is no number is Invalid. A "data" member
// decides even when it is null, and a list inside it is merely skipped although a list as the
// whole frame is Invalid.
TEST(PublicFrame, TakesPriceFromTheTextOfP) {
  struct Case {
    const char* frame;
    FrameKind kind;
    const char* price;  // to_string of the queued decimal
  };
  const Case cases[] = {
      {R"({"stream":"x","data":{"e":"aggTrade","p":"0.01234","q":"5"}})", FrameKind::Item,
       "0.01234"},
      {R"({"p":"0.01234"})", FrameKind::Item, "0.01234"},
      {R"({"p":"0.012340"})", FrameKind::Item, "0.012340"},
      // Numbers by their shortest text, never through binary floating point.
      {R"({"p":0.1})", FrameKind::Item, "0.1"},
      {R"({"p":1.234e-05})", FrameKind::Item, "0.00001234"},
      {R"({"p":3})", FrameKind::Item, "3"},
      // "data" wins over a top-level "p".
      {R"({"p":"9","data":{"p":"1.5"}})", FrameKind::Item, "1.5"},
      // Empty or zero "p", no "p", payloads that are no objects: nothing.
      {R"({"p":""})", FrameKind::Skipped, nullptr},
      {R"({"p":0})", FrameKind::Skipped, nullptr},
      {R"({"p":0.0})", FrameKind::Skipped, nullptr},
      {R"({"p":null})", FrameKind::Skipped, nullptr},
      {R"({"p":false})", FrameKind::Skipped, nullptr},
      {R"({"result":null,"id":1})", FrameKind::Skipped, nullptr},
      {R"({"data":null,"p":"1"})", FrameKind::Skipped, nullptr},
      {R"({"data":[1,2]})", FrameKind::Skipped, nullptr},
      // Protocol breaches: the handler gives the connection up.
      {R"([1,2])", FrameKind::Invalid, nullptr},
      {R"("text")", FrameKind::Invalid, nullptr},
      {R"(42)", FrameKind::Invalid, nullptr},
      {R"({"p":"abc"})", FrameKind::Invalid, nullptr},
      {R"({"p":true})", FrameKind::Invalid, nullptr},
      {R"({"p":["1"]})", FrameKind::Invalid, nullptr},
      // Not JSON at all: logged and ignored.
      {"hello", FrameKind::NotJson, nullptr},
      {"", FrameKind::NotJson, nullptr},
      {R"({"p":"1")", FrameKind::NotJson, nullptr},
      // Valid syntax, yet unreadable for us: skipped, never thrown out of the parser.
      {R"({"p":1e400})", FrameKind::NotJson, nullptr},
      {R"({"p":"1","q":-1e400})", FrameKind::NotJson, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto frame = parse_public_frame(c.frame);
    EXPECT_EQ(frame.kind, c.kind);
    // A null price in the table demands that the frame carries none, not that the price goes
    // unchecked.
    if (c.price) {
      ASSERT_TRUE(frame.price);
      EXPECT_EQ(frame.price->to_string(), c.price);
    } else {
      EXPECT_FALSE(frame.price);
    }
    // Both failing kinds must bring a text to log. For the other two kinds the error is left
    // unchecked.
    if (c.kind == FrameKind::NotJson || c.kind == FrameKind::Invalid) {
      EXPECT_FALSE(frame.error.empty());
    }
  }
}

// Measures work instead of time: the count of digits converted must stay within the limit even for
// a number of 200001 digits, so an overlong text has to be refused before its conversion.
TEST(PublicFrame, LongNumbersCostNoMoreThanAPricesDigits) {
  const std::string digits = "1" + std::string(200000, '2');
  struct Case {
    std::string frame;
    FrameKind kind;
  };
  // The third text has a value near 1.2, since its exponent cancels its length. It is refused all
  // the same, because the digits written count and not the size of the number.
  const Case cases[] = {
      {R"({"p":")" + digits + R"("})", FrameKind::Invalid},
      {R"({"data":{"p":"0.)" + digits + R"("}})", FrameKind::Invalid},
      {R"({"p":")" + digits + R"(E-200000"})", FrameKind::Invalid},
      // A JSON number is read as a double first: 17 digits at most.
      {R"({"p":0.)" + digits + "}", FrameKind::Item},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 40));
    // The counter keeps growing over the thread's life, so the cost of one frame is the difference
    // of two readings.
    const auto before = Decimal::digits_converted_on_this_thread();
    const auto frame = parse_public_frame(c.frame);
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_LE(Decimal::digits_converted_on_this_thread() - before,
              static_cast<std::uint64_t>(Decimal::kMaxOutsideDigits));
  }
}

// Reports must come through both bare and wrapped in "data". Comparing the dumps of two parsed
// values ignores spacing but not the order of members or whether a value was a string or a number.
TEST(PrivateFrame, PassesExecutionReportsUnchanged) {
  const std::string report =
      R"({"e":"executionReport","E":1,"s":"ALPHA_1USDT","i":1000001,"X":"FILLED","S":"BUY",)"
      R"("z":"812.34","p":"0.01231","Z":"9.99990540","n":"0.81","N":"ALPHA_1"})";
  for (const auto& text : {report, R"({"stream":"alpha@k","data":)" + report + "}"}) {
    auto frame = parse_private_frame(text);
    ASSERT_EQ(frame.kind, FrameKind::Item);
    ASSERT_TRUE(frame.report);
    // Same members, same order, same values and types.
    EXPECT_EQ(dump_json(*frame.report, JsonStyle::Inline),
              dump_json(*parse_json(report), JsonStyle::Inline));
  }
  // The event name must match in exact case. A "data" that is a string is skipped even if its text
  // is that name, whereas a list as the whole frame is a breach.
  for (const char* skipped :
       {R"({"result":null,"id":2})", R"({"e":"outboundAccountPosition","B":[]})",
        R"({"e":"executionreport"})", R"({"data":"executionReport"})", R"({"e":null})"}) {
    EXPECT_EQ(parse_private_frame(skipped).kind, FrameKind::Skipped) << skipped;
  }
  EXPECT_EQ(parse_private_frame("[]").kind, FrameKind::Invalid);
  EXPECT_EQ(parse_private_frame("not json").kind, FrameKind::NotJson);
  // A report with a number beyond a double's range cannot be passed on as it came.
  EXPECT_EQ(parse_private_frame(R"({"e":"executionReport","i":1,"z":1e999})").kind,
            FrameKind::NotJson);
}

}  // namespace
}  // namespace alpha
