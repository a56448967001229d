#pragma once

// Transport-neutral request and reply shapes shared by the exchange logic and the TLS
// server. Nothing here depends on Beast, so only server.cpp pays for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_util.h"
#include "sim/stream_kind.h"

namespace alpha::sim {

// A reply body or stream message; text that is not UTF-8 is replaced, never a throw.
std::string wire_text(const Json& j);

struct WireRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer_address;
};

struct WireResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool close_connection = false;  // drop the connection instead of answering
};

// What the exchange wants a stream session to do with one client frame.
struct StreamAction {
  std::optional<std::string> reply;
  std::vector<std::string> subscribe;
  std::vector<std::string> unsubscribe;
};

struct ServerHooks {
  // Plain HTTP requests (everything that is not a WebSocket upgrade).
  std::function<WireResponse(const WireRequest&)> http;
  // A WebSocket upgrade on a stream path; a reply refuses the upgrade, except one with
  // status 101, which accepts it after the reply's delay.
  std::function<std::optional<WireResponse>(StreamKind, const WireRequest&)> upgrade;
  // One text frame from a stream client.
  std::function<StreamAction(StreamKind, const std::string&)> stream_message;
  // Market clock: advances to `now` and returns when it wants to run next.
  std::function<std::chrono::steady_clock::time_point(std::chrono::steady_clock::time_point)>
      advance;
};

struct TlsMaterial {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

// TLS listener serving HTTP/1.1 and WebSocket on one port, on its own io thread.
// Every public member is thread-safe.
class Server {
 public:
  Server(ServerHooks hooks, TlsMaterial tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool start(const std::string& bind_address, unsigned short port, std::string* error);
  void stop();
  unsigned short port() const;

  // Delivers a text frame to every session of `kind` subscribed to `topic`.
  void publish(StreamKind kind, std::string topic, std::string text);
  // Re-evaluates the market clock's next wake-up.
  void wake();

  void drop_streams(StreamKind kind, bool abrupt);
  void set_silent(StreamKind kind, bool silent);
  void send_raw(StreamKind kind, std::string text);
  int connections(StreamKind kind) const;
  bool wait_for_subscription(StreamKind kind, const std::string& topic,
                             std::chrono::milliseconds timeout) const;
  // Frames delivered to stream clients so far (counts only; for benchmarks).
  std::uint64_t frames_sent() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace alpha::sim
