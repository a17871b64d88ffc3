// The real window under Xvfb, driven by WebKitWebDriver: the page from the
// app scheme, the message bridge, the page's dialogs and where the view may
// go.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "desktop/desktop_harness.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"

namespace tovara::desktop_test {
namespace {

std::string dist_file(const std::string& rel) {
  std::ifstream in(std::string(TOVARA_DIST_DIR) + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page's invoke, as the real page calls the bridge: the reply comes as
// its JSON text.
constexpr const char* kInvoke = R"(
  const done = arguments[arguments.length - 1];
  const [cmd, args] = arguments;
  window.webkit.messageHandlers.tovara.postMessage({cmd, args}).then(
      v => done(typeof v === 'string' ? {ok: JSON.parse(v)} : {notText: String(v)}),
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
  ASSERT_TRUE(wait_for(
      [&] {
        return window.execute(R"(
    return !document.getElementById('auth').classList.contains('hidden'))") == Json(true);
      },
      10s));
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
    )",
                                    {c.path});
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
  test::ControlService svc{test::few_workers()};
  test::ControlService other{test::few_workers()};
  UserFolders user;
  user.env["TOVARA_WORKER"] = svc.base_url();
  WindowSession window{user};
  ASSERT_TRUE(wait_for(
      [&] {
        return window.execute(R"(
    return !document.getElementById('auth').classList.contains('hidden'))") == Json(true);
      },
      10s));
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
  )",
                                  {svc.base_url(), other.base_url()});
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

  // Text beyond ASCII reaches the page as it is, letters and emoji alike.
  fs::path folders = user.root.make_dir("pastas");
  for (const char* name : {"Ação", "日本", "🗂️ Projetos"}) fs::create_directory(folders / name);
  Json names = window.execute_async(kInvoke, {"list_subfolders", {{"path", folders.string()}}});
  ASSERT_TRUE(names.contains("ok")) << names.dump();
  std::vector<std::string> got = names["ok"].get<std::vector<std::string>>();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"Ação", "日本", "🗂️ Projetos"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // Many calls at once: each promise settles with its own answer.
  Json many = window.execute_async(R"(
    const done = arguments[0];
    const call = () => window.webkit.messageHandlers.tovara.postMessage({cmd: 'sync_status', args: {}});
    Promise.all(Array.from({length: 40}, call)).then(
        all => done(all.map(s => JSON.parse(s)).filter(s => s && s.state === 'ocioso').length), e => done(String(e)));
  )");
  EXPECT_EQ(many, 40);
}

// The bridge itself answers every message once: a command that lets its
// reply go unanswered is refused with the bridge's text, and a second
// answer of a command never reaches the page.
TEST(WindowBridge, ACommandWithoutAnAnswerIsRefusedOnceAndASecondAnswerIsDropped) {
  UserFolders user;
  WindowSession window{user, {}, window_probe_binary()};
  Json dropped = window.execute_async(kInvoke, {"sem_resposta", Json::object()});
  EXPECT_EQ(dropped, Json({{"rejected", "comando terminou sem resposta"}})) << dropped.dump();
  Json twice = window.execute_async(R"(
    const done = arguments[0];
    const answers = [];
    window.webkit.messageHandlers.tovara.postMessage({cmd: 'duas_respostas', args: {}}).then(
        v => answers.push(JSON.parse(v)), e => answers.push('erro: ' + e.message));
    // Whatever else arrives for it would come before this call's answer.
    window.webkit.messageHandlers.tovara.postMessage({cmd: 'is_paired', args: {}}).then(
        v => done({answers, after: JSON.parse(v)}), e => done({answers, after: 'erro: ' + e.message}));
  )");
  EXPECT_EQ(twice, Json({{"answers", Json::array({"primeira"})}, {"after", false}})) << twice.dump();
  // Both left the bridge in order: the page goes on being answered.
  Json status = window.execute_async(kInvoke, {"sync_status", Json::object()});
  EXPECT_EQ(status["ok"].value("state", ""), "ocioso") << status.dump();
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

  ASSERT_TRUE(wait_for([&] { return user.opened_urls().size() >= 3; }, 10s))
      << ::testing::PrintToString(user.opened_urls());
  EXPECT_EQ(user.opened_urls(),
            (std::vector<std::string>{"https://example.com/ajuda", "otpauth://totp/Tovara:ana?secret=ABC",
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
          got =
              window.command("POST", "/execute/sync", {{"script", "return window.__answer"}, {"args", Json::array()}});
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
  EXPECT_EQ(window.execute("return document.visibilityState"), "visible");
  request_close(windows_of(app).mapped_main.at(0));
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_main.empty(); }, 5s));
  EXPECT_EQ(::kill(app, 0), 0) << "the program ended on close";
  // Hidden, the page knows it is: its status poll stands still.
  EXPECT_TRUE(wait_for([&] { return window.execute("return document.visibilityState") == Json("hidden"); }, 5s));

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

// Opens the picker as the page does, for the folder of a field; the answer
// lands in window.__picked.
void open_picker(WindowSession& window, const Json& args) {
  window.execute(R"(
    window.__picked = 'pendente';
    window.webkit.messageHandlers.tovara.postMessage({cmd: 'pick_folder', args: arguments[0]})
        .then(v => { window.__picked = JSON.parse(v); }, e => { window.__picked = 'erro: ' + e.message; });
  )",
                 Json::array({args}));
}

