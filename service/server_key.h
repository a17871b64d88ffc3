// The service's own key for the secrets that its database holds: the
// second-factor secrets are sealed with it, and recovery and sign-up codes
// are kept as keyed digests, so that the database file alone gives no
// working secret. The key lives outside the database: in the settings file
// or in a key file of its own beside the data folder.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "settings.h"

namespace tovara::service {

struct ServerKeys {
  std::array<unsigned char, 32> seal{};    // XChaCha20-Poly1305 for second-factor secrets
  std::array<unsigned char, 32> digest{};  // HMAC-SHA256 for codes
};

// The key given by the settings, or read from (created in) the key file.
// Throws std::runtime_error with the reason when neither works.
ServerKeys load_server_keys(const Settings& settings);

// Where the key file is: --server-key-file, or DIR.key beside the data folder.
std::string server_key_path(const Settings& settings);

// A secret sealed for the database, bound to `owner` (an account's e-mail):
// "s1:" followed by base64url of nonce and ciphertext.
std::string seal_secret(const ServerKeys& keys, std::string_view owner, std::string_view secret);
// The secret back; nullopt when it was not sealed with this key for `owner`.
std::optional<std::string> open_secret(const ServerKeys& keys, std::string_view owner, std::string_view stored);
bool is_sealed(std::string_view stored);

// How a code is stored: hex HMAC-SHA256 of its SHA-256 digest (so digests
// stored before the key existed can be upgraded in place).
std::string code_digest(const ServerKeys& keys, std::string_view normalized_code);
std::string code_digest_of_sha256(const ServerKeys& keys, std::string_view sha256_hex);

}  // namespace tovara::service
