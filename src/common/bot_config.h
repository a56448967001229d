#pragma once

#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/ordered_map.hpp>

#include "common/decimal.h"

namespace alpha {

// Header name -> value in the order parsed; assigning an existing name keeps its place.
using HeaderMap = nlohmann::ordered_map<std::string, std::string>;

// Overwrites a string's bytes before it is released, for secrets held in memory.
void secure_wipe(std::string& secret);

// The one process-wide record of run settings. Every field is read and written
// whole under one lock; values are copied in and out so a reader never sees a
// half-written value. Fields written together have one setter.
class BotConfig {
#define ALPHA_CONFIG_FIELD(Type, NAME, ...) \
 public:                                    \
  Type NAME() const {                       \
    std::lock_guard lock(mutex_);           \
    return NAME##_;                         \
  }                                         \
  void set_##NAME(Type value) {             \
    std::lock_guard lock(mutex_);           \
    NAME##_ = std::move(value);             \
  }                                         \
                                            \
 private:                                   \
  Type NAME##_ = __VA_ARGS__;

  ALPHA_CONFIG_FIELD(std::string, SYMBOL, {})
  ALPHA_CONFIG_FIELD(std::string, BASE_ASSET, {})
  ALPHA_CONFIG_FIELD(std::string, QUOTE_ASSET, "USDT")
  ALPHA_CONFIG_FIELD(std::string, CANCEL_ID, {})
  ALPHA_CONFIG_FIELD(Decimal, TRADE_AMOUNT_USDT, Decimal(10))
  ALPHA_CONFIG_FIELD(int, TOTAL_CYCLES, 100)
  ALPHA_CONFIG_FIELD(bool, RANDOM_DELAY_ENABLED, true)
  ALPHA_CONFIG_FIELD(double, FIXED_DELAY_SECONDS, 2.0)
  ALPHA_CONFIG_FIELD(bool, AMOUNT_FLOAT_ENABLED, true)
  ALPHA_CONFIG_FIELD(HeaderMap, REQUEST_HEADERS, {})
  ALPHA_CONFIG_FIELD(std::string, LISTEN_KEY, {})
  ALPHA_CONFIG_FIELD(std::string, PUBLIC_STREAM_NAME, {})
  ALPHA_CONFIG_FIELD(Decimal, PRICE_PRECISION, Decimal("0.00000001"))
  ALPHA_CONFIG_FIELD(Decimal, QUANTITY_PRECISION, Decimal("0.01"))
  ALPHA_CONFIG_FIELD(Decimal, DUST_THRESHOLD, Decimal(1))
  ALPHA_CONFIG_FIELD(std::string, PROXY_STRING, {})
  ALPHA_CONFIG_FIELD(std::string, PROXY_TYPE, "none")
#undef ALPHA_CONFIG_FIELD

 public:
  // The secret is wiped from memory when it is replaced.
  std::string TOTP_SECRET() const;
  void set_TOTP_SECRET(std::string secret);

  // Grouped writes and reads: one hold of the lock for fields that belong together.
  std::pair<std::string, std::string> proxy() const;  // {PROXY_TYPE, PROXY_STRING}
  void set_proxy(std::string type, std::string proxy_string);
  void set_session(HeaderMap headers, std::string listen_key);  // REQUEST_HEADERS + LISTEN_KEY
  void set_token(std::string symbol, std::string base_asset, std::string cancel_id);

  BotConfig() = default;
  ~BotConfig();
  BotConfig(const BotConfig&) = delete;
  BotConfig& operator=(const BotConfig&) = delete;

 private:
  mutable std::mutex mutex_;
  std::string TOTP_SECRET_;
};

// The process-wide instance.
BotConfig& bot_config();

}  // namespace alpha
