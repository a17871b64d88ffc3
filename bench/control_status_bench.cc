// Requests per second of the control service's edit-lock interface on
// loopback: GET /status from 4, 16, 64 and 256 concurrent clients and POST
// /claim from 1, 4 and 16, each client on its own kept-alive connection,
// beside a bare handler of the same HTTP library (cpp-httplib) in this
// process: GET answering the same bytes, POST doing one SQLite insert into
// a WAL database. Every run is bounded by a request count and a time limit.
// Prints one line per measurement and the ratio to the bare handler.
//
// With --before PATH, GET /status from 64 clients is measured on that
// tovara-control too (for example one built from a commit before the HTTP
// front and its caps) and the two figures are compared.
//
//   control_status_bench [--requests N] [--seconds S] [--before PATH]
#include <curl/curl.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"
#include "support/temp_dir.h"

using namespace tovara::test;
using Clock = std::chrono::steady_clock;

namespace {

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

double measure(const char* what, const std::string& url, const std::vector<TestDevice>& devices,
             const std::vector<std::string>& bodies, int clients, long total, double seconds) {
  std::vector<Figures> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  long per_client = std::max(1L, total / clients);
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
  std::printf("%-13s clients=%-3d requests=%-7ld failed=%-4ld %9.0f req/s  p50=%7.0f us  p99=%7.0f us\n", what,
              clients, all.ok + all.failed, all.failed, (all.ok + all.failed) / elapsed, pct(0.50), pct(0.99));
  std::fflush(stdout);
  return all.ok / elapsed;
}

// The bare handlers: what the library alone costs, on the same machine in
// the same run.
struct Bare {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  TempDir dir;
  std::string db_path;

  explicit Bare(std::string status_reply) : db_path((dir.path() / "bare.db").string()) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE locks (product TEXT PRIMARY KEY, expires_at INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    server.new_task_queue = [] { return new httplib::ThreadPool(300); };
    server.set_keep_alive_max_count(1000000);
    server.set_tcp_nodelay(true);
    server.Get("/status", [reply = std::move(status_reply)](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply, "application/json");
    });
    server.Post("/claim", [this](const httplib::Request& req, httplib::Response& res) {
      // One connection and statement per server thread, as a plain handler would keep them.
      thread_local sqlite3* c = nullptr;
      thread_local sqlite3_stmt* insert = nullptr;
      if (!c) {
        sqlite3_open(db_path.c_str(), &c);
        sqlite3_busy_timeout(c, 10000);
        sqlite3_exec(c, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(c, "INSERT OR REPLACE INTO locks VALUES (?1, strftime('%s','now') + 60)", -1, &insert,
                           nullptr);
      }
      sqlite3_bind_text(insert, 1, req.body.data(), static_cast<int>(req.body.size()), SQLITE_TRANSIENT);
      int rc = sqlite3_step(insert);
      sqlite3_reset(insert);
      res.status = rc == SQLITE_DONE ? 200 : 500;
      res.set_content(R"({"ok":true})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Bare() {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// A service with one account per device (each second-factor code signs in
// once), devices[0]'s account owning a space that all of them share, and
// some held locks so the status list has content.
struct Bench {
  ControlService svc{{"--threads", "32", "--max-conns-per-source", "1000"}};
  std::vector<TestDevice> devices;
  std::string space;
  std::vector<std::string> claims;

  Bench() {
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
  }
};

}  // namespace

int main(int argc, char** argv) {
  long requests = 20000;  // per measurement, over all clients
  double seconds = 10;    // per measurement
  std::string before;     // another tovara-control to compare with
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--requests")) requests = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--before")) before = argv[i + 1];
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    double after = 0;
    {
      Bench b;
      HttpReply sample = http_get(b.svc.url("/status"), b.devices[0].device_token);
      Bare bare(sample.body);
      std::printf("tovara-control on %s, bare handler on %s, %ld requests or %.0f s per measurement\n",
                  b.svc.base_url().c_str(), bare.url("").c_str(), requests, seconds);
      for (int clients : {4, 16, 64, 256}) {
        double rate = measure("GET /status", b.svc.url("/status"), b.devices, {}, clients, requests, seconds);
        double base = measure("bare GET", bare.url("/status"), b.devices, {}, clients, requests, seconds);
        std::printf("GET /status, %d clients: %.2f x the bare handler\n", clients, base > 0 ? rate / base : 0.0);
        if (clients == 64) after = rate;
      }
      for (int clients : {1, 4, 16}) {
        double rate = measure("POST /claim", b.svc.url("/claim"), b.devices, b.claims, clients, requests, seconds);
        double base = measure("bare insert", bare.url("/claim"), b.devices, b.claims, clients, requests, seconds);
        std::printf("POST /claim, %d clients: %.2f x the bare insert\n", clients, base > 0 ? rate / base : 0.0);
      }
    }
    if (!before.empty()) {
      setenv("TOVARA_CONTROL_BINARY", before.c_str(), 1);
      Bench b;
      std::printf("before: %s\n", before.c_str());
      double rate = measure("GET /status", b.svc.url("/status"), b.devices, {}, 64, requests, seconds);
      std::printf("GET /status, 64 clients: %.0f req/s now, %.0f before (%+.1f %%)\n", after, rate,
                  rate > 0 ? (after - rate) / rate * 100 : 0.0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "control_status_bench: %s\n", e.what());
    return 1;
  }
  curl_global_cleanup();
  return 0;
}
