// The account interface against the real service: registration with the
// second factor, login, recovery, password reset, new recovery codes,
// Google sign-in, and the limit on failed attempts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
  // A second e-mail is no longer invited by default.
  st = post(svc, "/auth/status", {{"email", "outra@exemplo.com"}});
  EXPECT_EQ(parse(st)["registered"], false);
  EXPECT_EQ(parse(st)["invited"], false);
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
  // The abandoned one can no longer be completed.
  EXPECT_EQ(parse(post(svc, "/auth/status", {{"email", "dnoa@exemplo.com"}}))["invited"], false);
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

  // Through a space invitation: the e-mail is admitted, and the sign-up code works for another address.
  std::string space = create_space(svc, dev.device_token, "Proj", "compartilhado");
  HttpReply inv = http_post_json(svc.url("/spaces/invite"),
                                 json{{"email", "b@exemplo.com"}, {"space_id", space}}.dump(), dev.device_token);
  ASSERT_EQ(inv.status, 200) << inv.body;
  EXPECT_EQ(parse(inv)["has_account"], false);
  EXPECT_EQ(parse(inv)["mail_sent"], false);
  std::string code = parse(inv)["account_invite_code"];
  EXPECT_EQ(parse(post(svc, "/auth/status", {{"email", "b@exemplo.com"}}))["invited"], true);
  register_account(svc, "b@exemplo.com");

  TestAccount c = register_account(svc, "c@exemplo.com", kTestPassword, " " + code + " ");
  EXPECT_FALSE(c.totp_secret.empty());
  // The code is single use.
  HttpReply again = post(svc, "/auth/register",
                         {{"email", "d@exemplo.com"}, {"password", "senha-forte"}, {"name", "D"}, {"code", code}});
  EXPECT_EQ(again.status, 403);

  // Through an invitation link.
  admit_email(svc, dev.device_token, "e@exemplo.com");
  EXPECT_EQ(parse(post(svc, "/auth/status", {{"email", "e@exemplo.com"}}))["invited"], true);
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
  std::string code = totp_code(a.totp_secret);
  HttpReply reset = post(svc, "/auth/reset-password", {{"email", a.email}, {"code", code}, {"password", "nova-senha-1"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(post(svc, "/auth/login", {{"email", a.email}, {"password", a.password}, {"code", code}}).status, 401);
  EXPECT_EQ(post(svc, "/auth/login", {{"email", a.email}, {"password", "nova-senha-1"}, {"code", code}}).status, 200);
}

TEST(AuthFlow, RegeneratedCodesReplaceTheOldOnes) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  HttpReply regen = post(svc, "/auth/regen-codes", {{"email", a.email}, {"code", totp_code(a.totp_secret)}});
  ASSERT_EQ(regen.status, 200) << regen.body;
  auto fresh = parse(regen)["recovery_codes"];
  ASSERT_EQ(fresh.size(), 10u);
  EXPECT_EQ(post(svc, "/auth/recover", {{"email", a.email}, {"password", a.password}, {"code", a.recovery_codes[0]}})
                .status,
            401);
  // Typed in lower case and without the dash, a new code still counts.
  std::string typed = fresh[3].get<std::string>();
  typed.erase(typed.find('-'), 1);
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(post(svc, "/auth/recover", {{"email", a.email}, {"password", a.password}, {"code", typed}}).status, 200);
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
      {"register short password", "/auth/register",
       {{"email", "a@exemplo.com"}, {"password", "1234567"}, {"name", ""}, {"code", ""}}, 400},
      {"register taken e-mail", "/auth/register",
       {{"email", "a@exemplo.com"}, {"password", "12345678"}, {"name", ""}, {"code", ""}}, 409},
      {"register wrong code", "/auth/register",
       {{"email", "x@exemplo.com"}, {"password", "12345678"}, {"name", ""}, {"code", "NAOEXISTE"}}, 403},
      {"confirm without pending factor", "/auth/totp-confirm", {{"email", "a@exemplo.com"}, {"code", good}}, 400},
      {"login wrong password", "/auth/login", {{"email", a.email}, {"password", "errada!!"}, {"code", good}}, 401},
      {"login wrong code", "/auth/login", {{"email", a.email}, {"password", a.password}, {"code", bad}}, 401},
      {"login unknown e-mail", "/auth/login", {{"email", "z@exemplo.com"}, {"password", "x"}, {"code", good}}, 401},
      {"login code of letters", "/auth/login", {{"email", a.email}, {"password", a.password}, {"code", "abcdef"}}, 401},
      {"login password not a string", "/auth/login", {{"email", a.email}, {"password", 12345678}, {"code", good}}, 400},
      {"recover wrong code", "/auth/recover", {{"email", a.email}, {"password", a.password}, {"code", "AAAA-AAAA"}}, 401},
      {"reset wrong code", "/auth/reset-password", {{"email", a.email}, {"code", bad}, {"password", "12345678"}}, 401},
      {"reset short password", "/auth/reset-password", {{"email", a.email}, {"code", good}, {"password", "curta"}}, 400},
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

TEST(AuthRefusals, RepeatedFailuresLockTheAccountEvenForTheRightPassword) {
  ControlService svc({"--max-failures", "3", "--lockout-seconds", "600"});
  TestAccount a = register_account(svc, "a@exemplo.com");
  for (int i = 0; i < 3; ++i) {
    HttpReply r = post(svc, "/auth/login", {{"email", a.email}, {"password", "errada!!"}, {"code", "000000"}});
    EXPECT_EQ(r.status, 401) << i;
  }
  HttpReply locked = post(svc, "/auth/login",
                          {{"email", a.email}, {"password", a.password}, {"code", totp_code(a.totp_secret)}});
  EXPECT_EQ(locked.status, 429) << locked.body;
  // Codes are locked out too.
  EXPECT_EQ(post(svc, "/auth/regen-codes", {{"email", a.email}, {"code", totp_code(a.totp_secret)}}).status, 429);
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

}  // namespace
}  // namespace tovara::test
