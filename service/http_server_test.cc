// The service's HTTP front against the real service, over raw loopback
// sockets: slow and idle clients, oversized heads, ambiguous framing,
// pipelining, the Host header, the listen backlog and the caps per address.
// Every probe is bounded in count and in time and stops by itself.
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"

namespace tovara::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A TCP connection to the service from a loopback address of our choosing
// (all of 127.0.0.0/8 reaches the service on 127.0.0.1).
class Client {
 public:
  Client(int port, const char* from = "127.0.0.1", bool wait_connected = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    if (wait_connected) connected(2s);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Whether the handshake completed within the time.
  bool connected(std::chrono::milliseconds within) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
  }
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
      } else {
        return;
      }
    }
  }
  // Everything the service sends until it closes or `within` passes.
  std::string read_until_closed(std::chrono::milliseconds within) {
    std::string out;
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) != 1) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until `count` complete replies (heads with Content-Length) arrived.
  std::string read_replies(std::size_t count, std::chrono::milliseconds within) {
    std::string out;
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline && complete_replies(out) < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

  static std::size_t complete_replies(const std::string& s) {
    std::size_t n = 0, pos = 0;
    for (;;) {
      std::size_t end = s.find("\r\n\r\n", pos);
      if (end == std::string::npos) return n;
      std::size_t cl = s.find("Content-Length: ", pos);
      if (cl == std::string::npos || cl > end) return n;
      std::size_t len = std::stoul(s.substr(cl + 16));
      if (s.size() < end + 4 + len) return n;
      ++n;
      pos = end + 4 + len;
    }
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

int status_of(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::string status_post(const std::string& email = "a@exemplo.com") {
  std::string body = R"({"email":")" + email + R"("})";
  return "POST /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(SlowClients, ManyDripFeedingClientsDoNotStarveANormalOne) {
  ControlService svc({"--threads", "4", "--max-conns-per-source", "1000"});
  // Far more slow clients than workers, each sending a head byte by byte.
  constexpr int kSlow = 200;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(svc.port()));
    slow.back()->send("POST /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : slow) c->send("a");
    // A normal client is answered at once the whole time.
    HttpReply r = http_post_json(svc.url("/auth/status"), R"({"email":"a@exemplo.com"})");
    EXPECT_EQ(r.status, 200) << round << ": " << r.body;
  }
}

TEST(SlowClients, AHeadMustArriveWithinItsDeadlineHoweverSlowlyItTrickles) {
  ControlService svc;
  Client c(svc.port());
  c.send("POST /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  auto start = Clock::now();
  std::string reply;
  // One byte every 500 ms: each read is quick, the head never completes.
  while (Clock::now() - start < service::kHeadDeadline + 5s && !c.closed()) {
    c.send("X");
    reply += c.read_until_closed(500ms);
  }
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(status_of(reply), 408) << reply;
  EXPECT_LT(Clock::now() - start, service::kHeadDeadline + 3s);
}

TEST(SlowClients, EachAddressHasItsShareOfConnections) {
  ControlService svc({"--max-conns-per-source", "8"});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 8; ++i) {
    // Each is answered once, so the service surely holds it.
    held.push_back(std::make_unique<Client>(svc.port(), "127.0.0.1"));
    held.back()->send(status_post());
    ASSERT_EQ(status_of(held.back()->read_replies(1, 3s)), 200) << i;
  }
  Client over(svc.port(), "127.0.0.1");
  std::string refused = over.read_until_closed(3s);
  EXPECT_EQ(status_of(refused), 503) << refused;
  // Another address is served, and so is the first once it lets one go.
  Client other(svc.port(), "127.0.0.2");
  other.send(status_post());
  EXPECT_EQ(status_of(other.read_replies(1, 3s)), 200);
  held.pop_back();
  bool served = false;
  for (auto deadline = Clock::now() + 3s; Clock::now() < deadline && !served;) {
    Client again(svc.port(), "127.0.0.1");
    again.send(status_post());
    served = status_of(again.read_replies(1, 1s)) == 200;
  }
  EXPECT_TRUE(served);
}

TEST(Backlog, ABurstOfConnectionsIsQueuedNotReset) {
  ControlService svc({"--max-conns-per-source", "1000"});
  // With the service stopped, the kernel alone takes the burst: only the
  // listen backlog decides how many handshakes complete.
  ASSERT_EQ(kill(svc.pid(), SIGSTOP), 0);
  constexpr int kBurst = 150;
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(std::make_unique<Client>(svc.port(), "127.0.0.1", false));
  int connected = 0;
  for (auto& c : burst) connected += c->connected(200ms);
  kill(svc.pid(), SIGCONT);
  EXPECT_GE(connected, 128);
  // And once it runs again, each of them is answered.
  for (int i = 0; i < 20; ++i) {
    burst[i]->send(status_post());
    EXPECT_EQ(status_of(burst[i]->read_replies(1, 5s)), 200) << i;
  }
}

TEST(Heads, OversizedHeadsAreRefused) {
  ControlService svc;
  std::string many;
  for (int i = 0; i < 100; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"too many fields", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many + "\r\n", 431},
      {"one huge field", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"a head that never ends", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(40000, 'a'), 431},
      {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
  };
  for (const auto& c : cases) {
    Client cl(svc.port());
    cl.send(c.request);
    std::string reply = cl.read_until_closed(5s);
    EXPECT_EQ(status_of(reply), c.status) << c.name << ": " << reply.substr(0, 200);
    EXPECT_TRUE(cl.closed()) << c.name;
  }
}

TEST(Framing, AmbiguousShapesAreRefusedAndNothingIsSmuggled) {
  ControlService svc;
  // Each shape hides a second request in what one reading takes as the
  // body; after the refusal the connection is closed, so it never runs.
  const std::string hidden = "GET /nada HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string body = R"({"email":"a@x.com"})";  // 19 bytes
  auto head = [](const std::string& fields) {
    return "POST /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + fields + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"length and chunked", head("Content-Length: 19\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n" + hidden, 400},
      {"chunked and length", head("Transfer-Encoding: chunked\r\nContent-Length: 19\r\n") + "0\r\n\r\n" + hidden, 400},
      {"two lengths", head("Content-Length: 19\r\nContent-Length: 0\r\n") + body + hidden, 400},
      {"two equal lengths", head("Content-Length: 19\r\nContent-Length: 19\r\n") + body + hidden, 400},
      {"signed length", head("Content-Length: +19\r\n") + body + hidden, 400},
      {"length with a suffix", head("Content-Length: 19abc\r\n") + body + hidden, 400},
      {"length as a list", head("Content-Length: 19, 19\r\n") + body + hidden, 400},
      {"chunked alone", head("Transfer-Encoding: chunked\r\n") + "13\r\n" + body + "\r\n0\r\n\r\n" + hidden, 501},
      {"blank before the colon", head("Content-Length : 19\r\n") + body + hidden, 400},
      {"folded field", head("X-A: a\r\n b\r\nContent-Length: 19\r\n") + body + hidden, 400},
      {"bare LF", "POST /auth/status HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 19\n\n" + body + hidden, 400},
      {"bare CR in a field", head("X-A: a\rb\r\nContent-Length: 19\r\n") + body + hidden, 400},
  };
  for (const auto& c : cases) {
    Client cl(svc.port());
    cl.send(c.request);
    std::string reply = cl.read_until_closed(5s);
    EXPECT_EQ(status_of(reply), c.status) << c.name << ": " << reply;
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << c.name << ": " << reply;
    EXPECT_TRUE(cl.closed()) << c.name;
  }
}

TEST(Framing, PipelinedRequestsAreAllAnsweredInOrder) {
  ControlService svc;
  Client cl(svc.port());
  cl.send(status_post("um@x.com") + "GET /nada HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + status_post("tres@x.com"));
  std::string replies = cl.read_replies(3, 5s);
  ASSERT_EQ(Client::complete_replies(replies), 3u) << replies;
  std::size_t first = replies.find("HTTP/1.1 200"), second = replies.find("HTTP/1.1 404"),
              third = replies.find("HTTP/1.1 200", first + 1);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(third, std::string::npos);
}

TEST(HostHeader, OnlyTheServicesOwnNamesAreServed) {
  ControlService svc({"--allow-host", "tovara.exemplo.com", "--public-url", "https://publico.exemplo.com/base"});
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(svc.port()), 200},
      {"127.0.0.1", 200},
      {"localhost:" + std::to_string(svc.port()), 200},
      {"[::1]:8787", 200},
      {"tovara.exemplo.com", 200},
      {"TOVARA.exemplo.com.", 200},
      {"publico.exemplo.com:443", 200},
      {"rebind.malicioso.exemplo:" + std::to_string(svc.port()), 421},
      {"localhost.malicioso.exemplo", 421},
      {"", 421},
  };
  for (const auto& c : cases) {
    Client cl(svc.port());
    std::string body = R"({"email":"a@x.com"})";
    cl.send("POST /auth/status HTTP/1.1\r\nHost: " + c.host +
            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 19\r\n\r\n" + body);
    std::string reply = cl.read_until_closed(5s);
    EXPECT_EQ(status_of(reply), c.status) << c.host << ": " << reply;
  }
  // A request without Host at all is refused as well.
  Client cl(svc.port());
  cl.send("GET /status HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(cl.read_until_closed(5s)), 421);
}

TEST(AuthContentType, OnlyJsonReachesTheAccountInterfaceAndOthersDoNotCount) {
  ControlService svc({"--max-failures", "1"});
  TestAccount a = register_account(svc, "a@exemplo.com");
  const std::string wrong = R"({"email":"a@exemplo.com","password":"errada!!","code":"000000"})";
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", ""}) {
    HttpRequest rq;
    rq.method = "POST";
    rq.url = svc.url("/auth/login");
    rq.body = wrong;
    rq.headers = {{"Content-Type", type}};
    HttpReply r = http_request(rq);
    EXPECT_EQ(r.status, 415) << type << ": " << r.body;
  }
  // None of them counted: the one free failure is still there.
  EXPECT_EQ(http_post_json(svc.url("/auth/login"), wrong).status, 401);
  HttpRequest rq;
  rq.method = "POST";
  rq.url = svc.url("/auth/status");
  rq.body = R"({"email":"a@exemplo.com"})";
  rq.headers = {{"Content-Type", "Application/JSON; charset=utf-8"}};
  EXPECT_EQ(http_request(rq).status, 200);
}

TEST(Cors, LookAlikeOriginsGetNoAllowOrigin) {
  ControlService svc;
  for (const char* origin : {"tovara://localhost.evil", "tovara://localhost:1", "tovara://localhost/", "tovara://localhostx",
                             "TOVARA://LOCALHOST", "tovara://evil.localhost", "null"}) {
    for (const char* method : {"OPTIONS", "POST"}) {
      HttpRequest rq;
      rq.method = method;
      rq.url = svc.url("/auth/status");
      rq.body = R"({"email":"a@exemplo.com"})";
      rq.headers = {{"Origin", origin}, {"Content-Type", "application/json"}, {"Access-Control-Request-Method", "POST"}};
      HttpReply r = http_request(rq);
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << origin << " " << method;
      if (std::string(method) == "OPTIONS") {
        EXPECT_EQ(r.status, 403) << origin;
      }
    }
  }
}

}  // namespace
}  // namespace tovara::test
