// The program's JSON values and their writers.
//
// `JsonValue` is a small ordered JSON value (object members keep the order
// in which they were set) with a compact and a pretty writer. Strings are
// written with only the escapes JSON needs; non-ASCII text is written as
// UTF-8. Neither writer adds a byte-order mark or a final line feed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovara {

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
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) JsonValue(T i)
      : v_(static_cast<int64_t>(i)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) JsonValue(T u)
      : v_(static_cast<uint64_t>(u)) {}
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

  // Object building: `set` replaces the value of an existing key in place,
  // otherwise appends the member. The value must be an object (or null,
  // which becomes an empty object). Returns *this for chaining.
  JsonValue& set(std::string_view key, JsonValue value);
  // Array building: appends. The value must be an array (or null).
  JsonValue& push(JsonValue value);

  bool operator==(const JsonValue& other) const;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, JsonArray, JsonObject> v_{nullptr};
};

// Compact text: no white space anywhere. Doubles are written in their
// shortest round-trip form ("1.0", "0.1", "1e30"); non-finite ones as null.
std::string to_json(const JsonValue& value);
// Pretty text: two spaces per level, "key": value, each member and element
// on a line of its own; empty arrays and objects stay "[]" and "{}".
std::string to_json_pretty(const JsonValue& value);
// A copy whose objects (at every level) have their members in ascending byte
// order of their keys, as the control service's request bodies are written.
JsonValue sorted_keys(JsonValue value);

// Appends `s` as a JSON string (quotation marks included). Each byte that is
// not valid UTF-8 is written as U+FFFD.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tovara
