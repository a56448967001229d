#pragma once

// Whether the public stream publishes trades of a token: one connection to the stream
// host, one subscription, and a wait for the first trade. It checks a token the user adds
// by hand before the token is offered.

#include <chrono>
#include <string>

namespace alpha {

class BotConfig;

struct TradeProbe {
  bool trade_seen = false;
  std::string error;  // the connection failed (the transport's words); "" otherwise
};

// Blocking. The stream host and the extra authority come from the deployment settings,
// the proxy from `config` as it is now. `within` bounds the whole wait, opening included.
TradeProbe probe_public_trades(const std::string& base_asset,
                               std::chrono::steady_clock::duration within, const BotConfig& config);

}  // namespace alpha
