/*
 * Validates UTF-8 one sequence at a time. read_utf8_sequence classifies the lead byte, narrows the
 * range allowed for the second byte and adds six bits per continuation byte. is_valid_utf8 walks a
 * text by the lengths it returns and stops at the first invalid sequence.
 */
#include "common/utf8.h"

namespace tovara::common {

Utf8Sequence read_utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {true, 1, b0};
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
  // A missing or out-of-range byte at index i ends the sequence with length i, the valid prefix
  // before it. A lead byte followed by another lead byte gives 1.
  for (std::size_t i = 1; i < len; ++i) {
    if (i == s.size()) return {false, i, 0};
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {false, i, 0};
    // For the bytes C3 A9, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {true, len, cp};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = read_utf8_sequence(s.substr(i));
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

}  // namespace tovara::common
