// Google sign-in: the page hands over the authorisation code that the
// program's loopback sign-in received, with its PKCE verifier and redirect
// URI; the service exchanges it at the configured token endpoint and reads
// the verified e-mail address from the ID token of that reply.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "settings.h"

namespace tovara::service {

struct GoogleIdentity {
  std::string email;  // lower case
};

struct GoogleFailure {
  int status;         // reply status for the page
  std::string error;  // Portuguese text for the page
};

std::variant<GoogleIdentity, GoogleFailure> google_exchange(const GoogleSettings& settings, const std::string& code,
                                                            const std::string& code_verifier,
                                                            const std::string& redirect_uri, std::int64_t now);

}  // namespace tovara::service
