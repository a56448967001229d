#pragma once

// For callers that build costly DEBUG lines on busy paths (console_log.h has the log).

namespace alpha {

// Whether a DEBUG line reaches anyone: the console's threshold drops them, so only an
// observer would see one. Callers skip formatting a line nobody reads.
bool debug_wanted();

}  // namespace alpha
