/*
 * Reads the redirect's query out of a raw request, picks parameters from it, and hex-encodes bytes
 * for the sign-in's secrets. request_query takes the first line, its second white-space-separated
 * word, and the text between that word's first and second "?"; query_param then scans this text
 * pair by pair.
 */
#include "google/url_text.h"

#include "platform/text.h"

namespace tovara {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// The words of a line split at Unicode white space; only the first two are
// wanted.
std::string_view second_word(std::string_view line) {
  int word = 0;
  size_t start = std::string_view::npos;
  // The loop runs one step past the end so that a word reaching the end is still closed;
  // undecodable bytes advance by one and count as word characters. For example, "GET /?a HTTP"
  // yields "/?a".
  for (size_t i = 0; i <= line.size();) {
    char32_t cp = 0;
    size_t len = i < line.size() ? utf8_decode_one(line.substr(i), cp) : 0;
    const bool at_end = i == line.size();
    const bool blank = !at_end && len > 0 && is_unicode_white_space(cp);
    if (at_end || blank) {
      if (start != std::string_view::npos) {
        if (++word == 2) return line.substr(start, i - start);
        start = std::string_view::npos;
      }
      if (at_end) break;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len > 0 ? len : 1;
  }
  return {};
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so byte 0xab gives "ab".
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 0xF];
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (true) {
    const size_t amp = query.find('&', pos);
    const std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const size_t eq = pair.find('=');
    // A pair without "=" leaves eq at npos, so the whole pair is compared with the key and the
    // value is empty.
    if (pair.substr(0, eq) == key) {
      return percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), PlusMeans::kBlank);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    pos = amp + 1;
  }
}

std::string request_query(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view target = second_word(line);
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  const std::string_view rest = target.substr(mark + 1);
  return std::string(rest.substr(0, rest.find('?')));
}

}  // namespace tovara
