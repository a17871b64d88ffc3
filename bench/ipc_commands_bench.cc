// Round trips of the page's commands: sync_status through the dispatcher in
// the process (what the window's bridge adds its own hop to) and through the
// test host over loopback HTTP, and list_spaces for an account with 100
// spaces at the real control service (each call refreshes the spaces).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/dispatch.h"
#include "control/control_client.h"
#include "control/device_token.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"
#include "support/ipc_host.h"
#include "support/temp_dir.h"
#include "sync/engine.h"

using namespace tovara;
using Clock = std::chrono::steady_clock;

namespace {

// The odd call counts make us[size / 2] the middle sample; with 11 list calls, that is index 5.
constexpr int kStatusCalls = 2000;
constexpr int kHostCalls = 500;
constexpr int kSpaces = 100;
constexpr int kListCalls = 11;

// Turns the callback-based dispatch into a blocking call: f.get() waits until the reply callback
// fires on whatever thread runs it, so the promise captured by reference outlives it.
CommandReply call(Dispatcher& d, const char* name) {
  std::promise<CommandReply> p;
  auto f = p.get_future();
  d.dispatch_command(name, "{}", [&p](CommandReply r) { p.set_value(std::move(r)); });
  return f.get();
}

// Takes the samples by value and sorts that copy. p99 is us[size * 99 / 100]: for 2000 calls index
// 1980, for 11 calls index 10, the slowest.
void report(const char* label, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("  %-44s median %8.1f us, p99 %8.1f us (%zu calls)\n", label, us[us.size() / 2], us[us.size() * 99 / 100],
              us.size());
}

// Times each call of f on the steady clock in microseconds. Reserving first keeps reallocation out
// of the timed loop.
template <class F>
std::vector<double> timed(int n, F f) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

}  // namespace

int main() {
  test::TempDir app("tovara-ipc-bench-");
  // APPDATA points into the temporary directory, and the token variable is cleared, so the device
  // token comes only from the pairing below, stored in that directory.
  setenv("APPDATA", app.str().c_str(), 1);
  unsetenv("TOVARA_DEVICE_TOKEN");

  test::ControlService svc;
  test::TestAccount account = test::register_account(svc, "bancada@example.com");
  auto client = ControlClient::create(svc.base_url(), std::chrono::seconds(20));
  if (!client.ok()) return 1;
  EngineParts parts;
  parts.app_dir = app.path() / "tovara";
  parts.control = std::make_shared<ControlClient>(std::move(*client));
  auto engine = std::make_shared<Engine>(std::move(parts));
  Dispatcher d(engine, CommandHost{});

  std::string jwt = test::sign_in(svc, account);
  // pair_device goes through the dispatcher with the same promise pattern as call, so pairing
  // stores the token where LocalStore::from_environment reads it.
  auto paired = [&] {
    std::promise<CommandReply> p;
    auto f = p.get_future();
    d.dispatch_command("pair_device", "{\"jwt\":" + test::json_quote(jwt) + ",\"name\":\"Bancada\"}",
                       [&p](CommandReply r) { p.set_value(std::move(r)); });
    return f.get();
  }();
  if (!paired.ok()) {
    std::fprintf(stderr, "pair_device: %s\n", paired.error().text().c_str());
    return 1;
  }
  std::string token = *device_token(LocalStore::from_environment());
  for (int i = 0; i < kSpaces; ++i) test::create_space(svc, token, "Espaço " + std::to_string(i));

  std::printf("sync_status round trips, %d spaces\n", kSpaces);
  (void)call(d, "list_spaces");  // fills the status record's spaces
  report("in process (dispatch, command thread, reply):", timed(kStatusCalls, [&] { (void)call(d, "sync_status"); }));

  // The host process gets the service address and the token through its environment, since it does
  // not share this process's store.
  test::IpcHost host({{"TOVARA_WORKER", svc.base_url()}, {"TOVARA_DEVICE_TOKEN", token}});
  (void)host.invoke("list_spaces");
  report("through tovara-ipc-host (loopback HTTP):", timed(kHostCalls, [&] { (void)host.invoke("sync_status"); }));

  std::printf("list_spaces at the real service\n");
  // Each list_spaces call refreshes the spaces from the service, so these timings include the
  // network round trip.
  report("100 spaces, a refresh each:", timed(kListCalls, [&] { (void)call(d, "list_spaces"); }));
  return 0;
}
