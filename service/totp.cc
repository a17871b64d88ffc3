#include "totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "crypto.h"

namespace tovara::service {

namespace {

std::string uri_escape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string totp_code_for_step(std::string_view secret, std::uint64_t step) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, mac, &len);
  int off = mac[len - 1] & 0x0f;
  std::uint32_t bin = (static_cast<std::uint32_t>(mac[off] & 0x7f) << 24) |
                      (static_cast<std::uint32_t>(mac[off + 1]) << 16) |
                      (static_cast<std::uint32_t>(mac[off + 2]) << 8) | static_cast<std::uint32_t>(mac[off + 3]);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%06u", bin % 1000000u);
  return digits;
}

bool totp_check(std::string_view base32_secret, std::string_view typed, std::int64_t now) {
  while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t')) typed.remove_prefix(1);
  while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t')) typed.remove_suffix(1);
  if (typed.size() != kTotpDigits) return false;
  for (char c : typed) {
    if (c < '0' || c > '9') return false;
  }
  auto secret = base32_decode(base32_secret);
  if (!secret || secret->empty() || now < 0) return false;
  std::int64_t step = now / kTotpStepSeconds;
  bool match = false;
  for (std::int64_t s = step - kTotpTolerance; s <= step + kTotpTolerance; ++s) {
    if (s < 0) continue;
    // Compare every candidate, so the time taken does not tell which matched.
    match |= constant_time_equal(totp_code_for_step(*secret, static_cast<std::uint64_t>(s)), typed);
  }
  return match;
}

std::string totp_new_secret() { return base32_encode(random_bytes(kTotpSecretBytes)); }

std::string totp_uri(std::string_view issuer, std::string_view account, std::string_view base32_secret) {
  return "otpauth://totp/" + uri_escape(issuer) + ":" + uri_escape(account) + "?secret=" + std::string(base32_secret) +
         "&issuer=" + uri_escape(issuer) + "&algorithm=SHA1&digits=6&period=30";
}

}  // namespace tovara::service
