/*
 * Turns a request URL into one of the page's files from an asset table and builds the response for
 * it. request_path reduces the URL to a decoded relative path. lookup_asset tries several keys
 * derived from that path, ending with the root index.html, and decompresses the first Brotli
 * stream that succeeds. content_type_for picks the type by sniffing the bytes, with the extension
 * as fallback. serve_asset assembles the status, body and headers, including a content-security
 * policy whose connect-src may add the service's origin.
 */
#include "app/assets/serve_asset.h"

#include <array>
#include <cctype>

#include "platform/brotli.h"
#include "platform/text.h"

namespace tovara {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Each byte of s is uppercased before the compare but the prefix is not, so prefixes must already
// be uppercase, as every entry of kOpenings is.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// HTML is recognised by an opening such as "<!DOCTYPE HTML" or "<BODY"
// followed by ">" or a blank, after leading white space.
bool looks_like_html(std::string_view bytes) {
  static constexpr std::array<std::string_view, 19> kOpenings = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--", "<META", "<LINK"};
  size_t i = 0;
  while (i < bytes.size() &&
         (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r' || bytes[i] == '\f'))
    ++i;
  std::string_view rest = bytes.substr(i);
  for (std::string_view o : kOpenings) {
    // An opening that ends the data counts for nothing; "<P" alone is skipped, while "<p>" or "<p
    // class" match. The loop goes on after a near miss, so "<BODY>" fails on "<B" and then matches
    // "<BODY".
    if (!starts_with_nocase(rest, o) || rest.size() == o.size()) continue;
    char next = rest[o.size()];
    if (next == '>' || next == ' ') return true;
  }
  return false;
}

}  // namespace

std::string request_path(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos && url.find_first_of("/?#") > scheme) {
    size_t path_start = url.find_first_of("/?#", scheme + 3);
    url = path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
  }
  url = url.substr(0, url.find_first_of("?#"));
  // Only one trailing slash goes, so "docs/" becomes "docs" and lookup then tries "docs.html" and
  // "docs/index.html".
  if (ends_with(url, "/")) url.remove_suffix(1);
  std::string path = percent_decode(url, PlusMeans::kItself);
  // The empty path, from "" or "/", names the page's index.
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

// Both "/" and "\" separate segments; empty and "." segments are dropped, and ".." is kept as it
// stands. Example: "sub//./x\y" gives "/sub/x/y". The `<=` bound lets the last segment, after the
// final separator, be read.
std::string asset_key(std::string_view path) {
  std::string key;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (!seg.empty() && seg != ".") {
      key += '/';
      key += seg;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

// Checks run in order and the first match wins; an empty result means no known signature.
std::string sniff_content_type(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return "image/webp";
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1f\x8b\x08")) return "application/gzip";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts(std::string_view("\x00"
                              "asm",
                              4)))
    return "application/wasm";
  if (starts("OggS")) return "audio/ogg";
  if (starts("ID3")) return "audio/mpeg";
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "video/mp4";
  if (looks_like_html(b)) return "text/html";
  return "";
}

// The extension is everything after the last dot anywhere in the path, compared exactly, so
// "a.b/c" yields "b/c" and "CSS" matches nothing; both fall back.
std::string mime_from_extension(std::string_view path, std::string_view fallback) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::string(fallback);
  std::string_view ext = path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const Row& r : kTypes)
    if (r.ext == ext) return std::string(r.type);
  return std::string(fallback);
}

// SVG goes by its extension before any sniffing, since an SVG opening with "<!--" would otherwise
// be sniffed as text/html. The path is the requested one, not the key that matched.
std::string content_type_for(std::string_view bytes, std::string_view path) {
  if (ends_with(path, ".svg")) return mime_from_extension(path);
  std::string sniffed = sniff_content_type(bytes);
  if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  return mime_from_extension(path);
}

Result<Asset> lookup_asset(const AssetTable& table, std::string_view path) {
  const std::string p(path);
  const std::string candidates[] = {asset_key(p), asset_key(p + ".html"), asset_key(p + "/index.html"),
                                    asset_key("index.html")};
  // Order: the exact key, then ".html" added, then "/index.html" added, then "/index.html" at the
  // root, so an unknown path is answered with the index when the table has one.
  for (const std::string& key : candidates) {
    const AssetEntry* entry = table.find(key);
    if (!entry) continue;
    auto bytes = brotli_decompress(entry->brotli);
    if (!bytes.ok()) continue;  // a damaged stream counts as absent
    // Only keys ending in ".html" are repaired into valid UTF-8; other files keep their bytes.
    if (ends_with(key, ".html") && !is_valid_utf8(*bytes)) *bytes = utf8_lossy(*bytes);
    std::string type = content_type_for(*bytes, path);
    return Asset{std::move(*bytes), std::move(type)};
  }
  return Error("asset not found: " + p);
}

std::string service_origin(std::string_view base) {
  std::string_view rest;
  std::string scheme;
  for (std::string_view s : {"http://", "https://"}) {
    if (base.size() > s.size() && ascii_lower(base.substr(0, s.size())) == s) {
      scheme = std::string(s);
      rest = base.substr(s.size());
      break;
    }
  }
  if (scheme.empty()) return "";
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return "";
  // Host, port and the brackets of an IPv6 address only: nothing that could
  // end the directive or add a source of its own.
  for (char c : authority) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                 c == ':' || c == '[' || c == ']';
    // A character such as "@", ";" or a blank rejects the whole origin rather than being dropped.
    if (!plain) return "";
  }
  return scheme + ascii_lower(authority);
}

std::string content_security_policy(std::string_view service_base) {
  std::string connect = "'self'";
  if (std::string origin = service_origin(service_base); !origin.empty()) connect += " " + origin;
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
         "connect-src " +
         connect + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

AssetResponse serve_asset(const AssetTable& table, std::string_view url, std::string_view service_base) {
  std::string path = request_path(url);
  AssetResponse r;
  auto asset = lookup_asset(table, path);
  if (asset.ok()) {
    r.status = 200;
    r.content_type = std::move(asset->content_type);
    r.body = std::move(asset->bytes);
  } else {
    // A missing asset is answered with status 500 and the lookup's error text as a plain-text
    // body.
    r.status = 500;
    r.content_type = "text/plain";
    r.body = asset.error().text();
  }
  // Every response, error or not, carries the same three headers.
  r.headers = {{"Content-Type", r.content_type},
               {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
               {"Content-Security-Policy", content_security_policy(service_base)}};
  return r;
}

}  // namespace tovara
