// Round trip of sync_status from the page to the dispatcher and back in the
// real window (under Xvfb, driven by WebKitWebDriver): the page posts the
// command to the message bridge and awaits its answer, one call after the
// other, timed in the page itself. The page's clock ticks in whole
// milliseconds, so calls are timed in batches of 20 in a row and each
// batch's mean is one sample. Goal: median below 1 ms.
#include <cstdio>

#include "desktop/desktop_harness.h"
#include "desktop_bench_support.h"

using namespace tovara;

namespace {

constexpr int kBatches = 50;

constexpr const char* kRoundTrips = R"(
  const done = arguments[arguments.length - 1];
  const n = arguments[0];
  const batch = 20;
  (async () => {
    const post = () => window.webkit.messageHandlers.tovara.postMessage({cmd: 'sync_status', args: {}});
    for (let i = 0; i < batch; i++) await post();  // warm up
    const ms = [];
    for (let b = 0; b < n; b++) {
      const t0 = performance.now();
      for (let i = 0; i < batch; i++) await post();
      ms.push((performance.now() - t0) / batch);
    }
    ms.sort((a, b) => a - b);
    done({median: ms[Math.floor(n / 2)], p90: ms[Math.floor(n * 0.9)], max: ms[n - 1]});
  })().catch(e => done({error: String(e)}));
)";

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  desktop_test::UserFolders user;
  desktop_test::WindowSession window(user);
  desktop_test::Json got = window.execute_async(kRoundTrips, {kBatches});
  if (got.contains("error")) {
    std::fprintf(stderr, "%s\n", got.dump().c_str());
    return 1;
  }
  std::printf("sync_status round trips in the window, %d batches of 20 (page clock)\n", kBatches);
  std::printf("  per call: median %.3f ms, p90 %.3f ms, slowest batch %.3f ms\n", got["median"].get<double>(),
              got["p90"].get<double>(), got["max"].get<double>());
  return 0;
}
