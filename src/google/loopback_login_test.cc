#include "google/loopback_login.h"

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/accounts.h"
#include "support/control_service.h"
#include "support/google_stand_ins.h"
#include "support/http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using namespace std::chrono_literals;
using test::browser_exchange;
using test::StandInBrowser;

constexpr const char* kClient = "1234-tovara.apps.googleusercontent.com";
constexpr const char* kFavicon = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// A state that is not the attempt's.
constexpr const char* kOtherState = "0123456789abcdef0123456789abcdef";

bool lower_hex(const std::string& s, size_t size) {
  return s.size() == size && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The status page exactly as the browser must receive it.
std::string expected_answer(const std::string& message) {
  const std::string body =
      "<!doctype html><html><head><meta charset=utf-8><title>Tovara</title></head><body "
      "style='font-family:system-ui,sans-serif;text-align:center;padding-top:60px;color:#222'>"
      "<h2>Tovara</h2><p>" +
      message + "</p></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// One attempt under way: the program waits on its own thread while the test
// plays the browser with the URL the stand-in xdg-open was given.
struct Attempt {
  std::future<Result<GoogleLoginReply>> result;
  std::string url;
  std::string state;
  std::string redirect_uri;  // decoded from the URL
  int port = 0;
};

Attempt start(StandInBrowser& browser, LoginSettings settings) {
  Attempt a;
  a.result = std::async(std::launch::async, [settings] { return loopback_login(settings); });
  a.url = browser.next_url();
  a.state = test::url_query_value(a.url, "state");
  a.redirect_uri = test::form_decoded(test::url_query_value(a.url, "redirect_uri"));
  a.port = test::url_port(a.redirect_uri);
  return a;
}

LoginSettings test_settings() {
  LoginSettings s;
  s.client_id = kClient;
  s.timeout = 30s;  // a broken test ends in bounded time
  return s;
}

// "{S}" becomes the attempt's state, "{SU}" the same in capitals.
std::string with_state(std::string request, const std::string& state) {
  std::string upper = state;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (size_t at; (at = request.find("{SU}")) != std::string::npos;) request.replace(at, 4, upper);
  for (size_t at; (at = request.find("{S}")) != std::string::npos;) request.replace(at, 3, state);
  return request;
}

// Without the program's client there is nothing Google would accept: the
// attempt fails at once, before anything listens or a browser opens.
TEST(GoogleLogin, WithoutAClientIdItFailsAtOnce) {
  LoginSettings settings = test_settings();
  settings.client_id = "";
  Result<GoogleLoginReply> r = loopback_login(settings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "login Google não configurado neste build");
}

TEST(GoogleLogin, TheRedirectsCodeSignsInAtTheControlService) {
  StandInBrowser browser;
  test::StandInGoogle google(kClient, "ana@example.com");
  test::ControlService svc(
      test::few_workers({"--google-token-url", google.token_url(), "--google-client-id", kClient}));
  // Google enters an account that linked it from a device of its own.
  test::link_google_sign_in(svc, google,
                            test::pair_device(svc, test::register_account(svc, "ana@example.com")).device_token);

  Attempt a = start(browser, test_settings());

  // Google reads the eight parameters of the authorisation request.
  const auto pairs = test::url_query_pairs(a.url);
  const std::vector<std::string> names = {"client_id",      "redirect_uri",          "response_type", "scope",
                                          "code_challenge", "code_challenge_method", "state",         "prompt"};
  ASSERT_EQ(pairs.size(), names.size()) << a.url;
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(pairs[i].first, names[i]) << a.url;
  EXPECT_EQ(a.url.substr(0, a.url.find('?')), google_auth_endpoint());
  const std::string port = std::to_string(a.port);
  EXPECT_EQ(pairs[0].second, kClient);
  EXPECT_EQ(pairs[1].second, "http%3A%2F%2F127.0.0.1%3A" + port);
  EXPECT_EQ(pairs[2].second, "code");
  EXPECT_EQ(pairs[3].second, "openid%20email%20profile");
  const std::string challenge = pairs[4].second;
  EXPECT_EQ(pairs[5].second, "S256");
  EXPECT_TRUE(lower_hex(a.state, 32)) << a.state;
  EXPECT_EQ(pairs[7].second, "select_account");

  // The person consents; Google sends the browser back with the code.
  google.accept_code("4/0Ab c", a.redirect_uri, challenge);
  const std::string answer = browser_exchange(a.port, "GET /?state=" + a.state +
                                                          "&code=4%2F0Ab+c HTTP/1.1\r\n"
                                                          "Host: 127.0.0.1:" +
                                                          port + "\r\n\r\n");
  EXPECT_EQ(answer, expected_answer("Login concluido. Pode fechar esta aba e voltar ao Tovara."));

  Result<GoogleLoginReply> reply = a.result.get();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->code, "4/0Ab c");
  EXPECT_EQ(reply->redirect_uri, "http://127.0.0.1:" + port);
  EXPECT_TRUE(lower_hex(reply->code_verifier, 64)) << reply->code_verifier;
  // The address bar only ever saw the challenge.
  EXPECT_EQ(test::pkce_s256(reply->code_verifier), challenge);
  EXPECT_EQ(a.url.find(reply->code_verifier), std::string::npos);
  const std::string json = to_json(google_login_reply_to_json(*reply));
  EXPECT_EQ(json, R"({"code":"4/0Ab c","code_verifier":")" + reply->code_verifier +
                      R"(","redirect_uri":"http://127.0.0.1:)" + port + R"("})");

  // The page posts the reply unchanged; the service redeems the code with
  // the verifier, and the account is signed in.
  test::HttpReply signed_in = test::http_post_json(svc.url("/auth/google"), json);
  auto body = nlohmann::json::parse(signed_in.body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body.value("ok", false))
      << signed_in.body << " " << testing::PrintToString(google.refusals());
  EXPECT_EQ(google.redeemed(), 2);  // the link, then this sign-in
  test::TestDevice device = test::pair_with_token(svc, body.value("token", ""));
  EXPECT_EQ(device.person, "ana@example.com");
}

