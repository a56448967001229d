#pragma once

// A small SNTP server on an ephemeral loopback UDP port whose clock runs `offset` from
// this machine's, and which can be told to answer wrongly in the ways a client must
// refuse.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace alpha::test {

struct NtpBehaviour {
  std::chrono::milliseconds offset{0};
  int mode = 4;
  int stratum = 2;
  int leap = 0;
  bool echo_origin = true;       // false: a different originate timestamp
  bool absurd_time = false;      // receive and transmit times in 1999
  bool silent = false;           // never answer
  bool from_other_port = false;  // answer from another socket than the one asked
};

class NtpResponder {
 public:
  explicit NtpResponder(NtpBehaviour behaviour = {});
  ~NtpResponder();
  NtpResponder(const NtpResponder&) = delete;
  NtpResponder& operator=(const NtpResponder&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }
  // The transmit timestamps of the queries, in arrival order.
  std::vector<std::uint64_t> transmits() const;
  void set_behaviour(const NtpBehaviour& behaviour);

 private:
  void serve();

  int fd_ = -1;
  int other_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex mutex_;
  NtpBehaviour behaviour_;
  std::vector<std::uint64_t> transmits_;
  std::thread thread_;
};

}  // namespace alpha::test
