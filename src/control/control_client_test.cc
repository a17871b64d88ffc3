/*
 * Exercises the control client at two levels. TransportTest points it at a ScriptedResponder that
 * replays one fixed raw HTTP reply and records each request it receives. ServiceTest runs it
 * against a test control service with registered accounts and paired devices. Each fixture pins
 * the application-data directory through PinnedAppData, and tests set the device token through
 * TOVARA_DEVICE_TOKEN. Because the client reads the token afresh on every request, resetting that
 * variable switches identity on the same client. Errors are checked through their context chain,
 * outermost link first.
 */
#include "control/control_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/account_ops.h"
#include "control/device_token.h"
#include "control/scripted_responder.h"
#include "control/spaces_file.h"
#include "control/store_testing.h"
#include "platform/seal.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::PinnedAppData;
using test::ScriptedResponder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The status defaults to 200, so only tests that depend on the status pass one.
std::string json_reply(std::string_view body, int status = 200) {
  return ScriptedResponder::reply(status, "application/json", body);
}

// The store comes from the environment at the time of the call, so this must run after the fixture
// has pinned the app data.
ControlClient client_of(const std::string& base, std::chrono::milliseconds timeout = kControlTimeout) {
  auto c = ControlClient::create(base, timeout);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(CheckOkTest, JudgesOkAndTakesTheServiceText) {
  EXPECT_TRUE(check_ok({true, std::nullopt}).ok());
  EXPECT_TRUE(check_ok({true, "ignored"}).ok());
  EXPECT_EQ(check_ok({false, std::nullopt}).error().text(), "falha");
  // An empty service text is kept as the failure text rather than replaced by "falha".
  EXPECT_EQ(check_ok({false, ""}).error().text(), "");
  EXPECT_EQ(check_ok({false, "sem permissão"}).error().text(), "sem permissão");
}

TEST(RefusalOfTest, OnlyAnObjectWhoseOkIsFalseRefuses) {
  // Only a JSON object whose `ok` is the boolean false refuses. A non-string `error` falls back to
  // "falha", and an array holding such an object, text that does not parse or an empty body give
  // nothing.
  struct Case {
    const char* body;
    std::optional<std::string> refusal;
  } cases[] = {
      {R"({"ok":false,"error":"dispositivo não autorizado"})", "dispositivo não autorizado"},
      {R"({"ok":false})", "falha"},
      {R"({"ok":false,"error":7})", "falha"},
      {R"({"ok":true,"error":"x"})", std::nullopt},
      {R"({"ok":"false"})", std::nullopt},
      {R"({"spaces":[]})", std::nullopt},
      {R"([{"ok":false}])", std::nullopt},
      {"não é json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.body), c.refusal) << c.body;
}

// The variable is used verbatim, surrounding spaces and an empty value included. Only an unset
// variable or one ending in a byte that is not valid UTF-8 yields the built-in default.
TEST(ControlBaseUrlTest, TakesTheVariableExactlyAsSet) {
  test::ScopedEnv env;
  env.unset(kWorkerEnv);
  EXPECT_EQ(control_base_url(), default_control_base_url());
  EXPECT_FALSE(default_control_base_url().empty());
  env.set(kWorkerEnv, " http://127.0.0.1:1/ ");
  EXPECT_EQ(control_base_url(), " http://127.0.0.1:1/ ");
  env.set(kWorkerEnv, "");
  EXPECT_EQ(control_base_url(), "");
  env.set(kWorkerEnv, "http://127.0.0.1:9\xFF");
  EXPECT_EQ(control_base_url(), default_control_base_url());

  env.set(kWorkerEnv, "http://127.0.0.1:4321");
  // create reads the variable when it is called, so the client's base follows the value set just
  // above.
  auto c = ControlClient::create(LocalStore::from_environment());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->base(), "http://127.0.0.1:4321");
}

// ---------------------------------------------------------------------------
// Transport, against replies a sound service never sends.

class TransportTest : public ::testing::Test {
 protected:
  // Every transport test starts paired; a test that needs no token unsets it.
  void SetUp() override { app.env.set("TOVARA_DEVICE_TOKEN", "token-de-teste"); }
  PinnedAppData app;
};

TEST_F(TransportTest, WithoutDeviceTokenNothingIsSent) {
  app.env.unset("TOVARA_DEVICE_TOKEN");
  ScriptedResponder svc(json_reply("{\"ok\":true}"));
  ControlClient c = client_of(svc.base_url());
  // The responder would answer any request, so each operation here must fail on the missing token
  // before connecting.
  std::vector<Error> errors;
  auto collect = [&](const auto& r) {
    ASSERT_FALSE(r.ok());
    errors.push_back(r.error());
  };
  collect(c.list_spaces());
  collect(c.space_config("s"));
  collect(c.list_devices());
  collect(c.revoke_device("d"));
  collect(c.list_invites());
  collect(c.invite_to_space("s", "a@b.c"));
  collect(c.create_invite_link(1, 7));
  collect(c.accept_space("s"));
  collect(c.create_space("n", "pessoal", {}, "nas", false, ""));
  collect(c.leave_space("s"));
  collect(c.delete_space("s"));
  collect(c.post_ok("/spaces/accept", JsonValue::object()));
  collect(c.get_json<DevicesView>("/devices", deserialize_devices_view));
  // The chain has a single link: no "rede" or "resposta" context is added when the token is
  // missing.
  for (const auto& e : errors) EXPECT_EQ(e.chain(), std::vector<std::string>{"dispositivo nao pareado"});
  // account_config turns the same failure into none instead of an error.
  EXPECT_FALSE(c.account_config().has_value());
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(TransportTest, RequestCarriesBearerAndPathAsWritten) {
  ScriptedResponder svc(json_reply("{\"r2_prefix\":\"p\",\"crypt_key\":\"k\"}"));
  // The id mixes a space, a slash and multi-byte UTF-8, so each of those bytes must come out as
  // "%XX" in the query.
  auto cfg = client_of(svc.base_url()).space_config("a b/\xC3\xA9");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  // The reply names only r2_prefix and crypt_key; the other members take the reader's defaults
  // shown here.
  EXPECT_EQ(*cfg, (SpaceConfig{"p", "k", std::nullopt, "r2", false, {}, std::nullopt}));
  // A base ending in "/" is not corrected.
  (void)client_of(svc.base_url() + "/").list_spaces();
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/spaces/config?id=a%20b%2F%C3%A9");
  EXPECT_THAT(reqs[0].head, HasSubstr("\r\nAuthorization: Bearer token-de-teste"));
  // Base and path are joined as text, so a base ending in "/" gives a doubled slash.
  EXPECT_EQ(reqs[1].target, "//spaces");
}

TEST_F(TransportTest, PostBodiesAreCompactWithSortedKeys) {
  ScriptedResponder svc(json_reply("{\"ok\":true}"));
  ControlClient c = client_of(svc.base_url());
  (void)c.create_space("Fotos \"2024\"", "compartilhado", {"B", "a"}, "gdrive", true, "");
  (void)c.create_space("V", "pessoal", {}, "nas", false, "fid");
  (void)c.invite_to_space("s1", "bia@example.com");
  (void)c.create_invite_link(3, -2);
  (void)c.pair_device("sign-in", "PC da Ana");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].body,
            "{\"backend_kind\":\"gdrive\",\"encrypted\":true,\"folders\":[\"B\",\"a\"],"
            "\"gdrive_folder_id\":\"\",\"kind\":\"compartilhado\",\"name\":\"Fotos \\\"2024\\\"\"}");
  EXPECT_EQ(reqs[1].body,
            "{\"backend_kind\":\"nas\",\"encrypted\":false,\"folders\":[],"
            "\"gdrive_folder_id\":\"fid\",\"kind\":\"pessoal\",\"name\":\"V\"}");
  EXPECT_EQ(reqs[2].body, "{\"email\":\"bia@example.com\",\"space_id\":\"s1\"}");
  // A negative expiry is passed through as given.
  EXPECT_EQ(reqs[3].body, "{\"expires_days\":-2,\"max_uses\":3}");
  EXPECT_EQ(reqs[4].target, "/devices/pair");
  // The pairing body carries only the device name.
  EXPECT_EQ(reqs[4].body, "{\"name\":\"PC da Ana\"}");
  // Pairing authenticates with the sign-in token, not the device token.
  EXPECT_THAT(reqs[4].head, HasSubstr("\r\nAuthorization: Bearer sign-in"));
  // Every POST, pairing included, is sent as application/json.
  for (const auto& r : reqs) EXPECT_THAT(r.head, HasSubstr("\r\nContent-Type: application/json"));
}

// Bodies that do not decode fail with the method and path, whatever the
// HTTP status; the reader's error is the innermost cause.
TEST_F(TransportTest, UndecodableRepliesNameMethodAndPath) {
  struct Case {
    std::string reply;
    std::string reading_error;
  } cases[] = {
      {ScriptedResponder::reply(500, "text/html", "<html>erro</html>"), "expected value at line 1 column 1"},
      {json_reply("\xEF\xBB\xBF{\"spaces\":[]}"), "expected value at line 1 column 1"},
      {json_reply(""), "EOF while parsing a value at line 1 column 0"},
      {json_reply("{\"spaces\":null}"), "invalid type: null, expected a sequence at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedResponder svc(c.reply);
    ControlClient client = client_of(svc.base_url());
    auto spaces = client.list_spaces();
    ASSERT_FALSE(spaces.ok());
    EXPECT_EQ(spaces.error().chain(),
              (std::vector<std::string>{"resposta GET /spaces", "error decoding response body", c.reading_error}));
    auto created = client.create_space("n", "pessoal", {}, "nas", false, "");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().outermost(), "resposta POST /spaces/create");
    auto paired = client.pair_device("t", "n");
    ASSERT_FALSE(paired.ok());
    // Pairing errors name the path without a method word.
    EXPECT_EQ(paired.error().outermost(), "resposta /devices/pair");
  }
}

// The refresh's reads: a failing service, or a body that is not the call's
// object, is an error, never an account without spaces; a refusal still
// reads as empty data.
TEST_F(TransportTest, RefreshReadsTakeOnlyAnAnswerToTheCall) {
  // Which check fails first follows get_answer. A 5xx refusal fails at once with its status and
  // text; otherwise the reader runs, and only a body it accepts meets check_answer.
  const std::string one_space =
      R"({"spaces":[{"id":"s1","name":"A","kind":"pessoal","r2_prefix":"p","owner":"o@example.com"}]})";
  // The spaces reader accepts this body as an empty list, so only check_answer's status or member
  // test can reject it on /spaces.
  const std::string config = R"({"r2_prefix":"p","crypt_key":"k"})";
  // With one_space at 503, /spaces fails on the status, but the config read fails in the reader on
  // the missing r2_prefix before the status is checked.
  struct Case {
    std::string reply;
    // A 404 carrying the config body fails /spaces on its missing member, while /spaces/config
    // succeeds because no status below 500 is judged.
    std::vector<std::string> spaces_error;  // empty: the read succeeds
    std::vector<std::string> config_error;
  } cases[] = {
      {json_reply(one_space, 503),
       {"resposta GET /spaces", "HTTP 503"},
       {"resposta GET /spaces/config?id=s1", "error decoding response body", "missing field `r2_prefix`"}},
      {json_reply(config, 502),
       {"resposta GET /spaces", "HTTP 502"},
       {"resposta GET /spaces/config?id=s1", "HTTP 502"}},
      {json_reply(R"({"ok":false,"error":"erro interno"})", 500),
       {"resposta GET /spaces", "HTTP 500", "erro interno"},
       {"resposta GET /spaces/config?id=s1", "HTTP 500", "erro interno"}},
      {json_reply("[]"),
       {"resposta GET /spaces", "error decoding response body", "invalid type: sequence, expected a map"},
       {"resposta GET /spaces/config?id=s1", "error decoding response body",
        "invalid length 0, expected struct SpaceConfig with 7 elements"}},
      {json_reply(R"(["p","k"])"),
       {"resposta GET /spaces", "error decoding response body", "invalid type: string \"p\", expected a sequence"},
       {"resposta GET /spaces/config?id=s1", "error decoding response body", "invalid type: sequence, expected a map"}},
      {json_reply("{}"),
       {"resposta GET /spaces", "error decoding response body", "missing field `spaces`"},
       {"resposta GET /spaces/config?id=s1", "error decoding response body", "missing field `r2_prefix`"}},
      {json_reply(R"({"ok":true})"),
       {"resposta GET /spaces", "error decoding response body", "missing field `spaces`"},
       {"resposta GET /spaces/config?id=s1", "error decoding response body", "missing field `r2_prefix`"}},
      {json_reply(R"({"ok":false,"error":"dispositivo não autorizado"})", 401),
       {},
       {"resposta GET /spaces/config?id=s1", "error decoding response body", "missing field `r2_prefix`"}},
      {json_reply(one_space),
       {},
       {"resposta GET /spaces/config?id=s1", "error decoding response body", "missing field `r2_prefix`"}},
      {json_reply(config, 404), {"resposta GET /spaces", "error decoding response body", "missing field `spaces`"}, {}},
  };
  // The reader's texts end with where it stopped (" at line 1 column 9").
  auto chain_is = [](const Error& e, const std::vector<std::string>& want) {
    // A differing number of links fails before any text is compared.
    const auto& got = e.chain();
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != want[i] && !got[i].starts_with(want[i] + " at line ")) return false;
    return true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedResponder svc(c.reply);
    ControlClient client = client_of(svc.base_url());
    std::optional<std::string> refusal;
    // Only the spaces read asks for the refusal text; the config read passes none.
    auto spaces = client.list_spaces(&refusal);
    if (c.spaces_error.empty()) {
      EXPECT_TRUE(spaces.ok()) << spaces.error().text();
    } else {
      ASSERT_FALSE(spaces.ok());
      EXPECT_TRUE(chain_is(spaces.error(), c.spaces_error)) << spaces.error().text();
    }
    auto settings = client.space_config("s1");
    if (c.config_error.empty()) {
      EXPECT_TRUE(settings.ok()) << settings.error().text();
    } else {
      ASSERT_FALSE(settings.ok());
      EXPECT_TRUE(chain_is(settings.error(), c.config_error)) << settings.error().text();
    }
  }
  // The 401 refusal read once more: no spaces, and the service's text handed back through the
  // out-parameter.
  ScriptedResponder refusing(json_reply(R"({"ok":false,"error":"dispositivo não autorizado"})", 401));
  std::optional<std::string> refusal;
  auto none = client_of(refusing.base_url()).list_spaces(&refusal);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(refusal, "dispositivo não autorizado");
}

