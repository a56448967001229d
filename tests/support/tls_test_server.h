#pragma once

// A small HTTPS/1.1 server on an ephemeral loopback port for client tests: keep-alive,
// scripted replies, and a record of every request exactly as it arrived.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_pki.h"

namespace alpha::test {

struct TestRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, as cased
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the reply is written
  bool close = false;                  // close the connection after this reply
  bool drop = false;                   // close the connection without a reply
};

class TlsTestServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  // With an empty certificate the server speaks plain HTTP.
  TlsTestServer(PemPair identity, Handler handler);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<TestRequest> requests() const;
  void set_handler(Handler handler);

 private:
  void accept_loop();
  void serve(int fd, int connection);
  TestResponse handle(const TestRequest& request);

  PemPair identity_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<TestRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace alpha::test
