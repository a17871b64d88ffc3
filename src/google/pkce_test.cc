/*
 * Checks s256_challenge against a fixed verifier and challenge pair, and that
 * random_hex(kVerifierBytes) gives 64 lower-case hexadecimal characters.
 */
#include "google/pkce.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tovara {
namespace {

TEST(Pkce, ChallengeIsTheUnpaddedBase64UrlOfTheSha256) {
  // RFC 7636, appendix B.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, RandomHexIsFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto v = random_hex(kVerifierBytes);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(v->size(), 64u);
    EXPECT_EQ(v->find_first_not_of("0123456789abcdef"), std::string::npos) << *v;
    seen.insert(*v);
  }
  // Four draws filling four distinct set entries show that no two calls repeated a value.
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace tovara
