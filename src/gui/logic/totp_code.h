#pragma once

// The code that the authenticator app shows for a secret, for the secret panel's test.

#include <cstdint>
#include <string>
#include <string_view>

namespace alpha {

struct TotpResult {
  std::string code;   // six digits, leading zeros kept; empty on failure
  std::string error;  // the generator's description of the failure
};

// Whether the base32 text decodes to a key as the generator decodes it: liboath refuses
// lengths that leave 1, 3 or 6 characters over a multiple of 8. The bytes are wiped.
bool totp_secret_decodes(std::string_view base32_secret);

// RFC 6238 with SHA-1, 30-second steps from the Unix epoch. The secret is base32 text;
// its decoded bytes are wiped before they are released.
TotpResult generate_totp_code(std::string_view base32_secret, std::int64_t unix_seconds);

}  // namespace alpha
