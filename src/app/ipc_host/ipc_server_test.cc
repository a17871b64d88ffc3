#include "app/ipc_host/ipc_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <thread>

#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"
#include "support/ipc_host.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

TEST(IpcServer, LoopbackOriginsAndHosts) {
  struct Case {
    const char* origin;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5173", true},
      {"http://127.0.0.1", true},
      {"https://127.9.0.1:8", true},
      {"http://localhost:3000", true},
      {"http://[::1]:8080", true},
      {"http://[::1]", true},
      {"http://127.0.0.1.evil.com", false},
      {"http://localhost.evil.com:1", false},
      {"http://evil.com", false},
      {"null", false},
      {"", false},
      {"file://", false},
      {"http://127.0.0.1:80/x", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://127.0.0", false},
      {"ftp://127.0.0.1", false},
      {"http://user@127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_origin(c.origin), c.loopback) << c.origin;
  EXPECT_TRUE(is_loopback_host("127.0.0.1"));
  EXPECT_FALSE(is_loopback_host("0.0.0.0"));
  EXPECT_FALSE(is_loopback_host("192.168.0.1"));
}

// The real host binary, in a data folder of its own, without a control
// service (TOVARA_WORKER points at a closed port).
struct Host {
  test::TempDir tmp{"tovara-ipc-"};
  test::IpcHost host{
      {{"APPDATA", tmp.str()}, {"TOVARA_DEVICE_TOKEN", std::nullopt}, {"TOVARA_WORKER", "http://127.0.0.1:9"}}};
  std::string invoke_url() const { return host.base_url() + "/invoke"; }
};

TEST(IpcServer, RefusesToStartWithoutAToken) {
  test::TempDir tmp;
  EXPECT_THROW(test::IpcHost({{"APPDATA", tmp.str()}}, {}, ""), std::runtime_error);
}

TEST(IpcServer, AnswersCallsWithTheBearerToken) {
  Host h;
  auto status = h.host.invoke("sync_status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.rfind(R"({"ok":true,"value":{"state":"ocioso",)", 0), 0u) << status.body;
  EXPECT_EQ(h.host.invoke("is_paired").body, R"({"ok":true,"value":false})");
  EXPECT_EQ(h.host.invoke("Sync_status").body, R"({"ok":false,"error":"Command Sync_status not found"})");
  EXPECT_EQ(
      h.host.invoke("space_pause", R"({"id":7})").body,
      R"({"ok":false,"error":"invalid args `id` for command `space_pause`: invalid type: integer `7`, expected a string"})");

  // A call that carried raw bytes.
  test::HttpRequest bytes;
  bytes.method = "POST";
  bytes.url = h.invoke_url() + "?cmd=accept_space";
  bytes.body = "\x01\x02";
  bytes.headers = {{"Content-Type", "application/octet-stream"}, {"Authorization", "Bearer " + h.host.token()}};
  EXPECT_EQ(
      test::http_request(bytes).body,
      R"({"ok":false,"error":"invalid args `id` for command `accept_space`: command accept_space expected a value for key id but the IPC call used a bytes payload"})");

  // Without the token, or with any other, nothing runs: one that the right
  // one begins or ends with, or one that differs in its last byte only.
  const std::string token = h.host.token();
  std::string last_byte = token;
  last_byte.back() ^= 1;
  for (const std::string& bearer : {std::string(), std::string("outro"), token + "x", token.substr(0, token.size() - 1),
                                    token.substr(1), "x" + token, last_byte}) {
    auto r = test::http_post_json(h.invoke_url(), R"({"cmd":"is_paired"})", bearer);
    EXPECT_EQ(r.status, 401) << bearer;
    EXPECT_EQ(r.body.find("\"value\""), std::string::npos);
  }
  EXPECT_EQ(test::http_post_json(h.invoke_url(), "not json", h.host.token()).status, 400);
  EXPECT_EQ(test::http_post_json(h.invoke_url(), R"({"args":{}})", h.host.token()).status, 400);
  // A body far beyond any call's is refused unread, and serving goes on.
  EXPECT_EQ(test::http_post_json(h.invoke_url(), std::string(9u << 20, ' '), h.host.token()).status, 413);
  EXPECT_EQ(h.host.invoke("is_paired").body, R"({"ok":true,"value":false})");

  // SIGTERM ends it with status 0.
  int st = h.host.stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// The address a host's listening socket is bound to, as the system lists
// it ("0100007F" is 127.0.0.1), for the socket on `port`.
std::vector<std::string> listening_addresses(int port) {
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) found.push_back(local.substr(0, colon));
    }
  }
  return found;
}

// Only loopback is ever listened on: without --listen the host takes
// 127.0.0.1, and an address of another interface (or all of them) is
// refused before anything listens.
TEST(IpcServer, ListensOnLoopbackOnly) {
  test::TempDir tmp{"tovara-ipc-"};
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"APPDATA", tmp.str()}, {"TOVARA_DEVICE_TOKEN", std::nullopt}, {"TOVARA_WORKER", "http://127.0.0.1:9"}};
  {
    test::IpcHost host(env, {}, "segredo-do-teste", /*listen_arg=*/false);
    EXPECT_EQ(host.stdout_text().rfind("listening on 127.0.0.1:", 0), 0u) << host.stdout_text();
    const int port = std::stoi(host.base_url().substr(host.base_url().rfind(':') + 1));
    EXPECT_EQ(listening_addresses(port), std::vector<std::string>{"0100007F"});
  }
  for (const char* listen :
       {"0.0.0.0:0", "[::]:0", ":0", "192.168.1.10:0", "10.0.0.1:0", "127.0.0.1.nip.io:0", "localhost.example.com:0"}) {
    SCOPED_TRACE(listen);
    try {
      test::IpcHost host(env, {"--listen", listen});
      ADD_FAILURE() << "listened: " << host.stdout_text();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("endereço não local"), std::string::npos) << e.what();
    }
  }
}

// The page, served from another loopback origin, calls with fetch and an
// Authorization header: the browser asks first.
TEST(IpcServer, AdmitsPagesFromLoopbackOriginsOnly) {
  Host h;
  struct Case {
    std::string origin;
    bool admitted;
  };
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:41234", true},
                                         {"http://localhost:5173", true},
                                         {"http://evil.example", false},
                                         {"null", false}}) {
    test::HttpRequest pre;
    pre.method = "OPTIONS";
    pre.url = h.invoke_url();
    pre.headers = {{"Origin", c.origin},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "authorization,content-type"}};
    auto r = test::http_request(pre);
    if (c.admitted) {
      EXPECT_EQ(r.status, 204) << c.origin;
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
      EXPECT_NE(r.header("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
      EXPECT_NE(r.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 403) << c.origin;
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
    }

    test::HttpRequest post;
    post.method = "POST";
    post.url = h.invoke_url();
    post.body = R"({"cmd":"is_paired","args":{}})";
    post.headers = {
        {"Origin", c.origin}, {"Content-Type", "application/json"}, {"Authorization", "Bearer " + h.host.token()}};
    auto p = test::http_request(post);
    if (c.admitted) {
      EXPECT_EQ(p.body, R"({"ok":true,"value":false})");
      EXPECT_EQ(p.header("Access-Control-Allow-Origin"), c.origin);
    } else {
      EXPECT_EQ(p.status, 403) << c.origin;
    }
  }
}

