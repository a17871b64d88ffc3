// The URL text of the loopback sign-in: the values written into Google's
// authorisation address, and the query read back from the browser's
// redirect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovara {

// Two lower-case hexadecimal digits per byte.
std::string hex_encode(std::string_view bytes);

// The decoded value of the first pair named `key` (exactly, names are not
// decoded) in a query split at "&"; a pair without "=" has an empty value.
// "+" is a space, "%" and two hexadecimal digits the byte they denote, any
// other "%" stays as it is; a decoded byte is not decoded again. The bytes
// are read as UTF-8, invalid sequences replaced by U+FFFD. No such pair:
// nullopt.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

// The query of a request as the browser sent it: the second word of its
// first line (the request target), from after its first "?" up to the next
// "?" or its end. Empty when the text has no such word or the target no "?".
std::string request_query(std::string_view request);

}  // namespace tovara
