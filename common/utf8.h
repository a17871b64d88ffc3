// Reading UTF-8 one sequence at a time: valid means no overlong forms, no
// surrogates and nothing past U+10FFFF. Every reader of text in the program
// and the control service decides validity here, so that a name one of
// them takes is one the others take too.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovara::common {

// The sequence at the start of a text.
struct Utf8Sequence {
  bool valid;
  // A valid sequence's bytes; for an invalid one the maximal prefix of a
  // valid sequence (at least 1), the bytes that one U+FFFD stands for when
  // invalid text is replaced as Unicode recommends.
  std::size_t length;
  char32_t code_point;  // when valid
};

// `s` must not be empty.
Utf8Sequence read_utf8_sequence(std::string_view s);

bool is_valid_utf8(std::string_view s);

}  // namespace tovara::common
