/*
 * Builds, compares and writes the generic JSON values. Objects are vectors of members searched
 * linearly, so `set` and `find` keep insertion order and act on the first matching key.
 * `write_value` walks a value recursively and emits compact text or text indented two spaces per
 * level, with doubles shaped by `append_json_double` and strings by the shared escaper.
 * `sorted_keys` reorders members at every level for output that needs keys in byte order.
 */
#include "platform/json_writer.h"

#include <algorithm>
#include <cmath>

#include "common/json_escape.h"
#include "platform/text.h"

namespace tovara {

JsonValue JsonValue::array() { return JsonValue(JsonArray{}); }
JsonValue JsonValue::object() { return JsonValue(JsonObject{}); }

// Members go through `set`, so a key repeated in the list keeps its first position and takes the
// last value.
JsonValue JsonValue::object(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonValue v = object();
  for (const auto& [k, val] : members) v.set(k, val);
  return v;
}

// A linear scan that returns the first member with the key, or nullptr when this value is not an
// object.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object())
    if (m.first == key) return &m.second;
  return nullptr;
}

std::optional<std::string> JsonValue::get_string(std::string_view key) const {
  const JsonValue* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Null becomes an empty object first. Any other non-object makes `as_object` throw
// std::bad_variant_access.
JsonValue& JsonValue::set(std::string_view key, JsonValue value) {
  if (is_null()) v_ = JsonObject{};
  auto& obj = as_object();
  for (auto& m : obj) {
    if (m.first == key) {
      m.second = std::move(value);
      return *this;
    }
  }
  obj.emplace_back(std::string(key), std::move(value));
  return *this;
}

JsonValue& JsonValue::push(JsonValue value) {
  if (is_null()) v_ = JsonArray{};
  as_array().push_back(std::move(value));
  return *this;
}

bool JsonValue::operator==(const JsonValue& other) const {
  // Integers compare by value whichever sign type holds them (a parsed 1 is
  // unsigned, a built 1 signed).
  if (is_integer() && other.is_integer() && type() != other.type()) {
    // Example: signed 5 and unsigned 5 are equal. A signed -1 never equals an unsigned value,
    // because the sign is checked first.
    const JsonValue& s = type() == Type::kInt ? *this : other;
    const JsonValue& u = type() == Type::kInt ? other : *this;
    return s.as_int() >= 0 && static_cast<uint64_t>(s.as_int()) == u.as_uint();
  }
  // Values of the same type compare by content. Values of different types, such as the integer 1
  // and the double 1.0, are unequal.
  return v_ == other.v_;
}

void append_json_string(std::string& out, std::string_view s) {
  common::append_json_string(out, s, common::InvalidUtf8::kEachByte, common::BeyondAscii::kAsUtf8);
}

namespace {

// A double in its shortest round-trip form.
void append_json_double(std::string& out, double d) {
  // NaN and infinities have no JSON form, so they are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The sign is written first, so negative zero comes out as "-0.0".
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int exp10;
  shortest_digits(d, digits, exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  const int k = kk - length;
  // Whole numbers below 10^16 are written as digits padded with zeros. For example, 100 has digits
  // "1", kk 3 and k 2, giving "100.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, kk);
    out.push_back('.');
    out.append(digits, kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    // All other values use an exponent: 1e30 gives "1e30" with no ".0", and 1e-6 (kk -5) gives
    // "1e-6".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

// `indent` is the nesting level of `v` and is used only when `pretty` is set. Line breaks go
// before each element and before the closing bracket, so empty containers are handled first to
// keep them on one line.
void write_value(std::string& out, const JsonValue& v, int indent, bool pretty) {
  using T = JsonValue::Type;
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case T::kNull:
      out += "null";
      break;
    case T::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case T::kInt:
      out += std::to_string(v.as_int());
      break;
    case T::kUint:
      out += std::to_string(v.as_uint());
      break;
    case T::kDouble:
      append_json_double(out, v.as_double());
      break;
    case T::kString:
      append_json_string(out, v.as_string());
      break;
    case T::kArray: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        if (pretty) newline(indent + 1);
        write_value(out, a[i], indent + 1, pretty);
      }
      if (pretty) newline(indent);
      out.push_back(']');
      break;
    }
    case T::kObject: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out.push_back(',');
        if (pretty) newline(indent + 1);
        // Keys go through the same escaping as string values.
        append_json_string(out, o[i].first);
        out += pretty ? ": " : ":";
        write_value(out, o[i].second, indent + 1, pretty);
      }
      if (pretty) newline(indent);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string to_json(const JsonValue& value) {
  std::string out;
  write_value(out, value, 0, false);
  return out;
}

std::string to_json_pretty(const JsonValue& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}

// Children are sorted before their parent's members are reordered.
JsonValue sorted_keys(JsonValue value) {
  if (value.is_array()) {
    for (auto& e : value.as_array()) e = sorted_keys(std::move(e));
  } else if (value.is_object()) {
    auto& o = value.as_object();
    for (auto& m : o) m.second = sorted_keys(std::move(m.second));
    // The sort is stable, so members with equal keys keep their relative order.
    std::stable_sort(o.begin(), o.end(), [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  }
  return value;
}

}  // namespace tovara
