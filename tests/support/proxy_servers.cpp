#include "support/proxy_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

namespace alpha::test {
namespace {

constexpr int kStartAttempts = 5;
constexpr auto kStartLimit = std::chrono::seconds(5);

std::string encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::string which(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin", "/sbin"}) {
    auto path = std::filesystem::path(dir) / program;
    if (access(path.c_str(), X_OK) == 0)
      return path.string();
  }
  throw std::runtime_error(program + " is not installed");
}

// Starts `make_argv(port)` on fresh ports until one comes up listening.
template <class MakeArgv>
std::unique_ptr<ChildProcess> start_on_free_port(MakeArgv make_argv, const TempDir& dir,
                                                 const std::string& name, std::uint16_t& port) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port = ephemeral_port();
    const auto log = dir.path() / (name + ".log");
    auto process =
        std::make_unique<ChildProcess>(make_argv(port), inherited_environment(), log, log);
    if (!process->started())
      throw std::runtime_error("cannot start " + name);
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline && process->running()) {
      if (wait_for_listener(port, std::chrono::milliseconds(50)) && process->running()) {
        return process;
      }
    }
  }
  throw std::runtime_error(name + " did not start");
}

}  // namespace

std::uint16_t ephemeral_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("socket failed");
  auto addr = loopback(0);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    auto addr = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (ok)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TinyProxy::TinyProxy(std::vector<std::uint16_t> connect_ports, ProxyCredentials credentials)
    : credentials_(std::move(credentials)) {
  const auto program = which("tinyproxy");
  const auto config = dir_.path() / "tinyproxy.conf";
  process_ = start_on_free_port(
      [&](std::uint16_t port) {
        std::ofstream out(config, std::ios::trunc);
        out << "Port " << port << "\n"
            << "Listen 127.0.0.1\n"
            << "Allow 127.0.0.1\n"
            << "Timeout 60\n"
            << "MaxClients 64\n"
            << "BasicAuth " << credentials_.user << " " << credentials_.password << "\n";
        for (auto p : connect_ports)
          out << "ConnectPort " << p << "\n";
        return std::vector<std::string>{program, "-d", "-c", config.string()};
      },
      dir_, "tinyproxy", port_);
}

std::string TinyProxy::url() const {
  return url_with(credentials_.user, credentials_.password);
}

std::string TinyProxy::url_with(const std::string& user, const std::string& password) const {
  return "http://" + encode(user) + ":" + encode(password) + "@127.0.0.1:" + std::to_string(port_);
}

std::string TinyProxy::url_without_credentials() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

MicroSocks::MicroSocks(ProxyCredentials credentials) : credentials_(std::move(credentials)) {
  const auto program = which("microsocks");
  process_ = start_on_free_port(
      [&](std::uint16_t port) {
        return std::vector<std::string>{
            program,           "-i", "127.0.0.1",          "-p", std::to_string(port), "-u",
            credentials_.user, "-P", credentials_.password};
      },
      dir_, "microsocks", port_);
}

std::string MicroSocks::url(const std::string& scheme) const {
  return url_with(credentials_.user, credentials_.password, scheme);
}

std::string MicroSocks::url_with(const std::string& user, const std::string& password,
                                 const std::string& scheme) const {
  return scheme + "://" + encode(user) + ":" + encode(password) +
         "@127.0.0.1:" + std::to_string(port_);
}

}  // namespace alpha::test
