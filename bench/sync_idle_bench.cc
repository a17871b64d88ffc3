// Background mode on an idle computer with a 10,000-file NAS space: the
// desktop program started with --hidden, its space synchronised, nobody
// touching anything. Every minute its tick looks whether another computer
// changed the space; the goal is under 0.5 % of one core for the program,
// the rclone runs it waited for and its web processes together, over
// TOVARA_BENCH_IDLE_SECONDS (default 150, so at least two idle minutes)
// after a 60 s settling time (the first tick's round, at 15 s, over 10,000
// files, is over by then, and the rclone it ran is reaped).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "control/connections_file.h"
#include "control/spaces_file.h"
#include "desktop_bench_support.h"
#include "platform/process.h"
#include "support/accounts.h"
#include "support/control_service.h"

using namespace tovara;
namespace fs = std::filesystem;

namespace {

// utime + stime, and with `children` the reaped children's cutime + cstime,
// in clock ticks.
long long cpu_ticks(pid_t pid, bool children) {
  std::string stat = bench::slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long long sum = 0;
  for (int i = 3; in >> field && i <= 17; ++i)
    if (i == 14 || i == 15 || (children && (i == 16 || i == 17))) sum += std::stoll(field);
  return sum;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = bench::slurp("/proc/" + n + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    in >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(n));
  }
  return out;
}

// The program (with the children it reaped) and the processes below it now.
long long family_ticks(pid_t root) {
  long long sum = cpu_ticks(root, true);
  for (pid_t c : children_of(root)) sum += cpu_ticks(c, true);
  return sum;
}

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  int seconds = 150;
  if (const char* s = std::getenv("TOVARA_BENCH_IDLE_SECONDS")) seconds = std::max(1, std::atoi(s));
  bench::BenchUser user;
  test::ControlService service;
  test::TestAccount account = test::register_account(service, "ociosa@example.com");
  test::TestDevice device = test::pair_device(service, account, "PC ocioso");
  ::setenv("TOVARA_WORKER", service.base_url().c_str(), 1);
  ::setenv("TOVARA_DEVICE_TOKEN", device.device_token.c_str(), 1);

  test::TestSpace space;
  space.name = "Arquivo";
  std::string id = test::create_space(service, device.device_token, space);
  fs::path local = user.root / "arquivo";
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(local / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f)
      std::ofstream(local / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt")) << "conteúdo " << d << f;
  }
  LocalStore store = LocalStore::from_environment();
  auto conn = create_connection(store, "nas", "NAS", "", (user.root / "nas").string());
  if (!conn.ok() || !save_space_path(store, id, local.string(), conn->id, "arquivo").ok() ||
      !set_space_activated(store, id, true).ok()) {
    std::fprintf(stderr, "could not set the space up\n");
    return 1;
  }
  ProcessSpec first;
  first.program = std::string(TOVARA_BINARY_DIR) + "/src/app/tovara";
  first.args = {"--sync-once"};
  auto baseline = run_process(first);
  if (!baseline.ok() || !baseline->status.success()) {
    std::fprintf(stderr, "first round failed: %s\n",
                 baseline.ok() ? baseline->err.c_str() : baseline.error().text().c_str());
    return 1;
  }

  pid_t pid = bench::start_program({"--hidden"});
  std::this_thread::sleep_for(std::chrono::seconds(60));
  long long t0 = family_ticks(pid);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long long used = family_ticks(pid) - t0;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bench::stop_program(pid);
  double pct = 100.0 * used / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
  std::printf(
      "idle in the background with a 10,000-file NAS space, %.0f s: CPU %.3f %% of one core "
      "(goal < 0.5 %%), the program, its rclone runs and its web processes together\n",
      elapsed, pct);
  return 0;
}
