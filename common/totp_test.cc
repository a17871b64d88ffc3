// TOTP against the SHA-1 test vectors of RFC 6238 (eight digits, as the RFC
// gives them, and the six that authenticator apps show).
#include "common/totp.h"

#include <gtest/gtest.h>

#include "common/base32.h"

namespace tovara::common {
namespace {

const std::string kRfcSecret = "12345678901234567890";

TEST(Totp, Rfc6238Sha1Vectors) {
  struct {
    std::int64_t time;
    const char* code;
  } vectors[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
                 {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  const std::string b32 = base32_encode(kRfcSecret);
  for (const auto& v : vectors) {
    EXPECT_EQ(totp_code(b32, v.time, 8), std::string(v.code)) << v.time;
    EXPECT_EQ(totp_code(b32, v.time), std::string(v.code + 2)) << v.time;
    EXPECT_EQ(totp_code_for_step(kRfcSecret, *totp_step(v.time), 8), v.code) << v.time;
  }
}

TEST(Totp, StepsAndRefusedInputs) {
  const std::string b32 = base32_encode(kRfcSecret);
  // One code for the whole 30 s step, a new one at its end.
  EXPECT_EQ(totp_code(b32, 1111111080), totp_code(b32, 1111111109));
  EXPECT_NE(totp_code(b32, 1111111109), totp_code(b32, 1111111110));
  EXPECT_EQ(totp_step(-1), std::nullopt);
  EXPECT_EQ(totp_code(b32, -1), std::nullopt);
  EXPECT_EQ(totp_code("not base32!", 59), std::nullopt);
  EXPECT_EQ(totp_code("", 59), std::nullopt);
}

}  // namespace
}  // namespace tovara::common
