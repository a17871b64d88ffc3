// JSON escaping byte for byte under each choice of what becomes of text that
// is not valid UTF-8 and of characters beyond ASCII, as a string's content
// and as JSON text going to ASCII.
#include "common/json_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace tovara::common {
namespace {

// Each row is written six ways, and every way must match its column byte for byte.
TEST(JsonEscape, EachChoiceWritesTheTextByteForByte) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD as UTF-8
  const std::string E = "\\ufffd";       // U+FFFD as an escape
  // A row has eight columns: a label and the input, then four string outputs (UTF-8 kept or ASCII
  // only, each with per-byte or per-sequence replacement), then two outputs as JSON text.
  struct Case {
    const char* what;
    std::string text;
    // As a JSON string (quotation marks left out here): UTF-8 kept, with
    // each invalid byte or each invalid sequence replaced; then ASCII only.
    std::string utf8_each_byte, utf8_each_sequence, ascii_each_byte, ascii_each_sequence;
    // As JSON text going to ASCII, each invalid byte or sequence replaced.
    std::string text_each_byte, text_each_sequence;
  };
  // Overlong forms, the surrogate and the bytes past U+10FFFF get one replacement per byte in
  // every column, since no longer prefix of them is valid. Only truncated sequences differ:
  // "a\xE2\x82" gives two replacements per byte but one per sequence. As JSON text, quotation
  // marks, backslashes and controls stay as they are, since that mode keeps all ASCII.
  const Case cases[] = {
      {"empty", "", "", "", "", "", "", ""},
      {"plain ASCII", "PC de teste", "PC de teste", "PC de teste", "PC de teste", "PC de teste", "PC de teste",
       "PC de teste"},
      {"quotation mark and backslash (not the slash)", "a\"b\\c/", "a\\\"b\\\\c/", "a\\\"b\\\\c/", "a\\\"b\\\\c/",
       "a\\\"b\\\\c/", "a\"b\\c/", "a\"b\\c/"},
      {"controls with a short escape", "\b\f\n\r\t", "\\b\\f\\n\\r\\t", "\\b\\f\\n\\r\\t", "\\b\\f\\n\\r\\t",
       "\\b\\f\\n\\r\\t", "\b\f\n\r\t", "\b\f\n\r\t"},
      {"other controls", std::string("\0\x01\x0b\x1f", 4), "\\u0000\\u0001\\u000b\\u001f",
       "\\u0000\\u0001\\u000b\\u001f", "\\u0000\\u0001\\u000b\\u001f", "\\u0000\\u0001\\u000b\\u001f",
       std::string("\0\x01\x0b\x1f", 4), std::string("\0\x01\x0b\x1f", 4)},
      {"DEL stays", "\x7f", "\x7f", "\x7f", "\x7f", "\x7f", "\x7f", "\x7f"},
      {"two-byte character", "a\xC3\xA7", "a\xC3\xA7", "a\xC3\xA7", "a\\u00e7", "a\\u00e7", "a\\u00e7", "a\\u00e7"},
      {"three-byte character", "\xE6\x97\xA5", "\xE6\x97\xA5", "\xE6\x97\xA5", "\\u65e5", "\\u65e5", "\\u65e5",
       "\\u65e5"},
      {"four-byte character: a surrogate pair in ASCII", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80",
       "\\ud83d\\ude00", "\\ud83d\\ude00", "\\ud83d\\ude00", "\\ud83d\\ude00"},
      {"the last of the plane and of Unicode", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\\uffff\\udbff\\udfff", "\\uffff\\udbff\\udfff", "\\uffff\\udbff\\udfff",
       "\\uffff\\udbff\\udfff"},
      {"line and paragraph separators as any character", "\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9",
       "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029", "\\u2028\\u2029", "\\u2028\\u2029", "\\u2028\\u2029"},
      {"overlong two-byte slash", "\xC0\xAF", R + R, R + R, E + E, E + E, E + E, E + E},
      {"overlong three-byte slash", "\xE0\x80\xAF", R + R + R, R + R + R, E + E + E, E + E + E, E + E + E, E + E + E},
      {"surrogate", "\xED\xA0\x80", R + R + R, R + R + R, E + E + E, E + E + E, E + E + E, E + E + E},
      {"past U+10FFFF", "\xF4\x90\x80\x80|\xF5", R + R + R + R + "|" + R, R + R + R + R + "|" + R,
       E + E + E + E + "|" + E, E + E + E + E + "|" + E, E + E + E + E + "|" + E, E + E + E + E + "|" + E},
      {"three-byte sequence cut at the end", "a\xE2\x82", "a" + R + R, "a" + R, "a" + E + E, "a" + E, "a" + E + E,
       "a" + E},
      {"four-byte sequence cut before ASCII", "\xF0\x9F\x98z", R + R + R + "z", R + "z", E + E + E + "z", E + "z",
       E + E + E + "z", E + "z"},
      {"cut sequence before a valid one", "\xE2\x82\xE2\x82\xAC", R + R + "\xE2\x82\xAC", R + "\xE2\x82\xAC",
       E + E + "\\u20ac", E + "\\u20ac", E + E + "\\u20ac", E + "\\u20ac"},
      {"cut sequence before a quotation mark", "\xC3\"", R + "\\\"", R + "\\\"", E + "\\\"", E + "\\\"", E + "\"",
       E + "\""},
      {"lone continuation bytes", "\x80\xBF", R + R, R + R, E + E, E + E, E + E, E + E},
      {"bytes that start nothing", "\xFE\xFF", R + R, R + R, E + E, E + E, E + E, E + E},
  };
  for (const Case& c : cases) {
    // Starts the output with "[", so each expectation also shows that the string is appended after
    // what is already there and does not overwrite it.
    const auto string_of = [&](InvalidUtf8 invalid, BeyondAscii beyond_ascii) {
      std::string out = "[";
      append_json_string(out, c.text, invalid, beyond_ascii);
      return out;
    };
    // No quotation marks are added in this mode, so only "[" comes before the expected text.
    const auto text_of = [&](InvalidUtf8 invalid) {
      std::string out = "[";
      append_json_text_as_ascii(out, c.text, invalid);
      return out;
    };
    // What is already in the output stays; the string comes after it.
    EXPECT_EQ(string_of(InvalidUtf8::kEachByte, BeyondAscii::kAsUtf8), "[\"" + c.utf8_each_byte + "\"") << c.what;
    // UTF-8 kept, one replacement for each invalid sequence: the utf8_each_sequence column.
    EXPECT_EQ(string_of(InvalidUtf8::kEachSequence, BeyondAscii::kAsUtf8), "[\"" + c.utf8_each_sequence + "\"")
        << c.what;
    EXPECT_EQ(string_of(InvalidUtf8::kEachByte, BeyondAscii::kEscaped), "[\"" + c.ascii_each_byte + "\"") << c.what;
    EXPECT_EQ(string_of(InvalidUtf8::kEachSequence, BeyondAscii::kEscaped), "[\"" + c.ascii_each_sequence + "\"")
        << c.what;
    // As JSON text, each invalid byte replaced: ASCII stays unescaped, so controls and quotation
    // marks come through raw.
    EXPECT_EQ(text_of(InvalidUtf8::kEachByte), "[" + c.text_each_byte) << c.what;
    // As JSON text, each invalid sequence replaced: the text_each_sequence column.
    EXPECT_EQ(text_of(InvalidUtf8::kEachSequence), "[" + c.text_each_sequence) << c.what;
  }
}

}  // namespace
}  // namespace tovara::common
