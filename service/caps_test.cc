// What one account can make is bounded: edit locks (and the length of their
// keys), invitation links, invitations and sign-up codes, spaces, devices.
// Each cap refuses the next one with a text that says what to do, and what
// was made before it keeps working.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"

namespace tovara::test {
namespace {

std::string error_of(const HttpReply& r) { return json_string(r.body, "error").value_or(""); }

std::string claim_body(const std::string& space, const std::string& entry) {
  return R"({"product":")" + space + "::" + entry + R"("})";
}

// Invitations count for the address they come from (200 a day); what is
// tested here is the caps, so they are made free.
const std::vector<std::string> kFreeLookups = {"--max-invites", "100000"};

TEST(Caps, EachKindOfThingAnAccountMakesStopsAtItsCapWithAClearRefusal) {
  ControlService svc(kFreeLookups);
  TestAccount owner = register_account(svc, "dono@exemplo.com");
  TestDevice pc = pair_device(svc, owner);
  auto post = [&](const std::string& path, const std::string& body) {
    return http_post_json(svc.url(path), body, pc.device_token);
  };
  std::string space = create_space(svc, pc.device_token, "Equipe", "compartilhado");
  // The account's locks over two spaces (one space takes a share of them).
  std::string other_space = create_space(svc, pc.device_token, "Outra", "compartilhado");

  struct Case {
    const char* name;
    int cap;
    std::function<HttpReply(int)> make;  // the i-th one
    const char* refusal;                 // part of the text past the cap
    bool repeatable;                     // make(0) again is the same one, not a new one
  } cases[] = {
      {"edit locks", 1000,
       [&](int i) { return post("/claim", claim_body(i % 2 ? other_space : space, "pasta " + std::to_string(i))); },
       "locks demais desta conta", true},
      {"invitation links", 50, [&](int) { return post("/invites/link", R"({"expires_days":0,"max_uses":1000})"); },
       "links de convite demais", false},
      {"people invited to one space", 200,
       [&](int i) {
         return post("/spaces/invite",
                     R"({"space_id":")" + space + R"(","email":"p)" + std::to_string(i) + R"(@exemplo.com"})");
       },
       "pessoas demais neste espaço", true},
      // Two spaces already exist.
      {"spaces", 98,
       [&](int i) {
         return post("/spaces/create",
                     R"({"name":"E)" + std::to_string(i) + R"(","kind":"pessoal","backend_kind":"nas"})");
       },
       "espaços demais nesta conta", false},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.cap; ++i) {
      HttpReply r = c.make(i);
      ASSERT_EQ(r.status, 200) << c.name << " " << i << ": " << r.body;
    }
    HttpReply over = c.make(c.cap);
    EXPECT_EQ(over.status, 403) << c.name << ": " << over.body;
    EXPECT_NE(error_of(over).find(c.refusal), std::string::npos) << c.name << ": " << over.body;
    // A renewal or a repeat of one made before is no new one.
    if (c.repeatable) {
      HttpReply again = c.make(0);
      EXPECT_EQ(again.status, 200) << c.name << ": " << again.body;
    }
  }
}

TEST(Caps, PendingInvitationsOfOneAccountAndTheLengthOfALockKeyAreBounded) {
  ControlService svc(kFreeLookups);
  TestAccount owner = register_account(svc, "dono@exemplo.com");
  TestDevice pc = pair_device(svc, owner);
  std::vector<std::string> spaces;
  for (int s = 0; s < 3; ++s) {
    spaces.push_back(create_space(svc, pc.device_token, "Equipe " + std::to_string(s), "compartilhado"));
  }
  // 500 waiting invitations over three spaces (200 + 200 + 100), then none.
  for (int i = 0; i < 500; ++i) {
    HttpReply r = http_post_json(svc.url("/spaces/invite"),
                                 R"({"space_id":")" + spaces[static_cast<std::size_t>(i / 200)] + R"(","email":"p)" +
                                     std::to_string(i) + R"(@exemplo.com"})",
                                 pc.device_token);
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  HttpReply over = http_post_json(svc.url("/spaces/invite"),
                                  R"({"space_id":")" + spaces[2] + R"(","email":"mais@exemplo.com"})", pc.device_token);
  EXPECT_EQ(over.status, 403) << over.body;
  EXPECT_NE(error_of(over).find("convites pendentes demais"), std::string::npos) << over.body;

  // A key of 1024 bytes is taken; one byte more is refused.
  std::string prefix = spaces[0] + "::";
  std::string longest = std::string(1024 - prefix.size(), 'x');
  EXPECT_EQ(http_post_json(svc.url("/claim"), claim_body(spaces[0], longest), pc.device_token).status, 200);
  HttpReply too_long = http_post_json(svc.url("/claim"), claim_body(spaces[0], longest + "x"), pc.device_token);
  EXPECT_EQ(too_long.status, 400) << too_long.body;
  EXPECT_EQ(error_of(too_long), "chave de lock inválida");
}

