/*
 * Decodes a base32 secret with liboath, derives a six-digit code for a given time from it, and
 * wipes the key bytes afterwards. Both public functions pass through the same one-time library
 * start before they decode.
 */
#include "gui/logic/totp_code.h"

#include <cstdlib>
#include <mutex>

#include <liboath/oath.h>

namespace alpha {

namespace {

// Keeps the result of the single oath_init call, so a failed start is reported again on later
// calls and not retried.
int oath_ready() {
  static std::once_flag init_once;
  static int init_rc = OATH_OK;
  std::call_once(init_once, [] { init_rc = oath_init(); });
  return init_rc;
}

void wipe_key(char* key, std::size_t key_length) {
  // Volatile keeps the compiler from dropping these writes as useless ahead of the free.
  volatile char* p = key;
  for (std::size_t i = 0; i < key_length; ++i)
    p[i] = 0;
  std::free(key);
}

}  // namespace

bool totp_secret_decodes(std::string_view base32_secret) {
  if (oath_ready() != OATH_OK)
    return false;
  char* key = nullptr;
  std::size_t key_length = 0;
  const int rc = oath_base32_decode(base32_secret.data(), base32_secret.size(), &key, &key_length);
  const bool ok = rc == OATH_OK && key_length > 0;
  if (key != nullptr)
    wipe_key(key, key_length);
  return ok;
}

TotpResult generate_totp_code(std::string_view base32_secret, std::int64_t unix_seconds) {
  const int init_rc = oath_ready();
  if (init_rc != OATH_OK)
    return {{}, oath_strerror(init_rc)};

  char* key = nullptr;
  std::size_t key_length = 0;
  int rc = oath_base32_decode(base32_secret.data(), base32_secret.size(), &key, &key_length);
  if (rc != OATH_OK)
    return {{}, oath_strerror(rc)};
  // Room for six digits and the terminating zero.
  char digits[7] = {};
  rc =
      oath_totp_generate(key, key_length, static_cast<time_t>(unix_seconds),
                         OATH_TOTP_DEFAULT_TIME_STEP_SIZE, OATH_TOTP_DEFAULT_START_TIME, 6, digits);
  // The decoded key is as secret as the text.
  wipe_key(key, key_length);
  if (rc != OATH_OK)
    return {{}, oath_strerror(rc)};
  return {std::string(digits, 6), {}};
}

}  // namespace alpha