TEST_F(TransportTest, TruncatedBodyFailsWithTheReadingError) {
  // Content-Length promises 100 bytes but far fewer arrive, so the second link is the HTTP
  // client's reading error, not the decoding context.
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"spaces\":[";
  ScriptedResponder svc(reply);
  auto spaces = client_of(svc.base_url()).list_spaces();
  ASSERT_FALSE(spaces.ok());
  EXPECT_EQ(spaces.error().outermost(), "resposta GET /spaces");
  EXPECT_NE(spaces.error().chain().at(1), std::string(kDecodeBodyError));
}

TEST_F(TransportTest, ServiceThatNeverAnswersTimesOut) {
  // The responder never replies; the 300 ms time-out must end the call well inside the 10 s bound
  // checked below.
  ScriptedResponder svc("", /*hang=*/true);
  auto t0 = std::chrono::steady_clock::now();
  auto spaces = client_of(svc.base_url(), std::chrono::milliseconds(300)).list_spaces();
  ASSERT_FALSE(spaces.ok());
  EXPECT_EQ(spaces.error().outermost(), "rede GET /spaces");
  EXPECT_THAT(spaces.error().text(), HasSubstr(std::string(kHttpTimedOut)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(TransportTest, UnsendableRequestsFailAsNetworkErrors) {
  // Nothing listens there any more.
  std::string closed;
  { closed = ScriptedResponder("").base_url(); }
  auto spaces = client_of(closed).list_spaces();
  ASSERT_FALSE(spaces.ok());
  EXPECT_EQ(spaces.error().outermost(), "rede GET /spaces");
  auto accepted = client_of(closed).accept_space("s");
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().outermost(), "rede POST /spaces/accept");
  auto paired = client_of(closed).pair_device("t", "n");
  ASSERT_FALSE(paired.ok());
  EXPECT_EQ(paired.error().outermost(), "rede /devices/pair");

  // An empty base URL leaves a bare path, which is no URL.
  app.env.set(kWorkerEnv, "");
  // With an empty base URL the request target is just "/devices", which the HTTP client cannot
  // send.
  auto c = ControlClient::create(LocalStore::from_environment());
  ASSERT_TRUE(c.ok());
  auto none = c->list_devices();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().outermost(), "rede GET /devices");
}

// A token that cannot go into a header is refused before anything is sent,
// and the refusal reaches the caller in the request's own context.
TEST_F(TransportTest, TokenWithControlCharactersIsRefusedBeforeSending) {
  ScriptedResponder svc(json_reply("{\"ok\":true}"));
  // A control byte inside the token; the error names control characters but never echoes the
  // token.
  app.env.set("TOVARA_DEVICE_TOKEN",
              "abc\x01"
              "def");
  ControlClient c = client_of(svc.base_url());
  auto spaces = c.list_spaces();
  ASSERT_FALSE(spaces.ok());
  EXPECT_EQ(spaces.error().outermost(), "rede GET /spaces");
  EXPECT_THAT(spaces.error().text(), HasSubstr("caracteres de controle"));
  EXPECT_THAT(spaces.error().text(), ::testing::Not(HasSubstr("abc")));
  auto left = c.leave_space("s");
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.error().outermost(), "rede POST /spaces/leave");
  // A sign-in token with a newline is refused the same way before pairing is sent.
  auto paired = c.pair_device("sign\nin", "n");
  ASSERT_FALSE(paired.ok());
  EXPECT_EQ(paired.error().outermost(), "rede /devices/pair");
  EXPECT_TRUE(svc.requests().empty());
}

