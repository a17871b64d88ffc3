// Google sign-in against a fake token endpoint on loopback (Google's
// servers cannot be reached from tests): what the service sends, the ID
// token claims it checks, and the sign-in token it issues.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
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

// The page's request (no bearer), or with `bearer` a device's.
HttpReply google(const ControlService& svc, const std::string& bearer = "") {
  return http_post_json(svc.url("/auth/google"),
                        R"({"code":"codigo-1","code_verifier":"verificador","redirect_uri":"http://127.0.0.1:5555/"})",
                        bearer);
}

TEST(GoogleSignIn, ExchangesTheCodeAndIssuesASignInToken) {
  FakeTokenEndpoint google_fake;
  TempDir dir;
  auto settings = dir.write_file("s.json", R"({"google-client-secret":"segredo-do-cliente"})");
  ControlService svc(
      {"--google-token-url", google_fake.url(), "--google-client-id", "cliente-tovara", "--config", settings.string()});
  TestDevice pc = pair_device(svc, register_account(svc, "ana@exemplo.com"));
  google_fake.answer(200, {{"access_token", "x"}, {"id_token", id_token(claims("Ana@Exemplo.com"))}});

  // A device of the account links its Google sign-in, which issues a token.
  HttpReply r = google(svc, pc.device_token);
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

// First come: an account holder registers an address nobody holds, with a
// sign-up code of her own. The address is her account's now, but the real
// owner's Google sign-in under it is refused, saying to sign in with the
// password, and enters nothing. Google enters an account made with a
// password only once a device of that account linked it.
TEST(GoogleSignIn, EntersOnlyAnAccountThatLinkedItFromADeviceOfItsOwn) {
  FakeTokenEndpoint google_fake;
  ControlService svc({"--google-token-url", google_fake.url(), "--google-client-id", "cliente-tovara"});
  auto as_google = [&](const std::string& email, const std::string& bearer = "") {
    google_fake.answer(200, {{"access_token", "x"}, {"id_token", id_token(claims(email))}});
    return google(svc, bearer);
  };
  TestAccount ana = register_account(svc, "ana@exemplo.com");
  TestDevice ana_pc = pair_device(svc, ana);
  TestAccount eve = register_invited_account(svc, ana_pc.device_token, "eva@exemplo.com");
  TestDevice eve_pc = pair_device(svc, eve);
  std::string code = signup_code(svc, eve_pc.device_token, "bob@exemplo.com");
  TestAccount fake_bob = register_account(svc, "bob@exemplo.com", "senha-da-eva-1", code);
  TestDevice fake_pc = pair_device(svc, fake_bob);

  // Bob's Google sign-in: refused with what to do; no token.
  HttpReply bob = as_google("bob@exemplo.com");
  EXPECT_EQ(bob.status, 403) << bob.body;
  EXPECT_NE(json_string(bob.body, "error").value_or("").find("entre com a senha"), std::string::npos) << bob.body;
  EXPECT_FALSE(json::parse(bob.body).contains("token")) << bob.body;
  // The first account, made with a password, alike.
  EXPECT_EQ(as_google("ana@exemplo.com").status, 403);

  // A device of another account, or of none, links nothing.
  EXPECT_EQ(as_google("ana@exemplo.com", fake_pc.device_token).status, 403);
  EXPECT_EQ(as_google("ana@exemplo.com", "tvd_nenhum").status, 401);
  EXPECT_EQ(as_google("ana@exemplo.com").status, 403);
  // Ana's own device links her Google sign-in; from then on it enters.
  HttpReply linked = as_google("ana@exemplo.com", ana_pc.device_token);
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(pair_with_token(svc, json_string(linked.body, "token").value_or("")).person, "ana@exemplo.com");
  HttpReply again = as_google("ana@exemplo.com");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(pair_with_token(svc, json_string(again.body, "token").value_or("")).person, "ana@exemplo.com");
  // Bob's still is not.
  EXPECT_EQ(as_google("bob@exemplo.com").status, 403);
}

void exec_sql(const std::filesystem::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// A database of schema 3, where an address a link admitted was "unproven"
// until a Google sign-in from a device of the account proved it: upgraded,
// nothing is lost, the invitations to an unproven address reach its account,
// and Google enters only the account that linked it.
TEST(SchemaUpgrade, FromVersionThreeEveryRowStaysAndInvitationsReachTheirAccounts) {
  FakeTokenEndpoint google_fake;
  ControlService svc(
      {"--google-token-url", google_fake.url(), "--google-client-id", "cliente-tovara", "--lock-ttl", "3600"});
  auto as_google = [&](const std::string& email) {
    google_fake.answer(200, {{"access_token", "x"}, {"id_token", id_token(claims(email))}});
    return google(svc);
  };
  TestAccount ana = register_account(svc, "ana@exemplo.com");
  TestDevice ana_pc = pair_device(svc, ana);
  std::string vault =
      create_space(svc, ana_pc.device_token, TestSpace{"Cofre", "compartilhado", "nas", true, {"c"}, ""});
  // Bob's address is invited before a link admits it and he registers.
  HttpReply inv = http_post_json(svc.url("/spaces/invite"),
                                 json{{"email", "bob@exemplo.com"}, {"space_id", vault}}.dump(), ana_pc.device_token);
  ASSERT_EQ(inv.status, 200) << inv.body;
  admit_email(svc, ana_pc.device_token, "bob@exemplo.com");
  TestAccount bob = register_account(svc, "bob@exemplo.com");
  TestDevice bob_pc = pair_device(svc, bob);
  admit_email(svc, ana_pc.device_token, "lia@exemplo.com");
  TestAccount lia = register_account(svc, "lia@exemplo.com");
  TestDevice lia_pc = pair_device(svc, lia);
  share_space(svc, ana_pc.device_token, vault, lia.email, lia_pc.device_token);
  ASSERT_EQ(
      http_post_json(svc.url("/claim"), json{{"product", vault + "::plano.txt"}}.dump(), lia_pc.device_token).status,
      200);
  std::string ana_spaces = http_get(svc.url("/spaces"), ana_pc.device_token).body;
  std::string config = http_get(svc.url("/spaces/config?id=" + vault), ana_pc.device_token).body;
  std::string locks = http_get(svc.url("/status"), ana_pc.device_token).body;
  svc.stop();
  // As schema 3 kept it: Ana proven as the first account, Lia by a Google
  // sign-in from her device, Bob unproven.
  exec_sql(svc.data_dir() / "tovara-control.db",
           "ALTER TABLE accounts ADD COLUMN email_proven INTEGER NOT NULL DEFAULT 0;"
           "UPDATE accounts SET email_proven = 1 WHERE email IN ('ana@exemplo.com', 'lia@exemplo.com');"
           "ALTER TABLE accounts DROP COLUMN google_linked;"
           "DROP TABLE recent_registrations;"
           "DROP INDEX invite_codes_used_by;"
           "ALTER TABLE invite_codes DROP COLUMN used_by;"
           "ALTER TABLE space_invites DROP COLUMN needs_code;"
           "PRAGMA user_version=3;");
  svc.start();

  EXPECT_EQ(http_get(svc.url("/spaces"), ana_pc.device_token).body, ana_spaces);
  EXPECT_EQ(http_get(svc.url("/spaces/config?id=" + vault), lia_pc.device_token).body, config);
  EXPECT_EQ(http_get(svc.url("/status"), ana_pc.device_token).body, locks);
  for (const TestDevice* pc : {&ana_pc, &bob_pc, &lia_pc}) {
    EXPECT_EQ(http_get(svc.url("/devices"), pc->device_token).status, 200) << pc->person;
  }
  for (const TestAccount* a : {&ana, &bob, &lia}) EXPECT_FALSE(sign_in(svc, *a).empty()) << a->email;
  // The invitation to Bob's address reaches his account.
  json invites = json::parse(http_get(svc.url("/spaces/invites"), bob_pc.device_token).body)["invites"];
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["id"], vault);
  ASSERT_EQ(http_post_json(svc.url("/spaces/accept"), json{{"space_id", vault}}.dump(), bob_pc.device_token).status,
            200);
  EXPECT_EQ(http_get(svc.url("/spaces/config?id=" + vault), bob_pc.device_token).body, config);
  // Google: Lia's link stays; being first (or a code) linked nothing.
  EXPECT_EQ(as_google("lia@exemplo.com").status, 200);
  EXPECT_EQ(as_google("ana@exemplo.com").status, 403);
  EXPECT_EQ(as_google("bob@exemplo.com").status, 403);
  // Upgraded once: a restart finds it current.
  svc.restart();
  EXPECT_EQ(as_google("lia@exemplo.com").status, 200);
  EXPECT_EQ(http_get(svc.url("/devices"), bob_pc.device_token).status, 200);
}

}  // namespace
}  // namespace tovara::test
