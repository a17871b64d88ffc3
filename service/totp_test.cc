// The second factor against the test vectors of RFC 6238 (SHA-1), and the
// window of one step either side.
#include "totp.h"

#include <gtest/gtest.h>

#include "crypto.h"
#include "support/totp.h"

namespace tovara::service {
namespace {

const std::string kRfcSecret = "12345678901234567890";

TEST(Totp, Rfc6238Vectors) {
  struct {
    std::int64_t time;
    const char* code;  // the last six of the RFC's eight digits
  } vectors[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                 {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  std::string b32 = base32_encode(kRfcSecret);
  for (const auto& v : vectors) {
    EXPECT_EQ(totp_code_for_step(kRfcSecret, static_cast<std::uint64_t>(v.time / 30)), v.code) << v.time;
    EXPECT_TRUE(totp_check(b32, v.code, v.time)) << v.time;
    // The test helpers' generator agrees.
    EXPECT_EQ(test::totp_code(b32, v.time), v.code) << v.time;
  }
}

TEST(Totp, OneStepOfToleranceEitherSide) {
  std::string b32 = base32_encode(kRfcSecret);
  const std::int64_t t = 1111111109;
  EXPECT_TRUE(totp_check(b32, "081804", t - 30));
  EXPECT_TRUE(totp_check(b32, "081804", t + 30));
  EXPECT_FALSE(totp_check(b32, "081804", t + 60));
  EXPECT_FALSE(totp_check(b32, "081804", t - 60));
  EXPECT_TRUE(totp_check(b32, " 081804 ", t));
  for (const char* bad : {"", "81804", "0818044", "08180a", "081 804"}) {
    EXPECT_FALSE(totp_check(b32, bad, t)) << bad;
  }
  EXPECT_FALSE(totp_check("not base32!", "081804", t));
}

TEST(Totp, NewSecretsAndUri) {
  ASSERT_TRUE(crypto_init());
  std::string a = totp_new_secret(), b = totp_new_secret();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(base32_decode(a)->size(), kTotpSecretBytes);
  EXPECT_EQ(totp_uri("Tovara", "ana@exemplo.com", "ABC"),
            "otpauth://totp/Tovara:ana@exemplo.com?secret=ABC&issuer=Tovara&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(totp_uri("Minha Empresa", "a b", "X"),
            "otpauth://totp/Minha%20Empresa:a%20b?secret=X&issuer=Minha%20Empresa&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace tovara::service
