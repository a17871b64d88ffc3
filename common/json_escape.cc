#include "common/json_escape.h"

#include <cstddef>

namespace tovara::common {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscaped = "\\ufffd";

// The sequence at the start of a text whose first byte is beyond ASCII:
// a valid one with its code point, or the maximal prefix of a valid one
// (at least the first byte).
struct Utf8Sequence {
  bool valid;
  std::size_t length;
  char32_t code_point;
};

Utf8Sequence read_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // at most U+10FFFF
  } else {
    return {false, 1, 0};
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i == s.size()) return {false, i, 0};
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {false, i, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {true, len, cp};
}

void append_unit(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void append_escaped_code_point(std::string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    append_unit(out, 0xD800 + (cp >> 10));
    append_unit(out, 0xDC00 + (cp & 0x3FF));
  } else {
    append_unit(out, cp);
  }
}

void append_escaped_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

// The one loop behind both: `json_specials` says whether the text is a
// string's content (the quotation mark, the backslash and the control
// characters escaped) or JSON text already (ASCII kept as it is).
void append_escaped(std::string& out, std::string_view s, InvalidUtf8 invalid, BeyondAscii beyond_ascii,
                    bool json_specials) {
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of characters that need nothing goes out in one piece.
    std::size_t plain = i;
    while (plain < s.size()) {
      const auto p = static_cast<unsigned char>(s[plain]);
      if (p >= 0x80 || (json_specials && (p < 0x20 || p == '"' || p == '\\'))) break;
      ++plain;
    }
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      append_escaped_ascii(out, c);
      ++i;
      continue;
    }
    const Utf8Sequence seq = read_sequence(s.substr(i));
    if (seq.valid) {
      if (beyond_ascii == BeyondAscii::kAsUtf8) {
        out.append(s.substr(i, seq.length));
      } else {
        append_escaped_code_point(out, seq.code_point);
      }
      i += seq.length;
    } else {
      out += beyond_ascii == BeyondAscii::kAsUtf8 ? kReplacementUtf8 : kReplacementEscaped;
      i += invalid == InvalidUtf8::kEachByte ? 1 : seq.length;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, InvalidUtf8 invalid, BeyondAscii beyond_ascii) {
  out += '"';
  append_escaped(out, text, invalid, beyond_ascii, true);
  out += '"';
}

void append_json_text_as_ascii(std::string& out, std::string_view json, InvalidUtf8 invalid) {
  append_escaped(out, json, invalid, BeyondAscii::kEscaped, false);
}

}  // namespace tovara::common
