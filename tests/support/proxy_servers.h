#pragma once

// Real proxies for integration tests: tinyproxy (HTTP CONNECT with Basic auth) and
// microsocks (SOCKS5 with RFC 1929 user/password), each started as a child process on
// an ephemeral loopback port and stopped when the object is destroyed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_files.h"

namespace alpha::test {

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t ephemeral_port();

// True once something accepts TCP connections on 127.0.0.1:port.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds limit);

struct ProxyCredentials {
  std::string user = "tester";
  std::string password = "s3cret-pass";
};

class TinyProxy {
 public:
  // Lets CONNECT reach only `connect_ports`. Throws std::runtime_error when the
  // proxy does not come up.
  TinyProxy(std::vector<std::uint16_t> connect_ports, ProxyCredentials credentials = {});
  std::uint16_t port() const { return port_; }
  // "http://user:password@127.0.0.1:port" (credentials percent-encoded), or with other
  // credentials for tests of a refused login.
  std::string url() const;
  std::string url_with(const std::string& user, const std::string& password) const;
  std::string url_without_credentials() const;

 private:
  TempDir dir_;
  ProxyCredentials credentials_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

class MicroSocks {
 public:
  explicit MicroSocks(ProxyCredentials credentials = {});
  std::uint16_t port() const { return port_; }
  // "socks5h://user:password@127.0.0.1:port": the proxy resolves host names.
  std::string url(const std::string& scheme = "socks5h") const;
  std::string url_with(const std::string& user, const std::string& password,
                       const std::string& scheme = "socks5h") const;

 private:
  TempDir dir_;
  ProxyCredentials credentials_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace alpha::test
