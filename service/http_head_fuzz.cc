// Fuzzes the request head parser with what a client may send first. No
// input may crash or hang it, and its verdicts must agree with each other:
// a complete head lies inside the buffer, its body within the limit, and
// the same bytes cut anywhere before the head's end are never a complete
// head, while the bytes up to its end read as the same head.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http_head.h"

namespace {

using tovara::service::HeadParse;
using tovara::service::parse_request_head;

constexpr std::size_t kMaxBody = 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  HeadParse whole = parse_request_head(buf, kMaxBody);
  check(whole.skipped <= buf.size());
  if (whole.outcome == HeadParse::Outcome::refused) check(whole.status >= 400 && whole.status < 600);
  if (whole.outcome != HeadParse::Outcome::complete) return 0;
  const std::size_t end = whole.skipped + whole.head.head_len;
  check(end <= buf.size());
  check(whole.head.body_len <= kMaxBody);
  HeadParse exact = parse_request_head(buf.substr(0, end), kMaxBody);
  check(exact.outcome == HeadParse::Outcome::complete);
  check(exact.head.head_len == whole.head.head_len && exact.head.body_len == whole.head.body_len);
  check(exact.head.req.method == whole.head.req.method && exact.head.req.target == whole.head.req.target);
  HeadParse cut = parse_request_head(buf.substr(0, end - 1), kMaxBody);
  check(cut.outcome != HeadParse::Outcome::complete);
  return 0;
}
