// Second factor: TOTP (RFC 6238) with HMAC-SHA1, 6 digits, 30 s steps.
// A code is accepted in its own step and one step either side, and stays
// valid for that whole window: the page signs in with the very code that it
// has just used to confirm the factor or to reset the password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovara::service {

inline constexpr int kTotpDigits = 6;
inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpTolerance = 1;  // steps either side
inline constexpr std::size_t kTotpSecretBytes = 20;

// The code of raw secret bytes for one time step.
std::string totp_code_for_step(std::string_view secret, std::uint64_t step);

// Whether a typed code (surrounding blanks ignored) matches the base32
// secret at Unix time `now`.
bool totp_check(std::string_view base32_secret, std::string_view typed, std::int64_t now);

// A new base32 secret.
std::string totp_new_secret();

// otpauth://totp/ISSUER:ACCOUNT?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30
std::string totp_uri(std::string_view issuer, std::string_view account, std::string_view base32_secret);

}  // namespace tovara::service