// Refusals and accepted replies lacking data, in forms tovara-control does
// not produce (no error text, null members).
TEST_F(TransportTest, VerdictsOfPostReplies) {
  {
    // {"ok":false} with no text. Operations that prefix their own message show an empty cause, and
    // the others fall back to "falha" through check_ok.
    ScriptedResponder svc(json_reply("{\"ok\":false}", 403));
    ControlClient c = client_of(svc.base_url());
    EXPECT_EQ(c.create_space("n", "pessoal", {}, "nas", false, "").error().text(), "criar espaco: ");
    EXPECT_EQ(c.pair_device("t", "n").error().text(), "pareamento recusado: ");
    EXPECT_EQ(c.revoke_device("d").error().text(), "falha");
    EXPECT_EQ(c.invite_to_space("s", "e").error().text(), "falha");
    EXPECT_EQ(c.create_invite_link(1, 0).error().text(), "falha");
    EXPECT_EQ(c.accept_space("s").error().text(), "falha");
    EXPECT_EQ(c.leave_space("s").error().text(), "falha");
  }
  {
    // An accepted reply whose data members are null. Each operation either reports its missing
    // member or reads the nulls as false or none.
    ScriptedResponder svc(json_reply("{\"ok\":true,\"space\":null,\"url\":null,\"device_token\":null}"));
    ControlClient c = client_of(svc.base_url());
    EXPECT_EQ(c.create_space("n", "pessoal", {}, "nas", false, "").error().text(), "sem espaco na resposta");
    EXPECT_EQ(c.create_invite_link(1, 0).error().text(), "sem url na resposta");
    EXPECT_EQ(c.pair_device("t", "n").error().text(), "sem device_token");
    // A pairing without a token in the reply writes no token file.
    EXPECT_FALSE(std::filesystem::exists(app.file("device.token")));
    auto self = c.revoke_device("d");
    ASSERT_TRUE(self.ok());
    EXPECT_FALSE(*self);
    auto invited = c.invite_to_space("s", "e");
    ASSERT_TRUE(invited.ok());
    EXPECT_EQ(*invited, (InviteResult{false, std::nullopt, false}));
  }
  {
    ScriptedResponder svc(json_reply("[true]"));
    // The reader takes an array positionally for a record, so [true] reads as ok true.
    EXPECT_TRUE(client_of(svc.base_url()).accept_space("s").ok());
  }
}

