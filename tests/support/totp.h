// Second-factor codes as an authenticator app computes them: TOTP
// (RFC 6238) with HMAC-SHA1, 6 digits and 30 s steps.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tovara::test {

// RFC 4648 base32 without padding; lower case and '=' are accepted, blanks
// are skipped. Throws std::invalid_argument on any other character.
std::vector<unsigned char> base32_decode(const std::string& text);

// The 6-digit code of a base32 secret at a Unix time (default: now).
std::string totp_code(const std::string& base32_secret, std::int64_t unix_time = std::time(nullptr));

}  // namespace tovara::test
