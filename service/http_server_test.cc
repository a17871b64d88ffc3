// The service's HTTP front against the real service, over raw loopback
// sockets: slow and idle clients, oversized heads, ambiguous framing,
// pipelining, the Host header, the listen backlog and the caps per address;
// and the front alone in this process, with routes that hold its workers,
// for how its workers wait, take queued connections and stop.
// Every probe is bounded in count and in time and stops by itself.
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "support/accounts.h"
#include "support/child_process.h"
#include "support/control_service.h"
#include "support/http.h"
#include "support/own_loopback.h"
#include "support/temp_dir.h"

namespace tovara::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// An IPv4 or IPv6 address, as it is written, with a port.
Address address_of(const std::string& ip, int port) {
  Address a;
  if (ip.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    a.length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &in4->sin_addr);
    a.length = sizeof *in4;
  }
  return a;
}

// A TCP connection to the service from a loopback address of our choosing
// (all of 127.0.0.0/8 reaches the service on 127.0.0.1).
class Client {
 public:
  // From `from` to `to`:port, IPv4 or IPv6 as the addresses are written.
  Client(int port, const std::string& from = "127.0.0.1", bool wait_connected = true, int receive_buffer = 0,
         const std::string& to = "127.0.0.1") {
    Address src = address_of(from, 0);
    Address dst = address_of(to, port);
    fd_ = ::socket(dst.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A small receive window makes a client that does not read stall the
    // service's writes after a few replies.
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src.storage), src.length);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&dst.storage), dst.length);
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
  int fd() const { return fd_; }
  // At most `max` bytes, waiting up to `within` for the first of them.
  std::string read_some(std::size_t max, std::chrono::milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return {};
    std::string out(max, '\0');
    ssize_t n = ::recv(fd_, out.data(), max, 0);
    if (n <= 0) {
      closed_ = true;
      return {};
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // Sends what the connection takes within `within`, without blocking on it.
  void send_what_fits(std::string_view data, std::chrono::milliseconds within) {
    auto deadline = Clock::now() + within;
    while (!data.empty() && Clock::now() < deadline) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 20);
      } else {
        return;
      }
    }
  }
  // Whether anything (a reply or the end) has arrived, without reading it.
  bool has_input() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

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
      {"one huge field", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       431},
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
  for (const char* origin : {"tovara://localhost.evil", "tovara://localhost:1", "tovara://localhost/",
                             "tovara://localhostx", "TOVARA://LOCALHOST", "tovara://evil.localhost", "null"}) {
    for (const char* method : {"OPTIONS", "POST"}) {
      HttpRequest rq;
      rq.method = method;
      rq.url = svc.url("/auth/status");
      rq.body = R"({"email":"a@exemplo.com"})";
      rq.headers = {
          {"Origin", origin}, {"Content-Type", "application/json"}, {"Access-Control-Request-Method", "POST"}};
      HttpReply r = http_request(rq);
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << origin << " " << method;
      if (std::string(method) == "OPTIONS") {
        EXPECT_EQ(r.status, 403) << origin;
      }
    }
  }
}

std::string login_post(const std::string& email, const std::string& password, const std::string& code) {
  std::string body = R"({"email":")" + email + R"(","password":")" + password + R"(","code":")" + code + R"("})";
  return "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string status_get(const std::string& token) {
  return "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// The bodies of complete replies, in the order they came.
std::vector<std::string> reply_bodies(const std::string& s) {
  std::vector<std::string> bodies;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = s.find("\r\n\r\n", pos);
    std::size_t cl = s.find("Content-Length: ", pos);
    if (end == std::string::npos || cl == std::string::npos || cl > end) return bodies;
    std::size_t len = std::stoul(s.substr(cl + 16));
    if (s.size() < end + 4 + len) return bodies;
    bodies.push_back(s.substr(end + 4, len));
    pos = end + 4 + len;
  }
}

std::string loopback(int a, int b) { return "127.0." + std::to_string(a) + "." + std::to_string(b); }

TEST(SlowReaders, ClientsThatPipelineAndNeverReadHoldNoWorker) {
  ControlService svc({"--threads", "2", "--max-conns-per-source", "1000"});
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice pc = pair_device(svc, a);
  std::string space = create_space(svc, pc.device_token, "Grande", "pessoal");
  // Replies of some kilobytes each: the held locks of the space.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(http_post_json(svc.url("/claim"),
                             R"({"product":")" + space + "::arquivo-com-nome-longo-" + std::to_string(i) + R"("})",
                             pc.device_token)
                  .status,
              200);
  }
  // More such clients than workers, each with far more replies waiting than
  // its socket takes; none of them ever reads.
  std::string burst;
  for (int i = 0; i < 300; ++i) burst += status_get(pc.device_token);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<Client>(svc.port(), loopback(3, i + 1), true, 4096));
    slow.back()->send_what_fits(burst, 300ms);
  }
  // Everyone else is answered while they sit there (a worker stuck in a
  // write would hold them for the whole 15 s write time-out). The bound
  // leaves room for a sanitizer build on a busy machine, where each of the
  // slow clients' turns takes a while.
  for (int i = 0; i < 3; ++i) {
    Client c(svc.port(), "127.0.0.1");
    c.send(status_post());
    EXPECT_EQ(status_of(c.read_replies(1, 10s)), 200) << i;
  }
}

