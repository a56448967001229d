#pragma once

namespace alpha::sim {

// The two WebSocket streams; Both addresses them together in stream faults.
enum class StreamKind { Public, Private, Both };

}  // namespace alpha::sim
