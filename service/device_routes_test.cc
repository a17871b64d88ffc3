// Pairing, the device list and revocation against the real service.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"

namespace tovara::test {
namespace {

using nlohmann::json;

// The second name is sent with surrounding spaces and is expected back trimmed. The list order
// follows pairing order, not the order of the calling device.
TEST(Devices, TwoDevicesPairAndListWithThisDevice) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice one = pair_device(svc, a, "Notebook");
  TestDevice two = pair_device(svc, a, "  Desktop  ");
  EXPECT_EQ(one.person, "a@exemplo.com");
  EXPECT_NE(one.device_id, two.device_id);
  EXPECT_NE(one.device_token, two.device_token);

  HttpReply r = http_get(svc.url("/devices"), two.device_token);
  ASSERT_EQ(r.status, 200) << r.body;
  json view = json::parse(r.body);
  EXPECT_EQ(view["person"], "a@exemplo.com");
  EXPECT_EQ(view["this_device"], two.device_id);
  ASSERT_EQ(view["devices"].size(), 2u);
  EXPECT_EQ(view["devices"][0], (json{{"device_id", one.device_id}, {"name", "Notebook"}}));
  // The list is read with the second device's token, yet both devices appear, and this_device
  // names the caller.
  EXPECT_EQ(view["devices"][1], (json{{"device_id", two.device_id}, {"name", "Desktop"}}));
}

// Pairing deletes the sign-in token's row, so reusing the token finds nothing and gets 401, with
// ok false and a non-empty error text.
TEST(Devices, ASignInTokenPairsOnce) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  std::string token = sign_in(svc, a);
  pair_with_token(svc, token);
  HttpReply again = http_post_json(svc.url("/devices/pair"), R"({"name":"Outro"})", token);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(json_bool(again.body, "ok"), false);
  EXPECT_FALSE(json_string(again.body, "error").value_or("").empty());
}

TEST(Devices, SignInTokensExpire) {
  ControlService svc({"--signin-ttl", "1"});
  TestAccount a = register_account(svc, "a@exemplo.com");
  std::string token = sign_in(svc, a);
  // Poll until the token has gone, with a generous bound.
  bool expired = false;
  // Up to 100 tries of 100 ms each, so the loop gives up after roughly ten seconds.
  for (int i = 0; i < 100 && !expired; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A device name the service refuses keeps the token unused.
    HttpReply r = http_post_json(svc.url("/devices/pair"), R"({"name":""})", token);
    // While the token is live, the empty name gets 400 and the rolled-back transaction keeps the
    // token. The first 401 therefore means the token has expired.
    expired = r.status == 401;
  }
  EXPECT_TRUE(expired);
}

TEST(Devices, RevokedTokenIsRefusedAtOnce) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice one = pair_device(svc, a, "Um");
  TestDevice two = pair_device(svc, a, "Dois");

  // The first device revokes the second device, which is not itself.
  HttpReply r = http_post_json(svc.url("/devices/revoke"), json{{"device_id", two.device_id}}.dump(), one.device_token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_bool(r.body, "was_self"), false);
  EXPECT_EQ(http_get(svc.url("/devices"), two.device_token).status, 401);
  // The revoked token is refused on another route too, not just on the device list.
  EXPECT_EQ(http_get(svc.url("/spaces"), two.device_token).status, 401);

  // The device now revokes itself, which must report was_self true and leave its own token refused
  // afterwards.
  r = http_post_json(svc.url("/devices/revoke"), json{{"device_id", one.device_id}}.dump(), one.device_token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_bool(r.body, "was_self"), true);
  EXPECT_EQ(http_get(svc.url("/devices"), one.device_token).status, 401);
}

// Account b is invited by a's device, and each account has one device. The sign-in token of a is
// used only in cases meant to fail.
TEST(Devices, Refusals) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice mine = pair_device(svc, a);
  TestAccount b = register_invited_account(svc, mine.device_token, "b@exemplo.com");
  TestDevice theirs = pair_device(svc, b);
  std::string token = sign_in(svc, a);

  struct Case {
    const char* name;
    std::string path, body, bearer;
    int status;
  } cases[] = {
      {"pair without bearer", "/devices/pair", R"({"name":"X"})", "", 401},
      {"pair with a device token", "/devices/pair", R"({"name":"X"})", mine.device_token, 401},
      {"pair with a made-up token", "/devices/pair", R"({"name":"X"})", "tvs_inventado", 401},
      {"pair without name", "/devices/pair", R"({})", token, 400},
      {"pair with a blank name", "/devices/pair", R"({"name":"   "})", token, 400},
      {"pair with a control character", "/devices/pair", "{\"name\":\"a\\u0007b\"}", token, 400},
      {"revoke another account's device", "/devices/revoke", json{{"device_id", theirs.device_id}}.dump(),
       mine.device_token, 404},
      {"revoke unknown device", "/devices/revoke", R"({"device_id":"nao-existe"})", mine.device_token, 404},
      {"revoke without device_id", "/devices/revoke", R"({})", mine.device_token, 400},
      {"revoke without bearer", "/devices/revoke", json{{"device_id", mine.device_id}}.dump(), "", 401},
  };
  // Every case must carry both the expected status and ok false.
  for (const auto& c : cases) {
    HttpReply r = http_post_json(svc.url(c.path), c.body, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(json_bool(r.body, "ok"), false) << c.name;
  }
  // The refused attempts paired nothing and revoked nothing.
  json view = json::parse(http_get(svc.url("/devices"), theirs.device_token).body);
  // Account b still has only its one device, so the cross-account revoke removed nothing.
  EXPECT_EQ(view["devices"].size(), 1u);
  // The sign-in token of a was refused on each name check, so a's device count has not grown.
  EXPECT_EQ(json::parse(http_get(svc.url("/devices"), mine.device_token).body)["devices"].size(), 1u);
  // A GET without a valid token is refused as well.
  HttpReply g = http_get(svc.url("/devices"), "tvd_inventado");
  EXPECT_EQ(g.status, 401);
  EXPECT_EQ(json_bool(g.body, "ok"), false);
}

}  // namespace
}  // namespace tovara::test
