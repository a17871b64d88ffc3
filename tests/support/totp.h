// Second-factor codes as an authenticator app computes them (the one TOTP
// of common/totp.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tovara::test {

// The 6-digit code of a base32 secret at a Unix time (default: now).
// Throws std::invalid_argument when the secret is not base32.
std::string totp_code(const std::string& base32_secret, std::int64_t unix_time = std::time(nullptr));

}  // namespace tovara::test
