/*
 * Lets a test script what the HTTP layer answers and inspect both the requests sent and the
 * console lines written. A scripted result stays in force until another replaces it, so one reply
 * can serve several sends. Both helpers guard their data with a mutex and hand out copies, so a
 * test may look while other threads send or log.
 */
#pragma once

// Shared pieces of the REST client tests: a scripted transport and a log recorder.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/console_log.h"
#include "net/http/http_client.h"

namespace alpha::test {

// Answers every request with the scripted result and records what was sent.
class StubTransport final : public HttpTransport {
 public:
  explicit StubTransport(HttpResult result = HttpReply{200, {}, "{}"})
      : result_(std::move(result)) {}

  HttpResult send(const HttpRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return result_;
  }

  void set_result(HttpResult result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  void reply(long status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    set_result(HttpReply{status, std::move(headers), std::move(body)});
  }
  void fail(std::string description) { set_result(HttpError{std::move(description)}); }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Needs at least one recorded request, because back() on an empty vector is undefined.
  HttpRequest last() const {
    std::lock_guard lock(mutex_);
    return requests_.back();
  }

 private:
  mutable std::mutex mutex_;
  HttpResult result_;
  std::vector<HttpRequest> requests_;
};

struct LogLine {
  LogLevel level;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
  // googletest finds this by argument-dependent lookup and prints the level and text when a
  // comparison fails.
  friend void PrintTo(const LogLine& line, std::ostream* os) {
    *os << level_name(line.level) << " " << line.text;
  }
};

// Every console line written while it lives, DEBUG included; the console itself stays
// quiet.
class LogRecorder {
 public:
  LogRecorder()
      : observer_([this](LogLevel level, const std::string& text) {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, text});
        }) {
    set_console_output_enabled(false);
  }
  ~LogRecorder() { set_console_output_enabled(true); }

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  bool mentions(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.text.find(text) != std::string::npos)
        return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  // Last on purpose: its callback uses mutex_ and lines_, which must be constructed before it and
  // destroyed after it.
  ScopedLogObserver observer_;
};

}  // namespace alpha::test
