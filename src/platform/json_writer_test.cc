/*
 * Tests the JSON writer: the exact compact and pretty text for every value kind, escaping of
 * control bytes and invalid UTF-8, the form of doubles, and that the reader parses both forms back
 * to an equal value. It also checks key order when building objects and the reordering done by
 * sorted_keys.
 */
#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json_reader.h"

namespace tovara {
namespace {

TEST(JsonWriter, CompactAndPretty) {
  JsonValue v = JsonValue::object({
      {"s", "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é"},
      {"n", nullptr},
      {"t", true},
      {"i", -5},
      {"u", uint64_t{18446744073709551615u}},
      {"d", 0.5},
      {"e", JsonValue::array()},
      {"o", JsonValue::object()},
      {"a", JsonArray{1, "x", JsonValue::object({{"k", false}})}},
  });
  // Only the quote, the backslash and bytes below 0x20 are escaped. '/', 0x7F and the multibyte é
  // pass through unchanged, and the largest uint64 prints with all its digits.
  EXPECT_EQ(to_json(v),
            "{\"s\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\",\"n\":null,\"t\":true,"
            "\"i\":-5,\"u\":18446744073709551615,\"d\":0.5,\"e\":[],\"o\":{},"
            "\"a\":[1,\"x\",{\"k\":false}]}");
  // Pretty output indents two spaces per level and writes ": " after keys. Empty containers stay
  // on one line as {} and [].
  EXPECT_EQ(to_json_pretty(JsonValue::object({{"a", JsonArray{1, JsonValue::object({{"k", "v"}})}},
                                              {"e", JsonValue::object()},
                                              {"z", JsonValue::array()}})),
            "{\n  \"a\": [\n    1,\n    {\n      \"k\": \"v\"\n    }\n  ],\n  \"e\": {},\n  \"z\": []\n}");
  EXPECT_EQ(to_json_pretty(JsonValue::object()), "{}");
  EXPECT_EQ(to_json_pretty(JsonValue::array()), "[]");
  // Invalid UTF-8 never leaves as JSON text.
  EXPECT_EQ(to_json(JsonValue("a\xFFz")), "\"a\xEF\xBF\xBDz\"");

  // Round trips through the reader.
  for (const JsonValue& x : {v, JsonValue(JsonArray{JsonValue(), 1.25, -0.0, 1e300, 5e-324})}) {
    auto back = parse_json(to_json(x));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, x);
    auto pretty = parse_json(to_json_pretty(x));
    ASSERT_TRUE(pretty.ok());
    EXPECT_EQ(*pretty, x);
  }
}

TEST(JsonWriter, Doubles) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},         {-2.5, "-2.5"},
      {0.0, "0.0"},       {-0.0, "-0.0"},       {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e17, "1.5e17"},   {0.0001, "0.0001"},
      {1.5e-7, "1.5e-7"}, {123.456, "123.456"}, {1.0 / 0.0, "null"}};
  // Integral doubles keep a ".0" suffix. 1e15 is still written in full, 1e16 switches to exponent
  // form, and infinity becomes null.
  for (const auto& [d, text] : cases) EXPECT_EQ(to_json(JsonValue(d)), text) << d;
}

TEST(JsonValue, Building) {
  JsonValue o = JsonValue::object();
  // Setting "name" again replaces its value but keeps its first position, so the order stays name,
  // kind, backend_kind.
  o.set("name", "a").set("kind", "b").set("backend_kind", "c").set("name", "z");
  EXPECT_EQ(to_json(o), "{\"name\":\"z\",\"kind\":\"b\",\"backend_kind\":\"c\"}");
  EXPECT_EQ(to_json(sorted_keys(o)), "{\"backend_kind\":\"c\",\"kind\":\"b\",\"name\":\"z\"}");
  EXPECT_EQ(to_json(JsonValue(std::optional<std::string>())), "null");
}

}  // namespace
}  // namespace tovara
