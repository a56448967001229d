#pragma once

// Chinese sentences for failures the user has to act on. The transport's own (English)
// wording goes to the console and the log file; the window shows these.

#include <string>
#include <string_view>

namespace alpha {

// What a failed request without an HTTP reply means, from the transport's description
// (libcurl's words): no sentence end, so that it fits in brackets.
std::string network_error_sentence(std::string_view transport_error);

// What an HTTP error status means to the user, naming the status.
std::string http_status_sentence(long status);

}  // namespace alpha
