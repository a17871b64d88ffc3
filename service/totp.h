// Second factor: TOTP with HMAC-SHA1, 6 digits, 30 s steps (the codes
// themselves come from common/totp.h). A code is accepted in its own step
// and one step either side; which step matched is what makes each code
// usable once (spend_totp, accounts.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/totp.h"

namespace tovara::service {

inline constexpr int kTotpTolerance = 1;  // steps either side
inline constexpr std::size_t kTotpSecretBytes = 20;

// The time step whose code a typed code (surrounding blanks ignored) is,
// for the base32 secret at Unix time `now`; nullopt when it matches none.
std::optional<std::int64_t> totp_match(std::string_view base32_secret, std::string_view typed, std::int64_t now);

inline bool totp_check(std::string_view base32_secret, std::string_view typed, std::int64_t now) {
  return totp_match(base32_secret, typed, now).has_value();
}

// A new base32 secret.
std::string totp_new_secret();

// otpauth://totp/ISSUER:ACCOUNT?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30
std::string totp_uri(std::string_view issuer, std::string_view account, std::string_view base32_secret);

}  // namespace tovara::service
