// Stand-ins for the two parts of a Google sign-in that cannot run in a test:
// the browser the program opens (an `xdg-open` put first on PATH, which
// records the URL it is given so the test can act as the browser with it),
// and Google's servers (the decision of the authorisation page, and a token
// endpoint on 127.0.0.1 that redeems only the codes it issued, checking the
// PKCE verifier against the challenge of the authorisation request).
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara::test {

class StandInBrowser {
 public:
  // Writes the stand-in xdg-open and puts its folder first on PATH (the
  // earlier PATH comes back when the object goes).
  StandInBrowser();
  StandInBrowser(const StandInBrowser&) = delete;
  StandInBrowser& operator=(const StandInBrowser&) = delete;

  // The URL xdg-open was given next, waiting up to 15 s for it. Throws when
  // none comes, or when xdg-open was given other than exactly one argument.
  std::string next_url();

  const std::filesystem::path& bin_dir() const { return bin_; }

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path drop_;
  ScopedEnv env_;
};

// One exchange with 127.0.0.1:port as a browser makes it: connect, send
// `request` as it is (nothing when empty), read the answer to its end (up to
// 15 s). Throws when the connection cannot be made.
std::string browser_exchange(int port, std::string_view request);

// The body of an HTTP answer (after the first empty line).
std::string answer_body(const std::string& answer);

// The query of a URL split into its pairs, in order, values as they stand.
std::vector<std::pair<std::string, std::string>> url_query_pairs(std::string_view url);
// The value of the first pair named `name` ("" when absent).
std::string url_query_value(std::string_view url, std::string_view name);
// "%XX" decoded, "+" a space; enough for the values these tests read.
std::string form_decoded(std::string_view value);
// The port of an "http://127.0.0.1:PORT..." address.
int url_port(std::string_view url);

// Base64url without padding of the SHA-256 of `verifier` (RFC 7636 S256).
std::string pkce_s256(std::string_view verifier);

// An ID token carrying `claims_json` under an RS256 header, with a made-up
// signature: what the service reads of it is the claims.
std::string unsigned_id_token(const std::string& claims_json);

class StandInGoogle {
 public:
  // `client_id` is the client the tokens are issued for; `email` the
  // verified address the sign-in's ID token carries.
  StandInGoogle(std::string client_id, std::string email);
  ~StandInGoogle();
  StandInGoogle(const StandInGoogle&) = delete;
  StandInGoogle& operator=(const StandInGoogle&) = delete;

  // The authorisation page's consent: `code` may be redeemed once, for this
  // redirect URI and, when `challenge` is not empty, with a verifier whose
  // S256 is `challenge`.
  void accept_code(const std::string& code, const std::string& redirect_uri, const std::string& challenge);

  // http://127.0.0.1:PORT/auth (answers 200 to anything) and .../token.
  std::string auth_url() const;
  std::string token_url() const;
  // The access token the endpoint hands out.
  static constexpr const char* kAccessToken = "ya29.token-de-teste";

  // How many codes were redeemed, and what was refused (for messages).
  int redeemed() const;
  std::vector<std::string> refusals() const;

 private:
  struct Grant {
    std::string redirect_uri;
    std::string challenge;
  };
  std::string client_id_;
  std::string email_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Grant> grants_;
  int redeemed_ = 0;
  std::vector<std::string> refusals_;
};

class ControlService;

// Links the Google sign-in of the account whose device this is (the
// stand-in's address must be the account's), as the service admits it: a
// Google sign-in carrying the device's bearer token. One code of `google`
// is redeemed for it. Throws std::runtime_error when the service refuses.
void link_google_sign_in(const ControlService& svc, StandInGoogle& google, const std::string& device_token);

}  // namespace tovara::test
