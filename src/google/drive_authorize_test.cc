#include "google/drive_authorize.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rclone/rclone_locate.h"
#include "support/google_stand_ins.h"
#include "support/own_loopback.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's client, as a build would give it.
const GoogleClient kClient{"cliente-tovara.apps.googleusercontent.com", "segredo-do-cliente"};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const fs::path& p, const std::string& body, fs::perms perms = fs::perms(0755)) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, perms);
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(DriveToken, TheObjectAroundTheFirstAccessTokenIsCutOut) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Paste the following into your remote machine --->\n"
       "{\"access_token\":\"ya29.a\",\"token_type\":\"Bearer\",\"expiry\":\"2030-01-01T00:00:00Z\"}\n"
       "<---End paste\n",
       "{\"access_token\":\"ya29.a\",\"token_type\":\"Bearer\",\"expiry\":\"2030-01-01T00:00:00Z\"}"},
      {"{\"a\":1} {\"access_token\":\"x\"} {\"access_token\":\"y\"}", "{\"access_token\":\"x\"}"},
      // The first "}" ends the object, a nested one included.
      {"{\"access_token\":\"x\",\"n\":{\"m\":1},\"z\":2}", "{\"access_token\":\"x\",\"n\":{\"m\":1}"},
      {"{\"token_type\":\"Bearer\",\n \"access_token\":\"x\"}",
       "{\"token_type\":\"Bearer\",\n \"access_token\":\"x\"}"},
      {"\"access_token\":\"x\"}", std::nullopt},
      {"{\"a\":1} access_token", std::nullopt},
      {"{\"access_token\":\"x\"", std::nullopt},
      {"access_token {}", std::nullopt},
      {"{\"token\":\"x\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_token_json(c.text), c.want) << c.text;
}

// A stand-in rclone given through TOVARA_RCLONE: what it prints, and on
// which stream, decides the answer; its exit status does not.
TEST(AuthorizeGdrive, TheTokenIsTakenFromEitherStreamWhateverTheExitStatus) {
  struct Case {
    const char* name;
    const char* prints;
    std::optional<std::string> token;
  };
  const std::string t = R"({"access_token":"ya29.b","refresh_token":"1//r"})";
  const Case cases[] = {
      {"standard output",
       R"(echo 'Paste the following into your remote machine --->'
echo '{"access_token":"ya29.b","refresh_token":"1//r"}'
echo '<---End paste'
echo 'NOTICE: Got code' >&2
)",
       t},
      {"standard error only", R"(echo '{"access_token":"ya29.b","refresh_token":"1//r"}' >&2
)",
       t},
      {"after a failure status", R"(echo '{"access_token":"ya29.b","refresh_token":"1//r"}'
exit 3
)",
       t},
      // Standard output comes first, then standard error, nothing between.
      {"split across the streams", R"(printf '{"access_token":' ; printf '"ya29.c"}' >&2
)",
       R"({"access_token":"ya29.c"})"},
      {"none", R"(echo 'Failed to get token: access_denied' >&2
exit 1
)",
       std::nullopt},
      {"killed", "echo 'access_token' ; kill -9 $$\n", std::nullopt},
  };
  test::TempDir dir;
  const fs::path rclone = dir / "rclone";
  const fs::path seen = dir / "seen";
  test::ScopedEnv env;
  env.set(kRcloneEnv, rclone.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records its arguments and what its standard input holds.
    write_script(rclone, "{ printf '%s|' \"$#\" \"$@\"; cat; } > '" + seen.string() + "'\n" + c.prints);
    Result<std::string> r = authorize_gdrive_blocking(kClient);
    EXPECT_EQ(read_text(seen), "4|authorize|drive|" + kClient.id + "|" + kClient.secret + "|");
    if (c.token) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, *c.token);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "não obtive o token do Google (autorização cancelada?)");
    }
  }
}

// A build without the program's client never starts rclone: rclone's own
// client would give a token that the program cannot renew.
TEST(AuthorizeGdrive, WithoutTheProgramsClientNothingIsStarted) {
  test::TempDir dir;
  const fs::path rclone = dir / "rclone";
  const fs::path seen = dir / "seen";
  write_script(rclone, "touch '" + seen.string() + "'\necho '{\"access_token\":\"x\"}'\n");
  test::ScopedEnv env;
  env.set(kRcloneEnv, rclone.string());
  for (const GoogleClient& client : {GoogleClient{}, GoogleClient{"", "segredo"}}) {
    Result<std::string> r = authorize_gdrive_blocking(client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "login Google não configurado neste build");
  }
  EXPECT_FALSE(fs::exists(seen));
}

