/*
 * Tests LockClient in three ways: against the real control service with two devices paired to one
 * account, against a ScriptedResponder that replays one fixed reply and records each request, and
 * with a hanging responder or a token unfit for a header. The scripted tests check that replies
 * decode by their body whatever the HTTP status. They also check that each request carries the
 * expected method, path, JSON body and bearer header. Logged warnings are checked by capturing
 * standard output around the call.
 */
#include "lock/lock_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "control/scripted_responder.h"
#include "control/store_testing.h"
#include "platform/captured_stdout_testing.h"
#include "platform/log.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::ScriptedResponder;
using ::testing::HasSubstr;

// Wraps a JSON body in a full HTTP reply; the status defaults to 200 and only matters to the
// responder, since the client reads the body alone.
std::string json_reply(std::string_view body, int status = 200) {
  return ScriptedResponder::reply(status, "application/json", body);
}

LockClient lock_client(const std::string& base, const std::string& token,
                       std::chrono::milliseconds timeout = kLockTimeout) {
  // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros can only be used in
  // functions returning void.
  auto c = LockClient::create(base, token, timeout);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// What the process logs to standard output while `body` runs.
template <class F>
std::string stdout_of(F&& body) {
  // The static initialiser sets NO_COLOR once for the whole process before the first capture, so
  // the substring checks run on uncoloured log lines.
  static bool no_colour = ::setenv("NO_COLOR", "1", 1) == 0;
  (void)no_colour;
  test::CapturedStdout out;
  body();
  return out.text();
}

TEST(LockClientTest, IsBuiltOnlyWithADeviceToken) {
  test::PinnedAppData app;
  // With no TOVARA_DEVICE_TOKEN set yet, the store yields no token and create fails with the
  // pairing message.
  auto none = LockClient::create(LocalStore::from_environment());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "sem device token — pareie o dispositivo");
  EXPECT_FALSE(LockClient::create("http://127.0.0.1:1", "", kLockTimeout).ok());

  // A token padded with spaces and a newline is still accepted, and the base from TOVARA_WORKER is
  // kept as written, trailing slash included.
  app.env.set("TOVARA_DEVICE_TOKEN", "  tok \n");
  app.env.set("TOVARA_WORKER", "http://127.0.0.1:1/");
  auto made = LockClient::create(LocalStore::from_environment());
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->base(), "http://127.0.0.1:1/");
}

// Against the real service: two devices of one account share the space.
class LockServiceTest : public ::testing::Test {
 protected:
  // Each test gets its own service, one account with two paired devices, and a space created by
  // the first device; lock keys are built on that space's id.
  void SetUp() override {
    test::TestAccount ana = test::register_account(svc, "ana@example.com");
    one = test::pair_device(svc, ana, "Um");
    two = test::pair_device(svc, ana, "Dois");
    test::TestSpace s;
    s.name = "S";
    space = test::create_space(svc, one.device_token, s);
  }

  test::PinnedAppData app;
  test::ControlService svc{test::few_workers()};
  test::TestDevice one, two;
  std::string space;
};

TEST_F(LockServiceTest, ClaimStatusRelease) {
  LockClient a = lock_client(svc.base_url(), one.device_token);
  LockClient b = lock_client(svc.base_url(), two.device_token);
  // Keys take the form "<space id>::<entry>"; the accented entry checks that non-ASCII names pass
  // through the JSON body.
  std::string key = space + "::Relatórios";

  auto claimed = a.claim(key);
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();
  EXPECT_FALSE(claimed->has_value());
  // Claiming again renews: still ours.
  EXPECT_FALSE(a.claim(key)->has_value());

  // The second device is refused, and the holder the service names contains the first device's
  // name.
  auto refused = b.claim(key);
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  ASSERT_TRUE(refused->has_value());
  EXPECT_THAT(**refused, HasSubstr("Um"));

  auto locks = b.status();
  ASSERT_TRUE(locks.ok()) << locks.error().text();
  ASSERT_EQ(locks->size(), 1u);
  EXPECT_EQ((*locks)[0].product, key);
  // expires_at is chosen by the service, so only a non-zero value is checked.
  EXPECT_GT((*locks)[0].expires_at, 0u);

  // Someone else's release is refused by the service: logged, not an error.
  std::string out = stdout_of([&] { EXPECT_TRUE(b.release(key).ok()); });
  EXPECT_THAT(out, HasSubstr("release nao aplicado"));
  EXPECT_THAT(out, HasSubstr("tovara_lib::lock"));
  EXPECT_THAT(out, HasSubstr(key));
  EXPECT_THAT(out, HasSubstr("reason=\"lock de outro dispositivo\""));
  // The refused release changed nothing on the service: the lock is still listed.
  EXPECT_EQ(a.status()->size(), 1u);

  // A release by the holder empties the list, after which the other device's claim succeeds.
  ASSERT_TRUE(a.release(key).ok());
  EXPECT_TRUE(a.status()->empty());
  EXPECT_FALSE(b.claim(key)->has_value());
}

TEST_F(LockServiceTest, UnknownTokenIsRefusedWithAHolderOfQuestionMark) {
  // The service answers 401 with {"ok": false, "error": ...}: no holder named.
  LockClient c = lock_client(svc.base_url(), "inventado");
  auto claimed = c.claim(space + "::x");
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();
  EXPECT_EQ(*claimed, std::optional<std::string>("?"));
}

