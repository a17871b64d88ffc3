/*
 * Drives the Dispatcher through dispatchtest::call and text_of, which wait for each call's one
 * reply. The tests check the exact refusal texts and which commands answer without an engine. They
 * also check the threading: synchronous commands run one at a time, in call order, off the
 * caller's thread, while readers answer at once even when a synchronous command is blocked. Most
 * tests build a NoService fixture, which points APPDATA at a fresh temporary folder and clears
 * TOVARA_DEVICE_TOKEN. Tests that replace the Google work build a second Dispatcher over the
 * fixture's engine, with a GoogleCommands whose functions record, block or throw.
 */
#include "app/commands/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatch_testing.h"
#include "app/commands/google_commands.h"
#include "common/mutex.h"
#include "control/connections_file.h"
#include "control/device_token.h"
#include "platform/file_lock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sync/engine.h"
#include "sync/round.h"

namespace tovara {
namespace {

using dispatchtest::call;
using dispatchtest::text_of;
using namespace std::chrono_literals;

// A dispatcher over an engine without a control client, in a data folder of
// its own.
struct NoService {
  // Members are destroyed in reverse order: first the dispatcher, then the engine, then the
  // environment is restored, and last the temporary folder the others point into.
  test::TempDir tmp{"tovara-dispatch-"};
  test::ScopedEnv env;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<Dispatcher> dispatcher;
  NoService() {
    // The store the environment names is now a folder inside tmp, so any file a command writes
    // there lands in the test's own folder.
    env.set("APPDATA", tmp.str());
    env.unset("TOVARA_DEVICE_TOKEN");
    EngineParts parts;
    // Only app_dir is set, and no control client is given, so every command that needs one is
    // refused below.
    parts.app_dir = tmp.path() / "app";
    engine = std::make_shared<Engine>(std::move(parts));
    dispatcher = std::make_unique<Dispatcher>(engine, CommandHost{});
  }
};

// One expected refusal: the command name, the argument JSON (nullopt for a bytes payload), and the
// error text that follows "error: ".
struct Refusal {
  const char* name;
  std::optional<const char*> args;  // nullopt: a bytes payload
  const char* text;
};

// The texts are compared whole, so any change of wording, quoting or check order fails here. The
// cases also fix that order: name lookup first, then each key in the order the command reads it,
// then the control client.
TEST(Dispatch, RefusalTexts) {
  NoService s;
  // For example, set_space_path lacks both local and subpath; local is named because it is read
  // first, and the extra key is ignored. create_invite_link with maxUses 0 and expiresDays -3
  // passes the readers (0 fits u32, -3 fits i64), so only the missing control client refuses it.
  const std::vector<Refusal> cases = {
      // Names match whole and byte for byte.
      {"Sync_status", "{}", "Command Sync_status not found"},
      {"sync_status ", "{}", "Command sync_status  not found"},
      {"sync_stat", "{}", "Command sync_stat not found"},
      {"", "{}", "Command  not found"},
      // Missing keys, the first in the table's order.
      {"set_space_path", R"({"id":"a","connectionId":"","extra":1})",
       "invalid args `local` for command `set_space_path`: command set_space_path missing required key local"},
      {"create_space", R"({"name":"n","kind":"pessoal","folders":[],"backendKind":"r2","encrypted":false})",
       "invalid args `gdriveFolderId` for command `create_space`: command create_space missing required key "
       "gdriveFolderId"},
      {"space_preview", "{}",
       "invalid args `id` for command `space_preview`: command space_preview missing required key id"},
      // Each argument type: the reader's own description of the mismatch.
      {"space_pause", R"({"id":null})",
       "invalid args `id` for command `space_pause`: invalid type: null, expected a string"},
      {"space_pause", R"({"id":5})",
       "invalid args `id` for command `space_pause`: invalid type: integer `5`, expected a string"},
      {"create_space",
       R"({"name":"n","kind":"pessoal","folders":[],"backendKind":"r2","encrypted":"true","gdriveFolderId":""})",
       "invalid args `encrypted` for command `create_space`: invalid type: string \"true\", expected a boolean"},
      {"create_space",
       R"({"name":"n","kind":"pessoal","folders":["a",3],"backendKind":"r2","encrypted":true,"gdriveFolderId":""})",
       "invalid args `folders` for command `create_space`: invalid type: integer `3`, expected a string"},
      {"create_space",
       R"({"name":"n","kind":"pessoal","folders":"a","backendKind":"r2","encrypted":true,"gdriveFolderId":""})",
       "invalid args `folders` for command `create_space`: invalid type: string \"a\", expected a sequence"},
      {"create_invite_link", R"({"maxUses":-1,"expiresDays":7})",
       "invalid args `maxUses` for command `create_invite_link`: invalid value: integer `-1`, expected u32"},
      {"create_invite_link", R"({"maxUses":4294967296,"expiresDays":7})",
       "invalid args `maxUses` for command `create_invite_link`: invalid value: integer `4294967296`, expected u32"},
      {"create_invite_link", R"({"maxUses":2.5,"expiresDays":7})",
       "invalid args `maxUses` for command `create_invite_link`: invalid type: floating point `2.5`, expected u32"},
      {"create_invite_link", R"({"maxUses":1,"expiresDays":9223372036854775808})",
       "invalid args `expiresDays` for command `create_invite_link`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"create_invite_link", R"({"maxUses":1,"expiresDays":"7"})",
       "invalid args `expiresDays` for command `create_invite_link`: invalid type: string \"7\", expected i64"},
      // A call that carried raw bytes.
      {"accept_space", std::nullopt,
       "invalid args `id` for command `accept_space`: command accept_space expected a value for key id but the IPC "
       "call used a bytes payload"},
      // After the arguments, the control client.
      {"create_invite_link", R"({"maxUses":0,"expiresDays":-3})", "control plane indisponível"},
      {"pair_device", R"({"jwt":"t","name":"PC"})", "control plane indisponível"},
      {"list_devices", "{}", "control plane indisponível"},
      {"list_invites", "{}", "control plane indisponível"},
      {"revoke_device", R"({"deviceId":"d"})", "control plane indisponível"},
      {"accept_space", R"({"id":"s"})", "control plane indisponível"},
      {"invite_to_space", R"({"id":"s","email":"a@b"})", "control plane indisponível"},
      {"delete_space", R"({"id":"s"})", "control plane indisponível"},
      {"leave_space", R"({"id":"s"})", "control plane indisponível"},
      {"create_space",
       R"({"name":"n","kind":"pessoal","folders":[],"backendKind":"r2","encrypted":false,"gdriveFolderId":""})",
       "control plane indisponível"},
  };
  for (const auto& c : cases) {
    // A nullopt stays nullopt, so the dispatcher sees a bytes payload rather than an empty object.
    std::optional<std::string_view> args;
    if (c.args) args = *c.args;
    auto r = call(*s.dispatcher, c.name, args);
    // The name and arguments are streamed into the failure message to tell the cases apart.
    EXPECT_EQ(text_of(r), std::string("error: ") + c.text) << c.name << " " << (c.args ? *c.args : "(bytes)");
  }
  // No refusal may leave a device token in the environment's store, not even the refused
  // pair_device.
  EXPECT_FALSE(std::filesystem::exists(s.tmp.path() / "tovara" / "device.token"));
}

TEST(Dispatch, WithoutAnEngineOnlyTheCommandsThatTakeNoneAnswer) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("APPDATA", tmp.str());
  env.unset("TOVARA_DEVICE_TOKEN");
  // With a null engine, each command that takes the engine answers with the unmanaged-state text
  // naming that command. The others read the environment's store, which is the empty temporary
  // folder.
  Dispatcher d(nullptr, CommandHost{});
  for (const char* name : {"sync_status", "list_spaces", "space_preview", "sync_now"})
    EXPECT_EQ(text_of(call(d, name)), std::string("error: state not managed for field `engine` on command `") + name +
                                          "`: no engine was registered before the commands were served");
  // An empty store answers false and []. An empty path lists no subfolders, and pick_folder
  // answers null under a default CommandHost.
  EXPECT_EQ(text_of(call(d, "is_paired")), "false");
  EXPECT_EQ(text_of(call(d, "list_connections")), "[]");
  EXPECT_EQ(text_of(call(d, "list_subfolders", R"({"path":""})")), "[]");
  EXPECT_EQ(text_of(call(d, "pick_folder")), "null");
}

// The commands that take no engine read the engine's own store (fixed when
// the engine was made), not the one the environment names now, and answer
// at once while a round holds all that a round holds: the single-flight
// flag, the refresh lock and the data folder's round lock.
TEST(Dispatch, TheCommandsWithoutTheEngineReadItsStoreWhileARoundRuns) {
  test::TempDir tmp{"tovara-dispatch-"};
  test::ScopedEnv env;
  // The environment names "ambiente" while the engine's store is "motor", so an answer shows which
  // of the two was read.
  env.set("APPDATA", (tmp.path() / "ambiente").string());
  env.unset("TOVARA_DEVICE_TOKEN");
  EngineParts parts;
  parts.store = LocalStore(tmp.path() / "motor");
  parts.app_dir = tmp.path() / "motor";
  auto engine = std::make_shared<Engine>(std::move(parts));
  // The connection and the token are written into the engine's store only.
  auto made = create_connection(engine->store, "nas", "NAS de casa", "", "/mnt/nas");
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_TRUE(save_device_token(engine->store, "token-do-motor").ok());
  Dispatcher d(engine, CommandHost{});

  // This test now holds all three things a round holds: the running flag, refresh_mu (until the
  // test ends) and the round lock file in app_dir. A reader that waited on any of them would run
  // out its 20 s.
  engine->running = true;
  MutexLock refreshing(engine->refresh_mu);
  auto across = try_lock_file(engine->app_dir / kRoundLockName);
  ASSERT_TRUE(across.ok() && across->held());
  // Bounded only so that a fault fails here instead of hanging the test.
  EXPECT_EQ(text_of(call(d, "is_paired", "{}", 20s)), "true");
  const std::string listed = text_of(call(d, "list_connections", "{}", 20s));
  // The listing must carry the connection made above under the id create_connection gave it.
  EXPECT_NE(listed.find("\"id\":\"" + made->id + "\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("NAS de casa"), std::string::npos) << listed;
  // The environment's store holds neither.
  EXPECT_TRUE(load_connections(LocalStore::from_environment()).empty());
  EXPECT_FALSE(device_token(LocalStore::from_environment()).has_value());
}

TEST(Dispatch, ArgumentsAreReadAsGivenAndExtraKeysIgnored) {
  NoService s;
  // No entry for the space: pausing changes nothing but still answers.
  EXPECT_EQ(text_of(call(*s.dispatcher, "space_pause", R"({"id":"x","other":[1,{"a":null}]})")), "null");
  // An empty argument string is answered for sync_status. The 18 characters compared are the fixed
  // opening {"state":"ocioso", of an idle status.
  EXPECT_EQ(text_of(call(*s.dispatcher, "sync_status", "")).substr(0, 18), R"({"state":"ocioso",)");
  // Bytes are no refusal for a command that reads nothing.
  EXPECT_EQ(text_of(call(*s.dispatcher, "is_paired", std::nullopt)), "false");
}

// The synchronous commands never overlap and run in the order called, on
// one thread that is not the caller's.
TEST(Dispatch, SynchronousCommandsRunOneAtATimeInOrder) {
  NoService s;
  // inside counts the logins running now; fetch_add returning nonzero means another one was
  // already inside.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Mutex mu;
  std::vector<int> order;  // under mu
  // The caller's thread id, kept so a login run on this thread can be detected.
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  GoogleCommands google;
  // Each login stays inside for 5 ms, so two logins running together would push inside above one
  // and set overlapped.
  google.google_login = [&]() -> Result<std::string> {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (std::this_thread::get_id() == caller) on_caller = true;
    std::this_thread::sleep_for(5ms);
    inside.fetch_sub(1);
    return std::string(R"({"code":"c","code_verifier":"v","redirect_uri":"r"})");
  };
  // google is copied into the dispatcher. Its lambdas capture these locals by reference, and d is
  // destroyed before them.
  Dispatcher d(s.engine, CommandHost{}, google);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    // Even indices dispatch space_pause and odd ones google_login, so the order check covers both
    // synchronous commands interleaved. google_login ignores the id it is given.
    const char* name = i % 2 ? "google_login" : "space_pause";
    // The promise is shared so it outlives this iteration. Replies may come on another thread, so
    // order is written under mu.
    d.dispatch_command(name, R"({"id":"x"})", [p, i, &mu, &order](CommandReply r) {
      EXPECT_TRUE(r.ok());
      MutexLock lock(mu);
      order.push_back(i);
      p->set_value();
    });
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_caller);
  // Replies in the order 0 to 7 show that the eight calls ran one by one, in the order dispatched.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// While a synchronous command waits (on the network, on the person in the
// browser), the commands that only read the status or local files are
// answered at once; the synchronous ones queue behind it.
TEST(Dispatch, ReadersAreAnsweredWhileASynchronousCommandWaits) {
  NoService s;
  std::promise<void> release;
  // Shared, so the login running on the command thread can wait on it.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  GoogleCommands google;
  // The login signals that it started, then blocks until the test releases it, which keeps the
  // synchronous slot occupied.
  google.google_login = [&]() -> Result<std::string> {
    entered.set_value();
    released.wait();
    return std::string(R"({"code":"c","code_verifier":"v","redirect_uri":"r"})");
  };
  Dispatcher d(s.engine, CommandHost{}, google);
  auto login = std::make_shared<std::promise<CommandReply>>();
  auto login_answer = login->get_future();
  d.dispatch_command("google_login", "{}", [login](CommandReply r) { login->set_value(std::move(r)); });
  // Waiting here makes sure the login already holds the slot before any reader is called.
  entered.get_future().wait();

  struct Case {
    const char* name;
    const char* args;
    std::string answer_prefix;
  };
  // sync_now answers null because its round goes to a thread of its own. space_confirm is refused
  // because nothing is held for x.
  const Case readers[] = {
      {"sync_status", "{}", R"({"state":"ocioso",)"},
      {"is_paired", "{}", "false"},
      {"list_connections", "{}", "[]"},
      {"list_subfolders", R"({"path":"/nao/existe"})", "[]"},
      {"sync_now", "{}", "null"},
      {"space_confirm", R"({"id":"x"})", "error: nada a confirmar"},
  };
  for (const Case& c : readers) {
    // Bounded only so that a fault fails here instead of hanging the test.
    EXPECT_EQ(text_of(call(d, c.name, c.args, 20s)).substr(0, c.answer_prefix.size()), c.answer_prefix) << c.name;
  }
  auto pause = std::make_shared<std::promise<CommandReply>>();
  auto paused = pause->get_future();
  // space_pause is synchronous, so it queues behind the blocked login, and neither has answered
  // yet.
  d.dispatch_command("space_pause", R"({"id":"x"})", [pause](CommandReply r) { pause->set_value(std::move(r)); });
  EXPECT_EQ(paused.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(login_answer.wait_for(0s), std::future_status::timeout);

  release.set_value();
  // Once released, the login answers, and then the queued pause answers null.
  ASSERT_EQ(login_answer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(login_answer.get().ok());
  ASSERT_EQ(paused.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(text_of(paused.get()), "null");
}

// The status is written out once per change of the record, and every
// change shows in the next reply.
TEST(Dispatch, TheStatusReplyFollowsEveryChangeOfTheRecord) {
  NoService s;
  // Two calls with no change between them must answer the same text.
  const std::string first = text_of(call(*s.dispatcher, "sync_status"));
  EXPECT_EQ(text_of(call(*s.dispatcher, "sync_status")), first);
  struct Change {
    const char* name;
    std::function<void(Engine&)> make;
    const char* shows;
  };
  // The changes build on one another on the same engine. Progress, hold and edits refer to esp-1,
  // the space the second change sets. The third number of the Preview shows as "deletes":3.
  const Change changes[] = {
      {"state", [](Engine& e) { e.status.set_state(kStateError, "falhou"); }, R"("state":"erro")"},
      {"spaces",
       [](Engine& e) {
         SpaceStatus sp;
         sp.id = "esp-1";
         e.status.set_spaces({sp});
       },
       R"("id":"esp-1")"},
      {"progress", [](Engine& e) { set_progress(e, "esp-1", 42, 3); }, R"("progress":{"pct":42,"files":3})"},
      {"held",
       [](Engine& e) {
         e.held.hold("esp-1", Preview{1, 2, 3, false, std::nullopt, std::nullopt});
       },
       R"("deletes":3)"},
      {"edits", [](Engine& e) { e.edits.note("esp-1::docs", std::chrono::steady_clock::now()); },
       R"("held":["esp-1::docs"])"},
  };
  for (const Change& c : changes) {
    c.make(*s.engine);
    const std::string after = text_of(call(*s.dispatcher, "sync_status"));
    EXPECT_NE(after.find(c.shows), std::string::npos) << c.name << ": " << after;
  }
  // Clearing the progress must drop the pct key from the very next reply.
  clear_progress(*s.engine, "esp-1");
  EXPECT_EQ(text_of(call(*s.dispatcher, "sync_status")).find("\"pct\""), std::string::npos);
}

// Work that throws is answered with the failure's text, and the threads
// carry on serving.
TEST(Dispatch, AFailedJobIsAnsweredAndServingGoesOn) {
  NoService s;
  GoogleCommands google;
  // One throws a runtime_error and the other bad_alloc. The expected texts put each exception's
  // what() after "command NAME failed: ".
  google.authorize_gdrive = []() -> Result<std::string> { throw std::runtime_error("rclone sumiu"); };
  google.google_login = []() -> Result<std::string> { throw std::bad_alloc(); };
  Dispatcher d(s.engine, CommandHost{}, google);
  EXPECT_EQ(text_of(call(d, "authorize_gdrive")), "error: command authorize_gdrive failed: rclone sumiu");
  EXPECT_EQ(text_of(call(d, "google_login")), "error: command google_login failed: std::bad_alloc");
  // After two throwing jobs the dispatcher still answers other commands.
  EXPECT_EQ(text_of(call(d, "is_paired")), "false");
  // d keeps the copy made at its construction, so the changed hook takes effect only in a second
  // dispatcher.
  google.authorize_gdrive = []() -> Result<std::string> { return std::string(R"({"access_token":"a"})"); };
  Dispatcher d2(s.engine, CommandHost{}, google);
  // The token's JSON text is answered as a JSON string, with its quotes escaped.
  EXPECT_EQ(text_of(call(d2, "authorize_gdrive")), R"("{\"access_token\":\"a\"}")");
}

}  // namespace
}  // namespace tovara
