// Resident memory of tovara-control while replies wait for clients that never
// read them, and after those clients have gone: one account with 1,000 edit
// locks of about 1 KB (a status list of 1.1 MB), and 2 or 8 addresses, each
// with 64 connections that ask for it three times (pipelined) and never
// read. Measured with --max-unsent 64 and 8 (MiB). Goals: the growth while
// they wait stays under 1.5 x --max-unsent plus 8 MB, and within 10 s of the
// connections closing the service is back within 20 MB of where it began.
// (What the kernel holds of each reply, about 256 KiB a connection, is not
// the process's memory and does not show here.)
//
//   control_memory_bench [--rounds R]   (BENCH_THREADS=N: the service with N workers, not 32)
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/accounts.h"
#include "support/child_process.h"
#include "support/connect_from.h"
#include "support/control_service.h"
#include "support/http.h"

using namespace tovara;
using Clock = std::chrono::steady_clock;

namespace {

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A connection from `from` that sends `request` and never reads.
int silent_reader(int port, const std::string& from, const std::string& request) {
  int fd = test::connect_from(port, from, /*receive_buffer=*/4096);
  if (fd >= 0) [[maybe_unused]]
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

struct Figures {
  double grown_mib = 0;  // the highest while the readers wait
  double left_mib = 0;   // 10 s after they closed
  double back_after_s = -1;
};

Figures measure(int max_unsent, int addresses) {
  std::vector<std::string> args = {"--max-conns-per-source", "1000", "--max-unsent", std::to_string(max_unsent)};
  if (const char* t = std::getenv("BENCH_THREADS")) args.insert(args.end(), {"--threads", t});
  test::ControlService svc(args);
  test::TestDevice pc = test::device_with_a_megabyte_status(svc);
  // Once, so the service's own first use of the reply is in the baseline.
  test::http_get(svc.url("/status"), pc.device_token);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::size_t before = test::resident_bytes(svc.pid());

  std::string ask = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + pc.device_token + "\r\n\r\n";
  std::string three = ask + ask + ask;
  std::vector<int> fds;
  for (int s = 0; s < addresses; ++s) {
    for (int i = 0; i < 64; ++i) {
      int fd = silent_reader(svc.port(), "127.0.9." + std::to_string(s + 1), three);
      if (fd >= 0) fds.push_back(fd);
    }
  }
  std::size_t peak = before;
  auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    peak = std::max(peak, test::resident_bytes(svc.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int fd : fds) ::close(fd);
  Figures f;
  f.grown_mib = mib(peak - before);
  auto closed = Clock::now();
  std::size_t now = 0;
  while (Clock::now() - closed < std::chrono::seconds(10)) {
    now = test::resident_bytes(svc.pid());
    if (f.back_after_s < 0 && now < before + (20u << 20)) {
      f.back_after_s = std::chrono::duration<double>(Clock::now() - closed).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  f.left_mib = mib(now > before ? now - before : 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  bool met = true;
  std::printf("%-12s %-10s %12s %12s %14s %s\n", "max-unsent", "addresses", "grown MiB", "left MiB", "back after s",
              "goal");
  for (int r = 0; r < rounds; ++r) {
    for (int max_unsent : {64, 8}) {
      for (int addresses : {2, 8}) {
        Figures f = measure(max_unsent, addresses);
        bool ok = f.grown_mib < 1.5 * max_unsent + 8 && f.left_mib < 20;
        met &= ok;
        std::printf("%-12d %-10d %12.1f %12.1f %14.1f %s\n", max_unsent, addresses, f.grown_mib, f.left_mib,
                    f.back_after_s, ok ? "met" : "MISSED");
        std::fflush(stdout);
      }
    }
  }
  return met ? 0 : 1;
}
