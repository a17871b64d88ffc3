// The program's own JSON reader.
//
// Every record that the program gets from the control service, its
// edit-lock interface or a local state file is read by `JsonReader`, a
// streaming reader that stops at the first fault and reports it as
// "<message> at line L column C". Records are read field by field through
// `JsonReader::read_record`, which accepts both forms of a record (an object
// keyed by field names, or an array of the field values in declaration
// order), skips keys that name no field, applies defaults and reports
// missing, duplicate and wrongly typed fields. Arrays and objects read into
// records, lists, maps and generic values count towards a nesting limit of
// 128 levels; values skipped under unknown keys are walked without recursion.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_writer.h"
#include "platform/result.h"

namespace tovara {

// How a record field behaves when it is left out.
enum class Presence {
  kRequired,           // missing in either form is an error
  kDefaulted,          // may be left out of either form; keeps its default
  kOptional,           // may be left out of the object form only (absent)
  kOptionalDefaulted,  // may be left out of either form (absent)
};

class JsonReader;

struct JsonField {
  std::string_view key;
  Presence presence;
  // Reads the field's value at the reader's position into its target.
  std::function<Status(JsonReader&)> read;
};

// The nesting level whose opening bracket or brace is refused.
inline constexpr int kJsonNestingLimit = 128;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Typed values. Each skips leading white space, reads one value of its
  // type into `out`, and otherwise fails with "invalid type: <found>,
  // expected <expected>" (or the syntax fault met first).
  Status read_string(std::string& out);  // "a string"
  Status read_bool(bool& out);           // "a boolean"
  Status read_u64(uint64_t& out);        // "u64"
  Status read_optional_string(std::optional<std::string>& out);

  // True (and the literal consumed) when the next value is null; otherwise
  // nothing is consumed. For optional values: `if (!TRY(in.take_null()))`.
  Result<bool> take_null();

  // A JSON array whose elements are read one by one by `element`, which
  // must consume exactly one value. Anything but an array fails with
  // "expected a sequence".
  Status read_sequence(const std::function<Status(JsonReader&)>& element);

  // A record in either form. `name` is the record's name ("SpaceMeta"): the
  // type error expects "struct <name>", the array-length error "struct
  // <name> with <n> elements".
  Status read_record(std::string_view name, std::initializer_list<JsonField> fields);

  // A JSON object with any string keys (a map): `member` gets each key (its
  // escapes resolved) with the reader positioned at the member's value and
  // must consume exactly that value. Anything but an object fails with
  // "expected a map".
  Status read_map(const std::function<Status(std::string key, JsonReader&)>& member);

  // Any JSON value, strictly checked (numbers in range, strings valid UTF-8),
  // as a generic value. Nesting counts towards the limit.
  Result<JsonValue> read_value();

  // After the top-level value: only white space may remain, else "trailing
  // characters".
  Status finish();

  // Byte offset of the next unread byte.
  size_t offset() const { return pos_; }

  // An error with the message and the position after the first `count`
  // bytes of the text ("... at line L column C").
  Error error_at(std::string_view message, size_t count) const;

  // Low-level positioning for alternatives (read the same value two ways).
  struct Mark {
    size_t pos;
    int depth;
  };
  Mark mark() const { return {pos_, depth_}; }
  void reset(Mark m) {
    pos_ = m.pos;
    depth_ = m.depth;
  }
  void skip_whitespace();

 private:
  friend struct JsonReaderImpl;
  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Reads a whole text as one value by `read` and then requires that nothing
// but white space follows. `read` returns the value read at the reader.
template <class T>
Result<T> read_json_text(std::string_view text, Result<T> (*read)(JsonReader&)) {
  JsonReader in(text);
  auto value = TRY(read(in));
  TRY(in.finish());
  return value;
}

// A list read element by element by `element` (Status(JsonReader&, T&)).
// The first element that fails fails the whole list; `out` is only replaced
// on success.
template <class T, class F>
Status read_list(JsonReader& in, std::vector<T>& out, F element) {
  std::vector<T> items;
  Status st = in.read_sequence([&](JsonReader& r) -> Status {
    T item{};
    TRY(element(r, item));
    items.push_back(std::move(item));
    return ok_status();
  });
  if (!st.ok()) return st;
  out = std::move(items);
  return ok_status();
}

// A list of strings (the "folders" of the service's records).
Result<std::vector<std::string>> deserialize_string_list(JsonReader& in);

// A whole text as a generic value (IPC arguments and other free-form JSON).
// Duplicate keys keep the later value at the earlier key's place.
Result<JsonValue> parse_json(std::string_view text);

// Typed reads from a generic value (IPC arguments), failing with the
// reader's own mismatch texts without a position: "invalid type: integer
// `5`, expected a string", "invalid value: integer `-1`, expected u32",
// "invalid type: floating point `2.5`, expected u32".
Result<std::string> json_value_to_string(const JsonValue& v);
Result<bool> json_value_to_bool(const JsonValue& v);
Result<uint32_t> json_value_to_u32(const JsonValue& v);
Result<int64_t> json_value_to_i64(const JsonValue& v);
Result<std::vector<std::string>> json_value_to_string_list(const JsonValue& v);

}  // namespace tovara
