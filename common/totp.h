// Second-factor codes as authenticator apps compute them: TOTP (RFC 6238)
// over HOTP (RFC 4226) with HMAC-SHA1 and 30 s steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovara::common {

inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;

// The time step of a Unix time (negative times have none).
std::optional<std::uint64_t> totp_step(std::int64_t unix_time);

// The code of raw secret bytes for one step, `digits` long (6 to 9).
std::string totp_code_for_step(std::string_view secret, std::uint64_t step, int digits = kTotpDigits);

// The code of a base32 secret at a Unix time; nullopt when the secret is
// not base32 or the time is before 1970.
std::optional<std::string> totp_code(std::string_view base32_secret, std::int64_t unix_time, int digits = kTotpDigits);

}  // namespace tovara::common
