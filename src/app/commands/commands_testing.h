// Test helper: a dispatcher over an engine whose control client speaks to
// the real control service, for an account "dona@example.com"; the store's
// files live in the test's own data folder (APPDATA). Real rclone from the
// search path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatch.h"
#include "app/commands/dispatch_testing.h"
#include "control/control_client.h"
#include "control/device_token.h"
#include "platform/json_reader.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sync/engine.h"

namespace tovara::dispatchtest {

inline constexpr const char* kOwnerEmail = "dona@example.com";

// A member of a reply looked into leniently: nullopt when `v` is not an
// object, the key is missing, or the member has another type.
inline std::optional<bool> bool_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  if (!m || !m->is_bool()) return std::nullopt;
  return m->as_bool();
}
inline std::optional<int64_t> int_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  if (!m) return std::nullopt;
  if (m->type() == JsonValue::Type::kInt) return m->as_int();
  if (m->type() == JsonValue::Type::kUint && m->as_uint() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(m->as_uint());
  return std::nullopt;
}

struct WithService {
  test::ControlService svc{test::few_workers()};
  test::TestAccount account;
  test::TempDir tmp{"tovara-commands-"};
  test::ScopedEnv env;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<Dispatcher> dispatcher;

  explicit WithService(CommandHost host = {}, std::string_view email = kOwnerEmail) {
    account = test::register_account(svc, std::string(email));
    env.set("APPDATA", tmp.str());
    env.unset("TOVARA_DEVICE_TOKEN");
    env.unset("TOVARA_BASE_CONF");
    auto client = ControlClient::create(svc.base_url(), std::chrono::seconds(20));
    EXPECT_TRUE(client.ok());
    EngineParts parts;
    parts.app_dir = tmp.path() / "tovara";
    parts.control = std::make_shared<ControlClient>(std::move(*client));
    parts.device_token = [] { return device_token(LocalStore::from_environment()); };
    engine = std::make_shared<Engine>(std::move(parts));
    dispatcher = std::make_unique<Dispatcher>(engine, std::move(host));
  }
  ~WithService() {
    // Runs still in flight end before the folders they use go.
    if (dispatcher) dispatcher->wait_idle(std::chrono::seconds(120));
  }

  CommandReply call(std::string_view name, std::string_view args = "{}") {
    return dispatchtest::call(*dispatcher, name, args);
  }
  // The reply of a call that must succeed (a test failure otherwise).
  std::string ok(std::string_view name, std::string_view args = "{}") {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << " " << args << ": " << r.error().text();
    return r.ok() ? *r : std::string("null");
  }
  JsonValue ok_value(std::string_view name, std::string_view args = "{}") {
    auto v = parse_json(ok(name, args));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : JsonValue();
  }
  // Pairs this device through the command, with a sign-in token from the
  // service; gives the reply.
  JsonValue pair(std::string_view name = "Notebook") {
    std::string jwt = test::sign_in(svc, account);
    return ok_value("pair_device",
                    "{\"jwt\":" + to_json(JsonValue(jwt)) + ",\"name\":" + to_json(JsonValue(std::string(name))) + "}");
  }
  // Waits for the command threads started so far.
  void settle() { ASSERT_TRUE(dispatcher->wait_idle(std::chrono::seconds(120))); }
  JsonValue status() { return ok_value("sync_status"); }
};

// A JSON argument object from alternating keys and text values.
inline std::string args(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  return to_json(JsonValue::object(members));
}

}  // namespace tovara::dispatchtest
