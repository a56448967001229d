#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/ordered_map.hpp>

#include "common/decimal.h"

namespace alpha {

// Header name -> value in the order parsed; assigning an existing name keeps its place.
using HeaderMap = nlohmann::ordered_map<std::string, std::string>;

// Overwrites a string's bytes before it is released, for secrets held in memory.
void secure_wipe(std::string& secret);

// Every field but the session and the secret: type, name, default. A volume target or
// loss limit of 0 is none; with a target, TOTAL_CYCLES 0 puts no bound on the cycles.
#define ALPHA_CONFIG_FIELDS(X)                       \
  X(std::string, SYMBOL, {})                         \
  X(std::string, BASE_ASSET, {})                     \
  X(std::string, QUOTE_ASSET, "USDT")                \
  X(std::string, CANCEL_ID, {})                      \
  X(Decimal, TRADE_AMOUNT_USDT, Decimal(10))         \
  X(int, TOTAL_CYCLES, 100)                          \
  X(Decimal, TARGET_VOLUME_USDT, Decimal(0))         \
  X(Decimal, LOSS_LIMIT_USDT, Decimal(0))            \
  X(bool, RANDOM_DELAY_ENABLED, true)                \
  X(double, FIXED_DELAY_SECONDS, 2.0)                \
  X(bool, AMOUNT_FLOAT_ENABLED, true)                \
  X(std::string, PUBLIC_STREAM_NAME, {})             \
  X(Decimal, PRICE_PRECISION, Decimal("0.00000001")) \
  X(Decimal, QUANTITY_PRECISION, Decimal("0.01"))    \
  X(Decimal, DUST_THRESHOLD, Decimal(1))             \
  X(std::string, PROXY_STRING, {})                   \
  X(std::string, PROXY_TYPE, "none")                 \
  X(std::string, ALERT_URL, {})                      \
  X(std::string, ALERT_FORMAT, "chat")               \
  X(std::string, ALERT_SECRET, {})                   \
  X(std::string, ALERT_TELEGRAM_TOKEN, {})           \
  X(std::string, ALERT_TELEGRAM_CHAT, {})            \
  X(std::string, HISTORY_DAY, "utc")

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

  ALPHA_CONFIG_FIELDS(ALPHA_CONFIG_FIELD)
#undef ALPHA_CONFIG_FIELD

 public:
  // The session: headers and listen key belong together. Every write of either
  // moves the session's version on, so that a task which checked one session can
  // tell whether it is still the one in force.
  struct Session {
    HeaderMap headers;
    std::string listen_key;
    std::uint64_t version = 0;
  };
  Session session() const;
  HeaderMap REQUEST_HEADERS() const;
  std::string LISTEN_KEY() const;
  void set_REQUEST_HEADERS(HeaderMap headers);
  void set_LISTEN_KEY(std::string listen_key);
  void set_session(HeaderMap headers, std::string listen_key);  // REQUEST_HEADERS + LISTEN_KEY
  // Writes only while the session is still at `version`; false (and nothing written)
  // when another writer came in between.
  bool set_session_if(std::uint64_t version, HeaderMap headers, std::string listen_key);
  // Likewise; the session's new version, or nothing.
  std::optional<std::uint64_t> set_REQUEST_HEADERS_if(std::uint64_t version, HeaderMap headers);
  bool set_LISTEN_KEY_if(std::uint64_t version, std::string listen_key);

  // The secret is wiped from memory when it is replaced.
  std::string TOTP_SECRET() const;
  void set_TOTP_SECRET(std::string secret);

  // Grouped writes and reads: one hold of the lock for fields that belong together.
  std::pair<std::string, std::string> proxy() const;  // {PROXY_TYPE, PROXY_STRING}
  void set_proxy(std::string type, std::string proxy_string);
  void set_token(std::string symbol, std::string base_asset, std::string cancel_id);

  // Every field of `other`, the session and the secret included, taken in one hold of
  // its lock: a run's own copy of the settings the user confirmed.
  void copy_from(const BotConfig& other);

  BotConfig() = default;
  ~BotConfig();
  BotConfig(const BotConfig&) = delete;
  BotConfig& operator=(const BotConfig&) = delete;

 private:
  mutable std::mutex mutex_;
  HeaderMap REQUEST_HEADERS_;
  std::string LISTEN_KEY_;
  std::uint64_t session_version_ = 0;
  std::string TOTP_SECRET_;
};

// The process-wide instance.
BotConfig& bot_config();

}  // namespace alpha
