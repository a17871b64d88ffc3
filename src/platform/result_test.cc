/*
 * Checks that TRY unwraps a value or passes the error up unchanged, and that TRY_CTX and
 * Result::context each put one link in front of the cause, so the text reads outermost first.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

namespace tovara {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error("não é um dígito");
  return c - '0';
}

Result<int> sum_two(const char* s) {
  // For "x4" the first digit fails and TRY_CTX gives "primeiro: não é um dígito"; for "3x" the
  // second fails through plain TRY and keeps the bare message.
  int a = TRY_CTX(parse_digit(s[0]), "primeiro");
  int b = TRY(parse_digit(s[1]));
  return a + b;
}

Status check(const char* s) {
  TRY(sum_two(s));
  return ok_status();
}

TEST(Result, ChainsContextOutermostFirst) {
  EXPECT_EQ(*sum_two("34"), 7);
  auto first = sum_two("x4");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "primeiro: não é um dígito");
  auto outer = std::move(check("3x")).context("somar");
  ASSERT_FALSE(outer.ok());
  EXPECT_EQ(outer.error().text(), "somar: não é um dígito");
  EXPECT_EQ(outer.error().outermost(), "somar");
}

}  // namespace
}  // namespace tovara
