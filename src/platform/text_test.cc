#include "platform/text.h"

#include <gtest/gtest.h>

namespace tovara {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\xC2\xA0x\xC2\x85", "x"},                           // U+00A0, U+0085
      {"\xE3\x80\x80" "C:\\pasta" "\xE2\x80\xAF", "C:\\pasta"},  // U+3000, U+202F
      {"\xE2\x80\x80\xE2\x80\x8A" "y" "\xE2\x80\xA8\xE2\x80\xA9\xE2\x81\x9F\xE1\x9A\x80", "y"},
      {"\xE2\x80\x8B" "z" "\xEF\xBB\xBF", "\xE2\x80\x8B" "z" "\xEF\xBB\xBF"},  // ZWSP, BOM are not
      {" \xFF ", "\xFF"},                                   // invalid bytes are text
      {" \xC2", "\xC2"},
      {"\xC2\xA0", ""},
      {"é ", "é"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimmed(in), out) << in;
}

TEST(Text, LossyDecodingReplacesEachInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain é ✓ \xF0\x9F\x98\x80", "plain é ✓ \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82" "x", r + "x"},          // truncated sequence: one replacement
      {"\xF0\x9F\x98", r},                // truncated at the end
      {"\xED\xA0\x80", r + r + r},        // encoded surrogate
      {"\xC0\xAF", r + r},                // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
  }
}

}  // namespace
}  // namespace tovara