Json picked_answer(WindowSession& window) {
  Json picked;
  wait_for(
      [&] {
        picked = window.execute("return window.__picked");
        return picked != "pendente";
      },
      5s);
  return picked;
}

class PickerTest : public ::testing::Test {
 protected:
  PickerTest() { user.env["HOME"] = home.string(); }
  UserFolders user;
  fs::path home = user.root.make_dir("casa");
  fs::path field = user.root.make_dir("campo");
};

TEST_F(PickerTest, TheFolderPickerIsNativeAndCancelAnswersNull) {
  WindowSession window{user};
  pid_t app = window.app_pid();
  open_picker(window, Json::object());
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.size() == 1; }, 10s));
  // The page's other calls are answered while the picker is open.
  Json status = window.execute_async(kInvoke, {"is_paired", Json::object()});
  EXPECT_EQ(status["ok"], false) << status.dump();
  press_key(windows_of(app).mapped_dialogs.at(0), "Escape");
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.empty(); }, 5s));
  Json picked = picked_answer(window);
  EXPECT_TRUE(picked.is_null()) << picked.dump();
}

// The picker opens in the field's folder, else in the home folder, where
// "Escolher" takes that folder at once; and it fits in the program's window.
TEST_F(PickerTest, OpensInTheFieldsFolderElseHomeWithinTheWindow) {
  WindowSession window{user};
  pid_t app = window.app_pid();
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_main.size() == 1; }, 10s));
  const WindowSize main_size = window_size(windows_of(app).mapped_main.at(0));
  struct Case {
    Json args;
    std::string chosen;
  } cases[] = {
      {{{"folder", field.string()}}, field.string()},
      {Json::object(), home.string()},
      {{{"folder", (user.root / "nao-existe").string()}}, home.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    open_picker(window, c.args);
    ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.size() == 1; }, 10s));
    const unsigned long dialog = windows_of(app).mapped_dialogs.at(0);
    // Let it take its size.
    WindowSize size;
    wait_for([&] { return (size = window_size(dialog)).width > 1; }, 5s);
    EXPECT_LE(size.width, main_size.width);
    EXPECT_LE(size.height, main_size.height);
    press_key(dialog, "Return");
    ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.empty(); }, 5s));
    EXPECT_EQ(picked_answer(window), c.chosen);
  }
}

}  // namespace
}  // namespace tovara::desktop_test