// What the browser sends, one connection per request, and how the attempt
// ends. "{S}" stands for the attempt's state.
TEST(GoogleLogin, OnlyTheRedirectWithTheAttemptsStateEndsTheWait) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;  // "" : a connection that sends nothing
    std::optional<std::string> code;    // success with this code, or
    std::string error;                  // failure with this text
  };
  const std::string done = kPageDone;
  const Case cases[] = {
      {"stray requests are answered and the wait goes on",
       {kFavicon, "", "GET /?Code=x&state={S} HTTP/1.1\r\n\r\n", "GET /?code%3Dx&state={S} HTTP/1.1\r\n\r\n",
        "GET /?state={S}&code=4%2F0Ab+c HTTP/1.1\r\n\r\n"},
       "4/0Ab c",
       ""},
      {"empty code", {"GET /?state={S}&code= HTTP/1.1\r\n\r\n"}, "", ""},
      {"bare code word", {"GET /?code&state={S} HTTP/1.1\r\n\r\n"}, "", ""},
      {"a second question mark ends the query", {"GET /?state={S}&code=a?b HTTP/1.1\r\n\r\n"}, "a", ""},
      {"refusal with the state",
       {"GET /?state={S}&code=c&error=access_denied HTTP/1.1\r\n\r\n"},
       std::nullopt,
       "Google recusou: access_denied"},
      {"refusal decoded",
       {"GET /?error=acesso%20negado+%2B1&state={S} HTTP/1.1\r\n\r\n"},
       std::nullopt,
       "Google recusou: acesso negado +1"},
      {"code without state", {"GET /?code=c HTTP/1.1\r\n\r\n"}, std::nullopt, "state nao confere (possivel CSRF)"},
      {"code with another state",
       {std::string("GET /?state=") + kOtherState + "&code=c HTTP/1.1\r\n\r\n"},
       std::nullopt,
       "state nao confere (possivel CSRF)"},
      {"state in capitals",
       {"GET /?state={SU}&code=c HTTP/1.1\r\n\r\n"},
       std::nullopt,
       "state nao confere (possivel CSRF)"},
      // A page that knows the port but not the state cannot end the sign-in
      // with a refusal of its own making.
      {"refusal without state",
       {"GET /?error=access_denied HTTP/1.1\r\n\r\n"},
       std::nullopt,
       "state nao confere (possivel CSRF)"},
      {"refusal with another state",
       {std::string("GET /?error=access_denied&state=") + kOtherState + " HTTP/1.1\r\n\r\n"},
       std::nullopt,
       "state nao confere (possivel CSRF)"},
  };

  StandInBrowser browser;
  LoginSettings settings = test_settings();
  // The connection that sends nothing waits this long; a busy machine may
  // also keep the stand-in browser this long between its connect and its
  // request, so it is not made shorter.
  settings.read_timeout = 2s;
  std::set<std::string> states, verifiers;
  size_t successes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a = start(browser, settings);
    states.insert(a.state);
    const std::string& state = a.state;
    for (size_t i = 0; i < c.requests.size(); ++i) {
      const bool last = i + 1 == c.requests.size();
      EXPECT_EQ(browser_exchange(a.port, with_state(c.requests[i], state)),
                expected_answer(last ? kPageDone : kPageWaiting))
          << c.requests[i];
    }
    Result<GoogleLoginReply> r = a.result.get();
    if (c.code) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->code, *c.code);
      EXPECT_EQ(r->redirect_uri, a.redirect_uri);
      EXPECT_TRUE(lower_hex(r->code_verifier, 64));
      verifiers.insert(r->code_verifier);
      ++successes;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
    // The listener is gone with the attempt.
    EXPECT_ANY_THROW(browser_exchange(a.port, ""));
  }
  // Every attempt has a state and a verifier of its own.
  EXPECT_EQ(states.size(), std::size(cases));
  EXPECT_EQ(verifiers.size(), successes);
}

TEST(GoogleLogin, TimesOutWithoutTheRedirect) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds read_timeout;
    bool silent_connection;  // the browser connects and sends nothing
    std::string error;
  };
  const Case cases[] = {
      {"no connection at all", 200ms, kRedirectReadTimeout, false, "tempo esgotado (5 min) — tente de novo"},
      // Accepted in time, answered after the time-out.
      {"a connection idle past the time-out", 2000ms, 3500ms, true, "tempo esgotado"},
  };
  StandInBrowser browser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginSettings settings = test_settings();
    settings.timeout = c.timeout;
    settings.read_timeout = c.read_timeout;
    Attempt a = start(browser, settings);
    if (c.silent_connection) {
      EXPECT_EQ(browser_exchange(a.port, ""), expected_answer(kPageWaiting));
    }
    Result<GoogleLoginReply> r = a.result.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(GoogleLogin, FailsWhenTheBrowserCannotBeStarted) {
  test::TempDir empty;
  test::ScopedEnv env;
  env.set("PATH", empty.str());
  Result<GoogleLoginReply> r = loopback_login(test_settings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "nao abriu o navegador: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovara
