// Percent-encoding of text placed into a URL: query values of the control
// service's paths and of the sign-in's authorisation address, and the
// label and issuer of an authenticator's otpauth URI.
#pragma once

#include <string>
#include <string_view>

namespace tovara::common {

// The bytes of the UTF-8 text: "A"-"Z", "a"-"z", "0"-"9", "-", ".", "_",
// "~" and those of `also_kept` stay as they are; every other byte becomes
// "%" and two upper-case hexadecimal digits.
std::string url_encode(std::string_view text, std::string_view also_kept = {});

}  // namespace tovara::common
