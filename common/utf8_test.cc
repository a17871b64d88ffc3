// What counts as one UTF-8 sequence, valid or not, and how many bytes an
// invalid one spans.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tovara::common {
namespace {

// Each case gives the bytes at the start of a text and the expected validity, length and code
// point. Trailing bytes after the first sequence must not change the result, which cases such as
// the one cut before ASCII check.
TEST(Utf8, SequencesAtTheStartOfAText) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::size_t length;
    char32_t code_point;
  } cases[] = {
      {"ASCII", "a-", true, 1, U'a'},
      {"NUL", std::string("\0x", 2), true, 1, 0},
      {"two bytes", "\xC3\xA9!", true, 2, U'é'},
      {"three bytes", "\xE2\x82\xAC", true, 3, U'€'},
      {"four bytes", "\xF0\x9F\x98\x80", true, 4, 0x1F600},
      {"the last scalar", "\xF4\x8F\xBF\xBF", true, 4, 0x10FFFF},
      {"U+FFFF", "\xEF\xBF\xBF", true, 3, 0xFFFF},
      {"a stray continuation byte", "\x80z", false, 1, 0},
      {"an overlong two-byte form", "\xC0\xAF", false, 1, 0},
      {"an overlong three-byte form", "\xE0\x80\xAF", false, 1, 0},
      {"a surrogate", "\xED\xA0\x80", false, 1, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, 1, 0},
      {"a byte that starts nothing", "\xF8\x88\x80\x80\x80", false, 1, 0},
      {"FF", "\xFF", false, 1, 0},
      {"cut at the end", "\xE2\x82", false, 2, 0},
      {"cut before ASCII", "\xF0\x9F\x98z", false, 3, 0},
      {"cut before another start", "\xE2\xC3\xA9", false, 1, 0},
  };
  for (const auto& c : cases) {
    const Utf8Sequence seq = read_utf8_sequence(c.bytes);
    EXPECT_EQ(seq.valid, c.valid) << c.name;
    EXPECT_EQ(seq.length, c.length) << c.name;
    // Only valid cases are checked for a code point, because an invalid result carries 0 there.
    if (c.valid) {
      EXPECT_EQ(seq.code_point, c.code_point) << c.name;
    }
    // A whole text is valid when its first sequence is and nothing follows.
    EXPECT_EQ(is_valid_utf8(c.bytes.substr(0, seq.length)), c.valid) << c.name;
  }
  // The empty text has no sequence, so the loop never calls read_utf8_sequence, whose precondition
  // is a non-empty text.
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("olá, € 😀"));
  // A valid prefix does not save a text whose last sequence is cut short, nor one with a stray
  // continuation byte between ASCII letters.
  EXPECT_FALSE(is_valid_utf8("olá\xE2\x82"));
  EXPECT_FALSE(
      is_valid_utf8("a\x80"
                    "b"));
}

}  // namespace
}  // namespace tovara::common
