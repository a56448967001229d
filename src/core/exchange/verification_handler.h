#pragma once

// Answers a risk challenge with the authenticator code of the present moment (TOTP,
// RFC 6238: HMAC-SHA-1, 30-second steps from the Unix epoch, 6 digits).

#include <chrono>
#include <functional>
#include <string>

#include "core/base/exchange_api.h"

namespace alpha {

class VerificationHandler final : public Verifier {
 public:
  // Whole seconds of the system clock (seconds, so that far-off test times fit).
  using TimeSource = std::function<std::chrono::sys_seconds()>;

  // Before a code is made the process's clock offset is measured again when its last
  // measurement is older than this.
  static constexpr std::chrono::minutes kOffsetMaxAge{5};

  // Throws std::invalid_argument for an empty secret. The secret's form is checked when a
  // code is made. `now` defaults to the system clock corrected by the process's clock
  // offset (clock_offset_tracker()), refreshed first when older than kOffsetMaxAge.
  VerificationHandler(std::string secret, ExchangeApi& api_client, TimeSource now = {});
  ~VerificationHandler() override;
  VerificationHandler(const VerificationHandler&) = delete;
  VerificationHandler& operator=(const VerificationHandler&) = delete;

  // Six digits, leading zeros kept. Throws std::invalid_argument when the secret is not
  // base32 text (upper-case A-Z and 2-7, optionally padded with "=").
  std::string _get_current_code() const;

  // Makes a fresh code and submits it for the business number; true when accepted.
  bool submit_google_auth_code(const std::string& biz_no) override;

 private:
  std::string secret_;
  ExchangeApi& api_client_;
  TimeSource now_;
};

}  // namespace alpha
