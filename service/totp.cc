#include "totp.h"

#include "common/base32.h"
#include "common/url_encode.h"
#include "crypto.h"

namespace tovara::service {

namespace {

// The label and the issuer keep an e-mail address as it is written, so the
// authenticator shows it that way.
std::string uri_escape(std::string_view text) { return common::url_encode(text, "@"); }

}  // namespace

std::optional<std::int64_t> totp_match(std::string_view base32_secret, std::string_view typed, std::int64_t now) {
  while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t')) typed.remove_prefix(1);
  while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t')) typed.remove_suffix(1);
  if (typed.size() != static_cast<std::size_t>(common::kTotpDigits)) return std::nullopt;
  for (char c : typed) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto secret = common::base32_decode(base32_secret);
  auto step = common::totp_step(now);
  if (!secret || secret->empty() || !step) return std::nullopt;
  std::optional<std::int64_t> matched;
  for (std::int64_t s = static_cast<std::int64_t>(*step) - kTotpTolerance;
       s <= static_cast<std::int64_t>(*step) + kTotpTolerance; ++s) {
    if (s < 0) continue;
    // Compare every candidate, so the time taken does not tell which matched.
    if (constant_time_equal(common::totp_code_for_step(*secret, static_cast<std::uint64_t>(s)), typed)) matched = s;
  }
  return matched;
}

std::string totp_new_secret() { return common::base32_encode(random_bytes(kTotpSecretBytes)); }

std::string totp_uri(std::string_view issuer, std::string_view account, std::string_view base32_secret) {
  return "otpauth://totp/" + uri_escape(issuer) + ":" + uri_escape(account) + "?secret=" + std::string(base32_secret) +
         "&issuer=" + uri_escape(issuer) + "&algorithm=SHA1&digits=6&period=30";
}

}  // namespace tovara::service
