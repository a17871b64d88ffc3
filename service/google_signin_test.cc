// Google sign-in against a fake token endpoint on loopback (Google's
// servers cannot be reached from tests): what the service sends, the ID
// token claims it checks, and the sign-in token it issues.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/mutex.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/google_stand_ins.h"
#include "support/http.h"
#include "support/temp_dir.h"
#include "support/totp.h"

namespace tovara::test {
namespace {

using nlohmann::json;

std::string id_token(const json& claims) { return unsigned_id_token(claims.dump()); }

// The token endpoint: answers with whatever `reply` holds, records the last form.
struct FakeTokenEndpoint {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Mutex mu;
  int status GUARDED_BY(mu) = 200;
  json reply GUARDED_BY(mu);
  httplib::Params last_form GUARDED_BY(mu);

  FakeTokenEndpoint() {
    server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      MutexLock lock(mu);
      last_form = req.params;
      res.status = status;
      res.set_content(reply.dump(), "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~FakeTokenEndpoint() {
    server.stop();
    thread.join();
  }
  void answer(int st, json body) {
    MutexLock lock(mu);
    status = st;
    reply = std::move(body);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/token"; }
};

json claims(const std::string& email) {
  return {{"iss", "https://accounts.google.com"},
          {"aud", "cliente-tovara"},
          {"exp", std::time(nullptr) + 3600},
          {"email", email},
          {"email_verified", true}};
}

HttpReply google(const ControlService& svc) {
  return http_post_json(svc.url("/auth/google"),
                        R"({"code":"codigo-1","code_verifier":"verificador","redirect_uri":"http://127.0.0.1:5555/"})");
}

TEST(GoogleSignIn, ExchangesTheCodeAndIssuesASignInToken) {
  FakeTokenEndpoint google_fake;
  TempDir dir;
  auto settings = dir.write_file("s.json", R"({"google-client-secret":"segredo-do-cliente"})");
  ControlService svc(
      {"--google-token-url", google_fake.url(), "--google-client-id", "cliente-tovara", "--config", settings.string()});
  register_account(svc, "ana@exemplo.com");
  google_fake.answer(200, {{"access_token", "x"}, {"id_token", id_token(claims("Ana@Exemplo.com"))}});

  HttpReply r = google(svc);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string token = json_string(r.body, "token").value_or("");
  ASSERT_FALSE(token.empty());
  TestDevice d = pair_with_token(svc, token);
  EXPECT_EQ(d.person, "ana@exemplo.com");

  httplib::Params sent;
  {
    MutexLock lock(google_fake.mu);
    sent = google_fake.last_form;
  }
  auto form = [&](const char* k) {
    auto it = sent.find(k);
    return it == sent.end() ? std::string("(ausente)") : it->second;
  };
  EXPECT_EQ(form("grant_type"), "authorization_code");
  EXPECT_EQ(form("code"), "codigo-1");
  EXPECT_EQ(form("code_verifier"), "verificador");
  EXPECT_EQ(form("redirect_uri"), "http://127.0.0.1:5555/");
  EXPECT_EQ(form("client_id"), "cliente-tovara");
  EXPECT_EQ(form("client_secret"), "segredo-do-cliente");
}

TEST(GoogleSignIn, Refusals) {
  FakeTokenEndpoint google_fake;
  ControlService svc({"--google-token-url", google_fake.url(), "--google-client-id", "cliente-tovara"});
  register_account(svc, "ana@exemplo.com");
  auto with = [](const char* key, json value) {
    json c = claims("ana@exemplo.com");
    if (value.is_null()) c.erase(key);
    else c[key] = std::move(value);
    return json{{"id_token", id_token(c)}};
  };
  struct Case {
    const char* name;
    int endpoint_status;
    json endpoint_reply;
    int status;
  } cases[] = {
      {"code refused by Google", 400, {{"error", "invalid_grant"}}, 401},
      {"no id_token", 200, {{"access_token", "x"}}, 401},
      {"id_token not a JWT", 200, {{"id_token", "abc"}}, 401},
      {"another client", 200, with("aud", "outro-cliente"), 401},
      {"another issuer", 200, with("iss", "https://falso.exemplo"), 401},
      {"expired", 200, with("exp", std::time(nullptr) - 10), 401},
      {"e-mail not verified", 200, with("email_verified", false), 401},
      {"no e-mail", 200, with("email", nullptr), 401},
      {"no account for the e-mail", 200, {{"id_token", id_token(claims("outra@exemplo.com"))}}, 403},
  };
  for (const auto& c : cases) {
    google_fake.answer(c.endpoint_status, c.endpoint_reply);
    HttpReply r = google(svc);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(json_bool(r.body, "ok"), false) << c.name;
    EXPECT_FALSE(json_string(r.body, "error").value_or("").empty()) << c.name;
  }
  HttpReply missing = http_post_json(svc.url("/auth/google"), R"({"code":"c"})");
  EXPECT_EQ(missing.status, 400);
}

TEST(GoogleSignIn, UnreachableEndpoint) {
  // A port that was free a moment ago and where nothing listens.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int dead_port = ntohs(addr.sin_port);
  close(fd);
  ControlService svc({"--google-token-url", "http://127.0.0.1:" + std::to_string(dead_port) + "/token",
                      "--google-client-id", "cliente-tovara"});
  HttpReply r = google(svc);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(json_bool(r.body, "ok"), false);
}

// The pre-claim road: an account holder admits bob@ through a link of her
// own and registers it with her own password and factor. An address nobody
// has shown to be theirs is no identity: Ana's invitation to Bob goes as to
// someone without an account (a sign-up code), the impostor's account does
// not see it, Google does not enter that account, and the real Bob, with
// the code, registers the address (the impostor's devices and password end
// there), gets the space's key and signs in with Google.
TEST(GoogleSignIn, AnAddressRegisteredByWhoeverTypedItIsNoIdentity) {
  FakeTokenEndpoint google_fake;
  ControlService svc({"--google-token-url", google_fake.url(), "--google-client-id", "cliente-tovara"});
  auto as_google = [&](const std::string& email, const std::string& bearer = "") {
    google_fake.answer(200, {{"access_token", "x"}, {"id_token", id_token(claims(email))}});
    return http_post_json(svc.url("/auth/google"),
                          R"({"code":"c","code_verifier":"v","redirect_uri":"http://127.0.0.1:5555/"})", bearer);
  };
  TestAccount ana = register_account(svc, "ana@exemplo.com");
  TestDevice ana_pc = pair_device(svc, ana);
  TestAccount eve = register_invited_account(svc, ana_pc.device_token, "eva@exemplo.com");
  TestDevice eve_pc = pair_device(svc, eve);
  // Eve claims Bob's address with a link of her own.
  admit_email(svc, eve_pc.device_token, "bob@exemplo.com");
  TestAccount fake_bob = register_account(svc, "bob@exemplo.com", "senha-da-eva-1");
  TestDevice fake_pc = pair_device(svc, fake_bob);
  EXPECT_EQ(as_google("bob@exemplo.com").status, 403);

  std::string space =
      create_space(svc, ana_pc.device_token, TestSpace{"Cofre", "compartilhado", "nas", true, {"c"}, ""});
  HttpReply inv = http_post_json(svc.url("/spaces/invite"),
                                 json{{"email", "bob@exemplo.com"}, {"space_id", space}}.dump(), ana_pc.device_token);
  ASSERT_EQ(inv.status, 200) << inv.body;
  EXPECT_EQ(json::parse(inv.body)["has_account"], false);
  std::string code = json::parse(inv.body)["account_invite_code"];
  // The impostor's account sees nothing of it and reaches no key.
  EXPECT_EQ(json::parse(http_get(svc.url("/spaces/invites"), fake_pc.device_token).body)["invites"].size(), 0u);
  EXPECT_EQ(http_post_json(svc.url("/spaces/accept"), json{{"space_id", space}}.dump(), fake_pc.device_token).status,
            404);
  EXPECT_EQ(http_get(svc.url("/spaces/config?id=" + space), fake_pc.device_token).status, 404);

  // The real Bob registers with the code: not "já tem conta".
  TestAccount bob = register_account(svc, "bob@exemplo.com", kTestPassword, code);
  EXPECT_EQ(http_get(svc.url("/devices"), fake_pc.device_token).status, 401);
  EXPECT_EQ(http_post_json(svc.url("/auth/login"), json{{"email", "bob@exemplo.com"},
                                                        {"password", "senha-da-eva-1"},
                                                        {"code", totp_code(fake_bob.totp_secret)}}
                                                       .dump())
                .status,
            401);
  TestDevice bob_pc = pair_device(svc, bob);
  ASSERT_EQ(http_post_json(svc.url("/spaces/accept"), json{{"space_id", space}}.dump(), bob_pc.device_token).status,
            200);
  HttpReply cfg = http_get(svc.url("/spaces/config?id=" + space), bob_pc.device_token);
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  EXPECT_FALSE(json::parse(cfg.body)["crypt_key"].get<std::string>().empty());
  // Google now enters Bob's account, and further invitations go to it.
  HttpReply g = as_google("bob@exemplo.com");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(pair_with_token(svc, json_string(g.body, "token").value_or("")).person, "bob@exemplo.com");
  std::string other = create_space(svc, ana_pc.device_token, "Outro", "compartilhado");
  HttpReply again = http_post_json(svc.url("/spaces/invite"),
                                   json{{"email", "bob@exemplo.com"}, {"space_id", other}}.dump(), ana_pc.device_token);
  EXPECT_EQ(json::parse(again.body)["has_account"], true) << again.body;

  // An address a link admitted is shown to be its account's by a Google
  // sign-in under it from a device of that account.
  admit_email(svc, ana_pc.device_token, "carla@exemplo.com");
  TestAccount carla = register_account(svc, "carla@exemplo.com");
  TestDevice carla_pc = pair_device(svc, carla);
  EXPECT_EQ(as_google("carla@exemplo.com").status, 403);
  EXPECT_EQ(as_google("carla@exemplo.com", fake_pc.device_token).status, 401);  // a device of no account
  EXPECT_EQ(as_google("carla@exemplo.com", bob_pc.device_token).status, 403);   // of another account
  EXPECT_EQ(as_google("carla@exemplo.com", carla_pc.device_token).status, 200);
  EXPECT_EQ(as_google("carla@exemplo.com").status, 200);
}

}  // namespace
}  // namespace tovara::test
