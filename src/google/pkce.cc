/*
 * Draws a verifier or state from getrandom and hex-encodes it, so count bytes become twice as many
 * characters; s256_challenge hashes a verifier with SHA-256 and base64url-encodes the 32-byte
 * digest.
 */
#include "google/pkce.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>

#include "common/base64url.h"
#include "google/url_text.h"
#include "platform/atomic_file.h"

namespace tovara {

Result<std::string> random_hex(size_t count) {
  std::string bytes(count, '\0');
  size_t filled = 0;
  // Short reads resume at filled, EINTR retries, and any other error returns at once.
  while (filled < count) {
    const ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return hex_encode(bytes);
}

std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return common::base64url_unpadded(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

}  // namespace tovara
