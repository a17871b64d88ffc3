/*
 * Wraps libsodium and OpenSSL's SHA-256 in helpers that take and return std::string. Random bytes
 * from libsodium become URL-safe tokens, hex strings or typed codes. Typed codes are normalized
 * before hashing. Digests and argon2id password strings are produced and checked. crypto_init must
 * succeed before any other helper runs.
 */
#include "crypto.h"

#include <openssl/sha.h>
#include <sodium.h>

namespace tovara::service {

bool crypto_init() { return sodium_init() >= 0; }

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string random_token(std::size_t n) {
  std::string raw = random_bytes(n);
  // The encoded length libsodium reports counts a terminating NUL: for n = 32 that is 43
  // characters plus one, so 44 bytes.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), n,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The NUL written after the text is cut off here, leaving 43 characters for 32 bytes.
  out.resize(out.find('\0'));
  // The raw bytes are wiped once encoded, so only the token text remains.
  sodium_memzero(raw.data(), raw.size());
  return out;
}

std::string random_hex(std::size_t n) {
  std::string raw = random_bytes(n);
  // sodium_bin2hex writes a terminating NUL, hence the extra byte that the resize below drops.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), n);
  out.resize(n * 2);
  return out;
}

std::string random_code(std::size_t chars) {
  // 31 distinct symbols: draw uniformly with randombytes_uniform.
  static constexpr std::string_view alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  std::string out;
  out.reserve(chars);
  for (std::size_t i = 0; i < chars; ++i) {
    // randombytes_uniform draws without modulo bias over the 31 symbols, which a byte taken modulo
    // 31 would not.
    out.push_back(alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))]);
  }
  return out;
}

std::string normalize_code(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    // Only ASCII blanks, tabs and dashes are dropped; other punctuation stays and makes the code
    // differ.
    if (c == ' ' || c == '-' || c == '\t') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out(SHA256_DIGEST_LENGTH * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), digest, SHA256_DIGEST_LENGTH);
  out.resize(SHA256_DIGEST_LENGTH * 2);
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Lengths are compared openly; only equal-length contents go through the constant-time compare.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // Decoding never yields more bytes than the input has characters, so this buffer is always large
  // enough.
  std::string out(text.size(), '\0');
  size_t len = 0;
  // The "=" passed as the ignore set lets padded input decode too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "=", &len,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::optional<std::string> password_hash(std::string_view password, PwhashLimits limits) {
  char out[crypto_pwhash_STRBYTES];
  // A nonzero result, such as memory for the hash not being available, becomes nullopt.
  if (crypto_pwhash_str(out, password.data(), password.size(), limits.ops, static_cast<size_t>(limits.mem)) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

bool password_verify(std::string_view stored_hash, std::string_view password) {
  std::string h(stored_hash);  // NUL-terminated copy
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

}  // namespace tovara::service
