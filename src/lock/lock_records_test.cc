/*
 * Checks both decoders on the object form and the positional array form, and pins the exact error
 * texts, including the line and column each one reports.
 */
#include "lock/lock_records.h"

#include <gtest/gtest.h>

namespace tovara {
namespace {

template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "(no error)" : r.error().text();
}

TEST(LockRecords, OpResp) {
  // In the array form, fields are filled in declaration order, and trailing optional fields may be
  // left out.
  EXPECT_EQ(*deserialize_op_resp("[true]"), (OpResp{true, std::nullopt, std::nullopt}));
  EXPECT_EQ(*deserialize_op_resp(R"([false,"d2"])"), (OpResp{false, "d2", std::nullopt}));
  // An unlisted field such as error is ignored, and the optional fields stay absent.
  EXPECT_EQ(*deserialize_op_resp(R"({"ok":false,"error":"nao autorizado"})"),
            (OpResp{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(*deserialize_op_resp(R"({"ok":true,"held_by":"d1","reason":"r"})"), (OpResp{true, "d1", "r"}));
  // An empty array fails because ok, the first positional field, has no default.
  EXPECT_EQ(error_of(deserialize_op_resp("[]")),
            "invalid length 0, expected struct OpResp with 3 elements at line 1 column 2");
  EXPECT_EQ(error_of(deserialize_op_resp(R"({"held_by":"x"})")), "missing field `ok` at line 1 column 15");
  EXPECT_EQ(error_of(deserialize_op_resp("")), "EOF while parsing a value at line 1 column 0");
}

TEST(LockRecords, StatusResp) {
  // Whatever the form, a missing or empty locks gives an empty list.
  for (const char* empty : {"{}", "[]", R"({"locks":[]})"}) EXPECT_TRUE(deserialize_status_resp(empty)->locks.empty());
  // UINT64_MAX is accepted as the largest expires_at.
  auto s = deserialize_status_resp(R"([[["s::b","d2",18446744073709551615],["s::a","d1",0]]])");
  ASSERT_TRUE(s.ok()) << error_of(s);
  EXPECT_EQ(s->locks, (std::vector<LockInfo>{{"s::b", "d2", UINT64_MAX}, {"s::a", "d1", 0}}));

  // One past UINT64_MAX is read as a floating-point number and so fails as a type error, not as an
  // overflow.
  const std::pair<std::string, std::string> errors[] = {
      {R"({"locks":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"locks":[{"product":"p","holder":"h"}]})", "missing field `expires_at` at line 1 column 38"},
      {R"({"locks":[{"product":"p","holder":"h","expires_at":-5}]})",
       "invalid value: integer `-5`, expected u64 at line 1 column 53"},
      {R"({"locks":[{"product":"p","holder":"h","expires_at":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 54"},
      {R"({"locks":[{"product":"p","holder":"h","expires_at":18446744073709551616}]})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 71"},
      {R"({"locks":[["p","h"]]})", "invalid length 2, expected struct LockInfo with 3 elements at line 1 column 19"},
  };
  for (const auto& [t, e] : errors) EXPECT_EQ(error_of(deserialize_status_resp(t)), e) << t;
}

}  // namespace
}  // namespace tovara
