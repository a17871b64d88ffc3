#include "common/base64url.h"

#include <gtest/gtest.h>

#include <utility>

namespace tovara::common {
namespace {

TEST(Base64Url, UnpaddedInTheUrlAlphabet) {
  // RFC 4648 section 10, in the URL alphabet and without padding.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"\xfb\xff", "-_8"},
  };
  for (auto [in, want] : vectors) EXPECT_EQ(base64url_unpadded(in), want) << in;
}

}  // namespace
}  // namespace tovara::common
