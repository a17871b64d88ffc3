// The window of one step either side, and which step a code matched.
#include "totp.h"

#include <gtest/gtest.h>

#include "common/base32.h"
#include "crypto.h"

namespace tovara::service {
namespace {

const std::string kRfcSecret = "12345678901234567890";

TEST(Totp, TheMatchedStepIsTheCodesOwn) {
  const std::string b32 = common::base32_encode(kRfcSecret);
  const std::int64_t t = 1111111109;  // step 37037036, code 081804
  // With 30 s steps, t maps to step 37037036, t-30 to 37037035 and t+30 to 37037037. Each window
  // of one step either side still contains 37037036, so all three times report the code's own step
  // and not the current one.
  for (std::int64_t now : {t - 30, t, t + 30}) EXPECT_EQ(totp_match(b32, "081804", now), 37037036) << now;
  EXPECT_EQ(totp_match(b32, "050471", t), 37037037);  // the next step's code
}

TEST(Totp, OneStepOfToleranceEitherSide) {
  std::string b32 = common::base32_encode(kRfcSecret);
  const std::int64_t t = 1111111109;
  EXPECT_TRUE(totp_check(b32, "081804", t - 30));
  EXPECT_TRUE(totp_check(b32, "081804", t + 30));
  // At t+60 the current step is 37037038, so the window is 37037037 to 37037039 and misses
  // 37037036. At t-60 the window is 37037033 to 37037035.
  EXPECT_FALSE(totp_check(b32, "081804", t + 60));
  EXPECT_FALSE(totp_check(b32, "081804", t - 60));
  EXPECT_TRUE(totp_check(b32, " 081804 ", t));
  // In order: empty, five digits, seven digits, a letter, and an inner blank; only the blanks at
  // the ends are trimmed.
  for (const char* bad : {"", "81804", "0818044", "08180a", "081 804"}) {
    EXPECT_FALSE(totp_check(b32, bad, t)) << bad;
  }
  EXPECT_FALSE(totp_check("not base32!", "081804", t));
}

TEST(Totp, NewSecretsAndUri) {
  ASSERT_TRUE(crypto_init());
  std::string a = totp_new_secret(), b = totp_new_secret();
  // 20 bytes make 160 bits, which is 32 base32 characters of 5 bits each, with no padding.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(common::base32_decode(a)->size(), kTotpSecretBytes);
  EXPECT_EQ(totp_uri("Tovara", "ana@exemplo.com", "ABC"),
            "otpauth://totp/Tovara:ana@exemplo.com?secret=ABC&issuer=Tovara&algorithm=SHA1&digits=6&period=30");
  // The blanks become %20, while the '@' in the first URI stays as written.
  EXPECT_EQ(totp_uri("Minha Empresa", "a b", "X"),
            "otpauth://totp/Minha%20Empresa:a%20b?secret=X&issuer=Minha%20Empresa&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace tovara::service
