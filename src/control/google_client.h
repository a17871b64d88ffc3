// The program's Google OAuth client (an installed-application client), a
// setting of the build: GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET. Google
// issues such clients a secret that identifies the program rather than
// protecting anything (every copy of the program carries it). The sign-in
// and the Drive authorisation both use this client, and rclone refreshes
// the Drive tokens with it, since a token can only be renewed by the client
// it was issued to.
#pragma once

#include <string>
#include <string_view>

namespace tovara {

inline constexpr std::string_view kGoogleNotConfigured = "login Google não configurado neste build";

struct GoogleClient {
  std::string id;      // empty: the build has no client
  std::string secret;  // may be empty
  bool configured() const { return !id.empty(); }
};

// The build's client.
GoogleClient build_google_client();

}  // namespace tovara
