/*
 * Exchanges an OAuth authorization code, together with its PKCE verifier, at the configured token
 * endpoint and turns the ID token in the reply into a verified, lowercased e-mail address. The
 * endpoint URL is split into origin and path for an HTTPS client with time-outs and certificate
 * checks, and the form is posted. The JSON reply's id_token payload is then read and its audience,
 * issuer, expiry and email_verified claims are checked. Each outcome is either a GoogleIdentity or
 * a GoogleFailure with an HTTP status: 500 for a bad configuration, 502 when the endpoint cannot
 * be reached, and 401 for any refusal.
 */
#include "google_signin.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "log.h"

namespace tovara::service {

namespace {

// The limit applies separately to connecting, reading and writing, so one call can take longer
// than 15 seconds in all.
constexpr int kTimeoutSeconds = 15;

GoogleFailure refused(const std::string& why) { return {401, "login Google recusado: " + why}; }

}  // namespace

std::variant<GoogleIdentity, GoogleFailure> google_exchange(const GoogleSettings& settings, const std::string& code,
                                                            const std::string& code_verifier,
                                                            const std::string& redirect_uri, std::int64_t now) {
  // Split the endpoint into scheme://host[:port] and path.
  const std::string& url = settings.token_url;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return GoogleFailure{500, "endereço do Google mal configurado"};
  auto path_start = url.find('/', scheme_end + 3);
  std::string origin = path_start == std::string::npos ? url : url.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);

  httplib::Client client(origin);
  if (!client.is_valid()) return GoogleFailure{500, "endereço do Google mal configurado"};
  client.set_connection_timeout(kTimeoutSeconds);
  client.set_read_timeout(kTimeoutSeconds);
  client.set_write_timeout(kTimeoutSeconds);
  client.enable_server_certificate_verification(true);
  // When ca_file is set, the server's certificate is checked against that file.
  if (!settings.ca_file.empty()) client.set_ca_cert_path(settings.ca_file.c_str());

  httplib::Params form = {{"grant_type", "authorization_code"},
                          {"code", code},
                          {"code_verifier", code_verifier},
                          {"redirect_uri", redirect_uri},
                          {"client_id", settings.client_id}};
  // The client secret is optional and is sent only when it is configured.
  if (!settings.client_secret.empty()) form.emplace("client_secret", settings.client_secret);
  auto res = client.Post(path, form);
  // No response at all, such as a connection failure or time-out, is logged and becomes 502. A
  // reply with a non-200 status is handled below as a 401.
  if (!res) {
    log_warn("troca de código no Google falhou: " + httplib::to_string(res.error()));
    return GoogleFailure{502, "não foi possível falar com o Google"};
  }
  // Parsing without exceptions marks bad JSON as discarded instead of throwing.
  auto reply = nlohmann::json::parse(res->body, nullptr, false);
  if (res->status != 200 || reply.is_discarded() || !reply.is_object()) {
    return refused("código inválido ou expirado");
  }
  auto id_token = reply.find("id_token");
  if (id_token == reply.end() || !id_token->is_string()) return refused("resposta sem id_token");

  // The ID token came straight from the token endpoint over the connection
  // opened above, so its issuer is that endpoint; its claims are checked here.
  std::string jwt = id_token->get<std::string>();
  auto dot1 = jwt.find('.');
  auto dot2 = dot1 == std::string::npos ? std::string::npos : jwt.find('.', dot1 + 1);
  // A token needs at least two dots. "a.b" has only one, so it is refused.
  if (dot2 == std::string::npos) return refused("id_token malformado");
  // Only the middle segment is decoded. For "h.pp.s", dot1 is 1 and dot2 is 4, so the length is 2
  // and the segment is "pp".
  auto payload = base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return refused("id_token malformado");
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return refused("id_token malformado");

  auto str = [&](const char* k) -> std::string {
    auto it = claims.find(k);
    // A missing claim, or one that is not a string, reads as empty, and the checks below then
    // refuse it.
    return it != claims.end() && it->is_string() ? it->get<std::string>() : "";
  };
  bool aud_ok = false;
  if (auto aud = claims.find("aud"); aud != claims.end()) {
    if (aud->is_string()) aud_ok = aud->get<std::string>() == settings.client_id;
    if (aud->is_array()) {
      // In an array, one element equal to client_id is enough.
      for (const auto& a : *aud) aud_ok |= a.is_string() && a.get<std::string>() == settings.client_id;
    }
  }
  if (!aud_ok) return refused("id_token de outro aplicativo");
  std::string iss = str("iss");
  if (iss != "https://accounts.google.com" && iss != "accounts.google.com") return refused("emissor desconhecido");
  auto exp = claims.find("exp");
  // The comparison is done in double, and an exp equal to now counts as expired.
  if (exp == claims.end() || !exp->is_number() || exp->get<double>() <= static_cast<double>(now)) {
    return refused("id_token expirado");
  }
  auto verified = claims.find("email_verified");
  // email_verified is accepted either as boolean true or as the string "true".
  bool is_verified = verified != claims.end() && ((verified->is_boolean() && verified->get<bool>()) ||
                                                  (verified->is_string() && verified->get<std::string>() == "true"));
  std::string email = str("email");
  if (email.empty() || !is_verified) return refused("e-mail do Google não verificado");
  for (char& c : email) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return GoogleIdentity{email};
}

}  // namespace tovara::service
