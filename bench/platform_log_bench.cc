// Cost of a log event: dropped by the filter (the common case for debug
// events in a round) and written to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/log.h"

using namespace tovara;

// Returns the mean wall time per call in nanoseconds over n calls, timed with a steady clock so
// clock adjustments don't skew it; n must be above zero.
template <class F>
double ns_per_call(int n, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  auto took = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(took).count() / n;
}

int main() {
  ::setenv(log::kFilterEnv, "tovara_lib=info,tovara_lib::sync=warn", 1);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  // init reads the filter from the environment, so the setenv above must come first.
  if (!log::init(log::FilterSource::kEnvironment).ok()) return 1;
  std::string space = "space-1234";
  Error err = Error("operation timed out").context("rede GET /spaces");

  double dropped = ns_per_call(2'000'000, [&](int i) {
    // Debug on the sync target sits below its warn level, so each call should be dropped by the
    // filter.
    log::debug(log::kSync, "progresso", {{"space", space}, {"pct", i}, {"error", err}});
  });
  double written = ns_per_call(200'000, [&](int i) {
    log::info(log::kLib, "rodada", {{"space", space}, {"mudancas", i}, {"error", err}});
  });
  // Results go to stderr because stdout now points at /dev/null.
  std::fprintf(stderr, "log event dropped by the filter: %.1f ns\nlog event written:               %.1f ns\n", dropped,
               written);
  return 0;
}
