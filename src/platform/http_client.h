// Blocking HTTP client (libcurl) for the control service and its edit-lock
// interface.
//
// - One total time-out per client, covering connect, send and the whole reply.
// - TLS peers are verified against the system's CA bundle, or the bundle
//   that CURL_CA_BUNDLE or else SSL_CERT_FILE names (as curl and OpenSSL
//   tools honour them), and the folder that SSL_CERT_DIR names.
// - Redirects are not followed: a 3xx reply comes back like any other.
// - The reply body is read whatever the HTTP status; the caller judges it.
// - The bearer token goes only into the Authorization header; it never
//   appears in an error text, and libcurl's verbose output stays off. A token
//   with characters that cannot be carried in a header (control characters)
//   is refused before anything is sent.
//
// A client may be used from several threads at once; each request takes an
// idle libcurl handle from the client's pool (or makes one), so concurrent
// requests do not wait for each other and connections are reused.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tovara {

// Total time-outs of the two clients of the control service.
inline constexpr std::chrono::seconds kControlTimeout{20};
inline constexpr std::chrono::seconds kLockTimeout{15};

struct HttpResponse {
  long status = 0;   // HTTP status code of the reply
  std::string body;  // the reply body as far as it arrived
  // Set when the reply's status line arrived but its body could not be read
  // in full (the connection broke, the time-out passed meanwhile): the
  // reading error. `body` then holds only the part that arrived.
  std::optional<Error> body_error;
};

class HttpClient {
 public:
  // A client whose every request ends after `total_timeout` at the latest.
  static Result<HttpClient> create(std::chrono::milliseconds total_timeout);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Both requests fail when nothing usable came back, with the cause as the
  // person reads it, naming the service's scheme, host and port (never the
  // path's query or the token): for example "sem conexão com o serviço em
  // http://127.0.0.1:9", "tempo esgotado esperando o serviço em ...",
  // "certificado inválido do serviço em ...", "URL sem esquema http:// ou
  // https://", or "token com caracteres de controle não pode ir no cabeçalho
  // Authorization" (nothing was sent). libcurl's own description goes to
  // the log at debug level. A reply whose body broke off comes back with
  // `body_error` set instead ("resposta interrompida" over the cause).

  // GET `url`, with "Authorization: Bearer <bearer>" when a bearer is given.
  Result<HttpResponse> get(const std::string& url, std::optional<std::string_view> bearer) const;

  // POST `url` with `json_body` and "Content-Type: application/json".
  Result<HttpResponse> post_json(const std::string& url, std::string_view json_body,
                                 std::optional<std::string_view> bearer) const;

  std::chrono::milliseconds timeout() const;

 private:
  struct Pool;
  explicit HttpClient(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// How the cause of a request that ran out of time begins.
inline constexpr std::string_view kHttpTimedOut = "tempo esgotado";

}  // namespace tovara
