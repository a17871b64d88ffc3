/*
 * Checks the JSON reader against exact error texts and columns, both record forms with their
 * defaults, the nesting limit, the skipping of unknown values and the typed reads from generic
 * values. Most checks go through `read_t`, which reads a six-field record `T` whose `n` field
 * holds a nested `T`, so nesting and recursion can be driven from text alone. Error cases compare
 * whole messages, so any change in wording or in column counting surfaces here.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace tovara {
namespace {

// A record with one field of every kind the readers use.
struct T {
  std::string s;                 // required
  bool b = false;                // defaulted
  std::optional<std::string> o;  // optional, no default
  // Seven rather than zero, so a left-out `u` (still 7) can be told apart from one read as 0.
  uint64_t u = 7;                // defaulted
  std::vector<std::string> l;    // defaulted
  std::optional<std::string> n;  // optional, defaulted: the "s" of a nested T
};

// Fields are declared in the order of `T`, which is also the order an array-form `T` must give
// them in. Each lambda writes into the local `t`, and `t` is returned only when `read_record`
// succeeded.
Result<T> read_t(JsonReader& in) {
  T t;
  TRY(in.read_record("T", {
                              {"s", Presence::kRequired, [&](JsonReader& r) { return r.read_string(t.s); }},
                              {"b", Presence::kDefaulted, [&](JsonReader& r) { return r.read_bool(t.b); }},
                              {"o", Presence::kOptional, [&](JsonReader& r) { return r.read_optional_string(t.o); }},
                              {"u", Presence::kDefaulted, [&](JsonReader& r) { return r.read_u64(t.u); }},
                              {"l", Presence::kDefaulted,
                               [&](JsonReader& r) -> Status {
                                 t.l = TRY(deserialize_string_list(r));
                                 return ok_status();
                               }},
                              {"n", Presence::kOptionalDefaulted,
                               [&](JsonReader& r) -> Status {
                                 // A `null` is consumed and leaves `n` absent. Any other value
                                 // must be a whole `T` in either form, which is why `"n":5` fails
                                 // expecting struct T.
                                 if (TRY(r.take_null())) return ok_status();
                                 // Recursing through `read_t` makes each nested record one more
                                 // nesting level. Only the inner `s` is kept.
                                 t.n = TRY(read_t(r)).s;
                                 return ok_status();
                               }},
                          }));
  return t;
}

// `finish` makes anything but white space after the record an error.
Result<T> parse_t(std::string_view text) { return read_json_text<T>(text, read_t); }

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, ErrorTextsAndPositions) {
  // 127 opening brackets, so the innermost `1` sits at depth 127, one below the limit.
  const std::string n128 = std::string(127, '[') + "1" + std::string(127, ']');
  // Columns count the bytes on the line up to and including the byte where the fault is found, so
  // an empty text reports column 0 and `{"s" "x"}` reports its second quotation mark at column 6.
  // A scalar of the wrong type points at its last byte. An array or object of the wrong type
  // points just before its opening bracket or brace, as in column 6 for the space before
  // `{"a":1}`.
  const ErrorCase cases[] = {
      // The end of the text and bytes that cannot start a value.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n  ", "EOF while parsing a value at line 2 column 2"},
      {"<html>", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{\"s\":\"x\"}", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[\"x\",", "EOF while parsing a value at line 1 column 5"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"s\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"s\":\"x\",", "EOF while parsing a value at line 1 column 9"},
      {"{\"s\":\"ab", "EOF while parsing a string at line 1 column 8"},
      {"{\"s\":tr", "EOF while parsing a value at line 1 column 7"},
      {"{\"s\":\"x\",\"b\":tru}", "expected ident at line 1 column 17"},
      // Punctuation.
      {"{\"s\" \"x\"}", "expected `:` at line 1 column 6"},
      {"[\"x\" 1]", "expected `,` or `]` at line 1 column 6"},
      {"{\"s\":\"x\" \"b\":true}", "expected `,` or `}` at line 1 column 10"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"s\":\"x\",}", "trailing comma at line 1 column 10"},
      {"{\"s\":\"x\", \n }", "trailing comma at line 2 column 2"},
      {"[\"x\",]", "trailing comma at line 1 column 6"},
      {"{\"s\":\"x\"} x", "trailing characters at line 1 column 11"},
      {"[\"x\",true,null,1,[],null,1]", "trailing characters at line 1 column 26"},
      {"[\"x\",true,null,1,[],null,]", "trailing comma at line 1 column 26"},
      {"[\"x\",true,null,1,[],null", "EOF while parsing a list at line 1 column 24"},
      // Strings.
      {"{\"s\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"{\"s\":\"\\u12\"}", "invalid escape at line 1 column 12"},
      {"{\"s\":\"\\u12", "EOF while parsing a string at line 1 column 10"},
      {"{\"s\":\"\\", "EOF while parsing a string at line 1 column 7"},
      {"{\"s\":\"a\xFF\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"s\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"s\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 12"},
      {"{\"s\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 18"},
      {"{\"s\":\"\\ud800x\"}", "unexpected end of hex escape at line 1 column 13"},
      {"{\"s\":\"\\ud800\\n\"}", "unexpected end of hex escape at line 1 column 14"},
      {"{\"s\\q\":1}", "invalid escape at line 1 column 5"},
      // Numbers.
      {"{\"s\":01}", "invalid number at line 1 column 7"},
      {"{\"s\":-}", "invalid number at line 1 column 7"},
      {"{\"s\":-", "EOF while parsing a value at line 1 column 6"},
      {"{\"s\":1.}", "invalid number at line 1 column 8"},
      {"{\"s\":1.", "EOF while parsing a value at line 1 column 7"},
      {"{\"s\":1e}", "invalid number at line 1 column 8"},
      {"{\"s\":1e400}", "number out of range at line 1 column 10"},
      // Wrong values: through the value, or before its bracket or brace.
      {"{\"s\":null}", "invalid type: null, expected a string at line 1 column 9"},
      {"{\"s\":true}", "invalid type: boolean `true`, expected a string at line 1 column 9"},
      {"{\"s\":-12}", "invalid type: integer `-12`, expected a string at line 1 column 8"},
      {"{\"s\":100.0}", "invalid type: floating point `100.0`, expected a string at line 1 column 10"},
      {"{\"s\":1e2}", "invalid type: floating point `100.0`, expected a string at line 1 column 8"},
      {"{\"s\":-0}", "invalid type: floating point `-0.0`, expected a string at line 1 column 7"},
      {"{\"s\":2.5E-3}", "invalid type: floating point `0.0025`, expected a string at line 1 column 11"},
      {"{\"s\": {\"a\":1}}", "invalid type: map, expected a string at line 1 column 6"},
      {"{\"s\":[1]}", "invalid type: sequence, expected a string at line 1 column 5"},
      {"{\"s\":\"x\",\"b\":null}", "invalid type: null, expected a boolean at line 1 column 17"},
      {"{\"s\":\"x\",\"b\":\"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {"{\"s\":\"x\",\"l\":null}", "invalid type: null, expected a sequence at line 1 column 17"},
      {"{\"s\":\"x\",\"l\":[\"a\",1]}", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {"{\"s\":\"x\",\"u\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {"{\"s\":\"x\",\"u\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {"{\"s\":\"x\",\"u\":18446744073709551616}",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 33"},
      {"{\"s\":\"x\",\"u\":\"1\"}", "invalid type: string \"1\", expected u64 at line 1 column 16"},
      {"{\"s\":\"x\",\"n\":5}", "invalid type: integer `5`, expected struct T at line 1 column 14"},
      {"\"a\\\"b\\\\c\\n\"", "invalid type: string \"a\\\"b\\\\c\\n\", expected struct T at line 1 column 11"},
      {"false", "invalid type: boolean `false`, expected struct T at line 1 column 5"},
      {"\n\n  42", "invalid type: integer `42`, expected struct T at line 3 column 4"},
      {"{\n  \"s\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 8"},
      // Missing, duplicate, and short arrays.
      {"{}", "missing field `s` at line 1 column 2"},
      {"{\"b\":true, \"S\":\"x\" }", "missing field `s` at line 1 column 20"},
      {"{\"s\":\"x\",\"s\":", "duplicate field `s` at line 1 column 12"},
      {"{\"s\":\"x\",\"s\"  :1}", "duplicate field `s` at line 1 column 14"},
      {"{\"o\":null,\"s\":\"x\",\"o\":\"y\"}", "duplicate field `o` at line 1 column 21"},
      {"{\"s\":\"x\",\"s\":tru", "duplicate field `s` at line 1 column 12"},
      {"[]", "invalid length 0, expected struct T with 6 elements at line 1 column 2"},
      {"[\"x\"]", "invalid length 2, expected struct T with 6 elements at line 1 column 5"},
      {"[\"x\",true ]", "invalid length 2, expected struct T with 6 elements at line 1 column 11"},
      // Nesting.
      {std::string(200, '['), "invalid type: sequence, expected a string at line 1 column 1"},
      {"{\"s\":\"x\",\"n\":" + std::string(""), "EOF while parsing a value at line 1 column 13"},
  };
  // Each text is read as a whole `T`, so a well-formed value of another kind (`false`, `42`) still
  // fails, expecting struct T. `["x"]` and `["x",true ]` both report length 2: `b` is defaulted,
  // but `o` may not be dropped from an array. After six elements, a seventh is reported as
  // trailing characters at its first byte.
  for (const auto& c : cases) {
    auto r = parse_t(c.text);
    // A duplicate key is reported after the key and any white space, before the colon, so the
    // value after it (even a broken `tru`) is never read. Keys are case-sensitive: `S` is skipped
    // as unknown, and `s` stays missing.
    ASSERT_FALSE(r.ok()) << c.text;
    // Numbers with a fraction or exponent, `-0`, and integers one past the u64 maximum all reach
    // the reader as floating point. That is why `1e2` reads as `100.0` and `-0` as `-0.0` in the
    // texts.
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // Generic values nest up to 127 levels; the 128th opening fails at itself.
  EXPECT_TRUE(parse_json(n128).ok());
  // Unlike type errors, the limit error points at the refused bracket itself, here the 128th byte.
  auto deep = parse_json(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, RecordNestingIsLimited) {
  // Each nested record is one level: 127 fit, the 128th fails.
  auto nested = [](int levels) {
    std::string s;
    // Each level adds the 13-byte prefix `{"s":"x","n":`, and its record is closed by the matching
    // `}` appended below.
    for (int i = 0; i < levels - 1; ++i) s += "{\"s\":\"x\",\"n\":";
    s += "{\"s\":\"x\"}";
    for (int i = 0; i < levels - 1; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(parse_t(nested(127)).ok());
  auto r = parse_t(nested(128));
  ASSERT_FALSE(r.ok());
  // 127 prefixes come before the 128th record's brace, so that brace is byte 127 * 13 + 1, where
  // the limit error points.
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column " + std::to_string(127 * 13 + 1));
}

TEST(JsonReader, SkippedValuesAreWalkedWithoutRecursion) {
  // If skipping recursed, a 200000-deep array would exhaust the stack. The nesting limit does not
  // apply to skipped values either.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // `zz` appears twice, and unknown keys are not checked for duplicates.
  auto r = parse_t("{\"zz\":" + deep + ",\"s\":\"x\",\"zz\":{\"a\":[{\"b\":\"\\u00e9\"}]}}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->s, "x");
  // Still checked for form.
  for (const char* bad : {"{\"zz\":[1,}", "{\"zz\":{\"a\"}}", "{\"zz\":[1 2]}", "{\"zz\":{1:2}}", "{\"zz\":nul}",
                          "{\"zz\":\"\\x\"}", "{\"zz\":[[[", "{\"zz\":01}"}) {
    // Skipping still parses every token, so malformed values fail even though nothing is kept.
    EXPECT_FALSE(parse_t(bad).ok()) << bad;
  }
  // The same faults as anywhere else.
  const std::pair<const char*, const char*> faults[] = {
      {"{\"zz\":[1,]}", "trailing comma at line 1 column 10"},
      {"{\"zz\":{\"a\":1,}}", "trailing comma at line 1 column 14"},
      {"{\"zz\":\"\xC3\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"zz\":[\"\\udc00\"]}", "lone leading surrogate in hex escape at line 1 column 14"},
      {"{\"zz\":1e999}", "number out of range at line 1 column 11"},
      {"{\"zz\":{\"a\" 1}}", "expected `:` at line 1 column 12"},
  };
  // The same texts and columns as for fields that are read. For example, the `]` after `1,` is
  // byte 10.
  for (const auto& [text, error] : faults) {
    auto f = parse_t(text);
    ASSERT_FALSE(f.ok()) << text;
    EXPECT_EQ(f.error().text(), error) << text;
  }
  // An unfinished skipped value reports its innermost open container (here the list) at the end of
  // the text, column 15.
  auto eof = parse_t("{\"zz\":[[{\"a\":1}");
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().text(), "EOF while parsing a list at line 1 column 15");
}

TEST(JsonReader, FormsDefaultsAndNull) {
  // Only the required `s` is given, so every other field keeps its default and the optional `o`
  // stays absent.
  auto a = parse_t("{\"s\":\"x\"}");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->s, "x");
  EXPECT_FALSE(a->b);
  EXPECT_FALSE(a->o.has_value());  // optional left out of the object form
  EXPECT_EQ(a->u, 7u);
  EXPECT_TRUE(a->l.empty());

  // Three elements suffice in the array form: `s`, `b` and `o` (as null). The defaulted `u`, `l`
  // and `n` may be dropped, and white space around the value is allowed.
  auto b = parse_t(" [\"x\", true, null]\r\n\t ");
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_TRUE(b->b);
  EXPECT_EQ(b->u, 7u);

  auto c = parse_t(
      "{\"zz\":1,\"n\":[\"inner\",false,null],\"l\":[\"a\",\"a\",\"\"],\"u\":18446744073709551615,"
      "\"o\":\"y\",\"\\u0073\":\"\\ud83d\\ude00/\\u00e9\",\"zz\":[],\"b\":false}");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->s, "\xF0\x9F\x98\x80/\xC3\xA9");
  EXPECT_EQ(c->o, "y");
  EXPECT_EQ(c->u, UINT64_MAX);
  EXPECT_EQ(c->l, (std::vector<std::string>{"a", "a", ""}));
  EXPECT_EQ(c->n, "inner");

  // All six elements are given. Here `"o"` is simply the string value of `o`, and the null for `n`
  // leaves it absent.
  auto d = parse_t("[\"x\",false,\"o\",0,[\"f\"],null]");
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->u, 0u);
  EXPECT_FALSE(d->n.has_value());
}

// Free-form JSON as a generic value: a later duplicate key keeps the earlier
// key's place.
TEST(JsonReader, GenericValues) {
  auto v = parse_json("{\"b\":1,\"a\":[true,-3,2.5,\"x\"],\"b\":{\"deviceId\":\"d\"}}");
  ASSERT_TRUE(v.ok());
  // The second `b` took the first one's place, so `b` is still written before `a`. Compact output
  // has no white space.
  EXPECT_EQ(to_json(*v), "{\"b\":{\"deviceId\":\"d\"},\"a\":[true,-3,2.5,\"x\"]}");
  EXPECT_EQ(v->find("b")->get_string("deviceId"), "d");
  // `a` exists but is an array, so the lenient lookup gives nullopt instead of failing.
  EXPECT_FALSE(v->get_string("a").has_value());
  // A parsed 9 is held unsigned and `JsonValue(9)` is signed. `operator==` still finds them equal
  // by value.
  EXPECT_EQ(*parse_json("{\"n\":9}")->find("n"), JsonValue(9));
  // Generic parsing refuses trailing commas and a second top-level value, as record reading does.
  EXPECT_FALSE(parse_json("[1,]").ok());
  EXPECT_FALSE(parse_json("1 2").ok());
}

TEST(JsonValue, TypedReadsWithTheReadersTexts) {
  auto text = [](const auto& r) { return r.ok() ? std::string("(ok)") : r.error().text(); };
  auto v = [](const char* json) { return *parse_json(json); };
  // Negative and too-large integers are invalid values of the right type. A fraction is the wrong
  // type altogether.
  EXPECT_EQ(text(json_value_to_u32(v("-1"))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(text(json_value_to_u32(v("4294967296"))), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(text(json_value_to_u32(v("2.5"))), "invalid type: floating point `2.5`, expected u32");
  EXPECT_EQ(*json_value_to_u32(v("4294967295")), 4294967295u);
  EXPECT_EQ(*json_value_to_i64(v("-3")), -3);
  // One past the i64 maximum is still read as an integer, so it fails as an invalid value, not as
  // floating point.
  EXPECT_EQ(text(json_value_to_i64(v("9223372036854775808"))),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(text(json_value_to_string(v("5"))), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(text(json_value_to_bool(v("\"true\""))), "invalid type: string \"true\", expected a boolean");
  // A list fails on its first element of another type, with that element's text.
  EXPECT_EQ(text(json_value_to_string_list(v("[\"a\",1]"))), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(text(json_value_to_string_list(v("{}"))), "invalid type: map, expected a sequence");
  EXPECT_EQ(*json_value_to_string_list(v("[\"a\",\"\"]")), (std::vector<std::string>{"a", ""}));
}

}  // namespace
}  // namespace tovara