TEST_F(TransportTest, AccountConfigIsNoneOnAnyFailure) {
  // Each of these replies lacks a string `r2_conf` inside an object `config`, or does not parse at
  // all.
  const char* replies[] = {"{}", "{\"config\":null}", "{\"config\":{}}", "<html>", "{\"config\":1}"};
  for (const char* r : replies) {
    SCOPED_TRACE(r);
    ScriptedResponder svc(json_reply(r));
    EXPECT_FALSE(client_of(svc.base_url()).account_config().has_value());
  }
  // A 500 does not stop account_config, which goes through get_json and never checks the status.
  ScriptedResponder svc(json_reply("{\"config\":{\"r2_conf\":\"[r2]\\ntype = s3\\n\"}}", 500));
  EXPECT_EQ(client_of(svc.base_url()).account_config(), "[r2]\ntype = s3\n");
}

// ---------------------------------------------------------------------------
// Against the real control service.

class ServiceTest : public ::testing::Test {
 protected:
  ControlClient client() const { return client_of(svc.base_url()); }
  void use_token(const std::string& token) { app.env.set("TOVARA_DEVICE_TOKEN", token); }

  PinnedAppData app;
  test::ControlService svc{test::few_workers()};
};

TEST_F(ServiceTest, PairingStoresTheDeviceTokenSealed) {
  test::TestAccount ana = test::register_account(svc, "ana@example.com");
  std::string signin = test::sign_in(svc, ana);
  ASSERT_FALSE(device_token(LocalStore::from_environment()).has_value());

  // The device token is unset here; pairing uses the sign-in token as bearer.
  auto paired = client().pair_device(signin, "PC da Ana");
  ASSERT_TRUE(paired.ok()) << paired.error().text();
  EXPECT_EQ(paired->person, "ana@example.com");
  EXPECT_FALSE(paired->device_id.empty());

  // Stored sealed and private, and used by the next request.
  std::string raw = test::read_file(app.file("device.token"));
  EXPECT_TRUE(looks_sealed(raw));
  struct stat st {};
  ASSERT_EQ(::stat(app.file("device.token").c_str(), &st), 0);
  // The token file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto token = device_token(LocalStore::from_environment());
  ASSERT_TRUE(token.has_value());
  // The plain token must not appear in the stored file.
  EXPECT_EQ(raw.find(*token), std::string::npos);

  // The next request uses the freshly stored token without any restart of the client.
  auto devices = client().list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().text();
  EXPECT_EQ(devices->person, "ana@example.com");
  EXPECT_EQ(devices->this_device, paired->device_id);
  ASSERT_EQ(devices->devices.size(), 1u);
  EXPECT_EQ(devices->devices[0], (DeviceRow{paired->device_id, "PC da Ana"}));

  // Unpairing locally forgets the token and the store's files.
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "s", "/x", "", "").ok());
  // Wiping must remove both the token file and spaces.json, which the line above created.
  wipe_local_pairing(LocalStore::from_environment());
  EXPECT_FALSE(device_token(LocalStore::from_environment()).has_value());
  EXPECT_FALSE(std::filesystem::exists(app.file("device.token")));
  EXPECT_FALSE(std::filesystem::exists(app.file("spaces.json")));
}