// Two pipelined requests whose replies are far larger than what a small
// receive buffer takes at once: the rest of the first waits for the client,
// the second is read only after it, and both arrive whole and in order.
TEST(SlowReaders, LargeRepliesToPipelinedRequestsArriveWholeAndInOrder) {
  ControlService svc;
  TestAccount a = register_account(svc, "a@exemplo.com");
  TestDevice pa = pair_device(svc, a);
  TestAccount b = register_invited_account(svc, pa.device_token, "b@exemplo.com");
  TestDevice pb = pair_device(svc, b);
  // Each account's status lists a few hundred kilobytes of its own locks.
  for (const auto& [device, tag] : {std::pair{&pa, 'a'}, std::pair{&pb, 'b'}}) {
    std::string space = create_space(svc, device->device_token, std::string("Grande ") + tag, "pessoal");
    for (int i = 0; i < 300; ++i) {
      std::string entry = std::string(900, tag) + std::to_string(i);
      ASSERT_EQ(
          http_post_json(svc.url("/claim"), R"({"product":")" + space + "::" + entry + R"("})", device->device_token)
              .status,
          200);
    }
  }
  std::string first = http_get(svc.url("/status"), pa.device_token).body;
  std::string second = http_get(svc.url("/status"), pb.device_token).body;
  ASSERT_GT(first.size(), 250'000u);
  ASSERT_GT(second.size(), 250'000u);
  ASSERT_NE(first, second);

  Client c(svc.port(), "127.0.0.1", true, 4096);
  c.send(status_get(pa.device_token) + status_get(pb.device_token));
  // A slow reader: a little at a time, with pauses.
  std::string got;
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && Client::complete_replies(got) < 2;) {
    std::string piece = c.read_some(8192, 50ms);
    got += piece;
    if (piece.empty() && c.closed()) break;
    std::this_thread::sleep_for(2ms);
  }
  std::vector<std::string> bodies = reply_bodies(got);
  ASSERT_EQ(bodies.size(), 2u) << got.size() << " bytes: " << got.substr(0, 200);
  EXPECT_TRUE(bodies[0] == first) << bodies[0].size() << " bytes against " << first.size();
  EXPECT_TRUE(bodies[1] == second) << bodies[1].size() << " bytes against " << second.size();
  EXPECT_EQ(status_of(got), 200);
}

// The service's end of a connection is 127.0.0.1:port, as /proc/net/tcp
// writes it. The port alone is not enough: another test's client bound to
// 127.0.0.2 may have been given the same port number for its own end.
std::string service_end(int port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  return want;
}

// True once nothing its clients sent waits unread in the service's sockets
// on `port` (the receive queues of /proc/net/tcp): each connection is then
// in the state its bytes put it in.
bool service_read_everything(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  const std::string want = service_end(port);
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (local != want || state == "0A") continue;  // another socket, or the listening one
    auto colon = queues.find(':');
    if (colon == std::string::npos || std::stoul(queues.substr(colon + 1), nullptr, 16) != 0) return false;
  }
  return true;
}

// The service's connections on `port` that are open both ways.
int established_connections(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  const std::string want = service_end(port);
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (local == want && state == "01") ++n;
  }
  return n;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Many clients that ask for a status list of a megabyte and never read it:
// the replies waiting for them stay within --max-unsent all together, the
// slowest readers going first.
TEST(SlowReaders, RepliesWaitingForClientsThatNeverReadHoldBoundedMemory) {
  ControlService svc({"--threads", "4", "--max-conns-per-source", "1000", "--max-unsent", "8"});
  TestDevice pc = device_with_a_megabyte_status(svc);
  ASSERT_GT(http_get(svc.url("/status"), pc.device_token).body.size(), 1'000'000u);
  std::size_t before = resident_bytes(svc.pid());
  constexpr int kReaders = 96;  // about 100 MB of replies if each were kept
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Client>(svc.port(), loopback(8, 1 + i), true, 4096));
    readers.back()->send(status_get(pc.device_token));
  }
  // Each request has been read, answered and its reply left waiting.
  auto by = Clock::now() + 30s;
  while (!service_read_everything(svc.port()) && Clock::now() < by) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  // Making the lists takes longer on a busy machine (and under the
  // sanitizers): the first readers to go are closed within a bound.
  for (auto until = Clock::now() + 60s; established_connections(svc.port()) >= kReaders && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  std::size_t after = resident_bytes(svc.pid());
  // Under AddressSanitizer freed memory is held back (its quarantine), so
  // only the closed readers show the budget there.
  if (!kAddressSanitizer) {
    EXPECT_LT(after, before + 48u * 1024 * 1024) << before << " -> " << after << " bytes";
  }
  // The readers that went were closed; the service serves the others.
  EXPECT_LT(established_connections(svc.port()), kReaders);
  EXPECT_EQ(http_get(svc.url("/status"), pc.device_token).status, 200);
}

// The same with every worker (32) and three status lists asked on each
// connection: what the service holds follows --max-unsent (the long lists
// are made a few at a time, their buffers mapped for themselves, the page
// caches their reads filled given back), and once the readers have gone it
// is back near where it began within seconds (the heaps are trimmed).
TEST(SlowReaders, MemoryForRepliesWaitingFollowsTheBudgetAndGoesBackWhenTheReadersGo) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer holds freed memory back (its quarantine)";
  ControlService svc({"--max-conns-per-source", "1000", "--max-unsent", "8"});
  TestDevice pc = device_with_a_megabyte_status(svc);
  ASSERT_GT(http_get(svc.url("/status"), pc.device_token).body.size(), 1'000'000u);
  std::this_thread::sleep_for(1500ms);  // past the trim that list made
  std::size_t before = resident_bytes(svc.pid());
  std::size_t peak = before;
  {
    std::vector<std::unique_ptr<Client>> readers;
    std::string three = status_get(pc.device_token) + status_get(pc.device_token) + status_get(pc.device_token);
    for (int i = 0; i < 128; ++i) {
      readers.push_back(std::make_unique<Client>(svc.port(), loopback(62, 1 + i / 64), true, 4096));
      readers.back()->send(three);
    }
    auto until = Clock::now() + 4s;
    while (Clock::now() < until) {
      peak = std::max(peak, resident_bytes(svc.pid()));
      std::this_thread::sleep_for(20ms);
    }
  }
  // 8 MiB of replies, and a little for the lists being made (it was 110 MB
  // and more when every worker made one at once).
  EXPECT_LT(peak, before + (48u << 20)) << before << " -> " << peak << " bytes";
  std::size_t after = 0;
  auto by = Clock::now() + 10s;
  do {
    std::this_thread::sleep_for(200ms);
    after = resident_bytes(svc.pid());
  } while (after >= before + (20u << 20) && Clock::now() < by);
  EXPECT_LT(after, before + (20u << 20)) << before << " -> " << after << " bytes, 10 s after the readers went";
  EXPECT_EQ(http_get(svc.url("/status"), pc.device_token).status, 200);
}

