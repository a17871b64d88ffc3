// The real window under Xvfb, driven by WebKitWebDriver: the page from the
// app scheme, the message bridge, the page's dialogs and where the view may
// go.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/desktop_harness.h"
#include "support/control_service.h"

namespace tovara::desktop_test {
namespace {

std::string dist_file(const std::string& rel) {
  std::ifstream in(std::string(TOVARA_DIST_DIR) + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page's invoke, as the real page calls the bridge.
constexpr const char* kInvoke = R"(
  const done = arguments[arguments.length - 1];
  const [cmd, args] = arguments;
  window.webkit.messageHandlers.tovara.postMessage({cmd, args}).then(
      v => done({ok: v === undefined ? '<undefined>' : v}),
      e => done({rejected: String(e && e.message)}));
)";

class WindowTest : public ::testing::Test {
 protected:
  UserFolders user;
  WindowSession window{user};
};

TEST_F(WindowTest, PageComesFromTheAppSchemeWithItsTypes) {
  EXPECT_EQ(window.url(), "tovara://localhost/");
  EXPECT_EQ(window.execute("return document.title"), "Tovara");
  // The module script ran (a script served with another type would not):
  // it asked the program whether this device is paired and, as it is not,
  // shows the sign-in card at its e-mail step, and nothing of the shell.
  ASSERT_TRUE(wait_for([&] { return window.execute(R"(
    return !document.getElementById('auth').classList.contains('hidden'))") == Json(true); }, 10s));
  EXPECT_EQ(window.execute(R"(
    return ['a-email-step', 'a-login', 'a-register', 'a-totp', 'a-codes', 'a-recover', 'a-forgot', 'app']
        .filter(id => !document.getElementById(id).classList.contains('hidden')))"),
            Json::array({"a-email-step"}));
  EXPECT_EQ(window.execute("return getComputedStyle(document.querySelector('.authcard')).borderRadius"), "20px");
  EXPECT_EQ(window.execute("return location.origin"), "tovara://localhost");

  struct Case {
    std::string path, type, body;
  } cases[] = {
      {"/", "text/html", dist_file("/index.html")},
      {"/assets/index-B8P02Hyx.js", "text/javascript", dist_file("/assets/index-B8P02Hyx.js")},
      {"/assets/index-cuOqSWW5.css?x=1", "text/css", dist_file("/assets/index-cuOqSWW5.css")},
      {"/favicon.ico", "text/html", dist_file("/index.html")},
  };
  for (const Case& c : cases) {
    Json got = window.execute_async(R"(
      const done = arguments[1];
      fetch(arguments[0]).then(async r => done({status: r.status, type: r.headers.get('content-type'),
                                               body: await r.text()}),
                               e => done({failed: String(e)}));
    )", {c.path});
    ASSERT_TRUE(got.is_object()) << got.dump();
    EXPECT_EQ(got.value("status", 0), 200) << c.path << " " << got.dump();
    EXPECT_EQ(got["type"], c.type) << c.path << " " << got.dump().substr(0, 300);
    EXPECT_EQ(got.value("body", ""), c.body) << c.path;
  }
}

// The page runs under its Content-Security-Policy: its own script and
// style sheet (the card is drawn), data: pictures (the QR code) and the
// control service load; a picture or a request anywhere else is stopped.
TEST(WindowPolicy, ThePageReachesItsServiceAndDataPicturesAndNothingElse) {
  test::ControlService svc;
  test::ControlService other;
  UserFolders user;
  user.env["TOVARA_WORKER"] = svc.base_url();
  WindowSession window{user};
  ASSERT_TRUE(wait_for([&] { return window.execute(R"(
    return !document.getElementById('auth').classList.contains('hidden'))") == Json(true); }, 10s));
  EXPECT_EQ(window.execute("return getComputedStyle(document.querySelector('.authcard')).borderRadius"), "20px");

  Json got = window.execute_async(R"(
    const [service, elsewhere, done] = arguments;
    const blocked = [];
    document.addEventListener('securitypolicyviolation', e => blocked.push(e.effectiveDirective));
    const picture = src => new Promise(ok => {
      const img = new Image();
      img.onload = () => ok('loaded');
      img.onerror = () => ok('refused');
      img.src = src;
    });
    const post = url => fetch(url, {method: 'POST', headers: {'content-type': 'application/json'},
                                    body: JSON.stringify({email: 'a@exemplo.com'})})
        .then(r => r.json()).then(j => 'registered' in j ? 'answered' : 'odd', () => 'refused');
    (async () => {
      const dot = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==';
      const out = {
        data_picture: await picture(dot),
        service: await post(service + '/auth/status'),
        elsewhere: await post(elsewhere + '/auth/status'),
        picture_elsewhere: await picture(elsewhere + '/x.png'),
      };
      await new Promise(r => setTimeout(r, 100));
      out.blocked = blocked.sort();
      done(out);
    })();
  )", {svc.base_url(), other.base_url()});
  EXPECT_EQ(got["data_picture"], "loaded") << got.dump();
  EXPECT_EQ(got["service"], "answered") << got.dump();
  EXPECT_EQ(got["elsewhere"], "refused") << got.dump();
  EXPECT_EQ(got["picture_elsewhere"], "refused") << got.dump();
  EXPECT_EQ(got["blocked"], Json::array({"connect-src", "img-src"})) << got.dump();
}

TEST_F(WindowTest, EveryCallOfThePageIsAnsweredOnce) {
  Json status = window.execute_async(kInvoke, {"sync_status", Json::object()});
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"].value("state", ""), "ocioso") << status.dump();

  // Built-in command keys are refused by name; a message without a command
  // is refused too; none of them is left unanswered.
  struct Case {
    Json cmd;
    std::string error;
  } refusals[] = {
      {"plugin:window|show", "Command plugin:window|show not allowed by ACL"},
      {"plugin:dialog|open", "Command plugin:dialog|open not allowed by ACL"},
      {nullptr, "mensagem sem comando"},
  };
  for (const Case& c : refusals) {
    Json got = window.execute_async(kInvoke, {c.cmd, Json::object()});
    EXPECT_EQ(got.value("rejected", ""), c.error) << got.dump();
  }
  Json unknown = window.execute_async(kInvoke, {"nao_existe", Json::object()});
  EXPECT_NE(unknown.value("rejected", ""), "") << unknown.dump();

  // Many calls at once: each promise settles with its own answer.
  Json many = window.execute_async(R"(
    const done = arguments[0];
    const call = () => window.webkit.messageHandlers.tovara.postMessage({cmd: 'sync_status', args: {}});
    Promise.all(Array.from({length: 40}, call)).then(
        all => done(all.filter(s => s && s.state === 'ocioso').length), e => done(String(e)));
  )");
  EXPECT_EQ(many, 40);
}

TEST_F(WindowTest, LinksToOtherOriginsNeverTakeTheViewAway) {
  window.execute(R"(
    for (const [id, href] of [['web', 'https://example.com/ajuda'], ['otp', 'otpauth://totp/Tovara:ana?secret=ABC'],
                              ['file', 'file:///etc/passwd'], ['blank', 'https://example.com/nova']]) {
      const a = document.createElement('a');
      a.id = id; a.href = href; a.textContent = id;
      if (id === 'blank') a.target = '_blank';
      document.body.appendChild(a);
    }
    window.__kept = 'sim';
  )");
  for (const char* id : {"#web", "#otp", "#file", "#blank"}) window.click(id);

  ASSERT_TRUE(wait_for([&] { return user.opened_urls().size() >= 3; }, 10s)) << ::testing::PrintToString(user.opened_urls());
  EXPECT_EQ(user.opened_urls(), (std::vector<std::string>{"https://example.com/ajuda",
                                                          "otpauth://totp/Tovara:ana?secret=ABC",
                                                          "https://example.com/nova"}));
  // The same page, with what it held, is still there.
  EXPECT_EQ(window.url(), "tovara://localhost/");
  EXPECT_EQ(window.execute("return window.__kept"), "sim");
}

TEST_F(WindowTest, AlertAndConfirmAreNativeDialogs) {
  pid_t app = window.app_pid();
  // alert shows a native message and the page goes on at once.
  EXPECT_EQ(window.execute("alert('Espaço criado'); return 'seguiu'"), "seguiu");
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.size() == 1; }, 5s));
  press_key(windows_of(app).mapped_dialogs.at(0), "Return");
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.empty(); }, 5s));

  // confirm waits for the answer: OK (Return, the default) is true, Cancel
  // (Escape) false.
  struct Case {
    std::string key;
    bool answer;
  } cases[] = {{"Return", true}, {"Escape", false}};
  for (const Case& c : cases) {
    window.execute("window.__answer = 'pendente'; setTimeout(() => { window.__answer = confirm('Apagar?') }, 0)");
    ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.size() == 1; }, 5s)) << c.key;
    // The page is waiting on the person.
    EXPECT_EQ(window.command("GET", "/alert/text"), "Apagar?");
    press_key(windows_of(app).mapped_dialogs.at(0), c.key);
    ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.empty(); }, 5s)) << c.key;
    Json got;
    ASSERT_TRUE(wait_for(
        [&] {
          got = window.command("POST", "/execute/sync", {{"script", "return window.__answer"}, {"args", Json::array()}});
          return got.is_boolean();
        },
        5s))
        << c.key << " " << got.dump();
    EXPECT_EQ(got.get<bool>(), c.answer) << c.key;
  }
}

