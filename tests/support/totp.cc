/*
 * Wraps the shared TOTP computation for tests, turning its empty result for a non-base32 secret
 * into an exception.
 */
#include "support/totp.h"

#include <stdexcept>

#include "common/totp.h"

namespace tovara::test {

std::string totp_code(const std::string& base32_secret, std::int64_t unix_time) {
  auto code = common::totp_code(base32_secret, unix_time);
  if (!code) throw std::invalid_argument("totp: secret is not base32: " + base32_secret);
  return *code;
}

}  // namespace tovara::test
