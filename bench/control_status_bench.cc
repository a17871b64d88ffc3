// Requests per second and CPU time per request of the control service's
// edit-lock interface on loopback: GET /status from 4, 16, 64 and 256
// concurrent clients and POST /claim from 1, 4 and 16, each client on its own
// kept-alive connection, beside bare handlers that answer the same bytes (GET)
// or do one SQLite insert into a WAL database (POST):
//   - cpp-httplib, the library whose request and reply types the service uses;
//   - libmicrohttpd, the event-driven server Debian 12 offers in its place
//     (when it was found at build time);
//   - the service's own HTTP front (http_server.h) with nothing behind it,
//     so what the routes cost shows apart from what the front costs.
// Each bare handler runs in a process of its own, as the service does: in
// the benchmark's process it would compete with the clients for the same
// locks and allocator. A server's CPU time is read from /proc for its whole
// process (user + system) over the measurement.
// Every measurement is bounded by a request count and a time limit, taken
// --rounds times (in turns, so a busy moment of the machine falls on all of
// them alike), and the median is printed with its ratio to the bare handlers.
//
// With --before PATH, GET /status from 64 clients is measured on that
// tovara-control too (for example one built from an older commit) and the
// two figures are compared.
//
// The service's database also holds --other-accounts accounts (10,000) with
// two devices, a space, a member and a held lock each, as a busy node would.
//
//   control_status_bench [--requests N] [--seconds S] [--rounds R] [--other-accounts N]
//                        [--get-clients 4,16,64,256] [--claim-clients 1,4,16] [--before PATH]
//   control_status_bench --serve httplib|mhd|front DIR   (a bare handler; the benchmark starts these itself)
#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef TOVARA_BENCH_MHD
#include <microhttpd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"
#include "support/temp_dir.h"

using namespace tovara::test;
using Clock = std::chrono::steady_clock;