// A member who reads a little on each of many connections, often, keeps
// the budget of unsent replies full; a slower reader's one reply (the
// owner's program, reading at 160 KB/s) still arrives whole: the readers
// of the account that holds the most go first.
TEST(SlowReaders, OneMemberOnManyConnectionsPushesOutNoSlowerReadersReply) {
  ControlService svc({"--threads", "4", "--max-conns-per-source", "1000", "--max-unsent", "8"});
  TestAccount owner = register_account(svc, "dona@exemplo.com");
  TestDevice pc = pair_device(svc, owner);
  const std::vector<std::string> spaces = {create_space(svc, pc.device_token, "Grande", "compartilhado"),
                                           create_space(svc, pc.device_token, "Grande 2", "compartilhado")};
  TestAccount member = register_invited_account(svc, pc.device_token, "membro@exemplo.com");
  TestDevice hers = pair_device(svc, member);
  for (const auto& space : spaces) share_space(svc, pc.device_token, space, member.email, hers.device_token);
  claim_a_megabyte_of_locks(svc, pc.device_token, spaces);
  ASSERT_GT(http_get(svc.url("/status"), hers.device_token).body.size(), 1'000'000u);

  std::atomic<bool> done{false};
  std::thread member_reads([&] {
    // Forty connections, eight status lists asked on each, 32 KB taken
    // from each every 50 ms; one closed is opened again (400 times at most).
    std::vector<std::unique_ptr<Client>> conns;
    int opened = 0;
    auto open = [&] {
      auto c = std::make_unique<Client>(svc.port(), loopback(61, 2), true, 32 * 1024);
      std::string asks;
      for (int k = 0; k < 8; ++k) asks += status_get(hers.device_token);
      c->send(asks);
      ++opened;
      return c;
    };
    for (int i = 0; i < 40; ++i) conns.push_back(open());
    while (!done) {
      for (auto& c : conns) {
        c->read_some(32 * 1024, 0ms);
        if (c->closed() && opened < 400) c = open();
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(500ms);  // the budget is full of hers

  Client mine(svc.port(), loopback(61, 1), true, 32 * 1024);
  mine.send(status_get(pc.device_token));
  std::string got;
  auto by = Clock::now() + 40s;
  while (Client::complete_replies(got) == 0 && !mine.closed() && Clock::now() < by) {
    got += mine.read_some(32 * 1024, 200ms);
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  member_reads.join();
  EXPECT_EQ(Client::complete_replies(got), 1u)
      << got.size() << " bytes, then " << (mine.closed() ? "closed" : "nothing more");
  EXPECT_GT(got.size(), 1'000'000u);
}

TEST(ConnectionTable, AFullTableMakesRoomFromItsOldestConnectionsIdleOrStillSending) {
  struct Case {
    const char* name;
    std::string fill;  // what each held connection has sent
    int status;        // what a client from a fresh address gets
    const char* text;
  } cases[] = {
      {"idle keep-alive connections", status_post(), 200, nullptr},
      {"connections still sending their head", "POST /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: ", 200, nullptr},
      {"connections sending a body",
       "POST /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 50\r\n\r\n{",
       200, nullptr},
  };
  for (const auto& c : cases) {
    // Heads left unfinished must outlive the filling of the table, however
    // slow the machine.
    ControlService svc({"--max-connections", "24", "--max-conns-per-source", "8", "--head-timeout", "120"});
    auto read_everything = [&] {
      auto by = Clock::now() + 10s;
      while (!service_read_everything(svc.port()) && Clock::now() < by) std::this_thread::sleep_for(5ms);
      return service_read_everything(svc.port());
    };
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 24; ++i) {
      held.push_back(std::make_unique<Client>(svc.port(), loopback(4, 1 + i / 8)));
      held.back()->send(c.fill);
      if (c.fill == status_post()) {
        ASSERT_EQ(status_of(held.back()->read_replies(1, 3s)), 200) << c.name << i;
      }
      // Read in turn, so each one's last activity comes after the one before.
      ASSERT_TRUE(read_everything()) << c.name << i;
    }
    // The service has taken all of them in, and read what they sent, before
    // the newcomer arrives.
    Client probe(svc.port(), loopback(4, 1));
    std::string over = probe.read_until_closed(3s);
    ASSERT_EQ(status_of(over), 503) << c.name << ": " << over;
    EXPECT_NE(over.find("conexões demais deste endereço"), std::string::npos) << c.name << ": " << over;

    Client fresh(svc.port(), loopback(4, 9));
    fresh.send(status_post());
    std::string reply = fresh.read_replies(1, 3s);
    EXPECT_EQ(status_of(reply), c.status) << c.name << ": " << reply;
    if (c.text) {
      EXPECT_NE(reply.find(c.text), std::string::npos) << c.name << ": " << reply;
      EXPECT_EQ(reply.find("deste endereço"), std::string::npos) << c.name << ": " << reply;
    } else {
      // The oldest went to make room; the newest is still served.
      held.front()->read_until_closed(3s);
      EXPECT_TRUE(held.front()->closed()) << c.name;
    }
  }
}

// A connection's bytes make it count younger by at most half its age: one
// that sent a large part of a body long ago still goes before connections
// that came well after it.
TEST(ConnectionTable, ALargePartialBodyNeverOutranksNewerConnections) {
  ControlService svc({"--max-connections", "24", "--max-conns-per-source", "8"});
  auto read_everything = [&] {
    auto by = Clock::now() + 10s;
    while (!service_read_everything(svc.port()) && Clock::now() < by) std::this_thread::sleep_for(5ms);
    return service_read_everything(svc.port());
  };
  std::vector<std::unique_ptr<Client>> held;
  held.push_back(std::make_unique<Client>(svc.port(), loopback(5, 1)));
  held.back()->send(
      "POST /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 60000\r\n\r\n{\"email\":\"" +
      std::string(40000, 'a'));
  ASSERT_TRUE(read_everything());
  // Well after it (its 40,000 bytes would count for 40 s), the others, all
  // at once, so that even at half its age it stays older than the first of
  // them however slowly a busy machine answers.
  std::this_thread::sleep_for(5s);
  for (int i = 1; i < 24; ++i) {
    held.push_back(std::make_unique<Client>(svc.port(), loopback(5, 1 + i / 8)));
    held.back()->send(status_post());
  }
  for (int i = 1; i < 24; ++i) ASSERT_EQ(status_of(held[i]->read_replies(1, 10s)), 200) << i;
  ASSERT_TRUE(read_everything());
  Client fresh(svc.port(), loopback(5, 9));
  fresh.send(status_post());
  EXPECT_EQ(status_of(fresh.read_replies(1, 3s)), 200);
  held.front()->read_until_closed(3s);
  EXPECT_TRUE(held.front()->closed()) << "the old partial body outranked newer connections";
  EXPECT_FALSE(held[1]->closed());
}

// With the table full, room is made from the sources that hold the most
// connections: a client's one kept-alive connection outlasts many others
// that come and go from addresses that each hold several.
TEST(ConnectionTable, AFullTableMakesRoomFromTheSourcesThatHoldTheMost) {
  ControlService svc({"--max-connections", "48", "--max-conns-per-source", "16"});
  Client owner(svc.port(), loopback(50, 1));
  owner.send(status_post());
  ASSERT_EQ(status_of(owner.read_replies(1, 5s)), 200);
  // Nine addresses open connection after connection, each one used once and
  // kept: the table fills, and stays full while they go on.
  std::vector<std::unique_ptr<Client>> churn;
  for (int i = 0; i < 160; ++i) {
    churn.push_back(std::make_unique<Client>(svc.port(), loopback(50, 2 + i % 9)));
    churn.back()->send(status_post());
    std::string reply = churn.back()->read_replies(1, 5s);
    ASSERT_EQ(status_of(reply), 200) << i << ": " << reply;
  }
  // Many of theirs went to make room; the owner's is still there.
  std::size_t closed = 0;
  for (auto& c : churn) closed += c->has_input();
  EXPECT_GT(closed, 100u);
  owner.send(status_post());
  std::string reply = owner.read_replies(1, 5s);
  EXPECT_EQ(status_of(reply), 200) << reply;
}

// The cap on one source's connections counts an IPv6 network (its /64) as
// one source, as the limits on guessing do: a client cannot get past it by
// taking another of the many addresses its network holds. The addresses are
// on a loopback of the test's own.
TEST(ConnectionTable, AnIpv6NetworkIsOneSource) {
  if (std::string why = test::enter_own_loopback(); !why.empty()) GTEST_SKIP() << "no loopback of our own: " << why;
  const std::string service = "2001:db8:ff::1";
  auto address = [](int network, int host) {
    return "2001:db8:" + std::to_string(network) + "::" + std::to_string(host);
  };
  std::vector<std::string> addresses{service, address(2, 1)};
  for (int i = 1; i <= 9; ++i) addresses.push_back(address(1, i));
  for (const auto& a : addresses) ASSERT_EQ(test::add_loopback_address(a), "") << a;
  ControlService svc({"--listen", "[" + service + "]:0", "--max-conns-per-source", "8"});

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 1; i <= 8; ++i) {
    held.push_back(std::make_unique<Client>(svc.port(), address(1, i), true, 0, service));
    held.back()->send(status_post());
    ASSERT_EQ(status_of(held.back()->read_replies(1, 3s)), 200) << address(1, i);
  }
  // A ninth address of the same network is the same source.
  Client ninth(svc.port(), address(1, 9), true, 0, service);
  std::string over = ninth.read_until_closed(3s);
  EXPECT_EQ(status_of(over), 503) << over;
  EXPECT_NE(over.find("conexões demais deste endereço"), std::string::npos) << over;
  // Another network is served.
  Client other(svc.port(), address(2, 1), true, 0, service);
  other.send(status_post());
  EXPECT_EQ(status_of(other.read_replies(1, 3s)), 200);
}

// Connections that send a head announcing a large body and then one byte of
// it, each opened again as soon as the service closes it (after its 408 or
// to make room), fill the table over and over: newcomers are served all the
// same.
TEST(ConnectionTable, SlowBodiesOpenedAgainAndAgainDoNotShutTheTable) {
  ControlService svc({"--max-connections", "32", "--max-conns-per-source", "8"});
  const std::string fill =
      "POST /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 60000\r\n\r\n{";
  std::vector<std::unique_ptr<Client>> slow;
  auto open_one = [&](std::size_t i) {
    auto c = std::make_unique<Client>(svc.port(), loopback(6, 1 + static_cast<int>(i) / 8));
    c->send(fill);
    return c;
  };
  for (std::size_t i = 0; i < 32; ++i) slow.push_back(open_one(i));
  std::atomic<bool> done{false};
  std::atomic<int> reopened{0};
  std::thread attacker([&] {
    while (!done) {
      // Whatever has come (a 408, a refusal, the end) means it is closed.
      std::vector<std::size_t> closed;
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (slow[i]->has_input()) closed.push_back(i);
      }
      for (std::size_t i : closed) {
        slow[i] = open_one(i);
        ++reopened;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  int answered = 0;
  for (int i = 0; i < 16; ++i) {
    Client fresh(svc.port(), loopback(7, 1 + i));
    fresh.send(status_post());
    std::string reply = fresh.read_replies(1, 3s);
    if (status_of(reply) == 200) ++answered;
    else ADD_FAILURE() << i << ": " << reply;
    // The attack goes on: what was closed to make room is opened again.
    for (auto by = Clock::now() + 2s; reopened < i + 1 && Clock::now() < by;) std::this_thread::sleep_for(5ms);
  }
  done = true;
  attacker.join();
  EXPECT_EQ(answered, 16);
  // The attack went on the whole time: the service made room from it.
  EXPECT_GT(reopened.load(), 0);
}

TEST(Descriptors, OutOfDescriptorsTheServiceClosesNewConnectionsAndRecovers) {
  // Started with a low soft limit, the service raises it to the hard one.
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit low = mine;
  low.rlim_cur = std::min<rlim_t>(mine.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ControlService svc({"--threads", "2", "--max-conns-per-source", "1000"});
  setrlimit(RLIMIT_NOFILE, &mine);
  rlimit seen{};
  ASSERT_EQ(prlimit(svc.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, seen.rlim_max);

  // "listening on" comes before the workers start: one request answered
  // shows them made, and every thread asleep shows each of them running (a
  // thread that first runs with no descriptor free trips the sanitizer
  // build's type check, which tests memory through a pipe, and a busy
  // machine may run a new thread late).
  {
    Client first(svc.port(), loopback(5, 3));
    first.send(status_post());
    ASSERT_EQ(status_of(first.read_replies(1, 20s)), 200);
  }
  auto all_asleep = [&] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(svc.pid()) + "/task")) {
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto end_of_name = stat.rfind(')');
      if (end_of_name == std::string::npos || stat.compare(end_of_name, 3, ") S") != 0) return false;
    }
    return true;
  };
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && !all_asleep();) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(all_asleep());
  // Now only a few descriptors are left to it.
  std::size_t open_now = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(svc.pid()) + "/fd")) {
    (void)e;
    ++open_now;
  }
  rlimit tight{open_now + 6, open_now + 6};
  ASSERT_EQ(prlimit(svc.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<Client>(svc.port(), loopback(5, 1)));
  // Those beyond the limit are closed rather than left waiting; the ones
  // it could take stay open (their idle time-out is 30 s). All are watched
  // together, up to a bound a busy machine keeps.
  auto closed = [&] { return std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->closed(); }); };
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && !(closed() >= 4 && idle.back()->closed());) {
    for (auto& c : idle) {
      if (!c->closed()) c->read_until_closed(20ms);
    }
  }
  EXPECT_GE(closed(), 4);
  EXPECT_TRUE(idle.back()->closed());
  idle.clear();
  // With descriptors free again, clients are served.
  bool served = false;
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && !served;) {
    Client c(svc.port(), loopback(5, 2));
    c.send(status_post());
    served = status_of(c.read_replies(1, 5s)) == 200;
  }
  EXPECT_TRUE(served);
  // Said once, however many were shed (the log is written by its own thread).
  for (auto deadline = Clock::now() + 10s;
       Clock::now() < deadline && count_of(svc.stderr_text(), "sem descritores de arquivo livres") == 0;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count_of(svc.stderr_text(), "sem descritores de arquivo livres"), 1u) << svc.stderr_text();
}

