#pragma once

// An HTTP reply as the transport received it.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace alpha {

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Header value by name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const {
    const auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
             });
    };
    for (const auto& [key, value] : headers) {
      if (same(key, name))
        return value;
    }
    return std::nullopt;
  }
};

}  // namespace alpha
