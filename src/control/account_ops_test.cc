/*
 * Tests the local side of pairing and unpairing. wipe_local_pairing runs against a pinned
 * application-data folder, and pair_device against a scripted service that answers with fixed
 * JSON, to check how the returned token is stored.
 */
#include "control/account_ops.h"

#include <gtest/gtest.h>

#include "control/connections_file.h"
#include "control/device_token.h"
#include "control/scripted_responder.h"
#include "control/spaces_file.h"
#include "control/store_testing.h"
#include "platform/seal.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::PinnedAppData;
using test::ScriptedResponder;

// Only the three pairing files must go: readonly.json, written beside them, must remain. The wipe
// must also succeed when run a second time and when the folder is gone.
TEST(WipeLocalPairingTest, DeletesTokenSpacesAndConnectionsOnly) {
  PinnedAppData app;
  ASSERT_TRUE(save_device_token(LocalStore::from_environment(), "tok").ok());
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "s", "/x", "", "").ok());
  ASSERT_TRUE(create_connection(LocalStore::from_environment(), "nas", "", "", "/n").ok());
  app.root.write_file("tovara/readonly.json", "{}");
  ASSERT_TRUE(device_token(LocalStore::from_environment()).has_value());

  wipe_local_pairing(LocalStore::from_environment());
  EXPECT_FALSE(device_token(LocalStore::from_environment()).has_value());
  for (const char* f : {"device.token", "spaces.json", "connections.json"})
    EXPECT_FALSE(std::filesystem::exists(app.file(f))) << f;
  EXPECT_TRUE(std::filesystem::exists(app.file("readonly.json")));  // unpairing leaves it

  // Nothing to delete, or no folder at all: still fine.
  wipe_local_pairing(LocalStore::from_environment());
  // The environment token is set before the folder is removed, so the last check shows the wipe
  // deletes files only and never clears the variable.
  app.env.set("TOVARA_DEVICE_TOKEN", "do-ambiente");
  app.remove_app_data();
  wipe_local_pairing(LocalStore::from_environment());
  // A token from the environment survives.
  EXPECT_EQ(device_token(LocalStore::from_environment()), "do-ambiente");
}

// Tokens padded with white space are stored trimmed; a blank one leaves the
// device unpaired although the pairing itself answered.
TEST(PairDeviceTest, StoresTheReturnedTokenTrimmed) {
  PinnedAppData app;
  {
    // The token is padded in the JSON with a space, a tab and a newline. Both the sealed file and
    // device_token must show it trimmed, and PairResult carries the device id "d1" with an empty
    // second field.
    ScriptedResponder svc(ScriptedResponder::reply(
        200, "application/json", "{\"ok\":true,\"device_token\":\" \\tnovo-token\\n\",\"device_id\":\"d1\"}"));
    auto c = ControlClient::create(svc.base_url(), kControlTimeout);
    ASSERT_TRUE(c.ok());
    auto paired = c->pair_device("sign-in", "PC");
    ASSERT_TRUE(paired.ok()) << paired.error().text();
    EXPECT_EQ(*paired, (PairResult{"d1", ""}));
    EXPECT_EQ(read_protected_file(app.file("device.token")), "novo-token");
    EXPECT_EQ(device_token(LocalStore::from_environment()), "novo-token");
  }
  {
    // A token of spaces only: pairing still succeeds with an empty PairResult, yet afterwards no
    // token can be read back.
    ScriptedResponder svc(ScriptedResponder::reply(200, "application/json", "{\"ok\":true,\"device_token\":\"  \"}"));
    auto c = ControlClient::create(svc.base_url(), kControlTimeout);
    ASSERT_TRUE(c.ok());
    auto paired = c->pair_device("sign-in", "PC");
    ASSERT_TRUE(paired.ok()) << paired.error().text();
    EXPECT_EQ(*paired, (PairResult{"", ""}));
    EXPECT_FALSE(device_token(LocalStore::from_environment()).has_value());
  }
}

}  // namespace
}  // namespace tovara
