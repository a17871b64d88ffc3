// The request head as the front reads it, byte by byte: what waits for
// more, what is refused with which status, and what a whole head says.
#include "http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tovara::service {
namespace {

using Outcome = HeadParse::Outcome;

// A small body limit lets cases write out lengths at it and one over it (1000 taken, 1001 refused
// with 413) without sending large bodies.
constexpr std::size_t kMaxBody = 1000;

// A GET head with these fields after its Host.
std::string get_with(const std::string& fields) { return "GET / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"; }

// The bytes with CR, LF and NUL made visible, and cut short.
std::string shown(std::string_view bytes) {
  // Escaping CR, LF and NUL keeps a failing case's bytes on one readable line of the test's
  // output.
  std::string out;
  // Only the first 120 bytes are shown, since the size cases run to thousands of bytes.
  for (char ch : bytes.substr(0, 120)) {
    if (ch == '\r') out += "\\r";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\0') out += "\\0";
    else out += ch;
  }
  // Longer inputs end with their full byte count, so size cases that differ by one byte can still
  // be told apart.
  if (bytes.size() > 120) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// Builds count fields with distinct names X-F0, X-F1 and so on, none of them framing fields, to
// probe the kMaxHeaders limit.
std::string fields(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

// No case here has the CRLF CRLF that ends a head, and each stays within both size limits, so each
// must wait with no status; faults such as the broken request line are judged only once the head
// is whole.
TEST(RequestHead, WaitsForMoreUntilTheBlankLineThatEndsIt) {
  struct Case {
    const char* name;
    // The longest unended cases sit exactly on a limit: "GET /" plus 8187 letters is 8192 bytes,
    // and the 19 bytes of request line and "X: " plus 16365 letters is 16384. Only bytes over a
    // limit are refused, so both wait.
    std::string bytes;
    // Leading CRLF pairs are counted even while waiting; a lone CR might still become an empty
    // line, so it is not skipped.
    std::size_t skipped;
  } cases[] = {
      {"nothing", "", 0},
      {"an empty line only", "\r\n", 2},
      {"empty lines, then half of another", "\r\n\r\n\r", 4},
      {"a CR alone", "\r", 0},
      {"the request line, unended", "GET / HTTP/1.1", 0},
      {"the request line", "GET / HTTP/1.1\r\n", 0},
      {"a field, without the blank line", "GET / HTTP/1.1\r\nHost: x\r\n", 0},
      {"the blank line's CR only", "GET / HTTP/1.1\r\nHost: x\r\n\r", 0},
      // Bare LFs end no head: the bytes wait for a CRLF CRLF (and are
      // refused once one comes).
      {"lines ended by LF alone", "GET / HTTP/1.1\nHost: x\n\n", 0},
      {"a broken request line, unended", "GET  /  HTTP/9", 0},
      {"a request line of the longest length, unended", "GET /" + std::string(kMaxRequestLine - 5, 'a'), 0},
      {"a head of the longest length, unended", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes - 19, 'a'), 0},
  };
  for (const auto& c : cases) {
    HeadParse p = parse_request_head(c.bytes, kMaxBody);
    // The status is printed on failure to show what a wrongly refused case said.
    EXPECT_EQ(p.outcome, Outcome::incomplete) << c.name << ": " << shown(c.bytes) << " status " << p.status;
    EXPECT_EQ(p.skipped, c.skipped) << c.name;
  }
}

// Each case must be refused with exactly its status, which also fixes which check wins when one
// input has two faults.
TEST(RequestHead, RefusesWithTheStatusOfWhatIsWrong) {
  struct Case {
    const char* name;
    // One over a limit: "GET /" (5) plus 8179 letters plus " HTTP/1.1" (9) is 8193 bytes for 414,
    // and 19 plus 16362 letters plus CRLF CRLF (4) is 16385 for 431.
    std::string bytes;
    // Cases with two faults show the order of the checks. A line far over that is also an unended
    // head over kMaxHeadBytes gives 414, since the line is measured first. An oversize head
    // holding a bare LF gives 431, since size comes before line ends. Sixty-five fields beside
    // chunked give 431, since fields are counted before Transfer-Encoding is judged. Nineteen
    // letters as a length give 413, since its size is judged before its digits.
    int status;
  } cases[] = {
      // The request line.
      {"two spaces after the method", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"a space before the method", " GET / HTTP/1.1\r\n\r\n", 400},
      {"a space after the version", "GET / HTTP/1.1 \r\n\r\n", 400},
      {"a space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"the method alone", "GET\r\n\r\n", 400},
      {"tabs for spaces", "GET\t/\tHTTP/1.1\r\n\r\n", 400},
      {"a method of other than token characters", "G(T / HTTP/1.1\r\n\r\n", 400},
      {"a method with a byte over 127", "G\xc3\x89T / HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 505},
      {"HTTP/ with no number", "GET / HTTP/\r\n\r\n", 505},
      {"the version in small letters", "GET / http/1.1\r\n\r\n", 400},
      {"not HTTP", "GET / HTTPS/1.1\r\n\r\n", 400},
      {"an asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"an absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
      {"a target without its slash", "GET status HTTP/1.1\r\n\r\n", 400},
      // Line ends.
      {"a bare LF ending the request line", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"a bare LF ending a field", get_with("X-A: a\nX-B: b\r\n"), 400},
      {"a bare LF before the request", "\nGET / HTTP/1.1\r\n\r\n", 400},
      {"a bare CR in a field", get_with("X-A: a\rb\r\n"), 400},
      {"a bare CR ending the last field", get_with("X-A: a\r\r\n"), 400},
      {"a CR before the empty line", "\r\r\n\r\n", 400},
      {"a NUL in a field", get_with(std::string("X-A: a\0b\r\n", 10)), 400},
      {"a NUL in the target", std::string("GET /a\0 HTTP/1.1\r\n\r\n", 20), 400},
      // Fields.
      {"a field without a colon", get_with("X-A a\r\n"), 400},
      {"a field without a name", get_with(": a\r\n"), 400},
      {"a blank before the colon", get_with("X-A : a\r\n"), 400},
      {"a name of other than token characters", get_with("X(A): a\r\n"), 400},
      {"a space in a name", get_with("X A: a\r\n"), 400},
      {"a name with a byte over 127", get_with("X-\xc3\xa9: a\r\n"), 400},
      {"a field folded onto a space", get_with("X-A: a\r\n b\r\n"), 400},
      {"a field folded onto a tab", get_with("X-A: a\r\n\tb\r\n"), 400},
      {"a folded line holding a colon", get_with("X-A: a\r\n b: c\r\n"), 400},
      {"a first field folded", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
      // Framing of the body.
      {"two lengths", get_with("Content-Length: 5\r\nContent-Length: 6\r\n"), 400},
      {"two equal lengths", get_with("Content-Length: 5\r\nContent-Length: 5\r\n"), 400},
      {"two lengths, one in small letters", get_with("content-length: 5\r\nContent-Length: 5\r\n"), 400},
      {"a length and chunked", get_with("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"chunked and a length", get_with("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), 400},
      {"chunked", get_with("Transfer-Encoding: chunked\r\n"), 501},
      {"chunked, in small letters", get_with("transfer-encoding: chunked\r\n"), 501},
      {"identity", get_with("Transfer-Encoding: identity\r\n"), 501},
      {"an empty transfer coding", get_with("Transfer-Encoding:\r\n"), 501},
      {"two transfer codings", get_with("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501},
      {"an empty length", get_with("Content-Length:\r\n"), 400},
      {"a length of blanks", get_with("Content-Length: \t \r\n"), 400},
      {"a signed length", get_with("Content-Length: +5\r\n"), 400},
      {"a negative length", get_with("Content-Length: -1\r\n"), 400},
      {"a length with a suffix", get_with("Content-Length: 5abc\r\n"), 400},
      {"a length as a list", get_with("Content-Length: 5, 5\r\n"), 400},
      {"a length with a blank inside", get_with("Content-Length: 1 5\r\n"), 400},
      {"a length in hexadecimal", get_with("Content-Length: 0x5\r\n"), 400},
      {"a length over the body's limit", get_with("Content-Length: " + std::to_string(kMaxBody + 1) + "\r\n"), 413},
      {"a length of 18 digits", get_with("Content-Length: 999999999999999999\r\n"), 413},
      // More than 18 digits is too long whatever their value.
      {"a length of 19 digits", get_with("Content-Length: 0000000000000000001\r\n"), 413},
      {"a length of 19 letters", get_with("Content-Length: aaaaaaaaaaaaaaaaaaa\r\n"), 413},
      // Sizes: each limit is the longest taken.
      {"a request line one over", "GET /" + std::string(kMaxRequestLine - 13, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"a request line one over, unended", "GET /" + std::string(kMaxRequestLine - 4, 'a'), 414},
      {"a request line far over, with its head too big", "GET /" + std::string(2 * kMaxHeadBytes, 'a'), 414},
      {"a head one over", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes - 22, 'a') + "\r\n\r\n", 431},
      {"a head one over, unended", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes - 18, 'a'), 431},
      {"a head too big for its bare LF to count",
       "GET / HTTP/1.1\r\nX-A: a\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n", 431},
      {"one field more than taken", "GET / HTTP/1.1\r\n" + fields(kMaxHeaders + 1) + "\r\n", 431},
      {"too many fields beside chunked",
       "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + fields(kMaxHeaders) + "\r\n", 431},
  };
  for (const auto& c : cases) {
    HeadParse p = parse_request_head(c.bytes, kMaxBody);
    // Outcome and status are asserted apart, so a refusal with the wrong status fails as surely as
    // an input wrongly taken.
    EXPECT_EQ(p.outcome, Outcome::refused) << c.name << ": " << shown(c.bytes);
    EXPECT_EQ(p.status, c.status) << c.name << ": " << shown(c.bytes);
  }
}

TEST(RequestHead, AWholeHeadGivesItsRequestItsBodysLengthAndWhetherTheConnectionEnds) {
  // The two longest heads taken: 5 plus 8178 letters plus 9 is 8192 bytes, and 19 plus 16361
  // letters plus 4 is 16384; the assertions guard that arithmetic.
  const std::string line_of_max = "GET /" + std::string(kMaxRequestLine - 14, 'a') + " HTTP/1.1";
  const std::string head_of_max = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes - 23, 'a') + "\r\n\r\n";
  ASSERT_EQ(line_of_max.size(), kMaxRequestLine);
  ASSERT_EQ(head_of_max.size(), kMaxHeadBytes);
  // The bytes are `before` (skipped), `head` (head_len) and `after` (what
  // follows the head: its body, or the next request).
  struct Case {
    const char* name;
    // The input is before, head and after joined; after may be part of a body or a whole next
    // request, and must not count in head_len.
    std::string before, head, after;
    std::string method, target, version;
    // The Content-Length value, which the head reports even when after holds only part of the body
    // ("{\"em" of 19 bytes); eighteen characters of leading zeros are still taken.
    std::size_t body_len;
    // HTTP/1.1 closes only on a close token in the first Connection field's list; HTTP/1.0 closes
    // unless keep-alive is listed, so "close, keep-alive" keeps a 1.0 connection open.
    bool close_after;
  } cases[] = {
      {"a request line alone", "", "GET / HTTP/1.1\r\n\r\n", "", "GET", "/", "HTTP/1.1", 0, false},
      {"empty lines before it", "\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", "", "GET", "/", "HTTP/1.1", 0, false},
      {"a target with its query as sent", "", "GET /a%20b?x=1&y=%2F HTTP/1.1\r\nHost: x\r\n\r\n", "", "GET",
       "/a%20b?x=1&y=%2F", "HTTP/1.1", 0, false},
      {"the next request behind it", "", "GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n", "GET", "/a", "HTTP/1.1",
       0, false},
      {"a body still on its way", "", "POST /p HTTP/1.1\r\nContent-Length: 19\r\n\r\n", "{\"em", "POST", "/p",
       "HTTP/1.1", 19, false},
      {"a length of zero", "", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "", "POST", "/p", "HTTP/1.1", 0, false},
      {"a length with blanks around it", "", "POST /p HTTP/1.1\r\nContent-Length: \t19\t \r\n\r\n", "", "POST", "/p",
       "HTTP/1.1", 19, false},
      {"a length with zeros before it", "", "POST /p HTTP/1.1\r\nContent-Length: 000000000000000019\r\n\r\n", "",
       "POST", "/p", "HTTP/1.1", 19, false},
      {"a length of the body's limit, named in small letters", "",
       "POST /p HTTP/1.1\r\ncontent-length: " + std::to_string(kMaxBody) + "\r\n\r\n", "", "POST", "/p", "HTTP/1.1",
       kMaxBody, false},
      // Any token is a method here; the routes answer the ones they do not serve.
      {"PATCH", "", "PATCH /p HTTP/1.1\r\n\r\n", "", "PATCH", "/p", "HTTP/1.1", 0, false},
      {"a method with a dash", "", "M-SEARCH / HTTP/1.1\r\n\r\n", "", "M-SEARCH", "/", "HTTP/1.1", 0, false},
      {"a method in small letters", "", "get / HTTP/1.1\r\n\r\n", "", "get", "/", "HTTP/1.1", 0, false},
      // Whether the connection ends after the reply.
      {"1.1 asking to close", "", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "", "GET", "/", "HTTP/1.1", 0, true},
      {"1.1 asking to close in capitals, in a list", "", "GET / HTTP/1.1\r\nconnection: Upgrade, CLOSE\r\n\r\n", "",
       "GET", "/", "HTTP/1.1", 0, true},
      {"1.1 with a token that only starts with close", "", "GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", "", "GET",
       "/", "HTTP/1.1", 0, false},
      {"1.1 asking to keep it", "", "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "", "GET", "/", "HTTP/1.1", 0,
       false},
      // Only the first Connection field is read.
      {"1.1 with close in a second Connection field", "",
       "GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", "", "GET", "/", "HTTP/1.1", 0, false},
      {"1.0", "", "GET / HTTP/1.0\r\n\r\n", "", "GET", "/", "HTTP/1.0", 0, true},
      {"1.0 asking to keep it", "", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "", "GET", "/", "HTTP/1.0", 0,
       false},
      {"1.0 asking to close and to keep it", "", "GET / HTTP/1.0\r\nConnection: close, keep-alive\r\n\r\n", "", "GET",
       "/", "HTTP/1.0", 0, false},
      // Sizes: each limit is the longest taken.
      {"a request line of the longest length", "", line_of_max + "\r\n\r\n", "", "GET", line_of_max.substr(4, 8179),
       "HTTP/1.1", 0, false},
      {"a head of the longest length", "", head_of_max, "", "GET", "/", "HTTP/1.1", 0, false},
      {"as many fields as taken", "", "GET / HTTP/1.1\r\n" + fields(kMaxHeaders) + "\r\n", "", "GET", "/", "HTTP/1.1",
       0, false},
  };
  for (const auto& c : cases) {
    // Appending after checks that the parse stops at the head's blank line: skipped must equal
    // before's size and head_len the head's alone.
    std::string bytes = c.before + c.head + c.after;
    HeadParse p = parse_request_head(bytes, kMaxBody);
    // ASSERT rather than EXPECT, since the head's other members mean nothing unless the outcome is
    // complete.
    ASSERT_EQ(p.outcome, Outcome::complete) << c.name << ": " << shown(bytes) << " status " << p.status;
    EXPECT_EQ(p.skipped, c.before.size()) << c.name;
    EXPECT_EQ(p.head.head_len, c.head.size()) << c.name;
    EXPECT_EQ(p.head.req.method, c.method) << c.name;
    EXPECT_EQ(p.head.req.target, c.target) << c.name;
    EXPECT_EQ(p.head.req.version, c.version) << c.name;
    EXPECT_EQ(p.head.body_len, c.body_len) << c.name;
    EXPECT_EQ(p.head.close_after, c.close_after) << c.name;
  }
}

TEST(RequestHead, FieldsKeepTheirNamesAsSentAndTheirValuesWithoutTheBlanksAround) {
  // Values lose only the spaces and tabs at their ends ("\t one  two \t" becomes "one  two"). They
  // split at the first colon, so "a:b: c" keeps its later colons, may be empty, and keep bytes
  // over 127 as sent.
  HeadParse p = parse_request_head(
      "GET / HTTP/1.1\r\nHost: x\r\nX-Two: \t one  two \t\r\nx-two: again\r\nX-Empty:\r\nX-Bytes: \xc3\xa9\x80\r\n"
      "X-Colons: a:b: c\r\n\r\n",
      kMaxBody);
  ASSERT_EQ(p.outcome, Outcome::complete) << p.status;
  // Copying the header map into a vector compares names, values and order together. The expected
  // order has names compared without case, each spelled as sent, and the two X-Two fields in the
  // order they came.
  std::vector<std::pair<std::string, std::string>> got(p.head.req.headers.begin(), p.head.req.headers.end());
  std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "x"},   {"X-Bytes", "\xc3\xa9\x80"}, {"X-Colons", "a:b: c"},
      {"X-Empty", ""}, {"X-Two", "one  two"},       {"x-two", "again"},
  };
  EXPECT_EQ(got, want);
  // Names compare without case, and fields of one name keep their order.
  EXPECT_EQ(p.head.req.get_header_value("X-TWO", 0), "one  two");
  EXPECT_EQ(p.head.req.get_header_value("X-TWO", 1), "again");
}

// Strings of different lengths differ before any byte is compared, so "close" and "clos" are
// unequal, while two empty strings are equal.
TEST(RequestHead, NamesAndTokensCompareWithoutCase) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"CONNECTION", "Connection", true},
      {"", "", true},
      {"close", "closed", false},
      {"close", "clos", false},
      {"Content-Length", "Content_Length", false},
      {"\xc3\xa9", "\xc3\x89", false},  // letters outside ASCII keep their case
  };
  // The pair is printed on failure to show which comparison went wrong.
  for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace tovara::service
