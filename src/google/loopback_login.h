// Signing in with Google through the browser (OAuth 2.0 for installed
// applications, loopback redirect, PKCE): listen on a free port of
// 127.0.0.1, open Google's authorisation page in the default browser, wait
// for the browser to come back with the code, and hand the code, the
// verifier and the redirect URI to the page, which posts them to the
// control service's /auth/google. The program never redeems the code
// itself, and nothing of an attempt outlives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json_writer.h"
#include "platform/result.h"

namespace tovara {

// What the page posts unchanged to /auth/google.
struct GoogleLoginReply {
  std::string code;           // percent-decoded
  std::string code_verifier;  // 64 lower-case hexadecimal characters
  std::string redirect_uri;   // "http://127.0.0.1:PORT", as sent before encoding
};

// {"code":…,"code_verifier":…,"redirect_uri":…}, in that order.
JsonValue google_login_reply_to_json(const GoogleLoginReply& reply);

// Longest wait for the redirect, from the moment the browser was started;
// exceeded means strictly more.
inline constexpr std::chrono::milliseconds kLoginTimeout = std::chrono::seconds(300);
// Pause between two accept attempts while no connection waits.
inline constexpr std::chrono::milliseconds kAcceptPoll{150};
// Read time-out of an accepted connection.
inline constexpr std::chrono::milliseconds kRedirectReadTimeout = std::chrono::seconds(5);
// The most read from one connection, in one read.
inline constexpr size_t kRedirectBuffer = 8192;
inline constexpr const char* kLoginScope = "openid email profile";
inline constexpr const char* kRedirectUriPrefix = "http://127.0.0.1:";

// The build settings GOOGLE_CLIENT_ID (the program's installed-application
// client; empty unless the build sets one) and GOOGLE_AUTH_ENDPOINT.
std::string google_client_id();
std::string google_auth_endpoint();

// Texts of the status page shown in the browser.
inline constexpr const char* kPageWaiting = "Aguardando o Google...";
inline constexpr const char* kPageDone = "Login concluido. Pode fechar esta aba e voltar ao Tovara.";

// Failure texts (each failure is one message, not a chain).
inline constexpr const char* kLoopbackPrefix = "loopback: ";
inline constexpr const char* kBrowserFailedPrefix = "nao abriu o navegador: ";
inline constexpr const char* kTimedOutWaiting = "tempo esgotado (5 min) — tente de novo";
inline constexpr const char* kTimedOut = "tempo esgotado";
inline constexpr const char* kGoogleRefusedPrefix = "Google recusou: ";
inline constexpr const char* kStateMismatch = "state nao confere (possivel CSRF)";

// What one attempt uses; the defaults are the program's. Tests shorten the
// waits and name a client of their own.
struct LoginSettings {
  std::string auth_endpoint = google_auth_endpoint();
  std::string client_id = google_client_id();
  std::chrono::milliseconds timeout = kLoginTimeout;
  std::chrono::milliseconds read_timeout = kRedirectReadTimeout;
};

// One sign-in attempt, on the calling thread, until the redirect arrives,
// the time runs out or the listener fails. Without a client id it fails at
// once with "login Google não configurado neste build".
Result<GoogleLoginReply> loopback_login(const LoginSettings& settings = {});

// The authorisation address: the endpoint, "?", then client_id,
// redirect_uri, response_type, scope, code_challenge,
// code_challenge_method, state and prompt, in that order.
std::string authorization_url(const LoginSettings& settings, std::string_view redirect_uri, std::string_view verifier,
                              std::string_view state);

// The status page with `message` (inserted as it is: it is one of the two
// fixed texts) as one complete HTTP answer.
std::string status_page(std::string_view message);

// Writes the status page to an accepted connection; false when the write
// fails or makes no progress (callers go on regardless).
bool send_page(int connection, std::string_view message);

}  // namespace tovara
