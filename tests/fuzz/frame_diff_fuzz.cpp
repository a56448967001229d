// The one-pass reader of public frames against the full JSON reader: any input must
// reach the same outcome through both, or the run stops with the input saved.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/streams/stream_frames.h"

namespace {

std::string describe(const alpha::PublicFrame& f) {
  std::string out = std::to_string(static_cast<int>(f.kind));
  if (f.price) {
    out += " " + f.price->to_string() + " " + std::to_string(f.price->exponent()) +
           (f.price->sign_bit() ? "-" : "+");
  }
  return out + " " + f.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (describe(alpha::parse_public_frame(text)) !=
      describe(alpha::parse_public_frame_general(text)))
    std::abort();
  return 0;
}