TEST(Timeouts, IdleConnectionsAreClosedAndLateHeadsGet408) {
  ControlService svc({"--idle-timeout", "1", "--head-timeout", "1"});
  Client idle(svc.port());
  idle.send(status_post());
  std::string first = idle.read_replies(1, 3s);
  ASSERT_EQ(status_of(first), 200);
  // Nothing more comes: closed after the idle time-out, without a reply.
  std::string rest = idle.read_until_closed(5s);
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(rest, "");

  Client late(svc.port());
  late.send("POST /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::string reply = late.read_until_closed(5s);
  EXPECT_TRUE(late.closed());
  EXPECT_EQ(status_of(reply), 408) << reply;

  // A connection that was never used is idle too.
  Client unused(svc.port());
  EXPECT_EQ(unused.read_until_closed(5s), "");
  EXPECT_TRUE(unused.closed());
}

// Password hashes that cost something, so that a flood of logins queues.
const std::vector<std::string> kCostlyHashes = {"--pwhash-ops", "3", "--pwhash-mem", "33554432"};

TEST(HashFlood, GuessesOnUnknownEmailsHoldNeitherOtherRoutesNorTheOwnersLogin) {
  std::vector<std::string> args = {"--threads", "2", "--max-hashes", "1", "--max-failures", "100"};
  args.insert(args.end(), kCostlyHashes.begin(), kCostlyHashes.end());
  ControlService svc(args);
  TestAccount owner = register_account(svc, "dono@exemplo.com");
  TestDevice pc = pair_device(svc, owner);
  // Taken now (waiting for a fresh step later would let the flood drain),
  // and of the next step, so it holds for a minute at least: on a busy
  // machine the owner's turn may come long after it was typed.
  owner.last_step = std::max<std::int64_t>(owner.last_step, std::time(nullptr) / 30);
  std::string code = fresh_code(owner);

  // Twenty addresses, three wrong logins each, all waiting for the one hash slot.
  std::vector<std::unique_ptr<Client>> flood;
  for (int a = 0; a < 20; ++a) {
    for (int k = 0; k < 3; ++k) {
      flood.push_back(std::make_unique<Client>(svc.port(), loopback(6, a + 1)));
      flood.back()->send(login_post("ninguem" + std::to_string(a * 3 + k) + "@exemplo.com", "errada!!", "000000"));
    }
  }
  auto answered = [&] {
    std::size_t n = 0;
    for (auto& c : flood) n += c->has_input();
    return n;
  };
  Client device(svc.port(), loopback(6, 100));
  device.send(status_get(pc.device_token));
  ASSERT_EQ(status_of(device.read_replies(1, 10s)), 200);
  EXPECT_LT(answered(), flood.size() / 2) << "GET /status waited for the flood";

  // The owner takes a turn among the guessing addresses, not after all of them.
  Client login(svc.port(), loopback(6, 101));
  login.send(login_post(owner.email, kTestPassword, code));
  std::string reply = login.read_replies(1, 60s);
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_LT(answered(), flood.size() * 3 / 4) << "the owner's login waited for the whole flood";

  for (auto& c : flood) EXPECT_EQ(status_of(c->read_replies(1, 60s)), 401);
}

// A token endpoint that takes connections and never answers (its backlog
// completes them; nothing reads what comes): a sign-in waits on it up to
// the service's time-out.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Address a = address_of("127.0.0.1", 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a.storage), a.length);
    ::listen(fd_, 256);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
  }
  ~SilentEndpoint() { ::close(fd_); }
  SilentEndpoint(const SilentEndpoint&) = delete;
  SilentEndpoint& operator=(const SilentEndpoint&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string google_post() {
  std::string body = R"({"code":"c","code_verifier":"v","redirect_uri":"http://127.0.0.1:5555/"})";
  return "POST /auth/google HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Google sign-ins that wait on a token endpoint that never answers hold
// none of the workers: the owner's status list comes at once, each address
// has its few sign-ins admitted and the rest refused at once, and a
// newcomer's sign-in is still admitted.
TEST(OutsideCalls, SignInsWaitingOnASilentTokenEndpointHoldNoWorker) {
  SilentEndpoint silent;
  ControlService svc({"--threads", "4", "--google-token-url", silent.url(), "--google-client-id", "cliente"});
  TestAccount owner = register_account(svc, "dona@exemplo.com");
  TestDevice pc = pair_device(svc, owner);
  // Four addresses, eight sign-ins each, every one on a connection of its own.
  std::vector<std::unique_ptr<Client>> waiting;
  for (int a = 0; a < 4; ++a) {
    for (int k = 0; k < 8; ++k) {
      waiting.push_back(std::make_unique<Client>(svc.port(), loopback(40, a + 1)));
      waiting.back()->send(google_post());
    }
  }
  // Refused at once, beyond each address's share.
  std::size_t refused = 0;
  for (auto& c : waiting) refused += status_of(c->read_some(4096, 100ms)) == 429;
  for (int i = 0; i < 3; ++i) {
    Client device(svc.port(), loopback(40, 100));
    auto asked = Clock::now();
    device.send(status_get(pc.device_token));
    ASSERT_EQ(status_of(device.read_replies(1, 10s)), 200);
    EXPECT_LT(Clock::now() - asked, 3s) << "GET /status waited for the sign-ins";
  }
  for (auto& c : waiting) {
    if (!c->closed() && status_of(c->read_some(4096, 200ms)) == 429) ++refused;
  }
  EXPECT_GE(refused, waiting.size() / 2);
  EXPECT_LT(refused, waiting.size());
  // A client that has none waiting gets its turn (it waits too: nobody answers).
  Client fresh(svc.port(), loopback(40, 9));
  fresh.send(google_post());
  EXPECT_EQ(fresh.read_some(4096, 1s), "");
  EXPECT_FALSE(fresh.closed());
}

// Hundreds of addresses each keep a wrong login in flight, sending the
// next as soon as one is answered. The owner's one login takes the next
// turn of the hashing threads, so she waits for the hashes running, not for
// a round of all of theirs: from a new address once every one of them has
// had a turn (the lane serves first the client served longest ago: she,
// never), and from the address she last signed in from even while most of
// them still wait for their first (such an address goes first).
TEST(HashFlood, TheOwnersLoginTakesTheNextTurnHoweverManyAddressesKeepTheirsInFlight) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  struct Case {
    int addresses;
    bool after_their_turns;
    const char* from;
  } cases[] = {{256, true, "127.0.69.1"}, {512, true, "127.0.69.1"}, {512, false, "127.0.0.1"}};
  for (const auto& c : cases) {
    int addresses = c.addresses;
    ControlService svc({"--threads", "4", "--max-hashes", "2", "--max-failures", "100000", "--pwhash-ops", "1",
                        "--pwhash-mem", "4194304"});
    TestAccount owner = register_account(svc, "dona@exemplo.com");
    owner.last_step = std::max<std::int64_t>(owner.last_step, std::time(nullptr) / 30);
    std::string code = fresh_code(owner);
    struct Guesser {
      std::unique_ptr<Client> conn;
      std::string got;
      int answered = 0;
    };
    std::vector<Guesser> flood(static_cast<std::size_t>(addresses));
    auto guess = [](int i) { return login_post("ninguem" + std::to_string(i) + "@exemplo.com", "errada!!", "000000"); };
    for (int i = 0; i < addresses; ++i) {
      flood[i].conn = std::make_unique<Client>(svc.port(), loopback(70 + i / 250, 1 + i % 250));
      flood[i].conn->send(guess(i));
    }
    // Reads what has come; each address whose answer is whole sends its next guess.
    long answers = 0;
    auto pump = [&](std::chrono::milliseconds within) {
      std::vector<pollfd> fds;
      for (auto& g : flood) fds.push_back({g.conn->fd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), static_cast<int>(within.count())) <= 0) return;
      for (std::size_t i = 0; i < flood.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        flood[i].got += flood[i].conn->read_some(65536, 0ms);
        if (Client::complete_replies(flood[i].got) == 0) continue;
        ASSERT_EQ(status_of(flood[i].got), 401) << flood[i].got;
        flood[i].got.clear();
        ++flood[i].answered;
        ++answers;
        flood[i].conn->send(guess(static_cast<int>(i)));
      }
    };
    auto by = Clock::now() + 120s;
    auto everyone_answered = [&] {
      return std::all_of(flood.begin(), flood.end(), [](const Guesser& g) { return g.answered > 0; });
    };
    if (c.after_their_turns) {
      while (!everyone_answered() && Clock::now() < by) pump(100ms);
      ASSERT_TRUE(everyone_answered()) << addresses;
    } else {
      // They have all been read (and wait in the lane) before she asks.
      while (!service_read_everything(svc.port()) && Clock::now() < by) pump(10ms);
    }

    Client login(svc.port(), c.from);
    long before = answers;
    login.send(login_post(owner.email, kTestPassword, code));
    std::string reply;
    while (Client::complete_replies(reply) == 0 && !login.closed() && Clock::now() < by) {
      pump(10ms);
      reply += login.read_some(65536, 0ms);
    }
    EXPECT_EQ(status_of(reply), 200) << addresses << ": " << reply;
    // The two hashes running, and a few that a busy machine (or a
    // sanitizer's) let finish before her turn was taken; not a round of
    // the flood.
    EXPECT_LT(answers - before, addresses / 6) << addresses << " addresses, from " << c.from;
  }
}

