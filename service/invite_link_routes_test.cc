// Invitation links against the real service: creation, the page behind a
// link, admitting an e-mail, uses and validity.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"

namespace tovara::test {
namespace {

using nlohmann::json;

struct Owner : ::testing::Test {
  ControlService svc;
  TestAccount ana = register_account(svc, "ana@exemplo.com");
  TestDevice pc = pair_device(svc, ana);

  HttpReply make_link(const json& body) {
    return http_post_json(svc.url("/invites/link"), body.dump(), pc.device_token);
  }
  std::string link(int uses, int days) {
    HttpReply r = make_link({{"expires_days", days}, {"max_uses", uses}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json_string(r.body, "url").value_or("");
  }
  // Whether the address may register without a sign-up code (asked by
  // registering; a registration let in is completed later by the test's
  // own register_account, with the same password).
  bool invited(const std::string& email) {
    HttpReply r =
        http_post_json(svc.url("/auth/register"),
                       json{{"email", email}, {"password", kTestPassword}, {"name", ""}, {"code", ""}}.dump());
    return r.status == 200;
  }
};

TEST_F(Owner, LinkAdmitsAsManyAddressesAsItHasUses) {
  std::string url = link(2, 7);
  ASSERT_EQ(url.rfind(svc.base_url() + "/i/", 0), 0u) << url;

  HttpReply page = http_get(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("<form method=\"post\""), std::string::npos);

  EXPECT_FALSE(invited("b@exemplo.com"));
  HttpReply r = http_post_json(url, R"({"email":" B@Exemplo.com "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(invited("b@exemplo.com"));
  // The same address again spends no use.
  EXPECT_EQ(http_post_json(url, R"({"email":"b@exemplo.com"})").status, 200);

  // The page's own form, as a browser sends it.
  HttpRequest form;
  form.method = "POST";
  form.url = url;
  form.body = "email=c%40exemplo.com";
  form.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  HttpReply fr = http_request(form);
  EXPECT_EQ(fr.status, 200) << fr.body;
  EXPECT_NE(fr.body.find("c@exemplo.com"), std::string::npos);
  EXPECT_TRUE(invited("c@exemplo.com"));

  // The link's token never reaches the log.
  EXPECT_EQ(svc.stderr_text().find(url.substr(url.rfind('/') + 1)), std::string::npos);

  // Used up.
  EXPECT_EQ(http_post_json(url, R"({"email":"d@exemplo.com"})").status, 404);
  EXPECT_EQ(http_get(url).status, 404);
  EXPECT_FALSE(invited("d@exemplo.com"));
  register_account(svc, "c@exemplo.com");
}

TEST_F(Owner, PageEscapesWhatItEchoes) {
  std::string url = link(1, 0);  // no expiry
  HttpRequest form;
  form.method = "POST";
  form.url = url;
  form.body = "email=%3Cscript%3E%40x.com";
  form.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  HttpReply fr = http_request(form);
  EXPECT_EQ(fr.status, 400);
  EXPECT_EQ(fr.body.find("<script>"), std::string::npos);
}

TEST_F(Owner, Refusals) {
  struct Case {
    const char* name;
    json body;
  } cases[] = {
      {"negative days", {{"expires_days", -1}, {"max_uses", 1}}},
      {"no uses", {{"expires_days", 7}, {"max_uses", 0}}},
      {"too many uses", {{"expires_days", 7}, {"max_uses", 100000}}},
      {"days as text", {{"expires_days", "7"}, {"max_uses", 1}}},
      {"uses missing", {{"expires_days", 7}}},
      {"fractional uses", {{"expires_days", 7}, {"max_uses", 1.5}}},
  };
  for (const auto& c : cases) {
    HttpReply r = make_link(c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(json_bool(r.body, "ok"), false) << c.name;
  }
  EXPECT_EQ(http_post_json(svc.url("/invites/link"), R"({"expires_days":7,"max_uses":1})").status, 401);
  EXPECT_EQ(http_get(svc.url("/i/naoexiste")).status, 404);
  EXPECT_EQ(http_post_json(svc.url("/i/naoexiste"), R"({"email":"x@exemplo.com"})").status, 404);
  std::string url = link(2, 1);
  EXPECT_EQ(http_post_json(url, R"({"email":"sem-arroba"})").status, 400);
  EXPECT_EQ(http_post_json(url, R"({})").status, 400);
  // An address that already has an account is answered as any other, and
  // spends a use as any other: the link does not tell who has an account.
  HttpReply known = http_post_json(url, R"({"email":"ana@exemplo.com"})");
  HttpReply other = http_post_json(url, R"({"email":"b@exemplo.com"})");
  ASSERT_EQ(known.status, 200) << known.body;
  ASSERT_EQ(other.status, 200) << other.body;
  std::string said = json_string(known.body, "message").value_or("");
  std::string said_b = json_string(other.body, "message").value_or("");
  ASSERT_NE(said.find("ana@exemplo.com"), std::string::npos) << said;
  EXPECT_EQ(said.replace(said.find("ana@exemplo.com"), 15, "b@exemplo.com"), said_b);
  EXPECT_EQ(http_post_json(url, R"({"email":"c@exemplo.com"})").status, 404);
}

TEST(InviteLinks, PublicUrlIsASetting) {
  ControlService svc({"--public-url", "https://convite.exemplo/tovara/"});
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice d = pair_device(svc, a);
  HttpReply r = http_post_json(svc.url("/invites/link"), R"({"expires_days":1,"max_uses":1})", d.device_token);
  EXPECT_EQ(json_string(r.body, "url").value_or("").rfind("https://convite.exemplo/tovara/i/", 0), 0u) << r.body;
}

}  // namespace
}  // namespace tovara::test