// Replies a sound service never sends.
TEST(LockClientScriptedTest, RepliesAreJudgedByTheirBody) {
  test::PinnedAppData app;
  // The cases show that only ok decides. held_by next to ok=true is ignored, a 409 status changes
  // nothing, and an array reply fills ok, held_by and reason by position.
  struct Case {
    std::string reply;
    std::optional<std::string> holder;  // of a claim
  } claims[] = {
      {json_reply("{\"ok\":true,\"held_by\":\"outro\"}"), std::nullopt},
      {json_reply("[true]"), std::nullopt},
      {json_reply("{\"ok\":false}", 409), "?"},
      {json_reply("[false,\"PC da Bia\",\"em uso\"]"), "PC da Bia"},
  };
  for (const auto& c : claims) {
    SCOPED_TRACE(c.reply);
    ScriptedResponder svc(c.reply);
    // Each case has its own responder, so requests() holds exactly this one claim.
    auto got = lock_client(svc.base_url(), "tok").claim("s::é");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.holder);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/claim");
    EXPECT_EQ(reqs[0].body, "{\"product\":\"s::é\"}");
    // The leading CRLF pins the header to the start of its own line.
    EXPECT_THAT(reqs[0].head, HasSubstr("\r\nAuthorization: Bearer tok"));
  }

  // Positional form: the lock list is the first element and each lock is [product, holder,
  // expires_at]; the order given by the service is kept, not sorted.
  ScriptedResponder listing(json_reply("[[[\"s::b\",\"h\",2],[\"s::a\",\"h\",1]]]"));
  auto locks = lock_client(listing.base_url(), "tok").status();
  ASSERT_TRUE(locks.ok()) << locks.error().text();
  EXPECT_EQ(*locks, (std::vector<LockInfo>{{"s::b", "h", 2}, {"s::a", "h", 1}}));
  EXPECT_EQ(listing.requests().at(0).target, "/status");

  // An empty object defaults locks to an empty list.
  ScriptedResponder empty(json_reply("{}"));
  EXPECT_TRUE(lock_client(empty.base_url(), "tok").status()->empty());
}

TEST(LockClientScriptedTest, ReleaseRefusalIsLoggedWithAnAbsentReason) {
  test::PinnedAppData app;
  ScriptedResponder svc(json_reply("{\"ok\":false}"));
  LockClient c = lock_client(svc.base_url(), "tok");
  std::string out = stdout_of([&] { EXPECT_TRUE(c.release("s::x").ok()); });
  EXPECT_THAT(out, HasSubstr("release nao aplicado"));
  // A refusal with no reason is logged as None, not as an empty string.
  EXPECT_THAT(out, HasSubstr("reason=None"));
  EXPECT_EQ(svc.requests().at(0).body, "{\"product\":\"s::x\"}");
}

TEST(LockClientScriptedTest, UndecodableRepliesAndNetworkFailures) {
  test::PinnedAppData app;
  // Each case says which decoder rejects the body: claim and release both read OpResp, and status
  // reads StatusResp.
  struct Case {
    std::string reply;
    bool bad_op;      // not an OpResp
    bool bad_status;  // not a StatusResp
  } cases[] = {
      {ScriptedResponder::reply(500, "text/html", "<html>500</html>"), true, true},
      {json_reply(""), true, true},
      {json_reply("\xEF\xBB\xBF{\"ok\":true}"), true, true},
      {json_reply("{\"held_by\":\"x\"}"), true, false},
      {json_reply("[]"), true, false},
      {json_reply("{\"locks\":null,\"ok\":true}"), false, true},
      {json_reply("{\"locks\":[{\"product\":\"p\",\"holder\":\"h\",\"expires_at\":-1}],\"ok\":true}"), false, true},
      {json_reply("{\"locks\":[{\"product\":\"p\",\"holder\":\"h\",\"expires_at\":1.5}],\"ok\":true}"), false, true},
      {json_reply("{\"locks\":[[\"p\",\"h\"]],\"ok\":true}"), false, true},
  };
  // All three calls run against the same reply. Status failures must carry the status context, and
  // claim and release failures must carry the reply context.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedResponder svc(c.reply);
    LockClient client = lock_client(svc.base_url(), "tok");
    auto st = client.status();
    EXPECT_EQ(st.ok(), !c.bad_status);
    if (!st.ok()) {
      EXPECT_EQ(st.error().outermost(), "status invalido do backend de lock");
    }
    auto claimed = client.claim("s::x");
    auto released = client.release("s::x");
    EXPECT_EQ(claimed.ok(), !c.bad_op);
    EXPECT_EQ(released.ok(), !c.bad_op);
    if (!claimed.ok()) {
      EXPECT_EQ(claimed.error().outermost(), "resposta invalida do backend de lock");
    }
    if (!released.ok()) {
      EXPECT_EQ(released.error().outermost(), "resposta invalida do backend de lock");
    }
  }

  // This responder never answers, so with a 300 ms time-out the claim fails as a network error
  // whose cause names the time-out.
  ScriptedResponder hang("", /*hang=*/true);
  LockClient slow = lock_client(hang.base_url(), "tok", std::chrono::milliseconds(300));
  auto claimed = slow.claim("s::x");
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().outermost(), "falha de rede ao backend de lock");
  EXPECT_THAT(claimed.error().text(), HasSubstr(std::string(kHttpTimedOut)));
  EXPECT_EQ(slow.status().error().outermost(), "falha de rede ao backend de lock");

  // A token that cannot go into a header: refused before sending.
  ScriptedResponder svc(json_reply("{\"ok\":true}"));
  LockClient odd = lock_client(svc.base_url(), "to\x7Fk");
  auto refused = odd.claim("s::x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().outermost(), "falha de rede ao backend de lock");
  EXPECT_EQ(odd.status().error().outermost(), "falha de rede ao backend de lock");
  // Nothing reached the responder: the token was rejected on the client side before sending.
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace tovara
