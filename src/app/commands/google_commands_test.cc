// The two Google commands as the page calls them: through the dispatcher,
// without an engine (they take none), with the stand-in browser and Google
// of tests/support and a stand-in or real rclone.
#include "app/commands/google_commands.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/dispatch.h"
#include "app/commands/dispatch_testing.h"
#include "google/loopback_login.h"
#include "rclone/rclone_locate.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/google_stand_ins.h"
#include "support/http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;
using dispatchtest::call;
using dispatchtest::text_of;
using namespace std::chrono_literals;

// A call answered later: dispatched now, its answer awaited by the test.
std::future<CommandReply> dispatch_later(Dispatcher& d, std::string_view name) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto answer = promise->get_future();
  d.dispatch_command(name, "{}", [promise](CommandReply r) { promise->set_value(std::move(r)); });
  return answer;
}

TEST(GoogleCommands, GoogleLoginAnswersTheReplyThatSignsInAtTheService) {
  test::StandInBrowser browser;
  const std::string client = "cliente-tovara.apps.googleusercontent.com";
  test::StandInGoogle google(client, "ana@example.com");
  test::ControlService svc(test::few_workers({"--google-token-url", google.token_url(), "--google-client-id", client}));
  // Google enters an account that linked it from a device of its own.
  test::link_google_sign_in(svc, google,
                            test::pair_device(svc, test::register_account(svc, "ana@example.com")).device_token);
  Dispatcher d(nullptr, CommandHost{}, google_hooks(GoogleClient{client, ""}));

  struct Case {
    const char* name;
    const char* redirect;  // after "GET /?state=STATE&"
    bool signs_in;
    const char* error;
  };
  const Case cases[] = {
      {"consent", "code=4%2F0Ab+c", true, ""},
      {"refusal", "error=access_denied", false, "Google recusou: access_denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = dispatch_later(d, "google_login");
    const std::string url = browser.next_url();
    EXPECT_EQ(url.rfind(google_auth_endpoint() + "?", 0), 0u) << url;
    EXPECT_EQ(test::url_query_value(url, "client_id"), "cliente-tovara.apps.googleusercontent.com");
    const std::string state = test::url_query_value(url, "state");
    const std::string redirect_uri = test::form_decoded(test::url_query_value(url, "redirect_uri"));
    google.accept_code("4/0Ab c", redirect_uri, test::url_query_value(url, "code_challenge"));
    (void)test::browser_exchange(test::url_port(redirect_uri),
                                 "GET /?state=" + state + "&" + c.redirect + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    CommandReply r = answer.get();
    if (!c.signs_in) {
      EXPECT_EQ(text_of(r), std::string("error: ") + c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto reply = nlohmann::json::parse(*r);
    EXPECT_EQ(reply.value("code", ""), "4/0Ab c");
    EXPECT_EQ(reply.value("redirect_uri", ""), redirect_uri);
    // What the page does with the reply: post it unchanged.
    test::HttpReply signed_in = test::http_post_json(svc.url("/auth/google"), *r);
    auto body = nlohmann::json::parse(signed_in.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.value("ok", false)) << signed_in.body;
    EXPECT_EQ(test::pair_with_token(svc, body.value("token", "")).person, "ana@example.com");
  }
}

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms(0755));
}

// The Drive authorisation is a background task: while rclone waits for the
// person, the synchronous commands go on; its token arrives as a JSON string.
TEST(GoogleCommands, AuthorizeGdriveAnswersTheTokenAsTextWithoutHoldingTheOtherCommands) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("APPDATA", dir.str());
  env.unset("TOVARA_DEVICE_TOKEN");
  const fs::path rclone = dir / "rclone";
  const fs::path go = dir / "go";
  env.set(kRcloneEnv, rclone.string());
  Dispatcher d(nullptr, CommandHost{}, google_hooks(GoogleClient{"cliente-tovara", "segredo"}));

  struct Case {
    const char* name;
    const char* prints;
    const char* answer;
  };
  const Case cases[] = {
      {"token", R"(echo '{"access_token":"ya29.d","expiry":"2030"}')",
       R"("{\"access_token\":\"ya29.d\",\"expiry\":\"2030\"}")"},
      {"none", "echo 'Failed to get token' >&2; exit 1",
       "error: não obtive o token do Google (autorização cancelada?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(go);
    // Waits (bounded) until the test lets the person finish.
    write_script(rclone, "i=0; while [ ! -e '" + go.string() +
                             "' ] && [ $i -lt 1500 ]; do sleep 0.01; i=$((i+1)); done\n" + c.prints + "\n");
    auto answer = dispatch_later(d, "authorize_gdrive");
    EXPECT_EQ(text_of(call(d, "is_paired", "{}", 10s)), "false");
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    std::ofstream(go).put('\n');
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(text_of(answer.get()), c.answer);
  }
}

// A build without the program's Google client: both commands fail at once,
// no browser is opened and no rclone started.
TEST(GoogleCommands, WithoutAClientBothFailAtOnce) {
  test::StandInBrowser browser;  // should anything open one
  test::TempDir dir;
  test::ScopedEnv env;
  const fs::path rclone = dir / "rclone";
  const fs::path started = dir / "started";
  write_script(rclone, "touch '" + started.string() + "'\necho '{\"access_token\":\"x\"}'\n");
  env.set(kRcloneEnv, rclone.string());
  Dispatcher d(nullptr, CommandHost{}, google_hooks(GoogleClient{}));
  for (const char* name : {"google_login", "authorize_gdrive"})
    EXPECT_EQ(text_of(call(d, name, "{}", 20s)), "error: login Google não configurado neste build") << name;
  EXPECT_FALSE(fs::exists(started));
}

TEST(GoogleCommands, CommandsWithoutWorkBehindThemSayTheyAreUnavailable) {
  Dispatcher d(nullptr, CommandHost{}, GoogleCommands{});
  for (const char* name : {"google_login", "authorize_gdrive"})
    EXPECT_EQ(text_of(call(d, name)), std::string("error: ") + kGoogleUnavailable) << name;
}

}  // namespace
}  // namespace tovara
