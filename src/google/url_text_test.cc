#include "google/url_text.h"

#include "google/loopback_login.h"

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

// The sign-in's own encodings: the verifier and state in hexadecimal, and
// the client id as the authorisation address carries it (every byte outside
// the unreserved set escaped, the apostrophe and parentheses included).
TEST(AuthorizationUrlText, HexAndTheEncodedClientId) {
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xab\xff\x10", 5)), "000fabff10");

  LoginSettings settings;
  settings.auth_endpoint = "https://contas.example/o/oauth2/v2/auth";
  settings.client_id = "app's (teste)!*";
  const std::string url = authorization_url(settings, "http://127.0.0.1:5", "v", "s");
  EXPECT_EQ(url.rfind("https://contas.example/o/oauth2/v2/auth?client_id=app%27s%20%28teste%29%21%2A&redirect_uri=", 0),
            0u)
      << url;
}

}  // namespace
}  // namespace tovara
