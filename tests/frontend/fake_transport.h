/*
 * Stands in for the network in tests: send records the request, then returns whatever the current
 * handler makes of it. One mutex guards the handler and the record, and requests gives back a
 * copy, so a test can inspect it while other threads send.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http/http_client.h"

namespace alpha::testing_support {

// Answers every request with a scripted result and records what was asked.
class FakeTransport : public HttpTransport {
 public:
  using Handler = std::function<HttpResult(const HttpRequest&)>;

  explicit FakeTransport(Handler handler = {}) : handler_(std::move(handler)) {}

  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  HttpResult send(const HttpRequest& request) override {
    // Copied under the lock and called after its release, so a handler may itself call requests or
    // set_handler without deadlock.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
    }
    if (!handler)
      return HttpError{"no handler"};
    return handler(request);
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static HttpResult reply(long status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static HttpResult failure(std::string error) { return HttpError{std::move(error)}; }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
};

}  // namespace alpha::testing_support
