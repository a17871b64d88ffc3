/*
 * Reads one request head from the front of a buffer in a fixed order. Leading CRLF pairs are
 * skipped, and the request line and the head's size are measured before the head is whole. Once
 * CRLF CRLF has come, the line ends, the request line and each field are checked. The fields feed
 * counts of Content-Length and Transfer-Encoding that settle the body's framing last, and then the
 * first Connection field sets close_after.
 */
#include "http_head.h"

#include <cctype>
#include <cstring>
#include <string>

namespace tovara::service {

namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds ASCII capitals onto small letters, so one range test covers both cases;
  // bytes over 127 fall outside it.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the list's terminating NUL, which is why c == 0 is excluded by hand.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Walks the comma-separated items, trims each and compares without case, so "Upgrade, CLOSE" holds
// "close" but "closed" does not; an empty list is read as one empty item.
bool contains_token(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    std::string_view item =
        trim_ows(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// The skipped count goes with a refusal as well, so the caller still knows where the refused head
// began.
HeadParse refused(std::size_t skipped, int status) {
  HeadParse p;
  p.outcome = HeadParse::Outcome::refused;
  p.skipped = skipped;
  p.status = status;
  return p;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

HeadParse parse_request_head(std::string_view buf, std::size_t max_body) {
  HeadParse p;
  // Empty lines before a request are ignored.
  while (p.skipped + 1 < buf.size() && buf[p.skipped] == '\r' && buf[p.skipped + 1] == '\n') p.skipped += 2;
  // Stops before a CR that has no LF after it, so "\r" stays unskipped and "\r\n\r\n\r" skips 4
  // while the last byte waits.
  buf.remove_prefix(p.skipped);
  if (buf.empty()) return p;
  std::size_t end = buf.find("\r\n\r\n");
  std::size_t line_end = buf.find("\r\n");
  // Measured before the head ends, over the whole buffer when no CRLF has come yet, so an endless
  // request line is refused early; 8192 bytes pass, 8193 give 414, and this check comes before the
  // 431 ones.
  if ((line_end == std::string_view::npos ? buf.size() : line_end) > kMaxRequestLine) return refused(p.skipped, 414);
  if (end == std::string_view::npos) {
    // Without the blank line the bytes wait, bare-LF heads included; those are refused only once a
    // CRLF CRLF arrives.
    if (buf.size() > kMaxHeadBytes) return refused(p.skipped, 431);
    return p;
  }
  // The four bytes of CRLF CRLF count toward the limit, so a head of exactly 16384 bytes with them
  // is taken.
  if (end + 4 > kMaxHeadBytes) return refused(p.skipped, 431);
  std::string_view head = buf.substr(0, end);
  // Lines end in CRLF only: a bare CR or LF is ambiguous between parsers.
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return refused(p.skipped, 400);
    // head stops before the final CRLF CRLF, so a CR as its last byte is bare too; "\r\r\n\r\n" is
    // refused here.
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return refused(p.skipped, 400);
    if (head[i] == '\0') return refused(p.skipped, 400);
  }
  httplib::Request& req = p.head.req;
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The line needs exactly two single spaces and a nonempty method and target; a trailing space
  // leaves an empty version, which the version check refuses.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.find(' ', sp2 + 1) != std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) {
    return refused(p.skipped, 400);
  }
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  for (unsigned char ch : req.method) {
    if (!is_tchar(ch)) return refused(p.skipped, 400);
  }
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
    // rfind at 0 is a prefix test: "HTTP/2.0" and "HTTP/" give 505, "http/1.1" gives 400.
    return refused(p.skipped, req.version.rfind("HTTP/", 0) == 0 ? 505 : 400);
  }
  if (req.target.empty() || req.target[0] != '/') return refused(p.skipped, 400);
  // Skips the request line and its CRLF; when the head is that line alone, pos lies past its end
  // and no field is read.
  std::size_t pos = line.size() + 2;
  std::size_t count = 0, lengths = 0;
  bool has_te = false;
  std::string length_text;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    std::string_view field = head.substr(pos, (eol == std::string_view::npos ? head.size() : eol) - pos);
    pos = eol == std::string_view::npos ? head.size() : eol + 2;
    // Counted before the field is checked, so a 65th field is refused with 431 even beside a
    // Transfer-Encoding.
    if (++count > kMaxHeaders) return refused(p.skipped, 431);
    std::size_t colon = field.find(':');
    // No folded lines, no blank before the colon, a name of token characters.
    if (colon == std::string_view::npos || colon == 0) return refused(p.skipped, 400);
    std::string_view name = field.substr(0, colon);
    for (unsigned char ch : name) {
      if (!is_tchar(ch)) return refused(p.skipped, 400);
    }
    std::string_view value = trim_ows(field.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      ++lengths;
      length_text = std::string(value);
    } else if (iequals(name, "Transfer-Encoding")) {
      has_te = true;
    }
    req.headers.emplace(std::string(name), std::string(value));
  }
  // Ambiguous framing is refused with 400 before a lone Transfer-Encoding gets 501.
  if (lengths > 1 || (has_te && lengths > 0)) return refused(p.skipped, 400);
  if (has_te) return refused(p.skipped, 501);
  std::size_t body_len = 0;
  if (lengths == 1) {
    // The length's text is capped at 18 characters before its digits are checked, so 19 letters
    // give 413 and stoull stays within range; a value of blanks trims to empty and gives 400.
    if (length_text.empty() || length_text.size() > 18) return refused(p.skipped, length_text.empty() ? 400 : 413);
    for (char ch : length_text) {
      if (ch < '0' || ch > '9') return refused(p.skipped, 400);
    }
    body_len = std::stoull(length_text);
    if (body_len > max_body) return refused(p.skipped, 413);
  }
  // Reads only the first Connection field, and an absent one lists no token. HTTP/1.0 closes
  // unless keep-alive is listed, while 1.1 stays open unless close is.
  std::string conn_header = req.get_header_value("Connection");
  p.head.close_after =
      req.version == "HTTP/1.0" ? !contains_token(conn_header, "keep-alive") : contains_token(conn_header, "close");
  // head_len counts from after the skipped bytes, CRLF CRLF included.
  p.head.head_len = end + 4;
  p.head.body_len = body_len;
  p.outcome = HeadParse::Outcome::complete;
  return p;
}

}  // namespace tovara::service