namespace tovara::desktop_test {
namespace {

// An installed program with no control service at its address (never
// installed, or not started): "Continuar" names the address and the ways
// out, not the engine's "Load failed".
TEST(WindowService, WithNoServiceAtItsAddressTheCardSaysSoAndWhatToDo) {
  std::string gone;
  {
    test::ControlService svc{test::few_workers()};
    gone = svc.base_url();
  }
  UserFolders user;
  user.env["TOVARA_WORKER"] = gone;
  WindowSession window{user};
  auto message = [&] { return window.execute("return document.getElementById('a-msg').textContent"); };
  ASSERT_TRUE(wait_for(
      [&] {
        return window.execute("return !document.getElementById('a-email-step').classList.contains('hidden')") ==
               Json(true);
      },
      10s));
  window.execute("document.getElementById('a-email').value = 'ana@exemplo.com'");
  window.click("#a-continue");
  ASSERT_TRUE(wait_for([&] { return message().get<std::string>().rfind("nenhum", 0) == 0; }, 15s)) << message();
  EXPECT_EQ(message(), "nenhum serviço de controle responde em " + gone +
                           " — instale e inicie o tovara-control (sudo systemctl enable --now tovara-control) ou "
                           "abra o programa com TOVARA_WORKER apontando para o serviço da sua organização");
}

// The page signs up and signs in at the service the program is pointed at
// (TOVARA_WORKER, a service on a port of its own), never one written into
// the page: the sign-up, the pairing and the spaces all happen there.
TEST(WindowService, SignsUpPairsAndListsSpacesAtTheProgramsService) {
  test::ControlService svc{test::few_workers()};
  test::TestAccount owner = test::register_account(svc, "dona@exemplo.com");
  test::TestDevice owner_device = test::pair_device(svc, owner, "PC da dona");
  // A sign-up code, as the owner passes it on: the address is then Ana's.
  const std::string code = test::signup_code(svc, owner_device.device_token, "ana@exemplo.com");
  const std::string space = test::create_space(svc, owner_device.device_token, "Projetos", "compartilhado");

  UserFolders user;
  user.env["TOVARA_WORKER"] = svc.base_url();
  WindowSession window{user};
  EXPECT_EQ(window.execute("return globalThis.__TOVARA_SERVICE_BASE__"), svc.base_url());
  auto shown = [&](const std::string& id) {
    return window.execute("return !document.getElementById(arguments[0]).classList.contains('hidden')", {id}) ==
           Json(true);
  };
  auto type = [&](const std::string& id, const std::string& text) {
    window.execute("const f = document.getElementById(arguments[0]); f.value = arguments[1];", {id, text});
  };
  auto message = [&] { return window.execute("return document.getElementById('a-msg').textContent").dump(); };
  ASSERT_TRUE(wait_for([&] { return shown("a-email-step"); }, 10s));

  type("a-email", "ana@exemplo.com");
  window.click("#a-continue");
  ASSERT_TRUE(wait_for([&] { return shown("a-register"); }, 15s)) << message();
  type("a-name", "Ana");
  type("a-rpass", test::kTestPassword);
  type("a-invite", code);
  window.click("#a-do-register");
  ASSERT_TRUE(wait_for([&] { return shown("a-totp"); }, 15s)) << message();
  // At the window's own size the step opens with the focus in the code field, and both
  // the field and "Confirmar 2FA" are in sight (inside the window and the card that scrolls).
  EXPECT_EQ(window.execute(R"(
    const card = document.querySelector('.authcard').getBoundingClientRect();
    const seen = id => {
      const r = document.getElementById(id).getBoundingClientRect();
      return r.top >= Math.max(0, card.top) && r.bottom <= Math.min(innerHeight, card.bottom);
    };
    return {focus: document.activeElement.id, size: [innerWidth, innerHeight],
            field: seen('a-totp-code'), button: seen('a-do-totp')};)"),
            Json({{"focus", "a-totp-code"}, {"size", {760, 560}}, {"field", true}, {"button", true}}));
  // The QR code is drawn: a data: picture, which the page's policy admits.
  EXPECT_TRUE(wait_for(
      [&] {
        return window.execute(R"(const q = document.getElementById('a-qr');
      return q.src.startsWith('data:image/png') && q.complete && q.naturalWidth > 0)") == Json(true);
      },
      10s));
  test::TestAccount ana;
  ana.email = "ana@exemplo.com";
  ana.password = test::kTestPassword;
  ana.totp_secret = window.execute("return document.getElementById('a-secret').textContent").get<std::string>();
  type("a-totp-code", test::fresh_code(ana));
  window.click("#a-do-totp");
  ASSERT_TRUE(wait_for([&] { return shown("a-codes"); }, 15s)) << message();
  type("a-devname", "Notebook da Ana");
  window.click("#a-codes-ok");
  ASSERT_TRUE(wait_for([&] { return shown("app"); }, 15s)) << message();
  ASSERT_TRUE(wait_for(
      [&] {
        return window.execute("return document.getElementById('dev-sub').textContent") == Json("ana@exemplo.com");
      },
      15s));
  EXPECT_EQ(window.execute("return document.getElementById('dev-name').textContent"), "Notebook da Ana");

  // The owner shares a space with Ana; her window lists it from the same
  // service once she accepts.
  Json invite = window.execute_async(kInvoke, {"list_invites", Json::object()});
  EXPECT_EQ(invite.value("ok", Json()).size(), 0u) << invite.dump();
  test::HttpReply shared =
      test::http_post_json(svc.url("/spaces/invite"), R"({"email":"ana@exemplo.com","space_id":")" + space + R"("})",
                           owner_device.device_token);
  ASSERT_NE(shared.body.find("\"ok\":true"), std::string::npos) << shared.body;
  Json accepted = window.execute_async(kInvoke, {"accept_space", {{"id", space}}});
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  Json listed = window.execute_async(kInvoke, {"list_spaces", Json::object()});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0].value("id", ""), space);
  EXPECT_EQ(listed["ok"][0].value("owner", ""), "dona@exemplo.com");
}

}  // namespace
}  // namespace tovara::desktop_test

