#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace alpha {

// A failure of the HTTP client (no connection, time limit, proxy or TLS failure, an
// unreadable reply) that escaped a client operation. The clients turn their own
// request errors into results; the engine's run loop counts any that reach it.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for a RequestError, whether raised on the loop or in a blocking call whose
// failure run_blocking raised again as BlockingCallFailed.
bool is_request_error(const std::exception& e);

}  // namespace alpha
