// Answers the requests of the page's own origin from the asset table: never
// the network, never the disk.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/assets/asset_table.h"
#include "platform/result.h"

namespace tovara {

// The scheme and origin the window loads the page from.
inline constexpr std::string_view kAppScheme = "tovara";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "tovara://localhost";
inline constexpr std::string_view kAppStartUrl = "tovara://localhost/";

struct AssetResponse {
  int status = 200;
  std::string content_type;
  // Every header of the answer, "Content-Type" included.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Asset {
  std::string bytes;
  std::string content_type;
};

// The request path as the table is searched with it: the URL after its
// origin up to "?" or "#", one trailing "/" dropped, percent-decoded (bytes
// that are not UTF-8 become U+FFFD), "index.html" when empty, one leading
// "/" dropped.
std::string request_path(std::string_view url);

// The key of a path: "/" and "\" both separate segments; empty and "."
// segments go, ".." stays as it is (and so matches nothing).
std::string asset_key(std::string_view path);

// Finds `path` (as request_path gives it) through its candidates (the
// path, then with ".html", with "/index.html", then "index.html"),
// decompresses the first present one afresh and types it by `path`.
Result<Asset> lookup_asset(const AssetTable& table, std::string_view path);

// The type of an answer: ".svg" by extension; otherwise the sniffed type of
// the bytes unless that is unknown or "text/plain", then by extension.
std::string content_type_for(std::string_view bytes, std::string_view path);

// The type of the text after the last "." of the path; `fallback` for an
// extension not in the table or a path without ".".
std::string mime_from_extension(std::string_view path, std::string_view fallback = "text/html");

// The type the leading bytes show, or "" when they show none.
std::string sniff_content_type(std::string_view bytes);

// The origin ("scheme://host[:port]") of a service base URL, or "" when the
// base is not an http(s) URL whose origin can stand in a policy.
std::string service_origin(std::string_view service_base);

// The page's Content-Security-Policy: its own scripts, styles and pictures,
// `data:` pictures (the QR code), and requests to its own origin and to the
// control service at `service_base` only; no plug-ins, frames or forms
// elsewhere. A base that is not a plain http(s) URL admits no service.
std::string content_security_policy(std::string_view service_base);

// The whole answer to one request of the origin, whatever its method, with
// the policy for a page that talks to the control service at `service_base`.
AssetResponse serve_asset(const AssetTable& table, std::string_view url, std::string_view service_base);

}  // namespace tovara