TEST(HashFlood, NoMoreHashesRunAtOnceThanTheGateAllowsKnownEmailOrNot) {
  constexpr std::int64_t kHashMiB = 64;
  ControlService svc({"--max-hashes", "2", "--pwhash-ops", "1", "--pwhash-mem", std::to_string(kHashMiB << 20),
                      "--max-failures", "100"});
  TestAccount owner = register_account(svc, "dono@exemplo.com");
  std::int64_t before = peak_memory_kib(svc.pid());
  ASSERT_GT(before, 0);
  // Ten logins at once: wrong passwords for unknown e-mails and the owner's.
  std::vector<std::unique_ptr<Client>> logins;
  for (int i = 0; i < 10; ++i) {
    logins.push_back(std::make_unique<Client>(svc.port(), loopback(7, i + 1)));
    std::string email = i % 3 == 0 ? owner.email : "ninguem" + std::to_string(i) + "@exemplo.com";
    logins.back()->send(login_post(email, "errada!!", "000000"));
  }
  for (auto& c : logins) EXPECT_EQ(status_of(c->read_replies(1, 30s)), 401);
  // Each argon2id hash holds its whole memory while it runs: two at a time
  // add at most two hashes' worth to the peak (the first was at start-up).
  std::int64_t grown_mib = (peak_memory_kib(svc.pid()) - before) / 1024;
  EXPECT_LT(grown_mib, 3 * kHashMiB);
}

