#include "google/url_text.h"

#include "google/loopback_login.h"

#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tovara {
namespace {

// What the browser's redirect carries and what the sign-in reads from it:
// the first matching pair, its decoding, and the request line around it.
TEST(RedirectQuery, ParametersAreFoundAndDecodedAsTheBrowserSendsThem) {
  struct Case {
    const char* request;  // as read from the connection
    const char* key;
    std::optional<std::string> want;
  };
  const std::string ff = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"GET /?state=S&code=4%2F0Ab+c HTTP/1.1\r\nHost: x\r\n\r\n", "code", "4/0Ab c"},
      {"GET /?state=S&code=4%2F0Ab+c HTTP/1.1\r\n", "state", "S"},
      {"GET /?state=S&code= HTTP/1.1\r\n", "code", ""},
      {"GET /?state=S&code HTTP/1.1\r\n", "code", ""},
      {"GET /?code=1&code=2 HTTP/1.1\r\n", "code", "1"},
      {"GET /?x=%zz HTTP/1.1\r\n", "x", "%zz"},
      {"GET /?x=%4 HTTP/1.1\r\n", "x", "%4"},
      {"GET /?x=%a\xC3\xA9 HTTP/1.1\r\n", "x", "%a\xC3\xA9"},
      {"GET /?x=%+5 HTTP/1.1\r\n", "x", "% 5"},
      {"GET /?x=%41%2B%2b HTTP/1.1\r\n", "x", "A++"},
      {"GET /?x=%C3%A9 HTTP/1.1\r\n", "x", "\xC3\xA9"},
      {"GET /?x=%FFa HTTP/1.1\r\n", "x", ff + "a"},
      {"GET /?x=a=b HTTP/1.1\r\n", "x", "a=b"},
      // A second "?" ends the query.
      {"GET /?code=a?b HTTP/1.1\r\n", "code", "a"},
      {"GET /?state=S?&code=c HTTP/1.1\r\n", "code", std::nullopt},
      // Names are matched exactly and never decoded.
      {"GET /?Code=x HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /?code%3Dx HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /?c%6Fde=x HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /?codex=1 HTTP/1.1\r\n", "code", std::nullopt},
      // Only the request target of the first line counts.
      {"GET /favicon.ico HTTP/1.1\r\nReferer: http://h/?code=x\r\n", "code", std::nullopt},
      {"POST / HTTP/1.1\r\n\r\ncode=x", "code", std::nullopt},
      {"GET\r\n", "code", std::nullopt},
      {"", "code", std::nullopt},
      {"  GET \t /?code=z HTTP/1.1", "code", "z"},
      {"GET /?code=y", "code", "y"},
      {"GET /?code=w\nHost: x", "code", "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(query_param(request_query(c.request), c.key), c.want);
  }
}

TEST(AuthorizationUrlText, ValuesAreEncodedByteForByte) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"openid email profile", "openid%20email%20profile"},
      {"http://127.0.0.1:49152", "http%3A%2F%2F127.0.0.1%3A49152"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+&=?#%", "%2B%26%3D%3F%23%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_encode(c.text), c.want) << c.text;
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xab\xff\x10", 5)), "000fabff10");
}

// Every byte outside the unreserved set is escaped, those that other
// encoders leave as they are included (the apostrophe, "!", "*", "(", ")"):
// in the sign-in's query an apostrophe or a parenthesis would otherwise
// reach the browser's command line and Google as it stands.
TEST(AuthorizationUrlText, EveryByteOutsideTheUnreservedSetIsEscaped) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"'", "%27"}, {"!", "%21"}, {"*", "%2A"}, {"(", "%28"}, {")", "%29"}, {" ", "%20"},
      {"\"", "%22"}, {";", "%3B"}, {",", "%2C"}, {"$", "%24"}, {"@", "%40"}, {"[", "%5B"},
      {"]", "%5D"}, {"`", "%60"}, {"^", "%5E"}, {"|", "%7C"}, {"\\", "%5C"}, {"<", "%3C"},
      {">", "%3E"}, {"{", "%7B"}, {"}", "%7D"}, {"\n", "%0A"}, {std::string(1, '\0'), "%00"},
      {"\x7f", "%7F"}, {"\xff", "%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_encode(c.text), c.want) << c.want;

  // And every byte there is: kept exactly when unreserved, else %XX in
  // upper case.
  const std::string unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    const std::string want = unreserved.find(byte) != std::string::npos && b != 0 ? byte : std::string(hex);
    EXPECT_EQ(url_encode(byte), want) << b;
  }

  // As the sign-in's query carries them.
  LoginSettings settings;
  settings.auth_endpoint = "https://contas.example/o/oauth2/v2/auth";
  settings.client_id = "app's (teste)!*";
  const std::string url = authorization_url(settings, "http://127.0.0.1:5", "v", "s");
  EXPECT_EQ(url.rfind("https://contas.example/o/oauth2/v2/auth?client_id=app%27s%20%28teste%29%21%2A&redirect_uri=", 0), 0u)
      << url;
}

}  // namespace
}  // namespace tovara
