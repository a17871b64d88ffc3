// Base64url (RFC 4648 section 5) without padding: the coding of PKCE
// challenges and of the parts of a JSON web token.
#pragma once

#include <string>
#include <string_view>

namespace tovara::common {

std::string base64url_unpadded(std::string_view bytes);

}  // namespace tovara::common
