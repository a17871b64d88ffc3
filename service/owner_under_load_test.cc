// The owner's login while strangers keep the password-hashing queue full:
// its code is judged as of its arrival, however long it waits its turn, and
// the turns go per client (an IPv6 client by its /64); and what the limits
// on guessing know survives a restart. Bounded loads on loopback addresses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "crypto.h"
#include "server.h"
#include "service_on_a_clock_testing.h"
#include "support/accounts.h"
#include "support/connect_from.h"
#include "support/control_service.h"
#include "support/http.h"
#include "support/temp_dir.h"
#include "support/totp.h"

namespace tovara::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One request on a connection of its own, from a loopback address of our choosing.
class RawRequest {
 public:
  RawRequest(int port, const std::string& from, const std::string& request) : fd_(connect_from(port, from)) {
    if (fd_ < 0) throw std::runtime_error("connect from " + from);
    timeval tv{180, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send from " + from);
    }
  }
  ~RawRequest() { ::close(fd_); }
  RawRequest(const RawRequest&) = delete;
  RawRequest& operator=(const RawRequest&) = delete;

  // The reply's status (waits up to three minutes), 0 when none came.
  int status() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;  // a time-out is set: no restart
      if (n <= 0) return 0;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return std::atoi(got.c_str() + got.find(' ') + 1);
  }

 private:
  int fd_ = -1;
};

std::string login_request(const std::string& email, const std::string& password, const std::string& code) {
  std::string body = json{{"email", email}, {"password", password}, {"code", code}}.dump();
  return "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// 256 addresses each keep a wrong login waiting for the one hashing
// thread; the owner's login, with the code of the moment it is sent, waits
// its turn behind them while the service's clock moves on by five minutes
// (the code has long expired by then). It is judged as of its arrival: in.
TEST(OwnerUnderLoad, ALoginWaitingItsTurnIsJudgedAsOfItsArrival) {
  service::Settings s;
  s.max_hashes = 1;
  s.threads = 4;
  s.max_failures = 1000;
  s.max_connections_per_source = 4;
  s.pwhash_ops = 1;
  s.pwhash_mem = 4u << 20;  // a few ms each: the flood takes seconds, the owner's turn comes last
  ServiceOnAClock svc(s);
  const std::string email = "dona@exemplo.com";
  json reg = svc.post("/auth/register", {{"email", email}, {"password", kTestPassword}, {"name", ""}, {"code", ""}});
  std::string secret = reg["totp_secret"];
  std::int64_t t0 = svc.now;
  svc.post("/auth/totp-confirm", {{"email", email}, {"code", totp_code(secret, t0)}});
  svc.now = t0 + 60;  // past the confirming code's step

  std::vector<std::unique_ptr<RawRequest>> flood;
  for (int i = 0; i < 256; ++i) {
    flood.push_back(std::make_unique<RawRequest>(
        svc.server->port(), "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250),
        login_request(email, "errada-" + std::to_string(i), "000000")));
  }
  RawRequest owner(svc.server->port(), "127.0.20.1", login_request(email, kTestPassword, totp_code(secret, svc.now)));
  std::this_thread::sleep_for(300ms);  // it has arrived, and waits behind the flood
  svc.now += 300;
  EXPECT_EQ(owner.status(), 200);
  for (auto& r : flood) EXPECT_NE(r->status(), 200);
}

// Forty-eight logins from one IPv6 network (each from an address of its
// own) wait for the one hashing thread; the owner, from another network,
// takes the next turn rather than the forty-ninth.
TEST(OwnerUnderLoad, AnIpv6NetworkTakesOneTurnInTheHashingQueue) {
  TempDir dir;
  std::string socket = (dir / "http.sock").string();
  ControlService svc({"--listen-unix", socket, "--max-hashes", "1", "--max-failures", "1000", "--pwhash-ops", "3",
                      "--pwhash-mem", "33554432"});
  TestAccount owner = register_account(svc, "dona@exemplo.com");
  owner.last_step = std::max<std::int64_t>(owner.last_step, std::time(nullptr) / 30);
  std::string code = fresh_code(owner);
  auto login_from = [&](const std::string& source, const std::string& password, const std::string& c) {
    HttpRequest rq;
    rq.method = "POST";
    rq.url = svc.url("/auth/login");
    rq.unix_socket = socket;
    rq.body = json{{"email", owner.email}, {"password", password}, {"code", c}}.dump();
    rq.headers = {{"Content-Type", "application/json"}, {"X-Forwarded-For", source}};
    rq.timeout_seconds = 120;
    return http_request(rq).status;
  };
  constexpr int kFlood = 48;
  std::atomic<int> answered{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back([&, i] {
      login_from("2001:db8:1::" + std::to_string(i + 1), "errada!!", "000000");
      ++answered;
    });
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(login_from("2001:db8:2::1", kTestPassword, code), 200);
  EXPECT_LT(answered.load(), kFlood / 2) << "the owner waited for the whole network's turns";
  for (auto& t : flood) t.join();
}

// The per-address counts and the addresses an account was signed into from
// are kept across a restart: an address goes on from its count, and the
// owner's known address is not held by the account's wait.
TEST(OwnerUnderLoad, WhatTheLimitsKnowSurvivesARestart) {
  TempDir dir;
  std::string socket = (dir / "http.sock").string();
  ControlService svc({"--listen-unix", socket, "--max-failures", "2"});
  TestAccount owner = register_account(svc, "dona@exemplo.com");  // signed in from 127.0.0.1
  auto login_from = [&](const std::string& source, const std::string& email, const std::string& password,
                        const std::string& code) {
    HttpRequest rq;
    rq.method = "POST";
    rq.url = svc.url("/auth/login");
    rq.unix_socket = socket;
    rq.body = json{{"email", email}, {"password", password}, {"code", code}}.dump();
    rq.headers = {{"Content-Type", "application/json"}};
    if (!source.empty()) rq.headers.emplace_back("X-Forwarded-For", source);
    return http_request(rq).status;
  };
  std::string bad = totp_code(owner.totp_secret) == "000000" ? "111111" : "000000";
  // An address spends its two free guesses.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(login_from("192.0.2.1", "z@exemplo.com", "x", bad), 401);
  svc.restart();
  std::this_thread::sleep_for(2100ms);  // past the wait its second guess began
  // It goes on from its count: the next guess is judged and makes it wait.
  EXPECT_EQ(login_from("192.0.2.1", "z@exemplo.com", "x", bad), 401);
  EXPECT_EQ(login_from("192.0.2.1", "z@exemplo.com", "x", bad), 429);

  // Someone with the password tries codes: right passwords wait...
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(login_from("203.0.113." + std::to_string(i + 1), owner.email, owner.password, bad), 401);
  }
  EXPECT_EQ(login_from("203.0.113.9", owner.email, owner.password, totp_code(owner.totp_secret)), 429);
  // ...but not where the owner signed in before the restart.
  HttpReply home =
      http_post_json(svc.url("/auth/login"),
                     json{{"email", owner.email}, {"password", owner.password}, {"code", fresh_code(owner)}}.dump());
  EXPECT_EQ(home.status, 200) << home.body;
}

}  // namespace
}  // namespace tovara::test
