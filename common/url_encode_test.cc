// Percent-encoding byte for byte: what stays, what is escaped, and the
// bytes a caller keeps besides the unreserved ones.
#include "common/url_encode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tovara::common {
namespace {

TEST(UrlEncode, ValuesAreEncodedByteForByte) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"openid email profile", "openid%20email%20profile"},
      {"http://127.0.0.1:49152", "http%3A%2F%2F127.0.0.1%3A49152"},
      {"a b/\xC3\xA9", "a%20b%2F%C3%A9"},
      {"+&=?#%", "%2B%26%3D%3F%23%25"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_encode(c.text), c.want) << c.want;
}

// Every byte outside the unreserved set is escaped, those that other
// encoders leave as they are included (the apostrophe, "!", "*", "(", ")"):
// in the sign-in's query an apostrophe or a parenthesis would otherwise
// reach the browser's command line and Google as it stands.
TEST(UrlEncode, EveryByteOutsideTheUnreservedSetIsEscaped) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"'", "%27"},
      {"!", "%21"},
      {"*", "%2A"},
      {"(", "%28"},
      {")", "%29"},
      {" ", "%20"},
      {"\"", "%22"},
      {";", "%3B"},
      {",", "%2C"},
      {"$", "%24"},
      {"@", "%40"},
      {"[", "%5B"},
      {"]", "%5D"},
      {"`", "%60"},
      {"^", "%5E"},
      {"|", "%7C"},
      {"\\", "%5C"},
      {"<", "%3C"},
      {">", "%3E"},
      {"{", "%7B"},
      {"}", "%7D"},
      {"\n", "%0A"},
      {std::string(1, '\0'), "%00"},
      {"\x7f", "%7F"},
      {"\xff", "%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_encode(c.text), c.want) << c.want;

  // And every byte there is: kept exactly when unreserved, else %XX in
  // upper case.
  const std::string unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    const std::string want = unreserved.find(byte) != std::string::npos ? byte : std::string(hex);
    EXPECT_EQ(url_encode(byte), want) << b;
  }
}

// An otpauth label keeps an e-mail address readable: "@" stays when asked
// for, and only that byte; the colon that parts issuer from account never.
TEST(UrlEncode, BytesKeptBesideTheUnreservedOnes) {
  EXPECT_EQ(url_encode("ana@exemplo.com", "@"), "ana@exemplo.com");
  EXPECT_EQ(url_encode("a b@c:d/e", "@"), "a%20b@c%3Ad%2Fe");
  EXPECT_EQ(url_encode("ana@exemplo.com"), "ana%40exemplo.com");
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    if (b == '@') continue;
    EXPECT_EQ(url_encode(byte, "@"), url_encode(byte)) << b;
  }
}

}  // namespace
}  // namespace tovara::common
