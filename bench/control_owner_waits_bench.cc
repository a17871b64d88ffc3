// What the owner waits for at a tovara-control that others keep busy, on
// loopback:
//   - her GET /status (p50, p99 over 200 requests, one after another) while
//     64 Google sign-ins wait on a token endpoint that answers in 0.3 s, in
//     3 s or never, from one address and from 8 (8 each). Goal: p99 under
//     50 ms (it was 0.3-5.5 s while the sign-ins held the workers);
//   - her login while 256 and 512 addresses each keep a wrong login in
//     flight (the next sent as soon as one is answered), with the default
//     password hashes. Goal: at most 10 s (it was 10-27 s).
//
// The owner signs in from the address she last signed in from.
//
//   control_owner_waits_bench [--logins]   (--logins: only the second part)
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/accounts.h"
#include "support/connect_from.h"
#include "support/control_service.h"
#include "support/http.h"

using namespace tovara;
using Clock = std::chrono::steady_clock;

namespace {

void send_all(int fd, const std::string& data) {
  [[maybe_unused]] ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether `got` holds one whole reply (head with Content-Length and its body).
bool whole(const std::string& got) {
  auto end = got.find("\r\n\r\n");
  auto cl = got.find("Content-Length: ");
  if (end == std::string::npos || cl == std::string::npos) return false;
  return got.size() >= end + 4 + std::stoul(got.substr(cl + 16));
}

// A token endpoint that answers after `delay` (never, with a negative one).
struct SlowEndpoint {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  explicit SlowEndpoint(double delay_s) {
    server.new_task_queue = [] { return new httplib::ThreadPool(128); };
    server.Post("/token", [delay_s, this](const httplib::Request&, httplib::Response& res) {
      auto until = Clock::now() + std::chrono::duration<double>(delay_s < 0 ? 20.0 : delay_s);
      while (Clock::now() < until && server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      res.status = 400;
      res.set_content("{}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~SlowEndpoint() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/token"; }
};

void status_under_sign_ins(double delay_s, int addresses) {
  SlowEndpoint endpoint(delay_s);
  test::ControlService svc({"--google-token-url", endpoint.url(), "--google-client-id", "cliente"});
  test::TestAccount owner = test::register_account(svc, "dona@exemplo.com");
  test::TestDevice pc = test::pair_device(svc, owner);
  std::string sign_in =
      post("/auth/google", R"({"code":"c","code_verifier":"v","redirect_uri":"http://127.0.0.1:1/"})");
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int a = 0; a < addresses; ++a) {
    for (int k = 0; k < 64 / addresses; ++k) {
      callers.emplace_back([&, a] {
        // Each asks again as soon as it is answered (or refused).
        while (!done) {
          int fd = test::connect_from(svc.port(), "127.0.11." + std::to_string(a + 1));
          if (fd < 0) return;
          timeval tv{0, 200 * 1000};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          send_all(fd, sign_in);
          char buf[4096];
          while (!done && ::recv(fd, buf, sizeof buf, 0) < 0 && errno == EAGAIN) {
          }
          ::close(fd);
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    test::HttpReply r = test::http_get(svc.url("/status"), pc.device_token);
    if (r.status == 200) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  done = true;
  for (auto& t : callers) t.join();
  std::sort(ms.begin(), ms.end());
  double p50 = ms.empty() ? -1 : ms[ms.size() / 2];
  double p99 = ms.empty() ? -1 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("status, 64 sign-ins from %d address(es), endpoint %s: p50 %.1f ms, p99 %.1f ms (%zu answered) %s\n",
              addresses, delay_s < 0 ? "silent" : (std::to_string(delay_s).substr(0, 3) + " s").c_str(), p50, p99,
              ms.size(), p99 >= 0 && p99 < 50 ? "met" : "MISSED");
  std::fflush(stdout);
}

void login_under_flood(int addresses) {
  test::ControlService svc({"--max-failures", "100000", "--pwhash-ops", "2", "--pwhash-mem", "67108864"});
  test::TestAccount owner = test::register_account(svc, "dona@exemplo.com");
  owner.last_step = std::max<std::int64_t>(owner.last_step, std::time(nullptr) / 30);
  std::string code = test::fresh_code(owner);
  std::string wrong = post("/auth/login", R"({"email":"ninguem@exemplo.com","password":"errada!!","code":"000000"})");
  std::vector<int> fds;
  std::vector<std::string> got(static_cast<std::size_t>(addresses));
  for (int i = 0; i < addresses; ++i) {
    int fd =
        test::connect_from(svc.port(), "127.0." + std::to_string(20 + i / 250) + "." + std::to_string(1 + i % 250));
    send_all(fd, wrong);
    fds.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread flood([&] {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    while (!done) {
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        char buf[4096];
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) continue;
        got[i].append(buf, static_cast<std::size_t>(n));
        if (whole(got[i])) {
          got[i].clear();
          send_all(p[i].fd, wrong);
        }
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the flood is under way
  auto t0 = Clock::now();
  test::HttpReply r =
      test::http_post_json(svc.url("/auth/login"), R"({"email":")" + owner.email + R"(","password":")" +
                                                       test::kTestPassword + R"(","code":")" + code + R"("})");
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  flood.join();
  for (int fd : fds) ::close(fd);
  std::printf("owner's login under %d addresses of wrong logins: %.2f s (status %ld) %s\n", addresses, s, r.status,
              r.status == 200 && s <= 10 ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool logins_only = argc > 1 && std::string(argv[1]) == "--logins";
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  for (double delay : {0.3, 3.0, -1.0}) {
    for (int addresses : {1, 8}) {
      if (!logins_only) status_under_sign_ins(delay, addresses);
    }
  }
  for (int addresses : {256, 512}) login_under_flood(addresses);
  return 0;
}
