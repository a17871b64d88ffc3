// The secrets of one sign-in attempt: a fresh verifier and state from the
// system's random-number generator, and the S256 challenge that goes into
// the browser's address bar in place of the verifier (RFC 7636): whoever
// reads the URL cannot redeem an intercepted code with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tovara {

inline constexpr size_t kVerifierBytes = 32;  // 64 hexadecimal characters
inline constexpr size_t kStateBytes = 16;     // 32 hexadecimal characters
inline constexpr const char* kChallengeMethod = "S256";

// `count` bytes of getrandom(2), hex-encoded in lower case. Fails with the
// system's text of the error.
Result<std::string> random_hex(size_t count);

// Base64url without padding of the SHA-256 of the verifier's bytes.
std::string s256_challenge(std::string_view verifier);

}  // namespace tovara
