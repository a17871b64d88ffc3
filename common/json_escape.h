// Text written into JSON: the strings of the program's records and replies,
// of the control service's busiest replies, and the window's replies to the
// page. One escaper for all of them; what becomes of bytes that are not
// valid UTF-8, and of characters beyond ASCII, is each caller's choice.
#pragma once

#include <string>
#include <string_view>

namespace tovara::common {

// What stands for bytes that are not valid UTF-8 (overlong forms,
// surrogates, code points past U+10FFFF, truncated sequences, stray
// continuation bytes): always U+FFFD, since only valid UTF-8 may leave as
// JSON text, but as many times as this says.
enum class InvalidUtf8 {
  // One U+FFFD for each such byte (the program's writers, the window).
  kEachByte,
  // One U+FFFD for each maximal prefix of a valid sequence, or for a single
  // byte that starts none: as Unicode recommends, and as the control
  // service's JSON library writes such text.
  kEachSequence,
};

// How characters beyond ASCII are written.
enum class BeyondAscii {
  // As their UTF-8 bytes.
  kAsUtf8,
  // As \u escapes (lower-case hexadecimal digits; a surrogate pair for
  // those beyond U+FFFF), so that the text is ASCII only.
  kEscaped,
};

// Appends `text` as a JSON string, quotation marks included. The quotation
// mark and the backslash are escaped, and so are the control characters
// U+0000..U+001F: \b \f \n \r \t for those that have one, \u00xx for the
// rest. DEL, U+2028 and U+2029 stay as they are (JSON allows them).
void append_json_string(std::string& out, std::string_view text, InvalidUtf8 invalid, BeyondAscii beyond_ascii);

// Appends a JSON text with every character beyond ASCII written as a \u
// escape (in a JSON text they occur only inside strings, where the escape
// means the same) and bytes that are not valid UTF-8 as \ufffd, as `invalid`
// says. ASCII goes as it is.
void append_json_text_as_ascii(std::string& out, std::string_view json, InvalidUtf8 invalid);

}  // namespace tovara::common
