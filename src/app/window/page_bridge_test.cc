/*
 * Table-driven checks of the page bridge's three decisions: whose URI counts as the page, how
 * messages are routed or refused, and which answers end the session. Each table row is run through
 * the real functions, and its URI or command is printed on failure.
 */
#include "app/window/page_bridge.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovara {
namespace {

// The refused rows probe lookalike hosts, ports, user parts, a different host and upper-case
// schemes. The outside rows show that http, https and otpauth leave the view even for localhost.
TEST(PageBridge, OnlyTheAppOriginIsThePage) {
  struct Case {
    std::string uri;
    bool app;
    NavigationAction nav;
  } cases[] = {
      {"tovara://localhost/", true, NavigationAction::kAllow},
      {"tovara://localhost", true, NavigationAction::kAllow},
      {"tovara://localhost/assets/x.js?v=1", true, NavigationAction::kAllow},
      {"tovara://localhost#ajuda", true, NavigationAction::kAllow},
      {"tovara://localhost.example.com/", false, NavigationAction::kRefuse},
      {"tovara://localhost:8080/", false, NavigationAction::kRefuse},
      {"tovara://user@localhost/", false, NavigationAction::kRefuse},
      {"tovara://outro/", false, NavigationAction::kRefuse},
      {"TOVARA://localhost/", false, NavigationAction::kRefuse},
      {"https://localhost/", false, NavigationAction::kOpenOutside},
      {"http://127.0.0.1:8787/auth", false, NavigationAction::kOpenOutside},
      {"otpauth://totp/Tovara:ana?secret=X", false, NavigationAction::kOpenOutside},
      {"file:///etc/passwd", false, NavigationAction::kRefuse},
      {"javascript:alert(1)", false, NavigationAction::kRefuse},
      {"data:text/html,<b>x</b>", false, NavigationAction::kRefuse},
      {"about:blank", false, NavigationAction::kRefuse},
      {"", false, NavigationAction::kRefuse},
  };
  // Each URI is checked by both functions, so the two cannot disagree about the app origin.
  for (const Case& c : cases) {
    EXPECT_EQ(is_app_origin(c.uri), c.app) << c.uri;
    EXPECT_EQ(navigation_action(c.uri), c.nav) << c.uri;
  }
}

TEST(PageBridge, MessagesAreRoutedOrRefused) {
  struct Case {
    std::string page;
    std::optional<std::string> cmd;
    std::optional<std::string> args;
    std::string answer;  // "dispatched:{name}:{args}" or the refusal
  } cases[] = {
      {"tovara://localhost/", "sync_status", "{}", "dispatched:sync_status:{}"},
      {"tovara://localhost/", "list_spaces", std::nullopt, "dispatched:list_spaces:<raw>"},
      {"tovara://localhost/", "plugin:window|show", "{}", "Command plugin:window|show not allowed by ACL"},
      {"tovara://localhost/", "plugin:autostart|enable", "{}", "Command plugin:autostart|enable not allowed by ACL"},
      {"tovara://localhost/", std::nullopt, "{}", "mensagem sem comando"},
      {"tovara://localhost/", "", "{}", "mensagem sem comando"},
      {"https://example.com/", "sync_status", "{}", "origem não autorizada"},
      {"", "sync_status", "{}", "origem não autorizada"},
  };
  DispatchFn dispatch = [](std::string_view name, std::optional<std::string_view> args, ReplyFn reply) {
    // Absent arguments print as "<raw>", which keeps nullopt apart from an empty or "{}" argument
    // in the expected text.
    reply(Error("dispatched:" + std::string(name) + ":" + (args ? std::string(*args) : "<raw>")));
  };
  for (const Case& c : cases) {
    // Answers are collected in a vector, so a case also fails if reply is called twice or never,
    // not only if the text is wrong.
    std::vector<std::string> answers;
    route_page_message(dispatch, c.page, c.cmd, c.args,
                       [&](CommandReply r) { answers.push_back(r.ok() ? *r : r.error().text()); });
    EXPECT_EQ(answers, std::vector<std::string>{c.answer}) << c.page << " " << c.cmd.value_or("<none>");
  }
}

}  // namespace
}  // namespace tovara

namespace tovara {
namespace {

// A sign-out needs a successful reply: an unpair error, a revoke_device of "false" and a "true"
// from another command all keep the session.
TEST(PageBridge, OnlyAnAnsweredSignOutEndsTheSession) {
  struct Case {
    std::string command;
    CommandReply reply;
    bool signs_out;
  } cases[] = {
      {"unpair", CommandReply(std::string("null")), true},
      {"unpair", CommandReply(Error("falha")), false},
      {"revoke_device", CommandReply(std::string("true")), true},
      {"revoke_device", CommandReply(std::string("false")), false},
      {"revoke_device", CommandReply(Error("falha")), false},
      {"sync_status", CommandReply(std::string("true")), false},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_signs_out(c.command, c.reply), c.signs_out) << c.command;
}

}  // namespace
}  // namespace tovara