// This process's connected sockets whose own end is on `port`: the server's
// end of each connection it accepted there.
std::vector<int> accepted_sockets(int port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 || own.sin_family != AF_INET) continue;
    if (ntohs(own.sin_port) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;  // the listener
    found.push_back(fd);
  }
  return found;
}

// Replies leave as soon as they are written: a kept-alive connection's
// next call does not wait for the client's delayed acknowledgement.
TEST(IpcServer, AcceptedConnectionsSendWithoutDelay) {
  IpcServer server("segredo-do-teste");
  Dispatcher dispatcher(nullptr, CommandHost{});
  auto port = server.bind("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::thread serving([&] { server.serve(dispatcher); });

  httplib::Client client("127.0.0.1", *port);
  client.set_keep_alive(true);
  const httplib::Headers auth = {{"Authorization", "Bearer segredo-do-teste"}};
  for (int call = 0; call < 2; ++call) {
    auto r = client.Post("/invoke", auth, R"({"cmd":"is_paired","args":{}})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"ok":true,"value":false})");
  }
  const std::vector<int> accepted = accepted_sockets(*port);
  EXPECT_EQ(accepted.size(), 1u);  // the one kept-alive connection
  for (int fd : accepted) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
  }

  client.stop();
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace tovara

namespace tovara {
namespace {

// The host reads the program's environment: the service's address, the
// data folder; with --background the engine's threads run as in the
// program, so the start-up reset fills the space list without any command.
TEST(IpcServer, RunsTheRealCommandsAgainstTheService) {
  test::ControlService svc{test::few_workers()};
  test::TestAccount account = test::register_account(svc, "dona@example.com");
  test::TempDir tmp{"tovara-ipc-"};
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"APPDATA", tmp.str()}, {"TOVARA_DEVICE_TOKEN", std::nullopt}, {"TOVARA_WORKER", svc.base_url()}};
  std::string space;
  {
    test::IpcHost host(env);
    std::string jwt = test::sign_in(svc, account);
    auto paired = host.invoke("pair_device", "{\"jwt\":" + test::json_quote(jwt) + ",\"name\":\"Host\"}");
    EXPECT_NE(paired.body.find(R"("person":"dona@example.com")"), std::string::npos) << paired.body;
    EXPECT_EQ(host.invoke("is_paired").body, R"({"ok":true,"value":true})");
    auto made = host.invoke("create_space", R"({"name":"Fotos","kind":"pessoal","folders":[],"backendKind":"nas",)"
                                            R"("encrypted":false,"gdriveFolderId":""})");
    // {"ok":true,"value":{...}}: the reply is the object inside.
    std::string value = made.body.substr(made.body.find("\"value\":") + 8);
    space = test::json_string(value.substr(0, value.size() - 1), "id").value_or("");
    ASSERT_FALSE(space.empty()) << made.body;
    auto listed = host.invoke("list_spaces");
    EXPECT_NE(listed.body.find(R"("owner":"dona@example.com")"), std::string::npos) << listed.body;
  }

  // A new start, paired now: without --background nothing refreshes until
  // a command asks; with it, the start-up reset does.
  {
    test::IpcHost host(env);
    EXPECT_NE(host.invoke("sync_status").body.find(R"("spaces":[])"), std::string::npos);
  }
  test::IpcHost background(env, {"--background"});
  bool listed = false;
  for (int i = 0; i < 1000 && !listed; ++i) {
    listed = background.invoke("sync_status").body.find(space) != std::string::npos;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(listed) << background.stdout_text();
}

}  // namespace
}  // namespace tovara
