/*
 * Exercises HttpClient against local servers over loopback. Responder listens on a kernel-chosen
 * port, answers every connection with one scripted reply from its own thread, can then hold the
 * connection open silently, and records each raw request for assertions. The tests cover headers
 * and bodies sent, redirects, time-outs, cut-off bodies, refused connections, bad URLs and tokens,
 * concurrency through the handle pool, and certificate checks against a self-signed server run
 * with the openssl tool through spawn. Expected error texts are built with base_of so they match
 * the client's scheme, host and port naming.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

// The scheme, host and port of a URL: how the client's errors name a service.
std::string base_of(const std::string& url) { return url.substr(0, url.find('/', url.find("://") + 3)); }

using namespace std::chrono_literals;

// A loopback HTTP responder that answers each request with a scripted reply.
// It stands in for servers that misbehave (never answer, cut a body short,
// redirect), which the real control service does not do on purpose.
class Responder {
 public:
  struct Script {
    std::string reply;  // written verbatim
    // With hang set and an empty reply, the client sees a connection that never answers, which
    // drives the time-out tests.
    bool hang = false;  // after the reply, keep the connection open and quiet
  };

  explicit Responder(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from value-initialization, so bind picks a free port, read back through
    // getsockname.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, after fd_ and port_ are set, since serve reads them.
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  // Stop comes before join because serve loops until it sees the stop token; fd_ is closed only
  // once no thread polls it.
  ~Responder() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> requests() const {
    MutexLock g(mu_);
    return requests_;
  }

  // reply(200, "{}") gives a status line, Content-Type, "Content-Length: 2", any extra headers and
  // "Connection: close" before the blank line and body; each extra header must end with CRLF.
  static std::string reply(int status, std::string_view body, std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra_headers) + "Connection: close\r\n\r\n" + std::string(body);
  }

 private:
  void serve(std::stop_token st) {
    std::vector<std::jthread> conns;
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms poll bounds how long a stop request waits to be noticed.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // One thread per connection, so a hanging script does not block the next accept.
      conns.emplace_back([this, c](std::stop_token cst) { handle(c, cst); });
    }
    // The stop reaches handle's loops, including the hang wait; the jthreads in conns join as the
    // vector is destroyed on return.
    for (auto& t : conns) t.request_stop();
  }

  void handle(int c, std::stop_token st) {
    std::string in;
    char buf[4096];
    size_t need = std::string::npos;
    while (!st.stop_requested()) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      // Zero or an error means the client closed or failed; what arrived so far is still recorded.
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      if (need == std::string::npos) {
        size_t body_len = 0;
        std::string lower;
        // Header names compare without case, so the header block is lowered before searching.
        for (char ch : in.substr(0, head_end)) lower += static_cast<char>(std::tolower(ch));
        if (auto at = lower.find("content-length:"); at != std::string::npos)
          body_len = std::stoul(lower.substr(at + 15));
        // need is set once, from the first complete header block; later reads only grow in until
        // it reaches need.
        need = head_end + 4 + body_len;
      }
      if (in.size() >= need) break;
    }
    {
      MutexLock g(mu_);
      requests_.push_back(in);
    }
    const std::string& r = script_.reply;
    size_t off = 0;
    while (off < r.size()) {
      // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE in the test process;
      // send may write only part, so the loop resumes at off.
      ssize_t n = ::send(c, r.data() + off, r.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    while (script_.hang && !st.stop_requested()) std::this_thread::sleep_for(10ms);
    ::close(c);
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  mutable Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::jthread thread_;
};

HttpClient make_client(std::chrono::milliseconds timeout = 10s) {
  auto c = HttpClient::create(timeout);
  // create fails when global libcurl setup or the first handle fails; EXPECT reports that before
  // value() is taken.
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(HttpClient, GetSendsTheBearerAndReturnsTheBody) {
  Responder srv({Responder::reply(200, "{\"spaces\":[]}")});
  auto client = make_client();
  auto r = client.get(srv.url("/spaces?id=a%20b"), "tok-abc");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"spaces\":[]}");
  EXPECT_FALSE(r->body_error);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // rfind at position 0 checks that the request starts with this line, so the query reached the
  // server unchanged.
  EXPECT_EQ(reqs[0].rfind("GET /spaces?id=a%20b HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("\r\nAuthorization: Bearer tok-abc\r\n"), std::string::npos);
}

TEST(HttpClient, PostSendsJsonAndReadsBodiesWhateverTheStatus) {
  for (int status : {200, 401, 500}) {
    Responder srv({Responder::reply(status, "{\"ok\":false,\"error\":\"nao\"}")});
    auto client = make_client();
    std::string body = "{\"name\":\"pc\"}" + std::string(4000, ' ');  // larger than curl's Expect threshold
    auto r = client.post_json(srv.url("/devices/pair"), body, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "{\"ok\":false,\"error\":\"nao\"}");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& q = reqs[0];
    EXPECT_EQ(q.rfind("POST /devices/pair HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(q.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(q.find("Authorization"), std::string::npos);
    // The client's empty "Expect:" header drops libcurl's own, so no "Expect" text is on the wire
    // at all.
    EXPECT_EQ(q.find("Expect"), std::string::npos);
    EXPECT_EQ(q.substr(q.find("\r\n\r\n") + 4), body);
  }
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  Responder target({Responder::reply(200, "{\"moved\":true}")});
  // The 302 points at a live target, so a followed redirect would show up in target's requests.
  Responder srv({Responder::reply(302, "", "Location: " + target.url("/elsewhere") + "\r\n")});
  auto client = make_client();
  auto r = client.get(srv.url("/spaces"), "tok");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(target.requests().empty());
}

TEST(HttpClient, NoReplyInTimeIsASendError) {
  // The client connects and sends, but no byte comes back before its 300 ms time-out.
  Responder srv({"", true});
  auto client = make_client(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = client.get(srv.url("/status"), "secret-token");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "tempo esgotado esperando o serviço em " + base_of(srv.url("/status")));
  // Set far above 300 ms, only to catch a request that waited on something other than its own
  // time-out.
  EXPECT_LT(took, 8s);
}

TEST(HttpClient, ABodyCutShortIsAReadingError) {
  // Content-Length says 100 but only 5 body bytes come, then the connection stays quiet past the
  // 500 ms time-out.
  Responder srv({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"spa", true});
  auto client = make_client(500ms);
  auto r = client.get(srv.url("/spaces"), "tok");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"spa");
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->text(),
            "resposta interrompida: tempo esgotado esperando o serviço em " + base_of(srv.url("/")));

  // A server that closes early instead of hanging.
  Responder closes({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"spa"});
  auto r2 = client.get(closes.url("/spaces"), "tok");
  ASSERT_TRUE(r2.ok());
  ASSERT_TRUE(r2->body_error);
  // Here the cause comes from the early close, not a time-out, so only the outer context is
  // checked.
  EXPECT_EQ(r2->body_error->outermost(), "resposta interrompida");
}

TEST(HttpClient, ConnectionRefusedAndBadUrls) {
  // The kernel picks the port at bind, so the URL points at a port that nothing listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/spaces";
  ::close(s);  // bound, never listened, now closed: nothing answers there

  auto client = make_client();
  auto refused = client.get(url, "tok");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "sem conexão com o serviço em " + base_of(url));

  // A bare path, an empty string, another scheme and a missing scheme all fail the scheme check
  // before any handle is taken.
  for (const char* bad : {"/spaces", "", "ftp://127.0.0.1/x", "127.0.0.1/spaces"}) {
    auto r = client.get(bad, "tok");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "URL sem esquema http:// ou https://") << bad;
  }
}

TEST(HttpClient, TokensThatCannotGoInAHeaderAreRefusedBeforeSending) {
  Responder srv({Responder::reply(200, "{}")});
  auto client = make_client();
  for (std::string token :
       {std::string("abc\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x7f")}) {
    auto r = client.get(srv.url("/spaces"), token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "token com caracteres de controle não pode ir no cabeçalho Authorization");
    auto p = client.post_json(srv.url("/claim"), "{}", token);
    EXPECT_FALSE(p.ok());
  }
  // Neither get nor post_json opened a connection for any refused token.
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_TRUE(client.get(srv.url("/spaces"), "tok\tén").ok());  // tab and UTF-8 are carried
}

TEST(HttpClient, ConcurrentRequestsDoNotWaitForEachOther) {
  Responder slow({"", true});
  Responder fast({Responder::reply(200, "{}")});
  // 5 s keeps the slow request waiting while the eight fast ones run.
  auto client = make_client(5s);
  std::atomic<bool> slow_done{false};
  std::thread blocked([&] {
    EXPECT_FALSE(client.get(slow.url("/status"), "t").ok());
    slow_done = true;
  });
  // Gives the slow request time to take its handle and connect before the others start.
  std::this_thread::sleep_for(100ms);
  std::vector<std::thread> others;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    others.emplace_back([&] {
      if (auto r = client.get(fast.url("/spaces"), "t"); r && r->status == 200) ++ok;
    });
  for (auto& t : others) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_FALSE(slow_done.load());  // the fast ones did not queue behind it
  blocked.join();
}

// Runs a program (no shell) with its standard output on a pipe.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  // Kills and reaps the child unless pid was cleared, then closes the read end.
  ~Spawned() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

std::unique_ptr<Spawned> spawn(std::vector<std::string> argv) {
  int fds[2];
  // Both ends are close-on-exec; dup2 onto stdout in the child yields a descriptor without that
  // flag, so only the child's stdout stays on the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto s = std::make_unique<Spawned>();
  // posix_spawnp searches PATH for argv[0] and passes this process's environment through.
  int rc = posix_spawnp(&s->pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's write end was closed just above, so reads see end-of-file once the child exits.
  s->out = fds[0];
  if (rc != 0) {
    // Clearing pid keeps the destructor from killing a process that never started.
    s->pid = -1;
    return nullptr;
  }
  return s;
}

bool run_to_end(std::vector<std::string> argv) {
  auto s = spawn(std::move(argv));
  if (!s) return false;
  int status = 0;
  ::waitpid(s->pid, &status, 0);
  // Already reaped, so the destructor must not kill or wait on it again.
  s->pid = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HttpClient, ServerCertificatesAreVerified) {
  // A TLS server on 127.0.0.1 with a self-signed certificate for that very
  // address: everything matches except that no trusted authority signed it.
  test::TempDir tmp;
  std::string key = (tmp / "key.pem").string(), cert = (tmp / "cert.pem").string();
  ASSERT_TRUE(run_to_end({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1"}));
  // With port 0 the server picks a port and prints it after "ACCEPT"; -www answers each request
  // with a status page.
  auto server = spawn({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"});
  ASSERT_TRUE(server);
  std::string out;
  char buf[256];
  // Reads until a full line after "ACCEPT" arrived; while "ACCEPT" is absent the inner find gives
  // npos and the loop keeps reading.
  while (out.find('\n', out.find("ACCEPT")) == std::string::npos) {
    pollfd p{server->out, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "openssl s_server did not start: " << out;
    ssize_t n = ::read(server->out, buf, sizeof buf);
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<size_t>(n));
  }
  size_t at = out.find("ACCEPT 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  std::string port = out.substr(at + 17, out.find('\n', at) - at - 17);
  std::string url = "https://127.0.0.1:" + port + "/";

  auto client = make_client();
  auto r = client.get(url, "tok");
  ASSERT_FALSE(r.ok()) << "status " << r->status;
  // The cause names only the scheme, host and port, with the "/" path dropped.
  EXPECT_EQ(r.error().text(), "certificado inválido do serviço em " + base_of(url));
}

}  // namespace
}  // namespace tovara
