// Secrets of the control service: random values from the system's CSPRNG
// (libsodium), SHA-256 digests for stored tokens and codes, argon2id
// password hashes, base64url coding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovara::service {

// Must succeed once before anything else here is used.
bool crypto_init();

std::string random_bytes(std::size_t n);
// n random bytes as unpadded base64url (URL- and header-safe).
std::string random_token(std::size_t n = 32);
// n random bytes as lower-case hex.
std::string random_hex(std::size_t n);
// A human-typed code of `chars` characters from an alphabet without
// look-alikes (no 0/O, 1/I/L), 5 bits per character.
std::string random_code(std::size_t chars);
// Upper-cases a typed code and drops blanks and dashes, so that
// "abcd-efgh" and "ABCDEFGH" hash alike.
std::string normalize_code(std::string_view typed);

// Lower-case hex SHA-256: how tokens and codes are stored.
std::string sha256_hex(std::string_view data);

bool constant_time_equal(std::string_view a, std::string_view b);

std::optional<std::string> base64url_decode(std::string_view text);

struct PwhashLimits {
  std::uint64_t ops;
  std::uint64_t mem;
};
// argon2id in libsodium's self-describing string form; nullopt when out of memory.
std::optional<std::string> password_hash(std::string_view password, PwhashLimits limits);
bool password_verify(std::string_view stored_hash, std::string_view password);

}  // namespace tovara::service