// A space holds 2,000 live locks, a quarter of them at most of one person,
// and what the others hold together leaves its owner her quarter: no one or
// two members keep the owner, or another member, from claiming there.
TEST(Caps, OneSpaceHoldsTwoThousandLiveLocksAndNobodyTakesAnothersShare) {
  ControlService svc;
  TestAccount owner = register_account(svc, "dono@exemplo.com");
  TestDevice pc = pair_device(svc, owner);
  std::string space = create_space(svc, pc.device_token, "Equipe", "compartilhado");
  std::vector<TestDevice> members;
  for (const char* email : {"b@exemplo.com", "c@exemplo.com", "d@exemplo.com", "e@exemplo.com"}) {
    TestAccount a = register_invited_account(svc, pc.device_token, email);
    members.push_back(pair_device(svc, a));
    share_space(svc, pc.device_token, space, email, members.back().device_token);
  }
  auto claim = [&](const TestDevice& d, const std::string& entry) {
    return http_post_json(svc.url("/claim"), claim_body(space, entry), d.device_token);
  };
  // Two members claim all they can: 500 each, then "yours" is full.
  for (std::size_t m = 0; m < 2; ++m) {
    for (int i = 0; i < 500; ++i) {
      HttpReply r = claim(members[m], std::to_string(m) + "-" + std::to_string(i));
      ASSERT_EQ(r.status, 200) << m << " " << i << ": " << r.body;
    }
    HttpReply over = claim(members[m], std::to_string(m) + "-mais");
    EXPECT_EQ(over.status, 403) << over.body;
    EXPECT_NE(error_of(over).find("locks demais seus neste espaço"), std::string::npos) << over.body;
    EXPECT_EQ(json_bool(over.body, "ok"), false);
    // A renewal is no new lock.
    EXPECT_EQ(claim(members[m], std::to_string(m) + "-0").status, 200);
  }
  // The owner and another member still claim.
  EXPECT_EQ(claim(pc, "da dona").status, 200);
  EXPECT_EQ(claim(members[2], "2-0").status, 200);
  // A third member fills what the others may hold together (1,500); a
  // fourth is refused, the owner is not: her share is hers.
  for (int i = 1; i < 500; ++i) ASSERT_EQ(claim(members[2], "2-" + std::to_string(i)).status, 200) << i;
  HttpReply full = claim(members[3], "3-0");
  EXPECT_EQ(full.status, 403) << full.body;
  EXPECT_NE(error_of(full).find("locks demais neste espaço"), std::string::npos) << full.body;
  for (int i = 1; i < 500; ++i) ASSERT_EQ(claim(pc, "dona-" + std::to_string(i)).status, 200) << i;
  HttpReply owner_over = claim(pc, "dona-mais");
  EXPECT_EQ(owner_over.status, 403) << owner_over.body;
  // Released ones make room.
  ASSERT_EQ(http_post_json(svc.url("/release"), claim_body(space, "0-0"), members[0].device_token).status, 200);
  EXPECT_EQ(claim(members[3], "3-0").status, 200);
}

TEST(Caps, AnAccountPairsAHundredDevicesAtMost) {
  ControlService svc;
  TestAccount owner = register_account(svc, "dono@exemplo.com");
  // A hundred devices already, written straight into the database.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((svc.data_dir() / "tovara-control.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* err = nullptr;
    int rc = sqlite3_exec(db,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                          "INSERT INTO devices (id, account_id, name, token_hash, created_at) "
                          "SELECT 'd' || i, (SELECT id FROM accounts WHERE email = 'dono@exemplo.com'), 'PC ' || i, "
                          "hex(randomblob(32)), 0 FROM n",
                          nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  std::string token = sign_in(svc, owner);
  HttpReply r = http_post_json(svc.url("/devices/pair"), R"({"name":"Mais um"})", token);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(error_of(r).find("dispositivos demais nesta conta"), std::string::npos) << r.body;
}

// The people of a space are its members and its waiting invitations
// together: an invitation accepted moves one person from one to the other
// and frees no room.
TEST(Caps, ASpacesMembersAndWaitingInvitationsShareItsTwoHundredPlaces) {
  ControlService svc;
  TestAccount owner = register_account(svc, "dono@exemplo.com");
  TestDevice pc = pair_device(svc, owner);
  std::string space = create_space(svc, pc.device_token, "Equipe", "compartilhado");
  TestAccount bia = register_invited_account(svc, pc.device_token, "bia@exemplo.com");
  share_space(svc, pc.device_token, space, "bia@exemplo.com", pair_device(svc, bia).device_token);
  // 149 more members, written straight into the database: 150 in all.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((svc.data_dir() / "tovara-control.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 149) "
        "INSERT INTO accounts (email, name, password_hash, created_at) SELECT 'm' || i || '@exemplo.com', '', 'x', 0 "
        "FROM n; "
        "INSERT INTO members (space_id, account_id, joined_at) SELECT '" +
        space + "', id, 0 FROM accounts WHERE email LIKE 'm%@exemplo.com';";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  auto invite = [&](const std::string& email) {
    return http_post_json(svc.url("/spaces/invite"), R"({"space_id":")" + space + R"(","email":")" + email + R"("})",
                          pc.device_token);
  };
  for (int i = 0; i < 50; ++i) ASSERT_EQ(invite("p" + std::to_string(i) + "@exemplo.com").status, 200) << i;
  HttpReply over = invite("mais@exemplo.com");
  EXPECT_EQ(over.status, 403) << over.body;
  EXPECT_NE(error_of(over).find("pessoas demais neste espaço"), std::string::npos) << over.body;
}

}  // namespace
}  // namespace tovara::test
