// Whatever a proxy answers to our HTTP CONNECT or SOCKS5 handshake, the tunnel comes
// back with a status: no crash, no hang, no exception, and no error text that holds
// the proxy password. The proxy's side is one end of a socket pair in memory: it holds
// the fuzz bytes and then the end of the stream.
// Input: byte 0 picks the handshake, the rest is the proxy's reply.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "net/ws/proxy_tunnel.h"

namespace {

namespace asio = boost::asio;
using alpha::net::ProxyAddress;

constexpr const char* kPassword = "canary-proxy-password";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024)
    return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    fail("socketpair");
  // The reply fits the socket buffer, so the proxy side writes it all before we read.
  int buffer = 256 * 1024;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t written = 0;
  while (written + 1 < size) {
    const auto n = ::write(fds[1], data + 1 + written, size - 1 - written);
    if (n <= 0)
      fail("write");
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  asio::io_context ctx;
  asio::ip::tcp::socket socket(ctx);
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  ProxyAddress proxy;
  proxy.host = "127.0.0.1";
  proxy.port = "8080";
  const int mode = data[0] % 4;
  proxy.scheme = mode < 2 ? ProxyAddress::Scheme::Http : ProxyAddress::Scheme::Socks5;
  if (mode % 2 == 1) {
    proxy.user = "user";
    proxy.password = kPassword;
  }
  bool done = false;
  alpha::net::WsStatus status;
  auto handshake = [&]() -> asio::awaitable<void> {
    if (proxy.scheme == ProxyAddress::Scheme::Http) {
      status = co_await alpha::net::open_http_tunnel(socket, proxy, "stream.test", "443");
    } else {
      status = co_await alpha::net::open_socks5_tunnel(socket, proxy, "stream.test", "443");
    }
    done = true;
  };
  asio::co_spawn(ctx, handshake(), [](std::exception_ptr e) {
    if (e)
      fail("the handshake threw");
  });
  ctx.run();
  if (!done)
    fail("the handshake did not finish");
  if (proxy.password && status && status->message.find(kPassword) != std::string::npos)
    fail("an error text holds the password");
  ::close(fds[1]);
  return 0;
}