TEST_F(ServiceTest, RefusedPairingStoresNothing) {
  test::register_account(svc, "ana@example.com");
  auto paired = client().pair_device("not-a-sign-in-token", "PC");
  ASSERT_FALSE(paired.ok());
  EXPECT_THAT(paired.error().text(), StartsWith("pareamento recusado: "));
  // The service's refusal text follows the prefix, so the text is longer than the prefix alone.
  EXPECT_GT(paired.error().text().size(), std::string("pareamento recusado: ").size());
  EXPECT_FALSE(std::filesystem::exists(app.file("device.token")));
}

TEST_F(ServiceTest, PairingWithoutAppDataFailsAfterTheServicePaired) {
  test::TestAccount ana = test::register_account(svc, "ana@example.com");
  std::string signin = test::sign_in(svc, ana);
  // The app-data directory is removed after sign-in, so the service pairs the device and only the
  // local save fails.
  app.remove_app_data();
  auto paired = client().pair_device(signin, "PC");
  ASSERT_FALSE(paired.ok());
  EXPECT_EQ(paired.error().outermost(), "APPDATA ausente");
}

// A refusal of a GET carries no data and reads as empty data; a record with
// required fields fails on it.
TEST_F(ServiceTest, RefusedGetsReadAsEmptyData) {
  // A token the service does not know makes every GET a refusal.
  use_token("revogado-ou-inventado");
  ControlClient c = client();
  auto spaces = c.list_spaces();
  ASSERT_TRUE(spaces.ok()) << spaces.error().text();
  EXPECT_TRUE(spaces->empty());
  auto devices = c.list_devices();
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(*devices, DevicesView{});
  auto invites = c.list_invites();
  ASSERT_TRUE(invites.ok());
  EXPECT_TRUE(invites->empty());
  EXPECT_FALSE(c.account_config().has_value());

  // space_config still fails: SpaceConfig requires r2_prefix, so the reader rejects the refusal
  // body even though check_answer skips its member test.
  auto cfg = c.space_config("x y");
  ASSERT_FALSE(cfg.ok());
  ASSERT_EQ(cfg.error().chain().size(), 3u);
  EXPECT_EQ(cfg.error().chain()[0], "resposta GET /spaces/config?id=x%20y");
  EXPECT_EQ(cfg.error().chain()[1], "error decoding response body");
  EXPECT_THAT(cfg.error().chain()[2], StartsWith("missing field `r2_prefix` at line 1 column "));

  // POST refusals carry the service's text.
  auto accepted = c.accept_space("s");
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().text(), "dispositivo não autorizado");
}