namespace tovara::desktop_test {
namespace {

// The program paired at a service of its own, its page in the shell.
class PairedWindowTest : public ::testing::Test {
 protected:
  PairedWindowTest() {
    user.env["TOVARA_WORKER"] = svc.base_url();
    user.env["TOVARA_DEVICE_TOKEN"] = device.device_token;
  }
  void SetUp() override {
    window = std::make_unique<WindowSession>(user);
    ASSERT_TRUE(wait_for([&] { return shown("app"); }, 15s));
    // Every status the page reads from here on (the bridge's own object
    // takes no wrapper; the page parses each reply's JSON text).
    window->execute(R"(
      window.__statuses = 0;
      const parse = JSON.parse;
      JSON.parse = (text, ...rest) => {
        if (typeof text === 'string' && text.startsWith('{"state":')) window.__statuses += 1;
        return parse(text, ...rest);
      };)");
  }
  bool shown(const std::string& id) {
    return window->execute("return !document.getElementById(arguments[0]).classList.contains('hidden')", {id}) ==
           Json(true);
  }
  int statuses() { return window->execute("return window.__statuses").get<int>(); }
  test::ControlService svc{test::few_workers()};
  test::TestAccount account = test::register_account(svc, "ana@exemplo.com");
  test::TestDevice device = test::pair_device(svc, account, "PC da Ana");
  UserFolders user;
  std::unique_ptr<WindowSession> window;
};

// Hidden in the tray, the page asks for no status: nothing shows it. Shown
// again, it asks at once.
TEST_F(PairedWindowTest, TheStatusPollStandsStillWhileTheWindowIsHidden) {
  pid_t app = window->app_pid();
  ASSERT_TRUE(wait_for([&] { return statuses() > 0; }, 10s)) << "the page polls while shown";
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_main.size() == 1; }, 5s));
  request_close(windows_of(app).mapped_main.at(0));
  ASSERT_TRUE(wait_for([&] { return window->execute("return document.visibilityState") == Json("hidden"); }, 5s));
  const int before = statuses();
  // Two periods of the poll and more.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(statuses(), before);

  AppProcess second(user, {});
  EXPECT_EQ(second.wait_exit(15s), 0) << second.err();
  EXPECT_TRUE(wait_for([&] { return statuses() > before; }, 2s)) << "shown again, it asks at once";
}

