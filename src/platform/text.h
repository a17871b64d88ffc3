// Small pure text helpers shared by the records, the local store and the
// runners of child processes. Texts are UTF-8 in std::string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovara {

// True for 1 to `max_size` bytes of ASCII letters, digits, '_' and '-': a
// name that can stand as it is in a file name, a configuration section and
// a remote name (space ids, Drive folder ids).
bool is_plain_name(std::string_view text, std::size_t max_size = 128);

// True for the characters with the Unicode White_Space property (U+0009..D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool is_unicode_white_space(char32_t c);

// `s` without leading and trailing White_Space characters. Bytes that are
// not valid UTF-8 count as text, never as white space.
std::string_view trim_white_space(std::string_view s);
std::string trimmed(std::string_view s);

// Whether `s` is valid UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes bytes as UTF-8, replacing each invalid sequence (each maximal
// prefix of a valid sequence, or a single stray byte) by U+FFFD, as the
// output of child processes is read.
std::string utf8_lossy(std::string_view bytes);

// Whether '+' in a percent-coded text stands for a blank (query strings, as
// forms send them) or for itself (paths).
enum class PlusMeans { kBlank, kItself };

// Decodes %XX escapes (either case of hexadecimal digit); a '%' not followed
// by two hexadecimal digits stays as it is. The bytes are then read as
// UTF-8, invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text, PlusMeans plus);

// Length in bytes of the valid UTF-8 sequence at the start of `s`, or 0 when
// `s` does not start with one; the code point goes to `cp`.
size_t utf8_decode_one(std::string_view s, char32_t& cp);

// Appends the UTF-8 form of a code point (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// Lower case, code point by code point, as a case-insensitive share folds
// names: two names with one folded form are one name there.
std::string folded_name(std::string_view name);

// Text in quoted form for messages and log fields: enclosed in double
// quotation marks, backslashes doubled, quotation marks escaped, control
// characters written as escapes (\n, \t, \r, \0, \u{1b}); bytes that are not
// valid UTF-8 as \xNN. Apostrophes stay as they are.
std::string debug_quoted(std::string_view text);

// Appends the text with control characters and invalid bytes escaped as
// above; with `quotes` also the quotation mark and the backslash.
void append_escaped(std::string& out, std::string_view text, bool quotes);

// The lines of a text: split at each line feed, one carriage return before
// it removed, no empty last line after a final line feed. Empty lines in
// between are lines; a last line without a line feed keeps its carriage
// return.
std::vector<std::string_view> split_lines(std::string_view text);

// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Whether `flag` is one of the command-line arguments, exactly as written.
bool has_flag(const std::vector<std::string>& args, std::string_view flag);

// The shortest decimal digits that read back as the finite, non-zero |d|,
// and the power of ten of the first one: |d| = d1.d2d3... * 10^exp10.
void shortest_digits(double d, std::string& digits, int& exp10);

}  // namespace tovara
