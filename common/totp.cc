/*
 * Computes time-based one-time codes. totp_code decodes a base32 secret and turns a Unix time into
 * a 30-second step. totp_code_for_step hashes that step with the secret using HMAC-SHA1 and
 * truncates the digest to a fixed number of decimal digits. An undecodable or empty secret, or a
 * negative time, gives nullopt before any hashing.
 */
#include "common/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base32.h"

namespace tovara::common {

std::optional<std::uint64_t> totp_step(std::int64_t unix_time) {
  if (unix_time < 0) return std::nullopt;
  // Integer division of a non-negative time is its step: 59 gives 1, 1111111109 gives 37037036 and
  // 1111111110 gives 37037037.
  return static_cast<std::uint64_t>(unix_time / kTotpStepSeconds);
}

std::string totp_code_for_step(std::string_view secret, std::uint64_t step, int digits) {
  unsigned char msg[8];
  // The counter is written big-endian into eight bytes, lowest byte last, so step 1 becomes seven
  // zero bytes and then 0x01.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last digest byte pick an offset from 0 to 15. The four bytes from
  // there, top bit cleared, form a 31-bit number.
  int off = mac[len - 1] & 0x0f;
  std::uint32_t bin = (static_cast<std::uint32_t>(mac[off] & 0x7f) << 24) |
                      (static_cast<std::uint32_t>(mac[off + 1]) << 16) |
                      (static_cast<std::uint32_t>(mac[off + 2]) << 8) | static_cast<std::uint32_t>(mac[off + 3]);
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string out = std::to_string(bin % modulus);
  // The remainder is left-padded with zeros to exactly `digits` characters, so 7081804 with eight
  // digits reads 07081804.
  return std::string(static_cast<std::size_t>(digits) - out.size(), '0') + out;
}

std::optional<std::string> totp_code(std::string_view base32_secret, std::int64_t unix_time, int digits) {
  auto secret = base32_decode(base32_secret);
  auto step = totp_step(unix_time);
  if (!secret || secret->empty() || !step) return std::nullopt;
  return totp_code_for_step(*secret, *step, digits);
}

}  // namespace tovara::common
