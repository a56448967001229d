#include "common/bot_config.h"

#include <atomic>

namespace alpha {

void secure_wipe(std::string& secret) {
  // A volatile pointer keeps the compiler from dropping the stores as dead.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i)
    p[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  secret.clear();
}

std::string BotConfig::TOTP_SECRET() const {
  std::lock_guard lock(mutex_);
  return TOTP_SECRET_;
}

void BotConfig::set_TOTP_SECRET(std::string secret) {
  std::lock_guard lock(mutex_);
  secure_wipe(TOTP_SECRET_);
  TOTP_SECRET_ = std::move(secret);
}

std::pair<std::string, std::string> BotConfig::proxy() const {
  std::lock_guard lock(mutex_);
  return {PROXY_TYPE_, PROXY_STRING_};
}

void BotConfig::set_proxy(std::string type, std::string proxy_string) {
  std::lock_guard lock(mutex_);
  PROXY_TYPE_ = std::move(type);
  PROXY_STRING_ = std::move(proxy_string);
}

BotConfig::Session BotConfig::session() const {
  std::lock_guard lock(mutex_);
  return {REQUEST_HEADERS_, LISTEN_KEY_, session_version_};
}

HeaderMap BotConfig::REQUEST_HEADERS() const {
  std::lock_guard lock(mutex_);
  return REQUEST_HEADERS_;
}

std::string BotConfig::LISTEN_KEY() const {
  std::lock_guard lock(mutex_);
  return LISTEN_KEY_;
}

void BotConfig::set_REQUEST_HEADERS(HeaderMap headers) {
  std::lock_guard lock(mutex_);
  REQUEST_HEADERS_ = std::move(headers);
  ++session_version_;
}

void BotConfig::set_LISTEN_KEY(std::string listen_key) {
  std::lock_guard lock(mutex_);
  LISTEN_KEY_ = std::move(listen_key);
  ++session_version_;
}

void BotConfig::set_session(HeaderMap headers, std::string listen_key) {
  std::lock_guard lock(mutex_);
  REQUEST_HEADERS_ = std::move(headers);
  LISTEN_KEY_ = std::move(listen_key);
  ++session_version_;
}

bool BotConfig::set_session_if(std::uint64_t version, HeaderMap headers, std::string listen_key) {
  std::lock_guard lock(mutex_);
  if (session_version_ != version)
    return false;
  REQUEST_HEADERS_ = std::move(headers);
  LISTEN_KEY_ = std::move(listen_key);
  ++session_version_;
  return true;
}

std::optional<std::uint64_t> BotConfig::set_REQUEST_HEADERS_if(std::uint64_t version,
                                                               HeaderMap headers) {
  std::lock_guard lock(mutex_);
  if (session_version_ != version)
    return std::nullopt;
  REQUEST_HEADERS_ = std::move(headers);
  return ++session_version_;
}

bool BotConfig::set_LISTEN_KEY_if(std::uint64_t version, std::string listen_key) {
  std::lock_guard lock(mutex_);
  if (session_version_ != version)
    return false;
  LISTEN_KEY_ = std::move(listen_key);
  ++session_version_;
  return true;
}

void BotConfig::copy_from(const BotConfig& other) {
  if (&other == this)
    return;
  std::scoped_lock lock(mutex_, other.mutex_);
#define ALPHA_COPY_FIELD(Type, NAME, ...) NAME##_ = other.NAME##_;
  ALPHA_CONFIG_FIELDS(ALPHA_COPY_FIELD)
#undef ALPHA_COPY_FIELD
  REQUEST_HEADERS_ = HeaderMap(other.REQUEST_HEADERS_);  // the map copies only by construction
  LISTEN_KEY_ = other.LISTEN_KEY_;
  ++session_version_;
  secure_wipe(TOTP_SECRET_);
  TOTP_SECRET_ = other.TOTP_SECRET_;
}

void BotConfig::set_token(std::string symbol, std::string base_asset, std::string cancel_id) {
  std::lock_guard lock(mutex_);
  SYMBOL_ = std::move(symbol);
  BASE_ASSET_ = std::move(base_asset);
  CANCEL_ID_ = std::move(cancel_id);
}

BotConfig::~BotConfig() {
  secure_wipe(TOTP_SECRET_);
}

BotConfig& bot_config() {
  static BotConfig instance;
  return instance;
}

}  // namespace alpha
