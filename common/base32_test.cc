// base32 against the vectors of RFC 4648 and a round trip of random bytes.
#include "common/base32.h"

#include <gtest/gtest.h>

#include <random>

namespace tovara::common {
namespace {

TEST(Base32, Rfc4648Vectors) {
  struct {
    const char* raw;
    const char* coded;  // the RFC's text without its '=' padding
  } vectors[] = {{"", ""},
                 {"f", "MY"},
                 {"fo", "MZXQ"},
                 {"foo", "MZXW6"},
                 {"foob", "MZXW6YQ"},
                 {"fooba", "MZXW6YTB"},
                 {"foobar", "MZXW6YTBOI"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(base32_encode(v.raw), v.coded) << v.raw;
    EXPECT_EQ(base32_decode(v.coded), std::string(v.raw)) << v.coded;
  }
  // Padding and lower case as some apps and people write them.
  EXPECT_EQ(base32_decode("mzxw6ytboi======"), std::string("foobar"));
  for (const char* bad : {"MZ1", "MZ 8", "MZXW6-YTB", "MZ\n"}) EXPECT_FALSE(base32_decode(bad)) << bad;
}

TEST(Base32, RoundTripOfEveryByte) {
  std::string raw;
  for (int i = 0; i < 256; ++i) raw.push_back(static_cast<char>(i));
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 40; ++n) {
    std::string part = raw.substr(rng() % 200, n);
    EXPECT_EQ(base32_decode(base32_encode(part)), part) << n;
  }
}

}  // namespace
}  // namespace tovara::common