// Wake-ups (voluntary context switches) and CPU time (user + system, in
// clock ticks) of all the threads of a process so far.
struct ThreadActivity {
  long wakeups = 0;
  long ticks = 0;
  std::size_t threads = 0;
};

ThreadActivity thread_activity(pid_t pid) {
  ThreadActivity a;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) a.wakeups += std::stol(line.substr(24));
    }
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    // After the name in parentheses: the state is field 3, utime 14, stime 15.
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) a.ticks += std::stol(field);
    }
    ++a.threads;
  }
  return a;
}

TEST(IdleWorkers, AServiceWithNothingToDoLeavesThemAsleep) {
  ControlService svc;  // its default 32 workers
  constexpr long kWorkers = 32;
  // Once a request is answered, every worker has been started.
  ASSERT_EQ(http_post_json(svc.url("/auth/status"), R"({"email":"a@exemplo.com"})").status, 200);
  // Only the event loop wakes by itself, for the deadlines that exist. Workers waiting with a time-out would wake
  // twenty times a second each, however idle; a busy machine delays wake-ups but adds none. Threads that a busy machine
  // ran late wake once or twice as they first wait: a few seconds are allowed for that.
  long fewest = -1;
  ThreadActivity before, after;
  for (int second = 0; second < 5 && !(fewest >= 0 && fewest < kWorkers); ++second) {
    before = thread_activity(svc.pid());
    std::this_thread::sleep_for(1s);
    after = thread_activity(svc.pid());
    long woke = after.wakeups - before.wakeups;
    if (fewest < 0 || woke < fewest) fewest = woke;
  }
  EXPECT_LT(fewest, kWorkers) << after.threads << " threads, " << after.ticks - before.ticks
                              << " ticks of CPU in the last second";
}

