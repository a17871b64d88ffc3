// The service's own HTTP/1.1 front: one thread reads every connection
// without blocking and hands only complete, well-framed requests to the
// workers, so slow or idle clients hold memory within caps, never a worker.
// Routing and the request and reply objects are cpp-httplib's, so routes
// are written as for httplib::Server.
//
// What it refuses, before any route runs:
//   - a request head not complete within kHeadDeadline, a body not complete
//     within kBodyDeadline (408); an idle keep-alive connection is closed
//     after kIdleTimeout;
//   - a request line over kMaxRequestLine (414), a head over kMaxHeadBytes
//     or with more than kMaxHeaders fields (431), a body over the payload
//     limit (413);
//   - ambiguous framing: Transfer-Encoding with Content-Length, two
//     Content-Length fields, a length that is not plain digits (400);
//     Transfer-Encoding alone (501: no route takes a chunked body);
//   - a connection beyond the caps per client address or in all (503).
// Pipelined requests are answered one after the other, in order.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tovara::service {

inline constexpr std::chrono::seconds kHeadDeadline{10};
inline constexpr std::chrono::seconds kBodyDeadline{20};
inline constexpr std::chrono::seconds kIdleTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{15};
inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr int kListenBacklog = 1024;
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr std::size_t kMaxPipelined = 100;  // requests of one connection handled in a row

struct HttpLimits {
  std::size_t max_body = 64 * 1024;
  std::size_t max_connections_per_source = 64;
  int workers = 32;
  // Addresses without that cap: reverse proxies that carry many clients.
  std::vector<std::string> uncapped_sources;
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using HandlerWithResponse = std::function<httplib::Server::HandlerResponse(const httplib::Request&, httplib::Response&)>;
  using ExceptionHandler = std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)>;

  explicit HttpServer(HttpLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Get(const std::string& pattern, Handler h);
  void Post(const std::string& pattern, Handler h);
  // Runs first; Handled means the reply is written.
  void set_pre_routing_handler(HandlerWithResponse h) { pre_routing_ = std::move(h); }
  void set_post_routing_handler(Handler h) { post_routing_ = std::move(h); }
  // Fills the body of a refusal that has none (status already set).
  void set_error_handler(Handler h) { error_ = std::move(h); }
  void set_exception_handler(ExceptionHandler h) { exception_ = std::move(h); }
  void set_logger(Handler h) { logger_ = std::move(h); }

  // Binds host:port (port 0: the system chooses); the port, or -1.
  int bind(const std::string& host, int port);
  // Also listens on a Unix socket at `path` (after bind(); mode 0660, a
  // socket left there before is replaced). Its peers' address is `peer`.
  bool bind_unix(const std::string& path, const std::string& peer);
  // Serves until stop(); false when it could not run.
  bool run();
  void stop();
  bool running() const { return running_; }

 private:
  struct Conn;
  struct Route {
    std::regex pattern;
    Handler handler;
  };

  void event_loop();
  void worker_loop();
  void accept_all(int listen_fd);
  void on_readable(const std::shared_ptr<Conn>& c);
  // Reads what has arrived without waiting; true at the end of the stream.
  bool read_available(Conn& c);
  // Parses what the connection holds; true when a request is complete (in c->pending).
  bool try_parse(Conn& c);
  void handle(const std::shared_ptr<Conn>& c);
  void dispatch(httplib::Request& req, httplib::Response& res);
  void refuse_and_close(const std::shared_ptr<Conn>& c, int status);
  void close_conn(const std::shared_ptr<Conn>& c);
  void rearm(const std::shared_ptr<Conn>& c);
  void sweep_deadlines();
  bool write_reply(Conn& c, const httplib::Request& req, httplib::Response& res, bool keep_alive);

  HttpLimits limits_;
  std::vector<Route> get_routes_, post_routes_;
  HandlerWithResponse pre_routing_;
  Handler post_routing_, error_, logger_;
  ExceptionHandler exception_;

  int listen_fd_ = -1;
  int unix_fd_ = -1;
  std::string unix_path_, unix_peer_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: stop() wakes the event loop
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // guards conns_, per_source_
  std::unordered_map<int, std::shared_ptr<Conn>> conns_;
  std::unordered_map<std::string, std::size_t> per_source_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::shared_ptr<Conn>> queue_;
  std::atomic<std::size_t> queued_{0};
  std::vector<std::thread> workers_;
};

}  // namespace tovara::service
