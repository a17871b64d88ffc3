/*
 * Pure string helpers centred on UTF-8. Decoding goes through common::read_utf8_sequence.
 * Trimming, escaping, lossy repair and case folding walk a text one decoded sequence at a time,
 * and a byte that does not decode is kept as text of its own. The rest check plain names, decode
 * percent escapes, split lines, join parts, look up flags and take a double's shortest digits.
 */
#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/utf8.h"

namespace tovara {

// Checked byte by byte, so any byte of a multi-byte character fails.
bool is_plain_name(std::string_view text, std::size_t max_size) {
  if (text.empty() || text.size() > max_size) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

size_t utf8_decode_one(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const common::Utf8Sequence seq = common::read_utf8_sequence(s);
  if (!seq.valid) return 0;
  cp = seq.code_point;
  return seq.length;
}

bool is_valid_utf8(std::string_view s) { return common::is_valid_utf8(s); }

// Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const common::Utf8Sequence seq = common::read_utf8_sequence(bytes.substr(i));
    // A valid multi-byte sequence is copied as it is; an invalid one becomes a single U+FFFD, and
    // the loop skips the length the decoder reports for it.
    if (seq.valid) out.append(bytes.substr(i, seq.length));
    else out += "\xEF\xBF\xBD";
    i += seq.length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: decode forward.
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    const size_t n = utf8_decode_one(s.substr(start), cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    start += n;
  }
  // Trailing: step back over continuation bytes to the start of the last
  // character and decode it.
  size_t end = s.size();
  while (end > start) {
    // Steps back at most three bytes over continuation bytes, never below start. Example: "a" then
    // U+3000 (three bytes, end 4) steps b from 3 to 1, decodes three bytes and drops them, leaving
    // "a".
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    char32_t cp = 0;
    const size_t n = utf8_decode_one(s.substr(b, end - b), cp);
    // A length other than end - b means a stray continuation or cut sequence, which stays as text;
    // "x" followed by a lone 0x80 decodes one byte, not two, and is kept.
    if (n != end - b || !is_unicode_white_space(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

namespace {

size_t utf8_sequence_length(std::string_view s, size_t i) {
  char32_t cp;
  return utf8_decode_one(s.substr(i), cp);
}

// Digits are produced lowest first into buf, zero-padded to min_digits, then written out in
// reverse: 0x7 with 2 gives "07", 0x1b gives "1b".
void append_hex(std::string& out, unsigned value, int min_digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0 || n < min_digits);
  while (n > 0) out += buf[--n];
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence_length(text, i);
    // A byte that starts no valid sequence is written as \xNN, and only that one byte is skipped.
    if (n == 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (n == 1) {
      char c = text[i];
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        case '"':
          if (quotes) out += '\\';
          out += c;
          break;
        case '\\':
          if (quotes) out += '\\';
          out += c;
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += "\\u{";
            append_hex(out, static_cast<unsigned char>(c), 1);
            out += '}';
          } else {
            out += c;
          }
      }
    } else if (n == 2 && static_cast<unsigned char>(text[i]) == 0xC2 &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 control characters U+0080..U+009F.
      out += "\\u{";
      append_hex(out, static_cast<unsigned char>(text[i + 1]), 1);
      out += '}';
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  // Reserves only the two quotation marks; escapes grow the string further.
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, PlusMeans plus) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // '+' is settled before any escape, so "%2B" still yields a literal plus.
    if (c == '+' && plus == PlusMeans::kBlank) {
      bytes += ' ';
      continue;
    }
    // Both hex digits must lie inside the text: a trailing "%4" stays as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Example: "%2F" gives 2*16+15 = 47, a slash.
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  // Decoded bytes may form invalid UTF-8 (a lone "%e9"), which utf8_lossy turns into U+FFFD.
  return utf8_lossy(bytes);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Stops once start reaches the end, so a final line feed adds no empty line and empty text gives
  // no lines.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts; no parts give an empty string.
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

void shortest_digits(double d, std::string& digits, int& exp10) {
  char buf[64];
  // to_chars with scientific format and no precision writes the shortest form that reads back as
  // the same value.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);  // "d.ddde+XX"
  const size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  // 0.125 prints as "1.25e-01", giving digits "125" and exp10 -1; 5.0 prints "5e+00", digits "5",
  // exp10 0.
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
}

std::string folded_name(std::string_view name) {
  // The C library's case mapping of the whole of Unicode, whatever locale
  // the program runs in.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    char32_t cp = 0;
    size_t n = utf8_decode_one(name, cp);
    // An invalid byte is copied unchanged and only it is skipped.
    if (n == 0) {
      out.push_back(name.front());
      name.remove_prefix(1);
      continue;
    }
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    } else if (utf8) {
      // Lowering goes code point by code point and the result is re-encoded, so the folded text
      // may differ in byte length.
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    }
    append_utf8(out, cp);
    name.remove_prefix(n);
  }
  return out;
}

}  // namespace tovara
