// The program's own JSON reader and writers.
//
// Reading. Every record that the program gets from the control service, its
// edit-lock interface or a local state file is read by `JsonReader`, a
// streaming reader that stops at the first fault and reports it as
// "<message> at line L column C". Records are read field by field through
// `JsonReader::read_record`, which accepts both forms of a record (an object
// keyed by field names, or an array of the field values in declaration
// order), skips keys that name no field, applies defaults and reports
// missing, duplicate and wrongly typed fields. Arrays and objects read into
// records, lists, maps and generic values count towards a nesting limit of
// 128 levels; values skipped under unknown keys are walked without recursion.
//
// Writing. `JsonValue` is a small ordered JSON value (object members keep
// the order in which they were set) with a compact and a pretty writer.
// Strings are written with only the escapes JSON needs; non-ASCII text is
// written as UTF-8. Neither writer adds a byte-order mark or a final line
// feed.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace tovara {

// ---------------------------------------------------------------------------
// Values and writers

class JsonValue;

// An object member: key, value.
using JsonMember = std::pair<std::string, JsonValue>;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;

class JsonValue {
 public:
  enum class Type { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  JsonValue(T i) : v_(static_cast<int64_t>(i)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  JsonValue(T u) : v_(static_cast<uint64_t>(u)) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}
  // An absent optional is null.
  template <class T>
  JsonValue(const std::optional<T>& o) : JsonValue(o ? JsonValue(*o) : JsonValue()) {}

  static JsonValue array();
  static JsonValue object();
  // {{"a", 1}, {"b", "x"}}: members in the order given.
  static JsonValue object(std::initializer_list<std::pair<std::string_view, JsonValue>> members);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }
  // Integers of either sign (kInt, kUint); doubles are not numbers here.
  bool is_integer() const { return type() == Type::kInt || type() == Type::kUint; }
  bool is_double() const { return type() == Type::kDouble; }

  // Accessors; calling one on a value of another type is a programming error
  // (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Lenient lookups for callers reading generic values (IPC arguments):
  // nullptr / nullopt when the value is not an object, the key is missing,
  // or the member has another type.
  const JsonValue* find(std::string_view key) const;
  std::optional<std::string> get_string(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  std::optional<int64_t> get_int(std::string_view key) const;  // integers that fit in i64

  // Object building: `set` replaces the value of an existing key in place,
  // otherwise appends the member. The value must be an object (or null,
  // which becomes an empty object). Returns *this for chaining.
  JsonValue& set(std::string_view key, JsonValue value);
  // Array building: appends. The value must be an array (or null).
  JsonValue& push(JsonValue value);

  bool operator==(const JsonValue& other) const;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, JsonArray, JsonObject>
      v_{nullptr};
};

// Compact text: no white space anywhere.
std::string to_json(const JsonValue& value);
// Pretty text: two spaces per level, "key": value, each member and element
// on a line of its own; empty arrays and objects stay "[]" and "{}".
std::string to_json_pretty(const JsonValue& value);
// A copy whose objects (at every level) have their members in ascending byte
// order of their keys, as the control service's request bodies are written.
JsonValue sorted_keys(JsonValue value);

// Appends `s` as a JSON string (quotation marks included). Bytes that are
// not valid UTF-8 are written as U+FFFD.
void append_json_string(std::string& out, std::string_view s);
// A double as the writer prints it: shortest round-trip form ("1.0", "0.1",
// "1e+30" style is "1e30"); non-finite values are null.
void append_json_double(std::string& out, double d);

// ---------------------------------------------------------------------------
// Reading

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
  Status read_string(std::string& out);                    // "a string"
  Status read_bool(bool& out);                             // "a boolean"
  Status read_u64(uint64_t& out);                          // "u64"
  Status read_optional_string(std::optional<std::string>& out);
  Status read_optional_bool(std::optional<bool>& out);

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
  // Any well-formed JSON value, dropped (what an unknown key's value gets):
  // checked like a value that is read, but walked iteratively, so its
  // nesting does not count towards the limit.
  Status skip_value();

  // After the top-level value: only white space may remain, else "trailing
  // characters".
  Status finish();

  // Byte offset of the next unread byte.
  size_t offset() const { return pos_; }
  int depth() const { return depth_; }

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
    return {};
  });
  if (!st.ok()) return st;
  out = std::move(items);
  return {};
}

// A list of strings (the "folders" of the service's records).
Result<std::vector<std::string>> deserialize_string_list(JsonReader& in);
Status read_string_list(JsonReader& in, std::vector<std::string>& out);

// A whole text as a generic value (IPC arguments and other free-form JSON).
// Duplicate keys keep the later value at the earlier key's place.
Result<JsonValue> parse_json(std::string_view text);

// Typed reads from a generic value (IPC arguments), failing with the
// reader's own mismatch texts without a position: "invalid type: integer
// `5`, expected a string", "invalid value: integer `-1`, expected u32",
// "invalid type: floating point `2.5`, expected u32".
std::string json_value_description(const JsonValue& v);  // "integer `5`", "map", ...
Result<std::string> json_value_to_string(const JsonValue& v);
Result<bool> json_value_to_bool(const JsonValue& v);
Result<uint32_t> json_value_to_u32(const JsonValue& v);
Result<uint64_t> json_value_to_u64(const JsonValue& v);
Result<int64_t> json_value_to_i64(const JsonValue& v);
Result<std::vector<std::string>> json_value_to_string_list(const JsonValue& v);

}  // namespace tovara
