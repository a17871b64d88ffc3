// The account interface against the real service: registration with the
// second factor, login, recovery, password reset, new recovery codes,
// Google sign-in, and the limit on failed attempts.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "accounts.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"
#include "support/temp_dir.h"
#include "support/totp.h"

namespace tovara::test {
namespace {

using nlohmann::json;

HttpReply post(const ControlService& svc, const std::string& path, const json& body) {
  return http_post_json(svc.url(path), body.dump());
}

json parse(const HttpReply& r) { return json::parse(r.body); }

// Moves an account's registration `seconds` into the past, straight in the
// service's database.
void age_registration(ControlService& svc, const std::string& email, int seconds) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((svc.data_dir() / "tovara-control.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "UPDATE accounts SET created_at = created_at - ?1 WHERE email = ?2", -1, &st, nullptr),
      SQLITE_OK);
  sqlite3_bind_int(st, 1, seconds);
  sqlite3_bind_text(st, 2, email.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

std::string sha256_hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

TEST(AuthFlow, FirstAccountNeedsNoInvitationAndSignsInWithTheConfirmationCode) {
  ControlService svc;
  HttpReply st = post(svc, "/auth/status", {{"email", "dona@exemplo.com"}});
  EXPECT_EQ(parse(st)["registered"], false);
  EXPECT_EQ(parse(st)["invited"], true);

  HttpReply reg = post(svc, "/auth/register",
                       {{"email", "dona@exemplo.com"}, {"password", "senha-forte"}, {"name", "Dona"}, {"code", ""}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string secret = parse(reg)["totp_secret"];
  std::string uri = parse(reg)["totp_uri"];
  EXPECT_NE(uri.find("otpauth://totp/"), std::string::npos);
  EXPECT_NE(uri.find("secret=" + secret), std::string::npos);

  // Not registered until the second factor is confirmed.
  EXPECT_EQ(parse(post(svc, "/auth/status", {{"email", "dona@exemplo.com"}}))["registered"], false);

  std::string code = totp_code(secret);
  HttpReply conf = post(svc, "/auth/totp-confirm", {{"email", "dona@exemplo.com"}, {"code", code}});
  ASSERT_EQ(conf.status, 200) << conf.body;
  auto codes = parse(conf)["recovery_codes"];
  ASSERT_EQ(codes.size(), 10u);
  for (const auto& c : codes) EXPECT_EQ(c.get<std::string>().size(), 9u) << c;

  // The page logs in with the very code that confirmed the factor.
  HttpReply login =
      post(svc, "/auth/login", {{"email", "dona@exemplo.com"}, {"password", "senha-forte"}, {"code", code}});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(parse(login)["ok"], true);
  EXPECT_FALSE(parse(login)["token"].get<std::string>().empty());

  st = post(svc, "/auth/status", {{"email", "DONA@exemplo.com "}});
  EXPECT_EQ(parse(st)["registered"], true);
  // A second e-mail may no longer register by default; the status does not
  // tell (it never tells who is invited), the registration does.
  st = post(svc, "/auth/status", {{"email", "outra@exemplo.com"}});
  EXPECT_EQ(parse(st)["registered"], false);
  EXPECT_EQ(parse(st)["invited"], true);
  EXPECT_EQ(post(svc, "/auth/register",
                 {{"email", "outra@exemplo.com"}, {"password", "senha-forte"}, {"name", ""}, {"code", ""}})
                .status,
            403);
}

TEST(AuthFlow, AnAbandonedFirstRegistrationDoesNotBlockTheService) {
  ControlService svc;
  // A first registration under a mistyped address is never confirmed...
  ASSERT_EQ(post(svc, "/auth/register",
                 {{"email", "dnoa@exemplo.com"}, {"password", "senha-forte"}, {"name", ""}, {"code", ""}})
                .status,
            200);
  // ...and the right address may still become the first account.
  EXPECT_EQ(parse(post(svc, "/auth/status", {{"email", "dona@exemplo.com"}}))["invited"], true);
  register_account(svc, "dona@exemplo.com");
  // The abandoned one can no longer be started again.
  EXPECT_EQ(post(svc, "/auth/register",
                 {{"email", "dnoa@exemplo.com"}, {"password", "senha-forte"}, {"name", ""}, {"code", ""}})
                .status,
            403);
}

TEST(AuthFlow, LaterAccountsNeedAnInvitation) {
  ControlService svc;
  TestAccount owner = register_account(svc, "dona@exemplo.com");
  TestDevice dev = pair_device(svc, owner);

  HttpReply refused = post(svc, "/auth/register",
                           {{"email", "b@exemplo.com"}, {"password", "senha-forte"}, {"name", "B"}, {"code", ""}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(parse(refused)["ok"], false);
  EXPECT_FALSE(parse(refused)["error"].get<std::string>().empty());

  // Through a space invitation: its sign-up code, for that address only, once.
  std::string space = create_space(svc, dev.device_token, "Proj", "compartilhado");
  HttpReply inv = http_post_json(svc.url("/spaces/invite"),
                                 json{{"email", "b@exemplo.com"}, {"space_id", space}}.dump(), dev.device_token);
  ASSERT_EQ(inv.status, 200) << inv.body;
  EXPECT_EQ(parse(inv)["has_account"], false);
  EXPECT_EQ(parse(inv)["mail_sent"], false);
  std::string code = parse(inv)["account_invite_code"];
  // The invitation alone lets nobody register the address.
  EXPECT_EQ(post(svc, "/auth/register",
                 {{"email", "b@exemplo.com"}, {"password", "senha-forte"}, {"name", "B"}, {"code", ""}})
                .status,
            403);
  EXPECT_EQ(post(svc, "/auth/register",
                 {{"email", "c@exemplo.com"}, {"password", "senha-forte"}, {"name", "C"}, {"code", code}})
                .status,
            403);
  TestAccount b = register_account(svc, "b@exemplo.com", kTestPassword, " " + code + " ");
  EXPECT_FALSE(b.totp_secret.empty());
  HttpReply again = post(svc, "/auth/register",
                         {{"email", "d@exemplo.com"}, {"password", "senha-forte"}, {"name", "D"}, {"code", code}});
  EXPECT_EQ(again.status, 403);

  // Through an invitation link.
  admit_email(svc, dev.device_token, "e@exemplo.com");
  register_account(svc, "e@exemplo.com");
}

TEST(AuthFlow, RecoveryReplacesTheFactorAndCodesAreSingleUse) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  ASSERT_FALSE(a.recovery_codes.empty());
  std::string rc = a.recovery_codes[0];

  HttpReply rec = post(svc, "/auth/recover", {{"email", a.email}, {"password", a.password}, {"code", rc}});
  ASSERT_EQ(rec.status, 200) << rec.body;
  std::string fresh = parse(rec)["totp_secret"];
  ASSERT_NE(fresh, a.totp_secret);

  // The old factor holds until the new one is confirmed.
  EXPECT_FALSE(sign_in(svc, a).empty());
  std::string code = totp_code(fresh);
  HttpReply conf = post(svc, "/auth/totp-confirm", {{"email", a.email}, {"code", code}});
  ASSERT_EQ(conf.status, 200) << conf.body;
  EXPECT_EQ(parse(conf)["recovery_codes"].size(), 10u);
  HttpReply login = post(svc, "/auth/login", {{"email", a.email}, {"password", a.password}, {"code", code}});
  EXPECT_EQ(login.status, 200) << login.body;

  // A used code, and every code of the replaced set, is refused.
  for (const auto& old : {a.recovery_codes[0], a.recovery_codes[1]}) {
    HttpReply r = post(svc, "/auth/recover", {{"email", a.email}, {"password", a.password}, {"code", old}});
    EXPECT_EQ(r.status, 401) << old;
  }
}

TEST(AuthFlow, PasswordResetWithTheSecondFactorThenLoginWithTheSameCode) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  std::string code = fresh_code(a);
  HttpReply reset =
      post(svc, "/auth/reset-password", {{"email", a.email}, {"code", code}, {"password", "nova-senha-1"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  // The old password is refused, and that refusal does not spend the
  // follow-up login that the reset granted.
  EXPECT_EQ(post(svc, "/auth/login", {{"email", a.email}, {"password", a.password}, {"code", code}}).status, 401);
  EXPECT_EQ(post(svc, "/auth/login", {{"email", a.email}, {"password", "nova-senha-1"}, {"code", code}}).status, 200);
}

TEST(AuthFlow, RegeneratedCodesReplaceTheOldOnes) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  HttpReply regen = post(svc, "/auth/regen-codes", {{"email", a.email}, {"code", fresh_code(a)}});
  ASSERT_EQ(regen.status, 200) << regen.body;
  auto fresh = parse(regen)["recovery_codes"];
  ASSERT_EQ(fresh.size(), 10u);
  EXPECT_EQ(
      post(svc, "/auth/recover", {{"email", a.email}, {"password", a.password}, {"code", a.recovery_codes[0]}}).status,
      401);
  // Typed in lower case and without the dash, a new code still counts.
  std::string typed = fresh[3].get<std::string>();
  typed.erase(typed.find('-'), 1);
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(post(svc, "/auth/recover", {{"email", a.email}, {"password", a.password}, {"code", typed}}).status, 200);
}

// The service behind a reverse proxy on this machine: the proxy reaches it
// on its Unix socket, and each source is the address the proxy names.
struct ProxiedService {
  explicit ProxiedService(std::vector<std::string> args)
      : socket((dir / "http.sock").string()), svc(with_socket(args)) {}
  std::vector<std::string> with_socket(std::vector<std::string> args) const {
    args.insert(args.end(), {"--listen-unix", socket});
    return args;
  }
  TempDir dir;
  std::string socket;
  ControlService svc;
};

HttpReply post_via(const std::string& socket, const ControlService& svc, const std::string& forwarded_for,
                   const std::string& path, const json& body) {
  HttpRequest rq;
  rq.method = "POST";
  rq.url = svc.url(path);
  rq.unix_socket = socket;
  rq.body = body.dump();
  rq.headers = {{"Content-Type", "application/json"}};
  if (!forwarded_for.empty()) rq.headers.emplace_back("X-Forwarded-For", forwarded_for);
  return http_request(rq);
}

// A request as the proxy passes it on for the client at `source`.
HttpReply post_from(const ProxiedService& p, const std::string& source, const std::string& path, const json& body) {
  return post_via(p.socket, p.svc, source, path, body);
}

struct RefusalCase {
  const char* name;
  const char* path;
  json body;
  int status;
};

TEST(AuthRefusals, EachIsAJsonRefusalWithItsStatus) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  std::string good = totp_code(a.totp_secret);
  std::string bad = good == "000000" ? "111111" : "000000";
  const RefusalCase cases[] = {
      {"status without e-mail", "/auth/status", json::object(), 400},
      {"status with a bad e-mail", "/auth/status", {{"email", "sem-arroba"}}, 400},
      {"register short password",
       "/auth/register",
       {{"email", "a@exemplo.com"}, {"password", "1234567"}, {"name", ""}, {"code", ""}},
       400},
      {"register taken e-mail",
       "/auth/register",
       {{"email", "a@exemplo.com"}, {"password", "12345678"}, {"name", ""}, {"code", ""}},
       409},
      {"register wrong code",
       "/auth/register",
       {{"email", "x@exemplo.com"}, {"password", "12345678"}, {"name", ""}, {"code", "NAOEXISTE"}},
       403},
      {"confirm without pending factor", "/auth/totp-confirm", {{"email", "a@exemplo.com"}, {"code", good}}, 401},
      {"confirm of an unknown e-mail", "/auth/totp-confirm", {{"email", "z@exemplo.com"}, {"code", good}}, 401},
      {"login wrong password", "/auth/login", {{"email", a.email}, {"password", "errada!!"}, {"code", good}}, 401},
      {"login wrong code", "/auth/login", {{"email", a.email}, {"password", a.password}, {"code", bad}}, 401},
      {"login unknown e-mail", "/auth/login", {{"email", "z@exemplo.com"}, {"password", "x"}, {"code", good}}, 401},
      {"login code of letters", "/auth/login", {{"email", a.email}, {"password", a.password}, {"code", "abcdef"}}, 401},
      {"login password not a string", "/auth/login", {{"email", a.email}, {"password", 12345678}, {"code", good}}, 400},
      {"recover wrong code",
       "/auth/recover",
       {{"email", a.email}, {"password", a.password}, {"code", "AAAA-AAAA"}},
       401},
      {"reset wrong code", "/auth/reset-password", {{"email", a.email}, {"code", bad}, {"password", "12345678"}}, 401},
      {"reset short password",
       "/auth/reset-password",
       {{"email", a.email}, {"code", good}, {"password", "curta"}},
       400},
      {"regen wrong code", "/auth/regen-codes", {{"email", a.email}, {"code", bad}}, 401},
      {"google not configured", "/auth/google", {{"code", "c"}, {"code_verifier", "v"}, {"redirect_uri", "r"}}, 503},
  };
  for (const auto& c : cases) {
    HttpReply r = post(svc, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.name << ": " << r.body;
    EXPECT_EQ(j["ok"], false) << c.name;
    EXPECT_TRUE(j["error"].is_string() && !j["error"].get<std::string>().empty()) << c.name;
  }
  // Bodies that are not JSON objects.
  for (const char* body : {"", "[]", "nao json", "{\"email\":"}) {
    HttpReply r = http_post_json(svc.url("/auth/status"), body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json_bool(r.body, "ok"), false) << body;
  }
}

// Strangers' wrong passwords make the account wait, but a right password
// with a current code gets in all the same, from any address; meanwhile
// what a failure tells is only that it failed (429, as for a refusal), and
// codes alone are refused. Codes tried with the right password make every
// right password wait, except where the account was signed into before.
TEST(AuthRefusals, WrongPasswordsNeverHoldTheRightOneWhileCodesWithItDo) {
  ProxiedService p({"--max-failures", "3", "--lockout-seconds", "600"});
  TestAccount a = register_account(p.svc, "a@exemplo.com");
  auto login = [&](const std::string& source, const std::string& password, const std::string& code) {
    return post_from(p, source, "/auth/login", {{"email", a.email}, {"password", password}, {"code", code}});
  };
  std::string bad = totp_code(a.totp_secret) == "000000" ? "111111" : "000000";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("192.0.2." + std::to_string(i + 1), "errada!!", bad).status, 401) << i;
  // The account waits: a wrong password is told nothing more, a code alone is not judged...
  EXPECT_EQ(login("192.0.2.9", "errada!!", bad).status, 429);
  EXPECT_EQ(login("192.0.2.10", a.password, bad).status, 429);
  EXPECT_EQ(post_from(p, "198.51.100.2", "/auth/regen-codes", {{"email", a.email}, {"code", totp_code(a.totp_secret)}})
                .status,
            429);
  // ...and the owner, on an address the account has never seen, is in.
  HttpReply in = login("198.51.100.1", a.password, fresh_code(a));
  EXPECT_EQ(in.status, 200) << in.body;

  // Someone who has the password tries codes: past the free ones, every
  // right password waits, the owner's on a new address too.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("203.0.113." + std::to_string(i + 1), a.password, bad).status, 401) << i;
  EXPECT_EQ(login("203.0.113.9", a.password, totp_code(a.totp_secret)).status, 429);
  // The address it was registered from is not held by the account's wait.
  EXPECT_EQ(post(p.svc, "/auth/login", {{"email", a.email}, {"password", a.password}, {"code", fresh_code(a)}}).status,
            200);
}

TEST(AuthRefusals, TheSecondFactorIsCountedAtConfirmationToo) {
  ControlService svc({"--max-failures", "2"});
  HttpReply reg = post(svc, "/auth/register",
                       {{"email", "a@exemplo.com"}, {"password", "senha-forte"}, {"name", ""}, {"code", ""}});
  std::string secret = parse(reg)["totp_secret"];
  std::string good = totp_code(secret);
  std::string bad = good == "000000" ? "111111" : "000000";
  EXPECT_EQ(post(svc, "/auth/totp-confirm", {{"email", "a@exemplo.com"}, {"code", bad}}).status, 401);
  EXPECT_EQ(post(svc, "/auth/totp-confirm", {{"email", "a@exemplo.com"}, {"code", bad}}).status, 401);
  EXPECT_EQ(post(svc, "/auth/totp-confirm", {{"email", "a@exemplo.com"}, {"code", good}}).status, 429);
}

TEST(Takeover, AnInvitedAddressIsRegisteredOnlyWithItsOwnSignupCode) {
  ControlService svc;
  TestAccount owner = register_account(svc, "dona@exemplo.com");
  TestDevice dev = pair_device(svc, owner);
  std::string space = create_space(svc, dev.device_token, TestSpace{"Cofre", "compartilhado", "nas", true, {"c"}, ""});
  HttpReply inv =
      http_post_json(svc.url("/spaces/invite"), json{{"email", "convidada@exemplo.com"}, {"space_id", space}}.dump(),
                     dev.device_token);
  ASSERT_EQ(inv.status, 200) << inv.body;
  std::string code = parse(inv)["account_invite_code"];
  HttpReply other = http_post_json(svc.url("/spaces/invite"),
                                   json{{"email", "outra@exemplo.com"}, {"space_id", space}}.dump(), dev.device_token);
  std::string other_code = parse(other)["account_invite_code"];

  // The status says the same of an invited address and of any other.
  EXPECT_EQ(parse(post(svc, "/auth/status", {{"email", "convidada@exemplo.com"}})),
            parse(post(svc, "/auth/status", {{"email", "ninguem@exemplo.com"}})));
  // A stranger who knows the address: no code, or a code issued for another address.
  for (const std::string& c : {std::string(), other_code, std::string("AAAAAAAAAA")}) {
    HttpReply r =
        post(svc, "/auth/register",
             {{"email", "convidada@exemplo.com"}, {"password", "senha-do-intruso"}, {"name", "X"}, {"code", c}});
    EXPECT_EQ(r.status, 403) << c << ": " << r.body;
  }
  // The invitee registers with her code; a stranger cannot replace that
  // pending registration, neither with no code nor with another's.
  HttpReply reg =
      post(svc, "/auth/register",
           {{"email", "convidada@exemplo.com"}, {"password", kTestPassword}, {"name", "C"}, {"code", code}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  for (const std::string& c : {std::string(), other_code, code}) {
    HttpReply r =
        post(svc, "/auth/register",
             {{"email", "convidada@exemplo.com"}, {"password", "senha-do-intruso"}, {"name", "X"}, {"code", c}});
    // To the stranger, the address is one without an invitation, as before
    // it was registered: the pending registration is not told.
    EXPECT_EQ(r.status, 403) << c << ": " << r.body;
  }
  // A day later, a registration left pending may be replaced, but not by a
  // stranger on the strength of the code its starter spent; she goes on.
  age_registration(svc, "convidada@exemplo.com", 86500);
  HttpReply late = post(svc, "/auth/register",
                        {{"email", "convidada@exemplo.com"}, {"password", "senha-do-intruso"}, {"name", "X"}});
  EXPECT_EQ(late.status, 403) << late.body;
  reg = post(svc, "/auth/register", {{"email", "convidada@exemplo.com"}, {"password", kTestPassword}, {"name", "C"}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  // Her own registration goes on to the space's key.
  TestAccount invitee{"convidada@exemplo.com", kTestPassword, parse(reg)["totp_secret"], {}};
  std::int64_t now = std::time(nullptr);
  ASSERT_EQ(
      post(svc, "/auth/totp-confirm", {{"email", invitee.email}, {"code", totp_code(invitee.totp_secret, now)}}).status,
      200);
  invitee.last_step = now / 30;
  invitee.followup = true;
  TestDevice d = pair_device(svc, invitee);
  ASSERT_EQ(http_post_json(svc.url("/spaces/accept"), json{{"space_id", space}}.dump(), d.device_token).status, 200);
  HttpReply cfg = http_get(svc.url("/spaces/config?id=" + space), d.device_token);
  EXPECT_EQ(cfg.status, 200) << cfg.body;
}

TEST(Takeover, ASecondFactorCodeIsSpentOnceBesidesThePagesOneFollowUpLogin) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  auto login = [&](const std::string& password, const std::string& code) {
    return post(svc, "/auth/login", {{"email", a.email}, {"password", password}, {"code", code}}).status;
  };
  // Confirmation, then the page's login with the same code: once.
  std::string confirm_code = totp_code(a.totp_secret, a.last_step * 30);
  EXPECT_EQ(login(a.password, confirm_code), 200);
  EXPECT_EQ(login(a.password, confirm_code), 401);

  // A code seen once at a login opens nothing more.
  std::string seen = fresh_code(a);
  EXPECT_EQ(login(a.password, seen), 200);
  EXPECT_EQ(login(a.password, seen), 401);
  EXPECT_EQ(post(svc, "/auth/reset-password", {{"email", a.email}, {"code", seen}, {"password", "roubada-123"}}).status,
            401);
  EXPECT_EQ(post(svc, "/auth/regen-codes", {{"email", a.email}, {"code", seen}}).status, 401);

  // Reset, then the page's login with the same code: once; no second reset.
  std::string reset_code = fresh_code(a);
  ASSERT_EQ(post(svc, "/auth/reset-password", {{"email", a.email}, {"code", reset_code}, {"password", "nova-senha-1"}})
                .status,
            200);
  EXPECT_EQ(
      post(svc, "/auth/reset-password", {{"email", a.email}, {"code", reset_code}, {"password", "outra-senha"}}).status,
      401);
  EXPECT_EQ(login("nova-senha-1", reset_code), 200);
  EXPECT_EQ(login("nova-senha-1", reset_code), 401);
  a.password = "nova-senha-1";

  // Recovery: the new factor's confirming code, then one login with it.
  HttpReply rec =
      post(svc, "/auth/recover", {{"email", a.email}, {"password", a.password}, {"code", a.recovery_codes[0]}});
  ASSERT_EQ(rec.status, 200) << rec.body;
  std::string fresh_secret = parse(rec)["totp_secret"];
  std::string code = totp_code(fresh_secret);
  ASSERT_EQ(post(svc, "/auth/totp-confirm", {{"email", a.email}, {"code", code}}).status, 200);
  EXPECT_EQ(login(a.password, code), 200);
  EXPECT_EQ(login(a.password, code), 401);
}

// An account holder invites another account's address, typed at its
// registration (a link admitted it), to a space of her own: the invitation
// goes to that account and she gets no code; a code she got for the address
// before it had an account registers nothing now. The other account keeps
// its devices, login, recovery codes and spaces, and nothing of it reaches her.
TEST(AnAddressIsItsFirstAccounts, NoCodeOrRegistrationTakesAnAccountOver) {
  ControlService svc;
  TestAccount dona = register_account(svc, "dona@exemplo.com");
  TestDevice dona_pc = pair_device(svc, dona);
  TestAccount eve = register_invited_account(svc, dona_pc.device_token, "eva@exemplo.com");
  TestDevice eve_pc = pair_device(svc, eve);
  std::string bait = create_space(svc, eve_pc.device_token, "Isca", "compartilhado");
  auto invite = [&](const std::string& space) {
    HttpReply r = http_post_json(svc.url("/spaces/invite"),
                                 json{{"email", "bob@exemplo.com"}, {"space_id", space}}.dump(), eve_pc.device_token);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r);
  };
  // A code for the address while nobody holds it.
  std::string early_code = invite(bait)["account_invite_code"];

  admit_email(svc, dona_pc.device_token, "bob@exemplo.com");
  TestAccount bob = register_account(svc, "bob@exemplo.com");
  TestDevice bob_pc = pair_device(svc, bob);
  std::string vault =
      create_space(svc, bob_pc.device_token, TestSpace{"Cofre", "compartilhado", "nas", true, {"c"}, ""});
  ASSERT_EQ(
      http_post_json(svc.url("/claim"), json{{"product", vault + "::plano.txt"}}.dump(), bob_pc.device_token).status,
      200);
  std::string spaces_before = http_get(svc.url("/spaces"), bob_pc.device_token).body;
  std::string status_before = http_get(svc.url("/status"), bob_pc.device_token).body;

  // Invited again, now that the address has an account: to that account, no code.
  json again = invite(create_space(svc, eve_pc.device_token, "Outra isca", "compartilhado"));
  EXPECT_EQ(again["has_account"], true);
  EXPECT_TRUE(again["account_invite_code"].is_null());
  // Whatever code comes: "já tem conta".
  for (const std::string& c : {early_code, std::string(), std::string("AAAAAAAAAA")}) {
    HttpReply r = post(svc, "/auth/register",
                       {{"email", "bob@exemplo.com"}, {"password", "senha-da-eva-1"}, {"name", "Bob"}, {"code", c}});
    EXPECT_EQ(r.status, 409) << c << ": " << r.body;
    EXPECT_NE(parse(r)["error"].get<std::string>().find("já tem conta"), std::string::npos) << r.body;
    EXPECT_FALSE(parse(r).contains("totp_secret")) << r.body;
  }
  // Nothing of Bob's reaches her: no login, no factor to confirm, no key.
  EXPECT_EQ(post(svc, "/auth/login",
                 {{"email", "bob@exemplo.com"}, {"password", "senha-da-eva-1"}, {"code", totp_code(bob.totp_secret)}})
                .status,
            401);
  EXPECT_EQ(
      post(svc, "/auth/totp-confirm", {{"email", "bob@exemplo.com"}, {"code", totp_code(bob.totp_secret)}}).status,
      401);
  EXPECT_EQ(http_get(svc.url("/spaces/config?id=" + vault), eve_pc.device_token).status, 404);
  // Bob's account is as it was: device, spaces, locks, login, recovery codes.
  HttpReply devices = http_get(svc.url("/devices"), bob_pc.device_token);
  ASSERT_EQ(devices.status, 200) << devices.body;
  EXPECT_EQ(parse(devices)["devices"].size(), 1u);
  EXPECT_EQ(http_get(svc.url("/spaces"), bob_pc.device_token).body, spaces_before);
  EXPECT_EQ(http_get(svc.url("/status"), bob_pc.device_token).body, status_before);
  EXPECT_FALSE(sign_in(svc, bob).empty());
  HttpReply rec = post(svc, "/auth/recover",
                       {{"email", bob.email}, {"password", bob.password}, {"code", bob.recovery_codes.back()}});
  EXPECT_EQ(rec.status, 200) << rec.body;
}

// An invitation made to an address while it had no account came with a
// sign-up code for the person invited: it reaches the account that a code
// of that inviter's registered, never one that someone registered first
// with a code of her own (whose invited person then hears "já tem conta").
TEST(AnAddressIsItsFirstAccounts, AnInvitationMadeBeforeTheAddressHadAnAccountReachesOnlyItsInvitersCode) {
  ControlService svc;
  TestAccount dona = register_account(svc, "dona@exemplo.com");
  TestDevice dona_pc = pair_device(svc, dona);
  TestDevice eve_pc = pair_device(svc, register_invited_account(svc, dona_pc.device_token, "eva@exemplo.com"));
  std::string vault = create_space(svc, dona_pc.device_token, TestSpace{"Cofre", "compartilhado", "nas", true, {}, ""});
  auto invite = [&](const std::string& email) {
    HttpReply r = http_post_json(svc.url("/spaces/invite"), json{{"email", email}, {"space_id", vault}}.dump(),
                                 dona_pc.device_token);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r);
  };
  std::string bobs_code = invite("bob@exemplo.com")["account_invite_code"];
  std::string carlas_code = invite("carla@exemplo.com")["account_invite_code"];

  // Eve registers Bob's address first, with a code of her own.
  std::string eves_code = signup_code(svc, eve_pc.device_token, "bob@exemplo.com");
  TestDevice fake_pc = pair_device(svc, register_account(svc, "bob@exemplo.com", "senha-da-eva-1", eves_code));
  EXPECT_EQ(parse(http_get(svc.url("/spaces/invites"), fake_pc.device_token))["invites"].size(), 0u);
  EXPECT_EQ(http_post_json(svc.url("/spaces/accept"), json{{"space_id", vault}}.dump(), fake_pc.device_token).status,
            404);
  EXPECT_EQ(http_get(svc.url("/spaces/config?id=" + vault), fake_pc.device_token).status, 404);
  HttpReply bob =
      post(svc, "/auth/register",
           {{"email", "bob@exemplo.com"}, {"password", kTestPassword}, {"name", "Bob"}, {"code", bobs_code}});
  EXPECT_EQ(bob.status, 409) << bob.body;

  // Carla registers with Dona's code: the invitation reaches her.
  TestDevice carla_pc = pair_device(svc, register_account(svc, "carla@exemplo.com", kTestPassword, carlas_code));
  json invites = parse(http_get(svc.url("/spaces/invites"), carla_pc.device_token))["invites"];
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["id"], vault);
  ASSERT_EQ(http_post_json(svc.url("/spaces/accept"), json{{"space_id", vault}}.dump(), carla_pc.device_token).status,
            200);
  EXPECT_EQ(http_get(svc.url("/spaces/config?id=" + vault), carla_pc.device_token).status, 200);
}

// An account a link admitted is its address's like any other: an invitation
// by e-mail reaches it, and it accepts.
TEST(AnAddressIsItsFirstAccounts, AnAccountAdmittedByALinkReceivesItsInvitations) {
  ControlService svc;
  TestAccount dona = register_account(svc, "dona@exemplo.com");
  TestDevice dona_pc = pair_device(svc, dona);
  admit_email(svc, dona_pc.device_token, "carla@exemplo.com");
  TestDevice carla_pc = pair_device(svc, register_account(svc, "carla@exemplo.com"));
  std::string space = create_space(svc, dona_pc.device_token, TestSpace{"Cofre", "compartilhado", "nas", true, {}, ""});
  HttpReply inv =
      http_post_json(svc.url("/spaces/invite"), json{{"email", "carla@exemplo.com"}, {"space_id", space}}.dump(),
                     dona_pc.device_token);
  ASSERT_EQ(inv.status, 200) << inv.body;
  EXPECT_EQ(parse(inv)["has_account"], true);
  EXPECT_TRUE(parse(inv)["account_invite_code"].is_null());
  json invites = parse(http_get(svc.url("/spaces/invites"), carla_pc.device_token))["invites"];
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["id"], space);
  EXPECT_EQ(invites[0]["invited_by"], "dona@exemplo.com");
  ASSERT_EQ(http_post_json(svc.url("/spaces/accept"), json{{"space_id", space}}.dump(), carla_pc.device_token).status,
            200);
  HttpReply cfg = http_get(svc.url("/spaces/config?id=" + space), carla_pc.device_token);
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  EXPECT_FALSE(parse(cfg)["crypt_key"].get<std::string>().empty());
}

TEST(Guessing, EachSourceIsThrottledOnItsOwn) {
  ProxiedService p({"--max-failures", "3"});
  const ControlService& svc = p.svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  // One source guesses at addresses that have no account...
  for (int i = 0; i < 3; ++i) {
    json body = {{"email", "z" + std::to_string(i) + "@exemplo.com"}, {"password", "x"}, {"code", "000000"}};
    EXPECT_EQ(post_from(p, "192.0.2.1", "/auth/login", body).status, 401) << i;
  }
  // ...and now waits, even with the right credentials of a real account,
  json right = {{"email", a.email}, {"password", a.password}, {"code", fresh_code(a)}};
  EXPECT_EQ(post_from(p, "192.0.2.1", "/auth/login", right).status, 429);
  // while another source is not held back, and neither is the account.
  EXPECT_EQ(post_from(p, "192.0.2.2", "/auth/login", right).status, 200);
}

TEST(Guessing, ParallelWrongLoginsAreCountedBeforeTheyAreJudged) {
  ProxiedService p({"--max-failures", "10", "--threads", "40"});
  const ControlService& svc = p.svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  constexpr int kAttempts = 32;
  std::vector<long> statuses(kAttempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&, i] {
      json body = {{"email", a.email}, {"password", "errada-" + std::to_string(i)}, {"code", "000000"}};
      statuses[i] = post_from(p, "198.51.100." + std::to_string(i + 1), "/auth/login", body).status;
    });
  }
  for (auto& t : threads) t.join();
  // Ten are judged, then the account waits 1 s, then 2 s: a slow machine may
  // see one or two more judged, never the many that a count after the check
  // lets through.
  auto judged = std::count(statuses.begin(), statuses.end(), 401L);
  EXPECT_GE(judged, 10);
  EXPECT_LE(judged, 12);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429L), kAttempts - judged);
}

// Every failure counts for the account: past the free ones, a code alone
// (reset, new codes) waits. A right password waits only when codes were
// tried with it: a recovery code with the right password counts so, a
// wrong password never does.
TEST(Guessing, EveryKindOfWrongAttemptCountsForTheAccount) {
  struct Case {
    const char* name;
    const char* path;
    json wrong;
    int owner_login;  // the owner's login from a third address, afterwards
  } cases[] = {
      {"recovery code", "/auth/recover", {{"password", kTestPassword}, {"code", "AAAA-AAAA"}}, 429},
      {"recovery password", "/auth/recover", {{"password", "errada!!"}, {"code", "AAAA-AAAA"}}, 200},
      {"reset code", "/auth/reset-password", {{"code", "000000"}, {"password", "nova-senha-1"}}, 200},
      {"regen code", "/auth/regen-codes", {{"code", "000000"}}, 200},
      {"login", "/auth/login", {{"password", "errada!!"}, {"code", "000000"}}, 200},
  };
  for (const auto& c : cases) {
    ProxiedService p({"--max-failures", "2"});
    const ControlService& svc = p.svc;
    TestAccount a = register_account(svc, "a@exemplo.com");
    // Two sources guess once each: the account waits now.
    for (const char* source : {"203.0.113.1", "203.0.113.2"}) {
      json body = c.wrong;
      body["email"] = a.email;
      HttpReply r = post_from(p, source, c.path, body);
      EXPECT_EQ(r.status, 401) << c.name << ": " << r.body;
    }
    EXPECT_EQ(post_from(p, "203.0.113.3", "/auth/regen-codes", {{"email", a.email}, {"code", "000000"}}).status, 429)
        << c.name;
    json right = {{"email", a.email}, {"password", a.password}, {"code", fresh_code(a)}};
    EXPECT_EQ(post_from(p, "203.0.113.3", "/auth/login", right).status, c.owner_login) << c.name;
  }
}

TEST(Forwarding, TheClientIsTheProxysOwnEntryAndNeverWhatADirectClientSays) {
  ProxiedService p({"--max-failures", "2"});
  auto wrong = [](int i) {
    return json{{"email", "z" + std::to_string(i) + "@exemplo.com"}, {"password", "x"}, {"code", "000000"}};
  };
  // Through the proxy: entries before its own are the client's word.
  EXPECT_EQ(post_from(p, "10.0.0.1, 192.0.2.1", "/auth/login", wrong(0)).status, 401);
  EXPECT_EQ(post_from(p, "10.0.0.2,192.0.2.1", "/auth/login", wrong(1)).status, 401);
  EXPECT_EQ(post_from(p, "10.0.0.3, 192.0.2.1", "/auth/login", wrong(2)).status, 429);
  EXPECT_EQ(post_from(p, "192.0.2.2", "/auth/login", wrong(3)).status, 401);  // another client

  // A client that connects itself names any address it likes, in vain.
  auto direct = [&](const std::string& claimed, int i) {
    HttpRequest rq;
    rq.method = "POST";
    rq.url = p.svc.url("/auth/login");
    rq.body = wrong(i).dump();
    rq.headers = {{"Content-Type", "application/json"}, {"X-Forwarded-For", claimed}};
    return http_request(rq).status;
  };
  EXPECT_EQ(direct("198.51.100.1", 4), 401);
  EXPECT_EQ(direct("198.51.100.2", 5), 401);
  EXPECT_EQ(direct("198.51.100.3", 6), 429);
}

TEST(Forwarding, OnlyAProxyPeerIsBelievedAndOnlyForItsLastEntry) {
  service::Settings settings;
  settings.trusted_proxies = {"192.0.2.10"};
  struct {
    const char* peer;
    const char* forwarded;
    const char* client;
  } cases[] = {
      {"192.0.2.10", "198.51.100.1", "198.51.100.1"},
      {"192.0.2.10", "203.0.113.9, 198.51.100.1", "198.51.100.1"},
      {"192.0.2.10", "", "192.0.2.10"},
      {"192.0.2.10", "198.51.100.1, ", "192.0.2.10"},
      {"unix", "203.0.113.9,198.51.100.1", "198.51.100.1"},
      {"unix", "", "unix"},
      {"192.0.2.11", "198.51.100.1", "192.0.2.11"},
      {"127.0.0.1", "198.51.100.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::client_address(settings, c.peer, c.forwarded), c.client) << c.peer << " / " << c.forwarded;
  }
}

TEST(Guessing, LookingUpWhichEmailsHaveAnAccountIsCountedPerAddress) {
  ProxiedService p({"--max-failures", "2"});
  TestAccount a = register_account(p.svc, "a@exemplo.com");
  auto status = [&](const std::string& source, const std::string& email) {
    return post_from(p, source, "/auth/status", {{"email", email}}).status;
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(status("192.0.2.1", "n" + std::to_string(i) + "@exemplo.com"), 200) << i;
  EXPECT_EQ(status("192.0.2.1", a.email), 429);
  EXPECT_EQ(status("192.0.2.2", a.email), 200);  // another address is on its own
  // The page's own road, a look-up then the sign-in, costs nothing.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(status("192.0.2.3", a.email), 200) << i;
    json right = {{"email", a.email}, {"password", a.password}, {"code", fresh_code(a)}};
    ASSERT_EQ(post_from(p, "192.0.2.3", "/auth/login", right).status, 200) << i;
  }
  EXPECT_EQ(status("192.0.2.3", a.email), 200);
}

// Each question about an address counts for the client as a look-up does,
// whatever it answers: a registration (with a code or without), an
// invitation link's form and an invitation to a space (which tells whether
// the address has an account), as /auth/status.
TEST(Guessing, EveryQuestionAboutAnAddressIsCountedAsALookUp) {
  ProxiedService p({"--max-failures", "2", "--max-invites", "2"});
  TestAccount a = register_account(p.svc, "a@exemplo.com");
  TestDevice pc = pair_device(p.svc, a);
  HttpReply made = http_post_json(p.svc.url("/invites/link"), R"({"expires_days":1,"max_uses":100})", pc.device_token);
  std::string url = parse(made)["url"];
  std::string link_path = url.substr(url.find("/i/"));
  std::string space = create_space(p.svc, pc.device_token, "Equipe", "compartilhado");
  struct Case {
    const char* name;
    std::function<HttpReply(const std::string& source, const std::string& email)> ask;
  } cases[] = {
      {"registration without a code",
       [&](const std::string& source, const std::string& email) {
         return post_from(p, source, "/auth/register",
                          {{"email", email}, {"password", "senha-forte"}, {"name", ""}, {"code", ""}});
       }},
      {"registration with a code",
       [&](const std::string& source, const std::string& email) {
         return post_from(p, source, "/auth/register",
                          {{"email", email}, {"password", "senha-forte"}, {"name", ""}, {"code", "AAAAAAAAAA"}});
       }},
      {"invitation link",
       [&](const std::string& source, const std::string& email) {
         return post_via(p.socket, p.svc, source, link_path, {{"email", email}});
       }},
      {"invitation to a space",
       [&](const std::string& source, const std::string& email) {
         HttpRequest rq;
         rq.method = "POST";
         rq.url = p.svc.url("/spaces/invite");
         rq.unix_socket = p.socket;
         rq.body = json{{"email", email}, {"space_id", space}}.dump();
         rq.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + pc.device_token},
                       {"X-Forwarded-For", source}};
         return http_request(rq);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string source = "192.0.2." + std::to_string(++n);
    for (int i = 0; i < 2; ++i) {
      HttpReply r = c.ask(source, "n" + std::to_string(i) + "@exemplo.com");
      EXPECT_NE(r.status, 429) << c.name << " " << i << ": " << r.body;
    }
    // The third address asked about, one with an account: refused unasked.
    HttpReply r = c.ask(source, a.email);
    EXPECT_EQ(r.status, 429) << c.name << ": " << r.body;
  }
}

// Registrations are bounded in time: 50 an hour from one address (an
// office behind one address registers its people the same day), and 50 an
// hour with the sign-up codes of one inviter, from however many addresses.
TEST(Registrations, FromOneAddressAndWithOneInvitersCodesFiftyAnHour) {
  // Look-ups are not what this is about: the test's own invitations are free.
  ProxiedService p({"--max-failures", "1000"});
  TestAccount owner = register_account(p.svc, "dona@exemplo.com");
  TestDevice pc = pair_device(p.svc, owner);
  auto registration = [&](const std::string& source, const std::string& email, const std::string& code) {
    return post_from(p, source, "/auth/register",
                     {{"email", email}, {"password", "senha-forte"}, {"name", "P"}, {"code", code}});
  };
  // One office, its people admitted by a link.
  HttpReply made = http_post_json(p.svc.url("/invites/link"), R"({"expires_days":1,"max_uses":100})", pc.device_token);
  std::string url = parse(made)["url"];
  for (int i = 0; i <= 50; ++i) {
    ASSERT_EQ(http_post_json(url, json{{"email", "p" + std::to_string(i) + "@exemplo.com"}}.dump()).status, 200) << i;
  }
  for (int i = 0; i < 50; ++i) {
    HttpReply r = registration("203.0.113.7", "p" + std::to_string(i) + "@exemplo.com", "");
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  HttpReply over = registration("203.0.113.7", "p50@exemplo.com", "");
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_NE(parse(over)["error"].get<std::string>().find("cadastros demais deste endereço"), std::string::npos)
      << over.body;
  EXPECT_EQ(registration("203.0.113.8", "p50@exemplo.com", "").status, 200);  // another address is on its own

  // One inviter's codes, each used from an address of its own.
  std::string space = create_space(p.svc, pc.device_token, "Equipe", "compartilhado");
  std::vector<std::string> codes;
  for (int i = 0; i <= 50; ++i) {
    HttpReply inv = http_post_json(
        p.svc.url("/spaces/invite"),
        json{{"email", "c" + std::to_string(i) + "@exemplo.com"}, {"space_id", space}}.dump(), pc.device_token);
    ASSERT_EQ(inv.status, 200) << inv.body;
    codes.push_back(parse(inv)["account_invite_code"]);
  }
  for (int i = 0; i < 50; ++i) {
    HttpReply r = registration("198.51.100." + std::to_string(i + 1), "c" + std::to_string(i) + "@exemplo.com",
                               codes[static_cast<std::size_t>(i)]);
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  over = registration("198.51.100.200", "c50@exemplo.com", codes[50]);
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_NE(parse(over)["error"].get<std::string>().find("cadastros demais com os convites desta conta"),
            std::string::npos)
      << over.body;
}

// The per-address counts are written while the service runs, every
// --save-counts-seconds (30 by default) when they changed: a SIGKILL (or an
// OOM kill) forgets at most that much.
TEST(Guessing, ASigkillForgetsAtMostTheLastSavingPeriodOfTheCounts) {
  ControlService svc({"--max-failures", "3", "--save-counts-seconds", "1"});
  // An address without an account: only the address's count holds.
  json wrong = {{"email", "ninguem@exemplo.com"}, {"password", "senha-errada"}, {"code", "000000"}};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post(svc, "/auth/login", wrong).status, 401) << i;
  // Past the wait the third one set, and past a save.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(::kill(svc.pid(), SIGKILL), 0);
  svc.stop();
  svc.start();
  // Remembered: one more failure, and the next attempt waits.
  EXPECT_EQ(post(svc, "/auth/login", wrong).status, 401);
  EXPECT_EQ(post(svc, "/auth/login", wrong).status, 429);
}

// Counts read back are no larger than the service writes them: a row that
// says otherwise (a count past every wait, a wait of ages, a last attempt
// in the future) holds the address no longer than its longest wait.
TEST(Guessing, CountsReadBackAreNoLargerThanTheServiceWritesThem) {
  ControlService svc({"--max-failures", "3", "--lockout-seconds", "2"});
  svc.stop();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((svc.data_dir() / "tovara-control.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db,
                           "INSERT INTO source_counts VALUES ('127.0.0.1', 9223372036854775807, "
                           "4000000000000000000, 9223372036854775807, 4000000000000000000, 4000000000000000000)",
                           nullptr, nullptr, &err),
              SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  svc.start();
  json wrong = {{"email", "ninguem@exemplo.com"}, {"password", "senha-errada"}, {"code", "000000"}};
  EXPECT_EQ(post(svc, "/auth/login", wrong).status, 429);
  EXPECT_EQ(post(svc, "/auth/status", {{"email", "outra@exemplo.com"}}).status, 429);
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  EXPECT_EQ(post(svc, "/auth/login", wrong).status, 401);
  EXPECT_EQ(post(svc, "/auth/status", {{"email", "outra@exemplo.com"}}).status, 200);
}

// Every way in that was opened before a reset ends with it: devices and
// unspent sign-in tokens. The page pairs its own device again with the one
// login the reset grants.
TEST(AccessAfterAReset, APasswordResetEndsEveryDevice) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice before = pair_device(svc, a, "Antes");
  ASSERT_EQ(http_get(svc.url("/devices"), before.device_token).status, 200);
  std::string code = fresh_code(a);
  ASSERT_EQ(
      post(svc, "/auth/reset-password", {{"email", a.email}, {"code", code}, {"password", "nova-senha-1"}}).status,
      200);
  EXPECT_EQ(http_get(svc.url("/devices"), before.device_token).status, 401);
  EXPECT_EQ(http_get(svc.url("/status"), before.device_token).status, 401);

  HttpReply login = post(svc, "/auth/login", {{"email", a.email}, {"password", "nova-senha-1"}, {"code", code}});
  ASSERT_EQ(login.status, 200) << login.body;
  TestDevice again = pair_with_token(svc, parse(login)["token"], "De novo");
  HttpReply list = http_get(svc.url("/devices"), again.device_token);
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(parse(list)["devices"].size(), 1u) << list.body;
  EXPECT_EQ(parse(list)["devices"][0]["name"], "De novo");
}

TEST(AccessAfterAReset, ARecoveryEndsEveryDeviceAndSignInToken) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice before = pair_device(svc, a, "Antes");
  std::string unspent = sign_in(svc, a);

  HttpReply rec =
      post(svc, "/auth/recover", {{"email", a.email}, {"password", a.password}, {"code", a.recovery_codes[0]}});
  ASSERT_EQ(rec.status, 200) << rec.body;
  EXPECT_EQ(http_get(svc.url("/devices"), before.device_token).status, 401);
  HttpRequest pair;
  pair.method = "POST";
  pair.url = svc.url("/devices/pair");
  pair.body = R"({"name":"Intruso"})";
  pair.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + unspent}};
  EXPECT_EQ(http_request(pair).status, 401);