// With no connection there is no deadline to keep: the service sleeps until
// a client comes (it used to wake four times a second for nothing).
TEST(IdleWorkers, WithNoConnectionNothingWakesAtAll) {
  ControlService svc;
  ASSERT_EQ(http_post_json(svc.url("/auth/status"), R"({"email":"a@exemplo.com"})").status, 200);
  // That client has gone; the log has been written.
  std::this_thread::sleep_for(300ms);
  long fewest = -1;
  for (int round = 0; round < 4 && fewest != 0; ++round) {
    ThreadActivity before = thread_activity(svc.pid());
    std::this_thread::sleep_for(1500ms);
    long woke = thread_activity(svc.pid()).wakeups - before.wakeups;
    if (fewest < 0 || woke < fewest) fewest = woke;
  }
  EXPECT_EQ(fewest, 0);
  // And it still serves the next one.
  EXPECT_EQ(http_post_json(svc.url("/auth/status"), R"({"email":"a@exemplo.com"})").status, 200);
}

// The front alone, on 127.0.0.1, with stand-in routes: GET /n?i=N answers
// N; GET /hold waits until the test lets it go, so it keeps a worker busy.
class HeldFront {
 public:
  explicit HeldFront(int workers) {
    service::HttpLimits limits;
    limits.workers = workers;
    server_ = std::make_unique<service::HttpServer>(limits);
    server_->Get("/n", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("i"), "text/plain");
    });
    server_->Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      MutexLock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(mu_, [this]() REQUIRES(mu_) { return released_; });
      res.set_content("held", "text/plain");
    });
    port_ = server_->bind("127.0.0.1", 0);
    runner_ = std::thread([this] {
      server_->run();
      done_.set_value();
    });
    while (!server_->running() && finished_.wait_for(1ms) != std::future_status::ready) {
    }
  }
  ~HeldFront() {
    stop();
    release();
    if (!finished_within(20s)) {
      // Its threads still use it: left to them rather than destroyed.
      ADD_FAILURE() << "the front did not stop";
      runner_.detach();
      (void)server_.release();
      return;
    }
    runner_.join();
  }
  HeldFront(const HeldFront&) = delete;
  HeldFront& operator=(const HeldFront&) = delete;

  int port() const { return port_; }
  // Whether `count` GET /hold are waiting, each on a worker of its own.
  bool holding(int count, std::chrono::seconds within) {
    MutexLock lock(mu_);
    return cv_.wait_for(mu_, within, [&]() REQUIRES(mu_) { return held_ >= count; });
  }
  void release() {
    {
      MutexLock lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Asks it to stop, without waiting.
  void stop() { server_->stop(); }
  // Whether run() has returned within the time.
  bool finished_within(std::chrono::seconds within) { return finished_.wait_for(within) == std::future_status::ready; }

 private:
  std::promise<void> done_;
  std::future<void> finished_ = done_.get_future();
  std::unique_ptr<service::HttpServer> server_;
  std::thread runner_;
  int port_ = -1;
  Mutex mu_;
  CondVar cv_;
  int held_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

std::string numbered_gets(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += "GET /n?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  return out;
}

TEST(QueuedConnections, ALongPipelinedRunGoesBackInTheQueueAndIsAnsweredWholeInOrder) {
  // After each run of kMaxPipelined requests the connection is queued to
  // the workers again: taken by one that waits (woken for it) or by the one
  // that queued it once it is free, with the others held busy or not.
  struct Case {
    const char* name;
    int workers;
    int held;
  } cases[] = {
      {"one worker", 1, 0},
      {"many workers waiting", 32, 0},
      {"all other workers busy", 3, 2},
  };
  constexpr int kRequests = static_cast<int>(service::kMaxPipelined) * 5 / 2;
  for (const auto& c : cases) {
    HeldFront front(c.workers);
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < c.held; ++i) {
      holders.push_back(std::make_unique<Client>(front.port()));
      holders.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(front.holding(c.held, 10s)) << c.name;
    Client cl(front.port());
    cl.send(numbered_gets(0, kRequests));
    std::vector<std::string> bodies = reply_bodies(cl.read_replies(kRequests, 20s));
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRequests)) << c.name;
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(bodies[i], std::to_string(i)) << c.name;
    front.release();
    for (auto& h : holders) EXPECT_EQ(status_of(h->read_replies(1, 10s)), 200) << c.name;
  }
}

