// Fuzzes the JSON reader: the generic parse (with a write/re-read round
// trip), a record reader with every field kind, and skipping unknown
// values. No input may crash, hang or recurse without bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json_reader.h"
#include "platform/text.h"

namespace {

using namespace tovara;

struct Rec {
  std::string s;
  bool b = false;
  std::optional<std::string> o;
  uint64_t u = 0;
  std::vector<std::string> l;
  std::vector<Rec> kids;
};

Result<Rec> read_rec(JsonReader& in) {
  Rec t;
  TRY(in.read_record("Rec", {
                                {"s", Presence::kRequired, [&](JsonReader& r) { return r.read_string(t.s); }},
                                {"b", Presence::kDefaulted, [&](JsonReader& r) { return r.read_bool(t.b); }},
                                {"o", Presence::kOptional, [&](JsonReader& r) { return r.read_optional_string(t.o); }},
                                {"u", Presence::kDefaulted, [&](JsonReader& r) { return r.read_u64(t.u); }},
                                {"l", Presence::kDefaulted,
                                 [&](JsonReader& r) -> Status {
                                   t.l = TRY(deserialize_string_list(r));
                                   return ok_status();
                                 }},
                                {"kids", Presence::kDefaulted,
                                 [&](JsonReader& r) {
                                   return read_list(r, t.kids, [](JsonReader& e, Rec& k) -> Status {
                                     k = TRY(read_rec(e));
                                     return ok_status();
                                   });
                                 }},
                            }));
  return t;
}

// A record that knows no key: every value in it is skipped.
Result<bool> skip_all(JsonReader& in) {
  TRY(in.read_record("Skipped", {}));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v = parse_json(text);
  if (v.ok()) {
    // What the reader accepts, the writers write back as the same value.
    for (const std::string& written : {to_json(*v), to_json_pretty(*v)}) {
      auto again = parse_json(written);
      if (!again.ok() || !(*again == *v)) std::abort();
    }
    if (!is_valid_utf8(to_json(*v))) std::abort();
  } else if (v.error().text().find(" at line ") == std::string::npos) {
    std::abort();
  }

  (void)read_json_text<Rec>(text, read_rec);
  (void)read_json_text<bool>("{\"zz\":" + std::string(text) + "}", skip_all);
  (void)utf8_lossy(text);
  (void)trimmed(text);
  return 0;
}