// The road of a new space in the real window: the wizard's card shows the
// folder from its first drawing, never "sem caminho" between the steps.
TEST_F(PairedWindowTest, ANewSpaceNeverLooksBrokenOnItsWayFromTheWizard) {
  test::TempDir nas{"tovara-desk-nas-"};
  test::TempDir local{"tovara-desk-local-"};
  fs::create_directories(local.path() / "docs");
  Json added = window->execute_async(
      kInvoke,
      {"add_connection", {{"kind", "nas"}, {"label", "NAS"}, {"token", ""}, {"nasRoot", nas.path().string()}}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  window->execute(R"(
    window.__seen = [];
    new MutationObserver(() => {
      for (const card of document.querySelectorAll('#grid .space')) {
        const line = card.querySelector('.path').textContent + ' | ' + card.querySelector('.meta > span').textContent;
        if (window.__seen[window.__seen.length - 1] !== line) window.__seen.push(line);
      }
    }).observe(document.getElementById('grid'), {childList: true, subtree: true});)");
  auto type = [&](const std::string& id, const std::string& text) {
    window->execute("document.getElementById(arguments[0]).value = arguments[1]", {id, text});
  };
  auto wait_shown = [&](const std::string& css) {
    return wait_for(
        [&] { return window->execute("return !!document.querySelector(arguments[0])", {css}) == Json(true); }, 10s);
  };
  window->click("#new-sync");
  ASSERT_TRUE(wait_shown("#wiz [data-who=self]"));
  window->click("#wiz [data-who=self]");
  ASSERT_TRUE(wait_shown("#wiz .opt[data-kind=nas]"));
  window->click("#wiz .opt[data-kind=nas]");
  ASSERT_TRUE(wait_shown("#w-name"));
  type("w-name", "Notas");
  window->click("#w-next");
  ASSERT_TRUE(wait_shown("#w-local"));
  type("w-local", local.path().string());
  window->click("#w-next");
  ASSERT_TRUE(wait_shown("#w-fols [role=checkbox]"));
  window->click("#w-finish");
  ASSERT_TRUE(wait_for(
      [&] { return window->execute("return document.querySelector('#modal.on') === null") == Json(true); }, 20s));
  const std::string want = "📁 " + local.path().string() + " | pausado - revisar e ativar";
  EXPECT_EQ(window->execute("return window.__seen"), Json::array({want}));
  // The polls after it draw the same card.
  const int polls = statuses();
  ASSERT_TRUE(wait_for([&] { return statuses() >= polls + 2; }, 10s));
  EXPECT_EQ(window->execute("return window.__seen"), Json::array({want}));
}

// Signing out closes the alerts the last person was shown.
TEST_F(PairedWindowTest, SigningOutClosesThePagesAlerts) {
  pid_t app = window->app_pid();
  window->execute("alert('Código de cadastro: ABC123')");
  ASSERT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.size() == 1; }, 5s));
  Json out = window->execute_async(kInvoke, {"unpair", Json::object()});
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  EXPECT_TRUE(wait_for([&] { return windows_of(app).mapped_dialogs.empty(); }, 5s));
}

}  // namespace
}  // namespace tovara::desktop_test

namespace tovara::desktop_test {
namespace {

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// axe-core (the page tests' own copy, pinned in package-lock.json) over what the window
// shows now: [{id, impact, nodes}] of every violation, whatever its impact.
constexpr const char* kAxeRun = R"(
  const done = arguments[arguments.length - 1];
  window.axe.run(document, {resultTypes: ['violations']}).then(
      r => done(r.violations.map(v => ({id: v.id, impact: v.impact,
                                        nodes: v.nodes.map(n => n.target.join(' '))}))),
      e => done({failed: String(e)}));
)";

// The state line of every card, by the space's name.
constexpr const char* kCardStates = R"(
  const out = {};
  for (const card of document.querySelectorAll('#grid .space'))
    out[card.querySelector('h3').textContent] = card.querySelector('.meta > span').textContent;
  return out;
)";

