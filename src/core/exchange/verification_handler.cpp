/*
 * Turns the stored secret into the current six-digit TOTP code and sends it through the exchange
 * client for one business number. Each submission reads the clock, checks and decodes the secret
 * afresh, and hands the code on at once. The text copies, the decoded key and the code are wiped
 * after use, and log lines carry only the business number and the outcome.
 */
#include "core/exchange/verification_handler.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <liboath/oath.h>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "core/base/clock_offset.h"

namespace alpha {
namespace {

constexpr unsigned kDigits = 6;
constexpr unsigned kTimeStep = 30;

void oath_init_once() {
  static std::once_flag once;
  // A throw inside call_once leaves the flag unset, so the next code attempts the initialisation
  // again.
  std::call_once(once, [] {
    if (oath_init() != OATH_OK)
      throw std::runtime_error("liboath initialisation failed");
  });
}

// liboath also takes lower case and blanks; the secret must be plain RFC 4648 base32:
// A-Z and 2-7, "=" only as trailing padding, and a length that a whole number of bytes
// can have. Returns the text padded to a multiple of 8 for the decoder.
std::string checked_base32(const std::string& secret) {
  const std::string invalid = "Google Authenticator secret 不是有效的 Base32 文本。";
  std::size_t end = secret.find('=');
  std::size_t length = end == std::string::npos ? secret.size() : end;
  if (length == 0)
    throw std::invalid_argument(invalid);
  for (std::size_t i = 0; i < secret.size(); ++i) {
    char c = secret[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    // Before the first "=" only alphabet characters pass, from there on only "=": "AB=C" fails at
    // its last character.
    if (i < length ? !alphabet : c != '=')
      throw std::invalid_argument(invalid);
  }
  if (length != secret.size() && secret.size() % 8 != 0)
    throw std::invalid_argument(invalid);
  // Each character carries 5 bits. Remainders 1, 3 and 6 would leave a whole unused character: 3
  // characters give 15 bits, one byte and 7 spare.
  switch (length % 8) {
    case 1:
    case 3:
    case 6:
      throw std::invalid_argument(invalid);
    default:
      break;
  }
  std::string padded = secret.substr(0, length);
  // Ten characters get six "="; the outer modulo keeps a length of 16 from gaining eight.
  padded.append((8 - length % 8) % 8, '=');
  return padded;
}

}  // namespace

// Only a reference to the client is kept, so it must outlive the handler.
VerificationHandler::VerificationHandler(std::string secret, ExchangeApi& api_client,
                                         TimeSource now)
    : secret_(std::move(secret)), api_client_(api_client), now_(std::move(now)) {
  if (secret_.empty())
    throw std::invalid_argument("Google Authenticator secret 不能为空。");
  if (!now_) {
    now_ = [] {
      ClockOffsetTracker& tracker = clock_offset_tracker();
      const auto measured = tracker.refresh_if_older(kOffsetMaxAge);
      if (measured && measured->announce)
        log_info(clock_offset_line(measured->offset));
      return std::chrono::floor<std::chrono::seconds>(tracker.now());
    };
  }
}

VerificationHandler::~VerificationHandler() {
  secure_wipe(secret_);
}

std::string VerificationHandler::_get_current_code() const {
  oath_init_once();
  std::string padded = checked_base32(secret_);
  char* key = nullptr;
  size_t key_length = 0;
  int rc = oath_base32_decode(padded.data(), padded.size(), &key, &key_length);
  secure_wipe(padded);
  if (rc != OATH_OK)
    throw std::invalid_argument("Google Authenticator secret 无法解码。");
  auto seconds = now_().time_since_epoch().count();
  char code[kDigits + 1] = {};
  rc = oath_totp_generate(key, key_length, static_cast<time_t>(seconds), kTimeStep,
                          OATH_TOTP_DEFAULT_START_TIME, kDigits, code);
  // Wiped before rc is checked, so a failed generation leaves no key behind; volatile keeps the
  // compiler from dropping writes to memory about to be freed.
  for (size_t i = 0; i < key_length; ++i)
    static_cast<volatile char*>(key)[i] = 0;
  std::free(key);
  if (rc != OATH_OK)
    throw std::runtime_error("TOTP code generation failed");
  return std::string(code, kDigits);
}

bool VerificationHandler::submit_google_auth_code(const std::string& biz_no) {
  // An unusable secret throws here, before anything is logged or sent.
  std::string code = _get_current_code();
  log_info(fmt::format("正在为业务ID {} 自动提交谷歌验证码", biz_no));
  bool accepted = api_client_.submit_verification_code(biz_no, code);
  secure_wipe(code);
  if (accepted) {
    log_info(fmt::format("✅ 业务ID {} 验证码提交成功。", biz_no));
  } else {
    log_error(fmt::format("🚨 业务ID {} 验证码提交失败。", biz_no));
  }
  return accepted;
}

}  // namespace alpha
