#include "support/ntp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <stdexcept>

namespace alpha::test {
namespace {

constexpr std::uint64_t kUnixToNtp = 2208988800ULL;

std::uint64_t ntp_stamp(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  const std::uint64_t s =
      (static_cast<std::uint64_t>(seconds.count()) + kUnixToNtp) & 0xFFFFFFFFULL;
  return (s << 32) | ((static_cast<std::uint64_t>(nanos.count()) << 32) / 1000000000ULL);
}

void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

int bound_socket(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("NTP responder: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("NTP responder: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (port != nullptr)
    *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

NtpResponder::NtpResponder(NtpBehaviour behaviour) : behaviour_(behaviour) {
  fd_ = bound_socket(&port_);
  other_fd_ = bound_socket(nullptr);
  thread_ = std::thread([this] { serve(); });
}

NtpResponder::~NtpResponder() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
  ::close(other_fd_);
}

std::vector<std::uint64_t> NtpResponder::transmits() const {
  std::lock_guard lock(mutex_);
  return transmits_;
}

void NtpResponder::set_behaviour(const NtpBehaviour& behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

void NtpResponder::serve() {
  std::array<std::uint8_t, 512> in{};
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0)
      continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 48)
      continue;
    const auto received = std::chrono::system_clock::now();
    ++queries_;
    NtpBehaviour b;
    {
      std::lock_guard lock(mutex_);
      b = behaviour_;
      std::uint64_t transmit = 0;
      for (std::size_t i = 40; i < 48; ++i)
        transmit = (transmit << 8) | in[i];
      transmits_.push_back(transmit);
    }
    if (b.silent)
      continue;
    std::array<std::uint8_t, 48> out{};
    out[0] = static_cast<std::uint8_t>((b.leap << 6) | (4 << 3) | (b.mode & 7));
    out[1] = static_cast<std::uint8_t>(b.stratum);
    out[2] = 4;
    out[3] = static_cast<std::uint8_t>(-20);
    std::copy(in.begin() + 40, in.begin() + 48, out.begin() + 24);  // originate = their transmit
    if (!b.echo_origin)
      out[31] ^= 0x5A;
    auto t2 = received + b.offset;
    auto t3 = std::chrono::system_clock::now() + b.offset;
    if (b.absurd_time) {
      t2 = std::chrono::sys_days{std::chrono::year{1999} / 1 / 1};
      t3 = t2;
    }
    put64(out.data() + 16, ntp_stamp(t2));  // reference
    put64(out.data() + 32, ntp_stamp(t2));
    put64(out.data() + 40, ntp_stamp(t3));
    const int send_fd = b.from_other_port ? other_fd_ : fd_;
    ::sendto(send_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

}  // namespace alpha::test
