// The head of an HTTP/1.1 request as the service's front reads it from a
// connection's buffer: the request line, the header fields and the framing
// of the body, nothing of the body itself. Its rules leave the bytes one
// reading only, so that a proxy in front of the service cannot take them
// for other requests than the service does:
//   - lines end in CRLF only (a bare CR or LF, or a NUL, is refused), empty
//     lines before a request are skipped, and a field is `name: value` with
//     a name of token characters, no blank before the colon and no folded
//     continuation lines;
//   - the request line is a token method, an origin-form target (starting
//     with "/") and HTTP/1.1 or HTTP/1.0, one space apart (another HTTP
//     version: 505);
//   - the body is framed by one Content-Length of plain digits or not at
//     all: Transfer-Encoding is not taken (501), and beside a
//     Content-Length it is ambiguous (400);
//   - a request line over kMaxRequestLine (414) and a head over
//     kMaxHeadBytes (431) are refused as soon as that much has come, a head
//     with more than kMaxHeaders fields (431) once it is whole.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string_view>

namespace tovara::service {

inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaders = 64;

// A head read whole.
struct RequestHead {
  httplib::Request req;      // method, target, version and the fields (values without the blanks around them)
  std::size_t head_len = 0;  // its bytes, the blank line that ends it included
  std::size_t body_len = 0;  // what its Content-Length says (0 without one)
  bool close_after = false;  // the connection ends after the reply
};

// What the start of a buffer holds.
struct HeadParse {
  enum class Outcome {
    incomplete,  // no whole head yet, and nothing wrong so far
    complete,    // a whole head (its body may still be on its way)
    refused,     // a head the service does not take
  };
  Outcome outcome = Outcome::incomplete;
  // Bytes of empty lines before the request, which the caller drops; the
  // head starts after them.
  std::size_t skipped = 0;
  int status = 0;    // when refused: the reply's status (400, 413, 414, 431, 501, 505)
  RequestHead head;  // when complete
};

// Reads the request head at the start of `buf`. A body over `max_body`
// bytes is refused (413) before it comes.
HeadParse parse_request_head(std::string_view buf, std::size_t max_body);

// Whether two texts are equal but for the case of their letters, as field
// names and the tokens of a field are compared.
bool iequals(std::string_view a, std::string_view b);

}  // namespace tovara::service
