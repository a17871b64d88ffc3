#include "app/commands/async_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <vector>

#include "app/commands/commands_testing.h"
#include "common/mutex.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;
using dispatchtest::args;
using dispatchtest::bool_member;
using dispatchtest::text_of;
using dispatchtest::WithService;
using namespace std::chrono_literals;

// A picker the test answers by hand: each call's answer function is kept.
class ManualPicker {
 public:
  CommandHost host() {
    CommandHost h;
    h.pick_folder = [this](std::string start, std::function<void(std::optional<std::string>)> done) {
      MutexLock lock(mu_);
      starts_.push_back(std::move(start));
      pending_.push_back(std::move(done));
    };
    return h;
  }
  size_t count() {
    MutexLock lock(mu_);
    return pending_.size();
  }
  std::vector<std::string> starts() {
    MutexLock lock(mu_);
    return starts_;
  }
  // Answers call `i` (counted from 0) with `folder`.
  void answer(size_t i, std::optional<std::string> folder) {
    MutexLock lock(mu_);
    pending_.at(i)(std::move(folder));
  }
  // The picker goes away: every answer function is dropped unanswered.
  void drop_all() {
    MutexLock lock(mu_);
    pending_.clear();
  }

 private:
  Mutex mu_;
  std::vector<std::function<void(std::optional<std::string>)>> pending_ GUARDED_BY(mu_);
  std::vector<std::string> starts_ GUARDED_BY(mu_);
};

std::future<CommandReply> start(Dispatcher& d, std::string_view name, std::string_view args = "{}") {
  auto p = std::make_shared<std::promise<CommandReply>>();
  auto f = p->get_future();
  d.dispatch_command(name, args, [p](CommandReply r) { p->set_value(std::move(r)); });
  return f;
}

TEST(PickFolder, EachCallIsAnsweredByItsOwnPicker) {
  ManualPicker picker;
  Dispatcher d(nullptr, picker.host());
  auto first = start(d, "pick_folder");
  auto second = start(d, "pick_folder");
  auto third = start(d, "pick_folder");
  auto fourth = start(d, "pick_folder");
  ASSERT_EQ(picker.count(), 4u);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);  // waits for the person

  picker.answer(1, "/home/pessoa/Documentos/Ação");
  picker.answer(0, std::nullopt);            // cancelled
  picker.answer(2, "relativo/nao-e-local");  // no local path
  picker.answer(1, "/outra/vez");            // a second answer is not delivered
  EXPECT_EQ(text_of(first.get()), "null");
  EXPECT_EQ(text_of(second.get()), R"("/home/pessoa/Documentos/Ação")");
  EXPECT_EQ(text_of(third.get()), "null");
  // A picker that goes away without answering answers null.
  picker.drop_all();
  EXPECT_EQ(text_of(fourth.get()), "null");
}

// The picker opens in the folder of the field it fills, or else in the
// home folder: never a place where nothing can be chosen.
TEST(PickFolder, OpensInTheFieldsFolderElseHome) {
  test::TempDir home;
  test::ScopedEnv env;
  env.set("HOME", home.str());
  fs::create_directories(home.path() / "Sync" / "Fotos");
  std::ofstream(home.path() / "arquivo") << "x";
  const std::string h = home.str();
  struct Case {
    std::string args;
    std::string start;
  };
  const Case cases[] = {
      {"{}", h},
      {R"({"folder":""})", h},
      {R"({"folder":7})", h},
      {R"({"folder":"~"})", h},
      {R"({"folder":"~/Sync/Fotos"})", h + "/Sync/Fotos"},
      {R"({"folder":"~/Sync/Novo"})", h},  // not made yet
      {"{\"folder\":\"" + h + "/Sync\"}", h + "/Sync"},
      {"{\"folder\":\"" + h + "/arquivo\"}", h},  // a file
      {R"({"folder":"Sync/Fotos"})", h},          // relative to nothing
      {R"({"folder":"/nao/existe"})", h},
      {R"({"folder":"~outro/x"})", h},
  };
  ManualPicker picker;
  Dispatcher d(nullptr, picker.host());
  for (const Case& c : cases) {
    auto answer = start(d, "pick_folder", c.args);
    std::vector<std::string> starts = picker.starts();
    ASSERT_EQ(picker.count(), starts.size());
    EXPECT_EQ(starts.back(), c.start) << c.args;
    picker.answer(starts.size() - 1, std::nullopt);
    EXPECT_EQ(text_of(answer.get()), "null");
  }
}

TEST(PickFolder, Replies) {
  EXPECT_EQ(picked_folder_reply(std::nullopt), "null");
  EXPECT_EQ(picked_folder_reply(""), "null");
  EXPECT_EQ(picked_folder_reply("/a/b"), R"("/a/b")");
  EXPECT_EQ(picked_folder_reply(std::string("/a/\xff") + "b"),
            "\"/a/\xef\xbf\xbd"
            "b\"");
}

// A dry run that waits for the test: rclone itself, except that a bisync
// dry run first waits for a file to appear.
std::string write_slow_rclone(const fs::path& dir) {
  fs::path script = dir / "rclone-lento";
  std::ofstream(script) << "#!/bin/sh\n"
                           "for a in \"$@\"; do\n"
                           "  if [ \"$a\" = --dry-run ]; then\n"
                           "    while [ ! -e '"
                        << (dir / "liberar").string()
                        << "' ]; do sleep 0.01; done\n"
                           "  fi\n"
                           "done\n"
                           "exec rclone \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  return script.string();
}

TEST(SpacePreview, ADryRunInProgressHoldsNoOtherCommand) {
  test::TempDir scripts;
  test::ScopedEnv env;
  env.set("TOVARA_RCLONE", write_slow_rclone(scripts.path()));
  WithService s;
  s.pair();
  const fs::path root = s.tmp.path() / "nas";
  fs::create_directories(root);
  JsonValue conn =
      s.ok_value("add_connection", args({{"kind", "nas"}, {"label", ""}, {"token", ""}, {"nasRoot", root.string()}}));
  std::string id = test::create_space(s.svc, *device_token(LocalStore::from_environment()), "Lento");
  const fs::path local = s.tmp.path() / "Lento";
  fs::create_directories(local);
  std::ofstream(local / "x.txt") << "x";
  ASSERT_EQ(
      s.ok("set_space_path",
           args({{"id", id}, {"local", local.string()}, {"connectionId", *conn.get_string("id")}, {"subpath", "/"}})),
      "null");

  auto preview = start(*s.dispatcher, "space_preview", args({{"id", id}}));
  auto second = start(*s.dispatcher, "space_preview", args({{"id", id}}));
  // Both dry runs wait; the synchronous commands go on meanwhile.
  EXPECT_EQ(s.ok("is_paired"), "true");
  EXPECT_EQ(s.status().get_string("state"), "ocioso");
  EXPECT_EQ(s.ok("list_connections").find(*conn.get_string("id")) != std::string::npos, true);
  EXPECT_EQ(preview.wait_for(0s), std::future_status::timeout);

  std::ofstream(scripts.path() / "liberar") << "";
  ASSERT_EQ(preview.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  auto first_reply = preview.get();
  ASSERT_TRUE(first_reply.ok()) << first_reply.error().text();
  auto value = parse_json(*first_reply);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(bool_member(*value, "first"), true) << *first_reply;  // no baseline yet
  EXPECT_TRUE(value->find("error")->is_null()) << *first_reply;
  EXPECT_EQ(second.get().ok(), true);
}

}  // namespace
}  // namespace tovara