  // The new factor confirmed, its code signs in once and pairs this device again.
  std::string code = totp_code(parse(rec)["totp_secret"]);
  ASSERT_EQ(post(svc, "/auth/totp-confirm", {{"email", a.email}, {"code", code}}).status, 200);
  HttpReply login = post(svc, "/auth/login", {{"email", a.email}, {"password", a.password}, {"code", code}});
  ASSERT_EQ(login.status, 200) << login.body;
  TestDevice again = pair_with_token(svc, parse(login)["token"], "De novo");
  EXPECT_EQ(http_get(svc.url("/devices"), again.device_token).status, 200);
}

TEST(SecretsAtRest, TheDatabaseFileAloneYieldsNoWorkingSecret) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice dev = pair_device(svc, a);
  std::string space = create_space(svc, dev.device_token, "Proj", "compartilhado");
  HttpReply inv = http_post_json(svc.url("/spaces/invite"),
                                 json{{"email", "b@exemplo.com"}, {"space_id", space}}.dump(), dev.device_token);
  std::string signup = parse(inv)["account_invite_code"];

  // The key is a file of its own beside the data folder, readable by the service alone.
  std::filesystem::path key = svc.data_dir().string() + ".key";
  ASSERT_TRUE(std::filesystem::exists(key));
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Nothing in the database file is a secret or the bare digest of one.
  svc.stop();
  std::string db = read_file(svc.data_dir() / "tovara-control.db");
  std::string normalized_code = a.recovery_codes[0].substr(0, 4) + a.recovery_codes[0].substr(5);
  for (const std::string& secret :
       {a.totp_secret, normalized_code, signup, sha256_hex(normalized_code), sha256_hex(signup)}) {
    EXPECT_EQ(db.find(secret), std::string::npos) << secret;
  }

  // With the database but another key, the right code no longer signs in.
  std::filesystem::rename(key, key.string() + ".saved");
  svc.start();
  json body = {{"email", a.email}, {"password", a.password}, {"code", fresh_code(a)}};
  EXPECT_EQ(post(svc, "/auth/login", body).status, 401);
  svc.stop();
  std::filesystem::rename(key.string() + ".saved", key);
  svc.start();
  EXPECT_EQ(post(svc, "/auth/login", body).status, 200);  // the refused code was never spent
}

}  // namespace
}  // namespace tovara::test
