// The control service as one object: settings, database, HTTP server with
// every route. bind() then run() (blocking) until stop() from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "db.h"
#include "http_server.h"
#include "request.h"
#include "router.h"
#include "server_key.h"
#include "settings.h"
#include "throttle.h"

namespace tovara::service {

class ControlServer {
 public:
  // Opens the database and the key of its secrets; throws DbError or
  // std::runtime_error when it cannot.
  // `now` is the service's clock (Unix seconds; a test may pass its own).
  explicit ControlServer(Settings settings, std::function<std::int64_t()> now = {});
  ~ControlServer();

  // Binds the listening socket; false when the address cannot be bound.
  bool bind();
  int port() const { return port_; }
  const std::string& host() const { return settings_.listen_host; }
  // Serves until stop(); false when the server failed.
  bool run();
  void stop();

 private:
  // Writes the per-address counts that changed; a failure (a full disk) is
  // logged once, and they are written by a later save.
  void save_counts();
  // While the server runs: save_counts() every --save-counts-seconds.
  void save_counts_periodically() EXCLUDES(saver_mu_);

  Settings settings_;
  Db db_;
  ServerKeys keys_;
  SourceThrottle sources_;
  HttpServer server_;
  std::unique_ptr<Context> ctx_;
  std::unique_ptr<Router> router_;
  int port_ = 0;
  // stop() may come before run() has started listening (a signal right
  // after start-up); these make it take effect in either order.
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> running_phase_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> save_failed_{false};
  Mutex saver_mu_;
  CondVar saver_cv_;
  bool saver_stop_ GUARDED_BY(saver_mu_) = false;
};

}  // namespace tovara::service