// The workers wait in sets, each on its own share of the connections: with
// every worker of one set busy in a handler, what arrives on that set's
// connections (old ones and new) goes to the workers waiting elsewhere.
TEST(QueuedConnections, ASetWhoseWorkersAreAllBusyKeepsNoConnectionWaiting) {
  HeldFront front(8);  // two sets of four; connections go to them in turn
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<Client>(front.port()));
    // Answered, so taken in this order.
    clients.back()->send(numbered_gets(i, 1));
    ASSERT_EQ(reply_bodies(clients.back()->read_replies(1, 10s)).size(), 1u) << i;
  }
  // The first set's four workers are held.
  for (int i = 0; i < 8; i += 2) clients[i]->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(front.holding(4, 10s));
  Client fresh(front.port());  // the eleventh connection: the first set's
  for (Client* c : {clients[8].get(), &fresh, clients[9].get()}) {
    c->send(numbered_gets(100, 1));
    std::vector<std::string> bodies = reply_bodies(c->read_replies(1, 5s));
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], "100");
  }
  front.release();
  for (int i = 0; i < 8; i += 2) EXPECT_EQ(status_of(clients[i]->read_replies(1, 10s)), 200);
}

TEST(Stop, EveryWorkerReturnsPromptlyAsleepOrBusy) {
  struct Case {
    const char* name;
    int workers;
    int held;
  } cases[] = {
      {"every worker waiting", 32, 0},
      {"some busy in a handler, the others waiting", 8, 3},
      {"every worker busy in a handler", 2, 2},
  };
  for (const auto& c : cases) {
    HeldFront front(c.workers);
    Client probe(front.port());
    probe.send(numbered_gets(0, 1));
    ASSERT_EQ(reply_bodies(probe.read_replies(1, 10s)).size(), 1u) << c.name;
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < c.held; ++i) {
      holders.push_back(std::make_unique<Client>(front.port()));
      holders.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(front.holding(c.held, 10s)) << c.name;
    // A connection in the middle of long pipelined runs, queued again
    // after each, while the service stops.
    Client runs(front.port());
    runs.send_what_fits(numbered_gets(0, 1000), 100ms);
    front.stop();
    // The ones in a handler finish it, answered with the connection closed;
    // then they return as well.
    front.release();
    EXPECT_TRUE(front.finished_within(20s)) << c.name;
    for (auto& h : holders) {
      std::string reply = h->read_until_closed(10s);
      EXPECT_EQ(status_of(reply), 200) << c.name << ": " << reply;
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name << ": " << reply;
      EXPECT_TRUE(h->closed()) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovara::test
