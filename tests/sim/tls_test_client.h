#pragma once

// A small blocking HTTPS/WebSocket client on plain OpenSSL, for the simulator's own tests
// and benchmark. It always verifies the chain against the given authority and the host
// name (or IP address). Not for production use: one connection, Content-Length bodies.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace alpha::sim::testing {

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

enum class FrameStatus { Text, Closed, Timeout, Error };

struct Frame {
  FrameStatus status = FrameStatus::Error;
  std::string text;
};

class TlsClient {
 public:
  TlsClient();
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // `host` is checked against the certificate (name or IP address).
  bool connect(const std::string& host, unsigned short port, const std::string& ca_file,
               std::string* error = nullptr);
  // Sends raw bytes over the TLS connection (malformed-input tests).
  bool send_raw(const std::string& bytes);
  // One request on the connection (kept alive). Nothing when the connection failed or
  // no complete reply came within the timeout.
  std::optional<HttpResult> request(
      const std::string& method, const std::string& target, const std::string& body = {},
      const std::vector<std::pair<std::string, std::string>>& headers = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // WebSocket upgrade; on failure `refusal` receives the HTTP reply if one came.
  bool upgrade(const std::string& target, HttpResult* refusal = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool send_text(const std::string& text);
  bool send_binary_garbage();  // an unmasked (protocol-violating) frame
  Frame read_frame(std::chrono::milliseconds timeout);
  // True when the peer closed the connection (EOF or close frame) within the timeout.
  bool wait_closed(std::chrono::milliseconds timeout);
  void close();

 private:
  bool write_all(const std::string& data);
  // Appends to buffer_ at least one byte; false on EOF, error or timeout.
  enum class ReadStatus { Ok, Eof, Timeout, Error };
  ReadStatus fill(std::chrono::steady_clock::time_point deadline);
  std::optional<HttpResult> read_http(std::chrono::steady_clock::time_point deadline);

  struct State;
  State* s_;
  std::string buffer_;
  std::string host_;
};

// Runs a command with /bin/sh, returns its exit status and standard output.
std::pair<int, std::string> run_command(const std::string& command);

}  // namespace alpha::sim::testing