TEST_F(ServiceTest, SpacesInvitationsAndMembership) {
  test::TestAccount ana = test::register_account(svc, "ana@example.com");
  test::TestDevice ana_pc = test::pair_device(svc, ana, "PC da Ana");
  // Bia's account comes from an invitation issued with Ana's device token.
  test::TestAccount bia = test::register_invited_account(svc, ana_pc.device_token, "bia@example.com");
  test::TestDevice bia_pc = test::pair_device(svc, bia, "PC da Bia");

  use_token(ana_pc.device_token);
  ControlClient c = client();
  auto space = c.create_space("Equipe", "compartilhado", {"Docs", "Fotos"}, "nas", true, "");
  ASSERT_TRUE(space.ok()) << space.error().text();
  EXPECT_EQ(space->name, "Equipe");
  EXPECT_EQ(space->kind, "compartilhado");
  EXPECT_EQ(space->backend_kind, "nas");
  EXPECT_TRUE(space->encrypted);
  EXPECT_EQ(space->owner, "ana@example.com");

  auto listed = c.list_spaces();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, space->id);
  auto cfg = c.space_config(space->id);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->backend_kind, "nas");
  EXPECT_EQ(cfg->folders, (std::vector<std::string>{"Docs", "Fotos"}));
  EXPECT_FALSE(cfg->crypt_key.empty());

  auto invited = c.invite_to_space(space->id, "bia@example.com");
  ASSERT_TRUE(invited.ok()) << invited.error().text();
  EXPECT_TRUE(invited->has_account);

  auto link = c.create_invite_link(2, 7);
  ASSERT_TRUE(link.ok()) << link.error().text();
  EXPECT_THAT(*link, StartsWith("http"));

  // Bia sees the invitation and accepts it.
  use_token(bia_pc.device_token);
  // The same client now acts as Bia, because the token is read on each request.
  auto invites = c.list_invites();
  ASSERT_TRUE(invites.ok()) << invites.error().text();
  ASSERT_EQ(invites->size(), 1u);
  EXPECT_EQ((*invites)[0].id, space->id);
  EXPECT_EQ((*invites)[0].invited_by, "ana@example.com");
  ASSERT_TRUE(c.accept_space(space->id).ok());
  auto bia_spaces = c.list_spaces();
  ASSERT_TRUE(bia_spaces.ok());
  ASSERT_EQ(bia_spaces->size(), 1u);

  // Leaving drops the local settings entry; a refused leave touches nothing.
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), space->id, "/home/bia/Equipe", "", "").ok());
  ASSERT_TRUE(save_space_path(LocalStore::from_environment(), "outro", "/home/bia/Outro", "", "").ok());
  std::string before = test::read_file(app.file("spaces.json"));
  // A leave the service refuses must leave spaces.json byte for byte unchanged.
  auto refused = c.leave_space("no-such-space");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().text().empty());
  EXPECT_EQ(test::read_file(app.file("spaces.json")), before);
  ASSERT_TRUE(c.leave_space(space->id).ok());
  SpacePathsMap left = load_space_paths(LocalStore::from_environment());
  EXPECT_EQ(left.count(space->id), 0u);
  // Only the left space's entry is removed; the other entry survives.
  EXPECT_EQ(left.count("outro"), 1u);
  EXPECT_TRUE(c.list_spaces()->empty());

  // Ana deletes the space.
  use_token(ana_pc.device_token);
  ASSERT_TRUE(c.delete_space(space->id).ok());
  EXPECT_TRUE(c.list_spaces()->empty());
  // A blank name is refused, and the error says which call it was.
  auto created_refused = c.create_space("", "pessoal", {}, "nas", false, "");
  ASSERT_FALSE(created_refused.ok());
  EXPECT_THAT(created_refused.error().text(), StartsWith("criar espaco: "));
}

TEST_F(ServiceTest, RevokingOwnDeviceSaysSo) {
  test::TestAccount ana = test::register_account(svc, "ana@example.com");
  test::TestDevice one = test::pair_device(svc, ana, "Um");
  test::TestDevice two = test::pair_device(svc, ana, "Dois");
  use_token(one.device_token);
  ControlClient c = client();
  auto other = c.revoke_device(two.device_id);
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_FALSE(*other);
  // Revoking the client's own device reports true.
  auto self = c.revoke_device(one.device_id);
  ASSERT_TRUE(self.ok()) << self.error().text();
  EXPECT_TRUE(*self);
  // The token no longer works: the list reads as empty.
  EXPECT_EQ(*c.list_devices(), DevicesView{});
}

}  // namespace
}  // namespace tovara
