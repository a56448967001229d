#pragma once

// The stream's text frames: the subscription messages we send and what the frames we
// receive amount to.

#include <optional>
#include <string>
#include <string_view>

#include "common/decimal.h"
#include "common/json_util.h"
#include "core/base/exchange_api.h"

namespace alpha {

// Subscription messages as sent on the wire.
std::string make_subscription_message(const std::string& method, const std::string& param, int id);

// What one text frame of a stream amounts to.
enum class FrameKind {
  Item,     // a price or an execution report to queue
  Skipped,  // valid, but nothing for us
  NotJson,  // logged at DEBUG and ignored
  Invalid,  // valid JSON that breaks the protocol: the connection is given up
};

struct PublicFrame {
  FrameKind kind = FrameKind::Skipped;
  std::optional<Decimal> price;
  std::string error;  // NotJson and Invalid
};

struct PrivateFrame {
  FrameKind kind = FrameKind::Skipped;
  std::optional<ExecutionReport> report;
  std::string error;
};

PublicFrame parse_public_frame(std::string_view text);
// The same rules through the full JSON reader, for any frame (parse_public_frame falls
// back on it).
PublicFrame parse_public_frame_general(std::string_view text);
PrivateFrame parse_private_frame(std::string_view text);

}  // namespace alpha
