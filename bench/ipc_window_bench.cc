// Round trip of sync_status from the page to the dispatcher and back in the
// real window (under Xvfb, driven by WebKitWebDriver): the page posts the
// command to the message bridge and awaits its answer (JSON text, parsed by
// the page as its invoke does), one call after the other, timed in the page
// itself. The page's clock ticks in whole milliseconds, so calls are timed
// in batches of 20 in a row and each batch's mean is one sample. Twice: a
// device that is not paired (goal: median below 1 ms), and one paired at
// the real control service with 100 spaces, a reply of about 30 KB (goal:
// median below 3 ms).
#include <cstdio>

#include "desktop/desktop_harness.h"
#include "desktop_bench_support.h"
#include "support/accounts.h"
#include "support/control_service.h"

using namespace tovara;

namespace {

constexpr int kBatches = 50;
constexpr int kSpaces = 100;

constexpr const char* kRoundTrips = R"(
  const done = arguments[arguments.length - 1];
  const n = arguments[0];
  const batch = 20;
  (async () => {
    const post = async () => JSON.parse(await window.webkit.messageHandlers.tovara.postMessage({cmd: 'sync_status', args: {}}));
    // The status record's spaces come with the first list.
    const listed = JSON.parse(await window.webkit.messageHandlers.tovara.postMessage({cmd: 'list_spaces', args: {}}));
    for (let i = 0; i < batch; i++) await post();  // warm up
    const ms = [];
    for (let b = 0; b < n; b++) {
      const t0 = performance.now();
      for (let i = 0; i < batch; i++) await post();
      ms.push((performance.now() - t0) / batch);
    }
    ms.sort((a, b) => a - b);
    const bytes = (await window.webkit.messageHandlers.tovara.postMessage({cmd: 'sync_status', args: {}})).length;
    done({median: ms[Math.floor(n / 2)], p90: ms[Math.floor(n * 0.9)], max: ms[n - 1], spaces: listed.length, bytes});
  })().catch(e => done({error: String(e)}));
)";

bool measure(desktop_test::UserFolders& user, const char* label) {
  desktop_test::WindowSession window(user);
  desktop_test::Json got = window.execute_async(kRoundTrips, {kBatches});
  if (got.contains("error")) {
    std::fprintf(stderr, "%s\n", got.dump().c_str());
    return false;
  }
  std::printf("%s: %d spaces, %d bytes\n", label, got["spaces"].get<int>(), got["bytes"].get<int>());
  std::printf("  per call: median %.3f ms, p90 %.3f ms, slowest batch %.3f ms\n", got["median"].get<double>(),
              got["p90"].get<double>(), got["max"].get<double>());
  return true;
}

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  std::printf("sync_status round trips in the window, %d batches of 20 (page clock)\n", kBatches);
  {
    desktop_test::UserFolders user;
    if (!measure(user, "not paired")) return 1;
  }
  test::ControlService svc;
  test::TestAccount account = test::register_account(svc, "bancada@example.com");
  test::TestDevice device = test::pair_device(svc, account, "Bancada");
  for (int i = 0; i < kSpaces; ++i)
    test::create_space(svc, device.device_token, "Espaço de bancada " + std::to_string(i));
  desktop_test::UserFolders user;
  user.env["TOVARA_WORKER"] = svc.base_url();
  user.env["TOVARA_DEVICE_TOKEN"] = device.device_token;
  return measure(user, "paired") ? 0 : 1;
}