TEST_F(WindowTest, ClosingHidesTheWindowAndThePageLivesOn) {
  pid_t app = window.app_pid();
  window.execute("window.__kept = 'sim'");
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_main.size() == 1; }, 5s));
  request_close(windows_of(app).mapped_main.at(0));
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_main.empty(); }, 5s));
  EXPECT_EQ(::kill(app, 0), 0) << "the program ended on close";

  // A second start brings the same page back.
  AppProcess second(user, {});
  EXPECT_EQ(second.wait_exit(15s), 0) << second.err();
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_main.size() == 1; }, 5s));
  EXPECT_EQ(window.execute("return window.__kept"), "sim");
}

}  // namespace
}  // namespace tovara::desktop_test

namespace tovara::desktop_test {
namespace {

TEST_F(WindowTest, TheFolderPickerIsNativeAndCancelAnswersNull) {
  pid_t app = window.app_pid();
  window.execute(R"(
    window.__picked = 'pendente';
    window.webkit.messageHandlers.tovara.postMessage({cmd: 'pick_folder', args: {}})
        .then(v => { window.__picked = v; }, e => { window.__picked = 'erro: ' + e.message; });
  )");
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.size() == 1; }, 10s));
  // The page's other calls are answered while the picker is open.
  Json status = window.execute_async(kInvoke, {"is_paired", Json::object()});
  EXPECT_EQ(status["ok"], false) << status.dump();
  press_key(windows_of(app).mapped_dialogs.at(0), "Escape");
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.empty(); }, 5s));
  Json picked;
  ASSERT_TRUE(wait_for(
      [&] {
        picked = window.execute("return window.__picked");
        return picked != "pendente";
      },
      5s));
  EXPECT_TRUE(picked.is_null()) << picked.dump();
}

}  // namespace
}  // namespace tovara::desktop_test
