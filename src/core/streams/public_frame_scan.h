#pragma once

// A fast reader for the usual public trade frame.

#include <optional>
#include <string_view>

#include "core/streams/stream_frames.h"

namespace alpha {

// The frame's outcome, found in one pass without building a document, when the frame
// has the plain shape trades come in; nothing when it does not, and only then does the
// general reader have to look. Whenever it answers, it answers as parse_public_frame_general.
std::optional<PublicFrame> scan_public_frame(std::string_view text);

}  // namespace alpha
