// The status while a command waits on the network: list_spaces at a control
// service that accepts the connection and never answers (the client gives
// up after its 20 s), and meanwhile the page's sync_status, every 5 ms,
// through the same dispatcher, with 100 spaces in the record. Goal: p99
// below 5 ms (the status used to wait the whole 20 s behind list_spaces).
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatch.h"
#include "control/control_client.h"
#include "support/temp_dir.h"
#include "sync/engine.h"

using namespace tovara;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSpaces = 100;

// A listening socket nobody reads: connections are taken by the system and
// then left waiting.
int silent_service(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

void fill(Engine& e) {
  std::vector<SpaceStatus> spaces;
  for (int i = 0; i < kSpaces; ++i) {
    SpaceStatus s;
    s.id = "espaco-" + std::to_string(i);
    s.name = "Espaço número " + std::to_string(i);
    s.kind = i % 2 ? "compartilhado" : "pessoal";
    s.backend_kind = "nas";
    s.local_path = "/home/pessoa/Espacos/" + s.name;
    s.remote_path = "/mnt/nas/tovara/" + s.id;
    s.configured = s.activated = true;
    s.members = {"pessoa@example.com", "outra@example.com"};
    spaces.push_back(s);
  }
  e.status.set_spaces(std::move(spaces));
}

}  // namespace

int main() {
  test::TempDir app("tovara-wait-bench-");
  setenv("APPDATA", app.str().c_str(), 1);
  setenv("TOVARA_DEVICE_TOKEN", "token-de-bancada", 1);
  int port = 0;
  int listener = silent_service(&port);
  if (listener < 0) return 1;
  auto client = ControlClient::create("http://127.0.0.1:" + std::to_string(port), std::chrono::seconds(20));
  if (!client.ok()) return 1;
  EngineParts parts;
  parts.app_dir = app.path() / "tovara";
  parts.control = std::make_shared<ControlClient>(std::move(*client));
  auto engine = std::make_shared<Engine>(std::move(parts));
  fill(*engine);
  Dispatcher d(engine, CommandHost{});

  std::promise<void> listed;
  auto listed_done = listed.get_future();
  const auto asked = Clock::now();
  d.dispatch_command("list_spaces", "{}", [&listed](CommandReply) { listed.set_value(); });

  std::vector<double> ms;
  size_t bytes = 0;
  while (listed_done.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout) {
    std::promise<CommandReply> p;
    auto f = p.get_future();
    const auto t0 = Clock::now();
    d.dispatch_command("sync_status", "{}", [&p](CommandReply r) { p.set_value(std::move(r)); });
    CommandReply r = f.get();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.ok()) bytes = r->size();
  }
  const double waited = std::chrono::duration<double>(Clock::now() - asked).count();
  ::close(listener);
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  std::printf("sync_status while list_spaces waits on a silent service (%.1f s), %d spaces, %zu bytes\n", waited,
              kSpaces, bytes);
  std::printf("  %zu calls: median %.3f ms, p99 %.3f ms, slowest %.3f ms\n", ms.size(), ms[ms.size() / 2],
              ms[ms.size() * 99 / 100], ms.back());
  return 0;
}
