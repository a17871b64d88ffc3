#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tovara {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\xC2\xA0x\xC2\x85", "x"},  // U+00A0, U+0085
      {"\xE3\x80\x80"
       "C:\\pasta"
       "\xE2\x80\xAF",
       "C:\\pasta"},  // U+3000, U+202F
      {"\xE2\x80\x80\xE2\x80\x8A"
       "y"
       "\xE2\x80\xA8\xE2\x80\xA9\xE2\x81\x9F\xE1\x9A\x80",
       "y"},
      {"\xE2\x80\x8B"
       "z"
       "\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "z"
       "\xEF\xBB\xBF"},    // ZWSP, BOM are not
      {" \xFF ", "\xFF"},  // invalid bytes are text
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
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82"
       "x",
       r + "x"},                            // truncated sequence: one replacement
      {"\xF0\x9F\x98", r},                  // truncated at the end
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
  }
}

TEST(Text, SplitsLinesAtLineFeeds) {
  using Lines = std::vector<std::string_view>;
  const std::pair<std::string_view, Lines> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n", {"a"}},  // no empty last line
      {"a\n\n", {"a", ""}},
      {"\na\n\nb\n", {"", "a", "", "b"}},    // empty lines between are lines
      {"a\r\nb\r\n", {"a", "b"}},            // one carriage return before a line feed goes
      {"a\r\n\nb\r\r\n", {"a", "", "b\r"}},  // only one
      {"a\rb\n", {"a\rb"}},                  // one elsewhere stays
      {"a\nb\r", {"a", "b\r"}},              // as does one that no line feed follows
      {"\r\n", {""}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(split_lines(text), lines) << text;
}

TEST(Text, JoinsAndFindsFlags) {
  using Parts = std::vector<std::string>;
  const std::pair<Parts, std::string> joins[] = {
      {{}, ""}, {{"a"}, "a"}, {{"a", "b", "c"}, "a | b | c"}, {{"", ""}, " | "}, {{"a", ""}, "a | "},
  };
  for (const auto& [parts, joined] : joins) EXPECT_EQ(join(parts, " | "), joined) << joined;
  EXPECT_EQ(join({"x", "y"}, ""), "xy");

  const Parts args = {"tovara", "--hidden", "--sync-once=1", ""};
  EXPECT_TRUE(has_flag(args, "--hidden"));
  EXPECT_TRUE(has_flag(args, ""));
  for (const char* absent : {"--sync-once", "--hid", "-hidden", "--HIDDEN", "--hidden "})
    EXPECT_FALSE(has_flag(args, absent)) << absent;
  EXPECT_FALSE(has_flag({}, "--hidden"));
}

}  // namespace
}  // namespace tovara