TEST(AuthorizeGdrive, FailsWhenRcloneCannotBeFoundOrStarted) {
  test::TempDir dir;
  const fs::path not_executable = dir / "rclone";
  write_script(not_executable, "echo '{\"access_token\":\"x\"}'\n", fs::perms(0644));
  struct Case {
    const char* name;
    std::optional<std::string> tovara_rclone;
    std::string error;
  };
  const Case cases[] = {
      {"no rclone anywhere", std::nullopt, kRcloneNotFound},
      {"an rclone that cannot be run", not_executable.string(),
       "falha ao rodar rclone authorize: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("PATH", (dir / "empty").string());
    env.unset("LOCALAPPDATA");
    if (c.tovara_rclone) env.set(kRcloneEnv, *c.tovara_rclone);
    else env.unset(kRcloneEnv);
    Result<std::string> r = authorize_gdrive_blocking(kClient);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// rclone listens for Google's redirect on this fixed port.
constexpr int kRcloneAuthPort = 53682;

bool port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::string header(const std::string& answer, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = answer.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return answer.substr(from, answer.find("\r\n", from) - from);
}

// The real rclone, its Drive authorisation and token addresses pointed at a
// stand-in Google on loopback; the test plays the browser that rclone opens.
// rclone's port lies in the range the system hands out to clients, so on
// the machine's loopback any test running beside this one may hold it: the
// test takes a loopback of its own where the system lets it.
TEST(AuthorizeGdrive, RealRcloneHandsOverTheTokenGoogleIssued) {
  if (std::string why = test::enter_own_loopback(); !why.empty())
    std::fprintf(stderr, "on the machine's loopback (%s)\n", why.c_str());
  ASSERT_TRUE(wait_until([] { return port_free(kRcloneAuthPort); }, 60s))
      << "127.0.0.1:" << kRcloneAuthPort << " stays taken";
  test::StandInBrowser browser;
  test::StandInGoogle google(kClient.id, "ana@example.com");
  test::TempDir dir;
  test::ScopedEnv env;
  env.unset(kRcloneEnv);
  env.set("RCLONE_CONFIG", (dir / "rclone.conf").string());
  env.set("RCLONE_DRIVE_AUTH_URL", google.auth_url());
  env.set("RCLONE_DRIVE_TOKEN_URL", google.token_url());

  struct Case {
    const char* name;
    const char* redirect;  // what Google sends the browser back with
    bool token;
  };
  const Case cases[] = {
      {"the person consents", "code=4%2Fdrive", true},
      {"the person refuses", "error=access_denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = std::async(std::launch::async, [] { return authorize_gdrive_blocking(kClient); });
    const std::string opened = browser.next_url();
    const std::string host = "127.0.0.1:" + std::to_string(kRcloneAuthPort);
    ASSERT_EQ(opened.rfind("http://" + host + "/", 0), 0u) << opened;
    // rclone's page sends the browser on to the authorisation address.
    const std::string hop =
        test::browser_exchange(kRcloneAuthPort, "GET " + opened.substr(opened.find('/', 7)) +
                                                    " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    const std::string to_google = header(hop, "Location");
    ASSERT_EQ(to_google.rfind(google.auth_url() + "?", 0), 0u) << hop;
    EXPECT_EQ(test::form_decoded(test::url_query_value(to_google, "client_id")), kClient.id);
    const std::string redirect_uri = test::form_decoded(test::url_query_value(to_google, "redirect_uri"));
    const std::string state = test::url_query_value(to_google, "state");
    google.accept_code("4/drive", redirect_uri, "");
    (void)test::browser_exchange(kRcloneAuthPort, "GET /?" + std::string(c.redirect) + "&state=" + state +
                                                      " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    Result<std::string> r = result.get();
    if (c.token) {
      ASSERT_TRUE(r.ok()) << r.error().text() << testing::PrintToString(google.refusals());
      EXPECT_EQ(r->front(), '{');
      EXPECT_EQ(r->back(), '}');
      EXPECT_NE(r->find(std::string("\"access_token\":\"") + test::StandInGoogle::kAccessToken + "\""),
                std::string::npos)
          << *r;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "não obtive o token do Google (autorização cancelada?)");
    }
    ASSERT_TRUE(wait_until([] { return port_free(kRcloneAuthPort); })) << "rclone still listens";
  }
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// rclone waits for the person without a time limit; when the program ends
// meanwhile, rclone must end too, or it keeps its port and every later
// attempt fails at once.
TEST(AuthorizeGdriveDeathTest, RcloneEndsWithTheProgram) {
  test::TempDir dir;
  const fs::path rclone = dir / "rclone";
  const fs::path pid_file = dir / "pid";
  write_script(rclone, "echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() + ".tmp' '" +
                           pid_file.string() + "'\nexec sleep 300\n");
  test::ScopedEnv env;
  env.set(kRcloneEnv, rclone.string());
  EXPECT_EXIT(
      {
        // As the command runs it: on a worker thread, while the program goes on.
        std::thread([] { (void)authorize_gdrive_blocking(kClient); }).detach();
        if (!wait_until([&] { return fs::exists(pid_file); })) ::_exit(1);
        ::_exit(7);
      },
      testing::ExitedWithCode(7), "");
  const pid_t pid = static_cast<pid_t>(std::stol(read_text(pid_file)));
  EXPECT_TRUE(wait_until([&] { return gone(pid); })) << "rclone " << pid << " outlived the program";
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tovara