// The spaces view in WebKitGTK with every kind of card a person meets, made by the real
// engine and rclone on a NAS folder: deletions held for a confirmation, a run that failed,
// conflict copies kept (with the status bar's lines of them), a paused space and one with
// no folder here. axe-core finds nothing there, nor in the held space's dialog.
TEST_F(PairedWindowTest, EveryKindOfCardPassesAxeCoreInTheWindow) {
  const fs::path axe_file = fs::path(TOVARA_SOURCE_DIR) / "node_modules" / "axe-core" / "axe.min.js";
  ASSERT_TRUE(fs::exists(axe_file)) << axe_file << " (scripts/npm-packages installs it)";
  test::TempDir nas{"tovara-desk-nas-"};
  test::TempDir held{"tovara-desk-held-"}, failing{"tovara-desk-fail-"}, both{"tovara-desk-both-"},
      paused{"tovara-desk-paused-"};
  for (const char* f : {"um.txt", "dois.txt", "tres.txt", "quatro.txt"}) write_file(held.path() / f, f);
  fs::create_directories(failing.path() / "a");
  write_file(failing.path() / "a" / "um.txt", "um");
  write_file(both.path() / "nota.txt", "primeira");
  write_file(paused.path() / "r.txt", "r");
  auto invoke = [&](const std::string& cmd, const Json& args) {
    Json r = window->execute_async(kInvoke, {cmd, args});
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.value("ok", Json());
  };
  Json conn =
      invoke("add_connection", {{"kind", "nas"}, {"label", "NAS"}, {"token", ""}, {"nasRoot", nas.path().string()}});
  auto space = [&](const std::string& name, const fs::path* local, const std::string& subpath, bool activate) {
    Json made = invoke("create_space", {{"name", name},
                                        {"kind", "pessoal"},
                                        {"folders", Json::array()},
                                        {"backendKind", "nas"},
                                        {"encrypted", false},
                                        {"gdriveFolderId", ""}});
    const std::string id = made.value("id", "");
    if (local) {
      invoke("set_space_path",
             {{"id", id}, {"local", local->string()}, {"connectionId", conn.value("id", "")}, {"subpath", subpath}});
    }
    if (activate) invoke("space_activate", {{"id", id}});
  };
  const std::string failed_name = "Relatorio-final-com-um-nome-muito-comprido-de-verdade";
  space("Fotos", &held.path(), "fotos", true);
  space(failed_name, &failing.path(), "relatorio", true);
  space("Contas", &both.path(), "contas", true);
  space("Receitas", &paused.path(), "receitas", false);
  space("Sem pasta", nullptr, "", false);
  const fs::path at_nas = nas.path();
  ASSERT_TRUE(wait_for(
      [&] {
        return fs::exists(at_nas / "fotos" / "quatro.txt") && fs::exists(at_nas / "relatorio" / "a" / "um.txt") &&
               fs::exists(at_nas / "contas" / "nota.txt");
      },
      90s));
  auto states = [&] { return window->execute(kCardStates); };
  ASSERT_TRUE(wait_for([&] { return states().value("Contas", "") == "ativo (em dia)"; }, 90s)) << states().dump();

  // Deletions to confirm, a destination that is no longer a folder, both sides changed.
  for (const char* f : {"um.txt", "dois.txt", "tres.txt"}) fs::remove(held.path() / f);
  fs::remove_all(at_nas / "relatorio");
  write_file(at_nas / "relatorio", "agora um arquivo");
  write_file(both.path() / "nota.txt", "mudada aqui");
  write_file(at_nas / "contas" / "nota.txt", "mudada no NAS, outra");
  fs::last_write_time(at_nas / "contas" / "nota.txt", fs::file_time_type::clock::now() + 5s);
  auto pressed = std::chrono::steady_clock::now() - 10s;
  ASSERT_TRUE(wait_for(
      [&] {
        if (std::chrono::steady_clock::now() - pressed > 3s) {
          pressed = std::chrono::steady_clock::now();
          window->execute("document.getElementById('sync-now').click()");
        }
        Json s = states();
        return s.value("Fotos", "").rfind("⚠ confirmar", 0) == 0 && s.value(failed_name, "").rfind("⚠ erro", 0) == 0 &&
               s.value("Contas", "").find("conflito") != std::string::npos &&
               window->execute("return !document.getElementById('conflicts').classList.contains('hidden')") ==
                   Json(true);
      },
      90s))
      << states().dump();

  window->execute(file_text(axe_file));
  ASSERT_EQ(window->execute("return typeof window.axe"), "object");
  EXPECT_EQ(window->execute_async(kAxeRun), Json::array()) << "the spaces view, " << states().dump();
  window->execute(R"(
    [...document.querySelectorAll('#grid .space')].find(c => c.querySelector('h3').textContent === 'Fotos').click())");
  ASSERT_TRUE(wait_for(
      [&] { return window->execute("return !!document.querySelector('#modal.on #d-confirm')") == Json(true); }, 10s));
  EXPECT_EQ(window->execute_async(kAxeRun), Json::array()) << "the held space's dialog";
}

}  // namespace
}  // namespace tovara::desktop_test
