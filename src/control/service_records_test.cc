/*
 * Checks the service-record readers against literal bodies: the object and array forms, the
 * defaults, skipped unknown keys, and the exact text, line and column of each reading error.
 * error_of turns a result into its error text, or into a fixed marker on success, so one EXPECT_EQ
 * covers both outcomes.
 */
#include "control/service_records.h"

#include <gtest/gtest.h>

namespace tovara {
namespace {

template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "(no error)" : r.error().text();
}

TEST(ServiceRecords, SpaceConfig) {
  // Only the two required fields carry data here; the other five hold the values the reader leaves
  // when those fields are absent.
  const SpaceConfig two{"p/s", "k", std::nullopt, "r2", false, {}, std::nullopt};
  // Three forms are tried. The first is an object with only the required keys. The second is an
  // array of just the first two elements. The third is an object in another key order with a null
  // salt and an unknown nested key, which is skipped.
  for (const char* text : {R"({"r2_prefix":"p/s","crypt_key":"k"})", R"(["p/s","k"])",
                           R"({"crypt_key":"k","r2_prefix":"p/s","crypt_salt":null,"extra":{"a":[1]}})"}) {
    auto c = deserialize_space_config(text);
    ASSERT_TRUE(c.ok()) << text << ": " << error_of(c);
    EXPECT_EQ(*c, two) << text;
  }
  auto full = deserialize_space_config(R"(["p","k","salt","gdrive",true,["a"],"fid"])");
  ASSERT_TRUE(full.ok()) << error_of(full);
  EXPECT_EQ(*full, (SpaceConfig{"p", "k", "salt", "gdrive", true, {"a"}, "fid"}));

  EXPECT_EQ(error_of(deserialize_space_config(R"({"r2_prefix":"p"})")),
            "missing field `crypt_key` at line 1 column 17");
  EXPECT_EQ(error_of(deserialize_space_config(R"({})")), "missing field `r2_prefix` at line 1 column 2");
  EXPECT_EQ(error_of(deserialize_space_config(R"(["p"])")),
            "invalid length 1, expected struct SpaceConfig with 7 elements at line 1 column 5");
  // A refusal without data is an error here: the record has required fields.
  EXPECT_EQ(error_of(deserialize_space_config(R"({"ok":false,"error":"nao"})")),
            "missing field `r2_prefix` at line 1 column 26");
  // Text that is not JSON, such as an HTML page, fails at its first byte.
  EXPECT_EQ(error_of(deserialize_space_config("<html>")), "expected value at line 1 column 1");
}

TEST(ServiceRecords, ConfigReplyAndOkResp) {
  // None of these bodies yields an r2_conf: an absent or null config, an empty Cfg object, an
  // empty array, or an array holding an empty Cfg array.
  for (const char* none : {"{}", R"({"config":null})", R"({"config":{}})", "[]", "[[]]"}) {
    auto r = deserialize_config_reply(none);
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_FALSE(r->config && r->config->r2_conf) << none;
  }
  auto r = deserialize_config_reply(R"({"config":{"r2_conf":"[r2]\ntype = s3\n"}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->config->r2_conf, "[r2]\ntype = s3\n");
  EXPECT_EQ(error_of(deserialize_config_reply(R"({"config":1})")),
            "invalid type: integer `1`, expected struct Cfg at line 1 column 11");

  auto ok = deserialize_ok_resp(R"({"ok":false,"error":""})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (OkResp{false, ""}));
  // A one-element array fills ok and leaves the defaulted error absent. An empty array fails
  // because ok is required.
  EXPECT_EQ(*deserialize_ok_resp("[true]"), (OkResp{true, std::nullopt}));
  EXPECT_EQ(error_of(deserialize_ok_resp("[]")),
            "invalid length 0, expected struct OkResp with 2 elements at line 1 column 2");
  EXPECT_EQ(error_of(deserialize_ok_resp("{}")), "missing field `ok` at line 1 column 2");
}

}  // namespace
}  // namespace tovara