namespace {

// Threads of the bare servers. cpp-httplib holds a thread per kept-alive
// connection, so it gets one per client; the event-driven ones get what the
// service gets (--threads 32).
constexpr int kHttplibThreads = 300;
constexpr int kEventThreads = 32;

size_t sink(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct Figures {
  long ok = 0;
  long failed = 0;
  std::vector<double> latencies_us;
};

// One client: a reused curl handle sending the same request until the
// count or the deadline is reached.
Figures client(const std::string& url, const std::string& token, const std::string* post_body, long count,
               Clock::time_point deadline) {
  Figures f;
  CURL* c = curl_easy_init();
  std::string body;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  f.latencies_us.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count && Clock::now() < deadline; ++i) {
    body.clear();
    auto t0 = Clock::now();
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    f.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (rc == CURLE_OK && status == 200) ++f.ok;
    else ++f.failed;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return f;
}

// User + system CPU time of a process so far, in microseconds.
double process_cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  // After the name: state (3), ..., utime (14), stime (15).
  std::vector<std::string> v;
  while (fields >> f && v.size() < 13) v.push_back(f);
  if (v.size() < 13) return 0;
  double ticks = std::stod(v[11]) + std::stod(v[12]);
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Result {
  double rate = 0;    // answered requests per second
  double cpu_us = 0;  // the server's CPU time per request
  double p50 = 0, p99 = 0;
  long failed = 0;
};

Result measure(pid_t server, const std::string& url, const std::vector<TestDevice>& devices,
               const std::vector<std::string>& bodies, int clients, long total, double seconds) {
  std::vector<Figures> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  long per_client = std::max(1L, total / clients);
  double cpu0 = process_cpu_us(server);
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const std::string* body = bodies.empty() ? nullptr : &bodies[static_cast<size_t>(i) % bodies.size()];
      results[static_cast<size_t>(i)] =
          client(url, devices[static_cast<size_t>(i) % devices.size()].device_token, body, per_client, deadline);
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = process_cpu_us(server) - cpu0;
  Figures all;
  for (auto& r : results) {
    all.ok += r.ok;
    all.failed += r.failed;
    all.latencies_us.insert(all.latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
  }
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  auto pct = [&](double p) {
    if (all.latencies_us.empty()) return 0.0;
    return all.latencies_us[std::min(all.latencies_us.size() - 1, static_cast<size_t>(p * all.latencies_us.size()))];
  };
  Result r;
  r.rate = all.ok / elapsed;
  r.cpu_us = all.ok + all.failed > 0 ? cpu / static_cast<double>(all.ok + all.failed) : 0;
  r.p50 = pct(0.50);
  r.p99 = pct(0.99);
  r.failed = all.failed;
  return r;
}

// ---- The bare handlers, each served by a process of its own (--serve). ----

// What every bare handler shares: the reply of GET /status (the service's own
// bytes, from DIR/status.json) and a WAL database with one table (DIR/bare.db).
struct BareFiles {
  std::string status_reply;
  std::string db_path;
};

// One connection and prepared insert per server thread, as a plain handler would keep them.
bool bare_insert(const std::string& db_path, const std::string& body) {
  thread_local sqlite3* c = nullptr;
  thread_local sqlite3_stmt* insert = nullptr;
  if (!c) {
    sqlite3_open(db_path.c_str(), &c);
    sqlite3_busy_timeout(c, 10000);
    sqlite3_exec(c, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(c, "INSERT OR REPLACE INTO locks VALUES (?1, strftime('%s','now') + 60)", -1, &insert, nullptr);
  }
  sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(insert);
  sqlite3_reset(insert);
  return rc == SQLITE_DONE;
}

constexpr const char* kClaimReply = R"({"ok":true})";

// Serves until SIGTERM; prints "port N" first.
int serve_httplib(const BareFiles& files, sigset_t& stop_signals) {
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kHttplibThreads); };
  server.set_keep_alive_max_count(1000000);
  server.set_tcp_nodelay(true);
  // The library listens with a backlog of 5: many clients connecting at once
  // would wait for SYN retries (1 s, 3 s) and the figure would show those.
  // The socket is listened on again with the service's backlog.
  int listen_fd = -1;
  server.set_socket_options([&](int fd) {
    httplib::default_socket_options(fd);
    listen_fd = fd;
  });
  server.Get("/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(files.status_reply, "application/json");
  });
  server.Post("/claim", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = bare_insert(files.db_path, req.body) ? 200 : 500;
    res.set_content(kClaimReply, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (listen_fd >= 0) ::listen(listen_fd, tovara::service::kListenBacklog);
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("port %d\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.stop();
  t.join();
  return 0;
}

int serve_front(const BareFiles& files, sigset_t& stop_signals) {
  tovara::service::HttpLimits limits;
  limits.workers = kEventThreads;
  limits.max_connections_per_source = 1000;
  tovara::service::HttpServer server(limits);
  server.Get("/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(files.status_reply, "application/json");
  });
  server.Post("/claim", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = bare_insert(files.db_path, req.body) ? 200 : 500;
    res.set_content(kClaimReply, "application/json");
  });
  int port = server.bind("127.0.0.1", 0);
  if (port <= 0) return 1;
  std::thread t([&] { server.run(); });
  while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("port %d\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.stop();
  t.join();
  return 0;
}

#ifdef TOVARA_BENCH_MHD
MHD_Result mhd_answer(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                      const char* upload_data, size_t* upload_size, void** req_cls) {
  const auto& files = *static_cast<const BareFiles*>(cls);
  bool post = std::strcmp(method, "POST") == 0;
  // The first call comes when the head has arrived; a reply queued then
  // closes the connection (the library cannot know the body was read), so
  // every reply waits for the second call.
  if (!*req_cls) {
    *req_cls = new std::string;
    return MHD_YES;
  }
  if (post && *upload_size) {
    static_cast<std::string*>(*req_cls)->append(upload_data, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  unsigned status = 200;
  MHD_Response* res = nullptr;
  if (!post && std::strcmp(url, "/status") == 0) {
    res = MHD_create_response_from_buffer(files.status_reply.size(), const_cast<char*>(files.status_reply.data()),
                                          MHD_RESPMEM_PERSISTENT);
  } else if (post && std::strcmp(url, "/claim") == 0) {
    status = bare_insert(files.db_path, *static_cast<std::string*>(*req_cls)) ? 200 : 500;
    res = MHD_create_response_from_buffer(std::strlen(kClaimReply), const_cast<char*>(kClaimReply),
                                          MHD_RESPMEM_PERSISTENT);
  } else {
    status = 404;
    res = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  }
  MHD_add_response_header(res, "Content-Type", "application/json");
  MHD_Result r = MHD_queue_response(conn, status, res);
  MHD_destroy_response(res);
  return r;
}

void mhd_completed(void*, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
  delete static_cast<std::string*>(*req_cls);
  *req_cls = nullptr;
}

// Its event loop on a pool of threads (epoll), with the limits a service
// would set: connections in all and per address, an inactivity time-out.
int serve_mhd(const BareFiles& files, sigset_t& stop_signals) {
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, mhd_answer,
      const_cast<BareFiles*>(&files), MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(kEventThreads),
      MHD_OPTION_CONNECTION_LIMIT, 4096u, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 1000u, MHD_OPTION_CONNECTION_TIMEOUT, 30u,
      MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u, MHD_OPTION_NOTIFY_COMPLETED, mhd_completed, nullptr, MHD_OPTION_END);
  if (!d) return 1;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  std::printf("port %u\n", static_cast<unsigned>(info ? info->port : 0));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  MHD_stop_daemon(d);
  return 0;
}
#endif

int serve(const std::string& lib, const std::string& dir) {
  // SIGTERM ends it; taken by sigwait, so every server thread blocks it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  BareFiles files;
  std::ifstream in(dir + "/status.json");
  files.status_reply.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  files.db_path = dir + "/bare.db";
  if (lib == "httplib") return serve_httplib(files, stop_signals);
  if (lib == "front") return serve_front(files, stop_signals);
#ifdef TOVARA_BENCH_MHD
  if (lib == "mhd") return serve_mhd(files, stop_signals);
#endif
  std::fprintf(stderr, "control_status_bench: no bare handler %s\n", lib.c_str());
  return 2;
}

// A bare handler's process, started from this program and stopped with it.
class BareProcess {
 public:
  BareProcess(const std::string& lib, const std::string& dir) : lib_(lib) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl("/proc/self/exe", "control_status_bench", "--serve", lib.c_str(), dir.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    if (line.rfind("port ", 0) != 0 || (port_ = std::atoi(line.c_str() + 5)) <= 0) {
      stop();
      throw std::runtime_error("the bare " + lib + " handler did not start");
    }
  }
  ~BareProcess() { stop(); }
  BareProcess(const BareProcess&) = delete;
  BareProcess& operator=(const BareProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& lib() const { return lib_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string lib_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The rest of a busy node's database, written straight into the service's
// file: `accounts` other accounts with two devices and a space each, a
// member in each space and a lock held in each. A read that scans a whole
// table instead of starting from the caller shows in the figures.
void add_other_accounts(const std::filesystem::path& db_path, int accounts) {
  if (accounts <= 0) return;
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + db_path.string());
  sqlite3_busy_timeout(db, 10000);
  auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      sqlite3_close(db);
      throw std::runtime_error("filler: " + msg);
    }
  };
  exec("BEGIN IMMEDIATE");
  exec("CREATE TEMP TABLE n AS WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
       std::to_string(accounts) + ") SELECT i FROM c");
  exec(
      "INSERT INTO accounts (id, email, name, password_hash, confirmed, created_at) "
      "SELECT 100000 + i, 'outra' || i || '@exemplo.com', 'Outra ' || i, 'x', 1, 0 FROM n");
  exec(
      "INSERT INTO devices (id, account_id, name, token_hash, created_at) "
      "SELECT 'o' || i || k, 100000 + i, 'PC ' || k, hex(randomblob(32)), 0 FROM n, (SELECT 'a' AS k UNION SELECT "
      "'b')");
  exec(
      "INSERT INTO spaces (id, name, kind, backend_kind, encrypted, folders, r2_prefix, crypt_key, owner_id, "
      "created_at) "
      "SELECT 'os' || i, 'Espaço ' || i, 'compartilhado', 'r2', 0, '[]', 'p' || i, 'k', 100000 + i, 0 FROM n");
  exec(
      "INSERT INTO members (space_id, account_id, joined_at) "
      "SELECT 'os' || i, 100000 + (i % " +
      std::to_string(accounts) + ") + 1, 0 FROM n");
  exec(
      "INSERT INTO locks (product, space_id, device_id, expires_at) "
      "SELECT 'os' || i || '::pasta', 'os' || i, 'o' || i || 'a', 9000000000 FROM n");
  exec("COMMIT");
  sqlite3_close(db);
}

// A service with one account per device (each second-factor code signs in
// once), devices[0]'s account owning a space that all of them share, and
// some held locks so the status list has content; beside them the other
// accounts of a busy node.
struct Bench {
  ControlService svc{{"--threads", std::to_string(kEventThreads), "--max-conns-per-source", "1000"}};
  std::vector<TestDevice> devices;
  std::string space;
  std::vector<std::string> claims;

  explicit Bench(int other_accounts) {
    TestAccount owner = register_account(svc, "bench0@exemplo.com");
    devices.push_back(pair_device(svc, owner, "PC 0"));
    space = create_space(svc, devices[0].device_token, "Bancada", "compartilhado");
    for (int i = 1; i < 16; ++i) {
      std::string email = "bench" + std::to_string(i) + "@exemplo.com";
      TestAccount a = register_invited_account(svc, devices[0].device_token, email);
      devices.push_back(pair_device(svc, a, "PC " + std::to_string(i)));
      share_space(svc, devices[0].device_token, space, email, devices.back().device_token);
    }
    for (int i = 0; i < 20; ++i) {
      http_post_json(svc.url("/claim"), "{\"product\":\"" + space + "::held" + std::to_string(i) + "\"}",
                     devices[0].device_token);
    }
    // Each client renews a key of its own (the steady state of editing).
    for (int i = 0; i < 16; ++i) claims.push_back("{\"product\":\"" + space + "::entry" + std::to_string(i) + "\"}");
    // Last: the first account registered is the one that needs no invitation.
    add_other_accounts(svc.data_dir() / "tovara-control.db", other_accounts);
  }
};

// "4,16" as {4, 16}; "" or "0" as none.
std::vector<int> client_counts(const char* list) {
  std::vector<int> counts;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (int n = std::atoi(item.c_str()); n > 0) counts.push_back(n);
  }
  return counts;
}

// The machine's load: other work on it skews every figure.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Target {
  std::string name;
  pid_t pid;
  std::string url;
};

// Every target measured `rounds` times, in turns; prints the medians and
// the ratios of the first target (the service) to each of the others.
std::vector<Result> compare(const char* what, const std::vector<Target>& targets,
                            const std::vector<TestDevice>& devices, const std::vector<std::string>& bodies, int clients,
                            long requests, double seconds, int rounds) {
  std::vector<std::vector<Result>> runs(targets.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      runs[t].push_back(measure(targets[t].pid, targets[t].url, devices, bodies, clients, requests, seconds));
    }
  }
  std::vector<Result> med(targets.size());
  for (std::size_t t = 0; t < targets.size(); ++t) {
    std::vector<double> rate, cpu, p50, p99;
    long failed = 0;
    for (const auto& x : runs[t]) {
      rate.push_back(x.rate);
      cpu.push_back(x.cpu_us);
      p50.push_back(x.p50);
      p99.push_back(x.p99);
      failed += x.failed;
    }
    med[t] = {median(rate), median(cpu), median(p50), median(p99), failed};
    std::printf("%-12s %-16s clients=%-3d %8.0f req/s %7.0f us CPU/req  p50=%6.0f us  p99=%7.0f us  failed=%ld\n", what,
                targets[t].name.c_str(), clients, med[t].rate, med[t].cpu_us, med[t].p50, med[t].p99, failed);
  }
  std::printf("%-12s clients=%-3d service/bare:", what, clients);
  for (std::size_t t = 1; t < targets.size(); ++t) {
    std::printf("  %s %.2f x req/s, %.2f x CPU/req;", targets[t].name.c_str(),
                med[t].rate > 0 ? med[0].rate / med[t].rate : 0.0,
                med[t].cpu_us > 0 ? med[0].cpu_us / med[t].cpu_us : 0.0);
  }
  std::printf("\n");
  std::fflush(stdout);
  return med;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && !std::strcmp(argv[1], "--serve")) return serve(argv[2], argv[3]);
  long requests = 20000;  // per measurement, over all clients
  double seconds = 10;    // per measurement
  int rounds = 3;
  int other_accounts = 10000;
  std::vector<int> get_clients = {4, 16, 64, 256}, claim_clients = {1, 4, 16};
  std::string before;  // another tovara-control to compare with
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--requests")) requests = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--before")) before = argv[i + 1];
    else if (!std::strcmp(argv[i], "--other-accounts")) other_accounts = std::max(0, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--get-clients")) get_clients = client_counts(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--claim-clients")) claim_clients = client_counts(argv[i + 1]);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    double after = 0;
    {
      Bench b(other_accounts);
      TempDir bare_dir("tovara-bare-");
      HttpReply sample = http_get(b.svc.url("/status"), b.devices[0].device_token);
      bare_dir.write_file("status.json", sample.body);
      {
        sqlite3* db = nullptr;
        sqlite3_open((bare_dir.path() / "bare.db").c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE locks (product TEXT PRIMARY KEY, expires_at INTEGER)",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
      }
      std::vector<std::unique_ptr<BareProcess>> bare;
      for (const char* lib : {"httplib",
#ifdef TOVARA_BENCH_MHD
                              "mhd",
#endif
                              "front"}) {
        bare.push_back(std::make_unique<BareProcess>(lib, bare_dir.str()));
      }
      std::vector<Target> gets = {{"tovara-control", b.svc.pid(), b.svc.url("/status")}};
      std::vector<Target> claims = {{"tovara-control", b.svc.pid(), b.svc.url("/claim")}};
      for (const auto& p : bare) {
        gets.push_back({"bare " + p->lib(), p->pid(), p->url("/status")});
        claims.push_back({"bare " + p->lib(), p->pid(), p->url("/claim")});
      }
      std::printf(
          "tovara-control (pid %d) on %s with %d other accounts; %ld requests or %.0f s per measurement, "
          "median of %d rounds; load average %s\n",
          static_cast<int>(b.svc.pid()), b.svc.base_url().c_str(), other_accounts, requests, seconds, rounds,
          load_average().c_str());
      std::fflush(stdout);
      for (int clients : get_clients) {
        auto med = compare("GET /status", gets, b.devices, {}, clients, requests, seconds, rounds);
        if (clients == 64) after = med[0].rate;
      }
      for (int clients : claim_clients) {
        compare("POST /claim", claims, b.devices, b.claims, clients, requests, seconds, rounds);
      }
    }
    if (!before.empty()) {
      setenv("TOVARA_CONTROL_BINARY", before.c_str(), 1);
      Bench b(other_accounts);
      std::printf("before: %s\n", before.c_str());
      Result r = measure(b.svc.pid(), b.svc.url("/status"), b.devices, {}, 64, requests, seconds);
      std::printf("GET /status, 64 clients: %.0f req/s now, %.0f before (%+.1f %%); %.0f us CPU/req before\n", after,
                  r.rate, r.rate > 0 ? (after - r.rate) / r.rate * 100 : 0.0, r.cpu_us);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "control_status_bench: %s\n", e.what());
    return 1;
  }
  curl_global_cleanup();
  return 0;
}
