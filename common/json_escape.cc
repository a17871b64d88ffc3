#include "common/json_escape.h"

#include <cstddef>

#include "common/utf8.h"

namespace tovara::common {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscaped = "\\ufffd";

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
      // Only the control characters reach here, so the high digit is 0 or 1.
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
      // For JSON text only bytes from 0x80 stop the run, so the ASCII branch below is reached only
      // for string content.
      if (p >= 0x80 || (json_specials && (p < 0x20 || p == '"' || p == '\\'))) break;
      ++plain;
    }
    out.append(s.data() + i, plain - i);
    i = plain;
    // Stops here when the run reaches the end, before s[i] would be read past it.
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      append_escaped_ascii(out, c);
      ++i;
      continue;
    }
    const Utf8Sequence seq = read_utf8_sequence(s.substr(i));
    if (seq.valid) {
      if (beyond_ascii == BeyondAscii::kAsUtf8) {
        out.append(s.substr(i, seq.length));
      } else {
        append_escaped_code_point(out, seq.code_point);
      }
      i += seq.length;
    } else {
      out += beyond_ascii == BeyondAscii::kAsUtf8 ? kReplacementUtf8 : kReplacementEscaped;
      // Under kEachByte, a bad sequence such as "\xE2\x82" gives one replacement per byte, two
      // here, while kEachSequence skips the whole length the reader reports and gives one.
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
