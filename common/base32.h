// RFC 4648 base32 (upper-case alphabet, no padding written), the coding of
// second-factor secrets in authenticator apps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovara::common {

std::string base32_encode(std::string_view bytes);
// Lower case and '=' padding are accepted; nullopt on any other character.
std::optional<std::string> base32_decode(std::string_view text);

}  // namespace tovara::common
