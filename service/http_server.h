// The service's own HTTP/1.1 front: the workers wait for the connections
// themselves and read without blocking; only a complete, well-framed request
// is handled, so slow or idle clients hold memory within caps, never a
// worker. The workers wait in sets of a few, each set on its own share of
// the connections. One more thread accepts and enforces the deadlines,
// waking only for a new connection or a deadline that exists.
// A worker writes its reply without waiting: what the client does not take
// at once waits in the event loop (one reply per connection at most; the
// connection's further requests are read only once it has gone).
// Requests that wait on something slow (a password hash, a call to another
// service) run on lanes of threads of their own, each client's admitted
// before it runs (a bounded number of them in a lane at once) and taken in
// turn, the client served longest ago first; so they never hold the
// workers of other routes. A set of workers that are all busy leaves its
// connections to the event loop, which hands what arrives there to the
// workers that wait elsewhere.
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
//   - replies waiting for slow readers beyond max_unsent_bytes in all: a
//     reader of the account (or, for replies of no account, the address)
//     that has the most waiting is closed, the one that has taken nothing
//     for longest;
//   - a connection beyond the caps per client address (an IPv6 address
//     counts for its /64) or in all (503); with the table full, one of the
//     connections that are idle or still sending their request (head or
//     body) is closed to make room for a new client: of the source that
//     holds the most connections, its oldest and slowest.
// At start the open-file limit is raised to its hard limit; out of
// descriptors, a spare one accepts and closes the waiting connections.
// Pipelined requests are answered one after the other, in order.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "http_head.h"

namespace tovara::service {

inline constexpr std::chrono::seconds kHeadDeadline{10};
inline constexpr std::chrono::seconds kBodyDeadline{20};
inline constexpr std::chrono::seconds kIdleTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{15};
inline constexpr int kListenBacklog = 1024;
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr std::size_t kMaxPipelined = 100;
inline constexpr std::size_t kMaxUnsentBytes = 64 * 1024 * 1024;  // requests of one connection handled in a row

struct HttpLimits {
  std::size_t max_body = 64 * 1024;
  std::size_t max_connections_per_source = 64;
  int workers = 32;
  // Addresses without that cap: reverse proxies that carry many clients.
  std::vector<std::string> uncapped_sources;
  std::chrono::milliseconds head_timeout = kHeadDeadline;
  std::chrono::milliseconds body_timeout = kBodyDeadline;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::size_t max_connections = kMaxConnections;
  // Bytes of unsent replies held for all connections together: beyond it the
  // slowest readers are closed.
  std::size_t max_unsent_bytes = kMaxUnsentBytes;
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using HandlerWithResponse =
      std::function<httplib::Server::HandlerResponse(const httplib::Request&, httplib::Response&)>;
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
  // POSTs to these paths run on `threads` threads of their own, taken in
  // turn per client (`client_key` of the request: its address), the client
  // served longest ago (or never) first. A client has at most
  // `max_per_client` requests waiting or running there (0: no cap of the
  // lane's own); beyond it a request is refused at once with 429 and
  // `refusal` (its connection closed).
  void add_lane(std::vector<std::string> paths, int threads,
                std::function<std::string(const httplib::Request&)> client_key, std::size_t max_per_client = 0,
                std::string refusal = {});
  // The lane last added takes clients of a lower `rank` (called as a request
  // joins it) before the others, and each rank's in turn.
  void set_lane_rank(std::function<int(const httplib::Request&)> rank) { lanes_.back()->rank = std::move(rank); }
  // The same for requests of `method` to these paths for which `when`
  // holds (called once a request is complete, on the thread that read it).
  void add_lane(std::string method, std::vector<std::string> paths, std::function<bool(const httplib::Request&)> when,
                int threads, std::function<std::string(const httplib::Request&)> client_key,
                std::size_t max_per_client = 0, std::string refusal = {});

  // Binds host:port (port 0: the system chooses); the port, or -1.
  int bind(const std::string& host, int port);
  // Also listens on a Unix socket at `path` (after bind(); mode 0660, a
  // socket left there before is replaced). Its peers' address is `peer`.
  bool bind_unix(const std::string& path, const std::string& peer);
  // Serves until stop(); false when it could not run.
  bool run();
  void stop();
  bool running() const { return running_; }
  // The clock that stamps each request when it has arrived whole (the
  // service's own, in seconds); arrival() is that stamp of the request
  // being handled on this thread (nullopt outside a handler or without a
  // clock): a request on a lane may wait its turn for a while.
  void set_arrival_clock(std::function<std::int64_t()> clock) { arrival_clock_ = std::move(clock); }
  static std::optional<std::int64_t> arrival();
  // Called by a handler: what its reply leaves waiting for a slow reader is
  // counted for `key` (an account) besides the connection's address. When
  // the replies waiting go beyond max_unsent_bytes, the readers of the
  // account (or, for replies of no account, the address) that holds the
  // most go first.
  static void charge_to(std::string key);

 private:
  struct Conn;
  struct Route {
    std::string literal;  // a pattern without regex syntax is compared as it is
    std::regex pattern;
    Handler handler;
  };
  // Connections waiting for a lane's thread: each client in turn, the one
  // served longest ago first (a client never served, or forgotten, before
  // any that was), so a client that comes while hundreds of others keep
  // the lane full waits for the requests running, not for all of theirs.
  class FairQueue {
   public:
    bool empty() const { return ready_.empty(); }
    void push(const std::string& client, int rank, std::shared_ptr<Conn> c);
    // The next connection, and the client it was queued for.
    std::shared_ptr<Conn> pop(std::string& client);

   private:
    // Clients remembered as served: enough for any flood a lane sees at
    // once; beyond it the one served longest ago is forgotten.
    static constexpr std::size_t kRemembered = 65536;
    using Turn = std::tuple<int, std::uint64_t, std::uint64_t>;
    struct Waiting {
      std::deque<std::shared_ptr<Conn>> conns;
      Turn turn;  // its place in ready_
    };
    std::unordered_map<std::string, Waiting> waiting_;
    // (rank, last served, order of arrival) of each client with a connection waiting.
    std::map<Turn, std::string> ready_;
    std::unordered_map<std::string, std::uint64_t> served_;
    std::map<std::uint64_t, std::string> by_served_;
    std::uint64_t clock_ = 0;
  };
  struct Lane {
    std::string method;
    std::vector<std::string> paths;
    std::function<bool(const httplib::Request&)> when;
    int threads = 1;
    std::function<std::string(const httplib::Request&)> client_key;
    std::function<int(const httplib::Request&)> rank;
    std::size_t max_per_client = 0;
    std::string refusal;
    Mutex mu;
    CondVar cv;  // a connection was queued, or stop()
    FairQueue queue GUARDED_BY(mu);
    // Requests of each client waiting or running in the lane.
    std::unordered_map<std::string, std::size_t> in_flight GUARDED_BY(mu);
  };
  // The connections a few workers wait on. `wait_fd` holds `conns_fd` (the
  // connections themselves), wake_fd_ and work_fd_; while none of its
  // workers waits, the event loop watches `conns_fd` too and hands what
  // becomes ready there to the workers waiting in the other sets.
  struct WorkerSet {
    int wait_fd = -1;
    int conns_fd = -1;
    std::atomic<int> idle{0};  // its workers waiting now
    Mutex mu;
    bool watched GUARDED_BY(mu) = false;
  };
  // What a queued connection is waiting for: its request handled, or its
  // ready socket read or written (handed over from a set whose workers were
  // all busy).
  struct Job {
    std::shared_ptr<Conn> conn;
    bool ready_socket = false;
  };

  void event_loop();
  void worker_loop(int set);
  void lane_loop(Lane& lane);
  // A worker of the set began or ended a wait: while none waits, the event
  // loop watches the set's connections.
  void set_watch(WorkerSet& s) EXCLUDES(s.mu);
  // Hands the ready connections of a watched set to the workers' queue.
  void take_over(WorkerSet& s) EXCLUDES(mu_, queue_mu_);
  // Takes the connection out of the count of the lane that admitted it.
  void leave_lane(Conn& c);
  // Once c's deadline is set and no worker has it: makes the event loop
  // wake for it.
  void watch_deadline_locked(const Conn& c) REQUIRES(mu_);
  void accept_all(int listen_fd) EXCLUDES(mu_);
  // Out of descriptors: the spare one takes a waiting connection and closes
  // it; false when none was waiting.
  bool shed_one_connection();
  // With the table full: closes a connection that is idle or still sending
  // its request (head or body), of the source that holds the most, the
  // oldest and slowest of them; false when there is none.
  bool evict_one() EXCLUDES(mu_);
  static std::chrono::steady_clock::time_point eviction_rank(const Conn& c, std::chrono::steady_clock::time_point now);
  void on_readable(const std::shared_ptr<Conn>& c);
  void on_writable(const std::shared_ptr<Conn>& c);
  // Hands a complete request to a worker of its lane.
  void enqueue(const std::shared_ptr<Conn>& c) EXCLUDES(mu_, queue_mu_);
  // The lane of the request that c holds (nullptr: the workers').
  Lane* lane_of(const Conn& c) const;
  Lane* find_lane(const httplib::Request& req) const;
  // Sends what it can of c->out now; false when the connection failed.
  bool flush(Conn& c);
  // Leaves the rest of c->out to the event loop.
  void park(const std::shared_ptr<Conn>& c) EXCLUDES(mu_);
  // After a reply has gone: the next request, or back to waiting for one.
  void continue_after_reply(const std::shared_ptr<Conn>& c);
  // A complete request: handled here, or handed to its lane.
  void start(const std::shared_ptr<Conn>& c);
  // Gives the connection back to the waiting set.
  void release(const std::shared_ptr<Conn>& c, bool for_writing = false) EXCLUDES(mu_);
  // Reads what has arrived without waiting; true at the end of the stream.
  bool read_available(Conn& c);
  // Parses what the connection holds (the head by parse_request_head); true
  // when a request is complete (in c->req).
  bool try_parse(Conn& c);
  void handle(const std::shared_ptr<Conn>& c, Lane* lane);
  void dispatch(httplib::Request& req, httplib::Response& res);
  // With `text`, that is the refusal's body; otherwise the error handler's.
  void refuse_and_close(const std::shared_ptr<Conn>& c, int status, const std::string& text = {});
  void close_conn(const std::shared_ptr<Conn>& c) EXCLUDES(mu_);
  void rearm(const std::shared_ptr<Conn>& c, bool for_writing = false);
  // Counts c's waiting reply (held_out) for its address and account, or
  // takes it back (and sets held_out to 0).
  void charge_locked(Conn& c, std::size_t bytes) REQUIRES(mu_);
  void uncharge_locked(Conn& c) REQUIRES(mu_);
  // What the replies waiting for c's account, or its address, hold now.
  std::size_t charged_locked(const Conn& c) const REQUIRES(mu_);
  void sweep_deadlines() EXCLUDES(mu_);
  // The reply as bytes on the wire; logs it.
  std::string format_reply(const httplib::Request& req, httplib::Response& res, bool keep_alive);

  HttpLimits limits_;
  std::vector<Route> get_routes_, post_routes_;
  HandlerWithResponse pre_routing_;
  Handler post_routing_, error_, logger_;
  ExceptionHandler exception_;

  int listen_fd_ = -1;
  int unix_fd_ = -1;
  std::string unix_path_, unix_peer_;
  int epoll_fd_ = -1;
  // eventfd, never read: once stop() has written it, it stays readable, so
  // the event loop and every worker waiting (all of them wait on it) return.
  int wake_fd_ = -1;
  // eventfd in semaphore mode: one count per connection queued to the
  // workers; each read takes one, so each queued connection wakes one worker.
  int work_fd_ = -1;
  // The connections, shared out among sets waited on by a few workers each
  // (one set for all would have every worker's wait and re-arm contend for
  // its one lock); work_fd_ and wake_fd_ are in every set.
  std::vector<std::unique_ptr<WorkerSet>> sets_;
  std::size_t next_set_ = 0;  // the event loop's: the set of the next connection
  // After large replies were made or let go: trims the heaps a moment later.
  void note_churn(std::size_t bytes);
  std::atomic<std::size_t> churned_{0};  // bytes of them since the last trim
  // When the event loop trims the heaps next (steady clock, ns); max: no trim due.
  std::atomic<std::int64_t> trim_at_{std::numeric_limits<std::int64_t>::max()};
  // eventfd: a worker gave the event loop a deadline earlier than its next sweep.
  int tick_fd_ = -1;
  // When the event loop sweeps next (steady clock, ns); max when no deadline exists.
  std::atomic<std::int64_t> next_sweep_{std::numeric_limits<std::int64_t>::max()};
  int spare_fd_ = -1;  // kept free for accept-and-close when out of descriptors
  bool told_out_of_fds_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};

  Mutex mu_;
  std::unordered_map<int, std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::size_t> per_source_ GUARDED_BY(mu_);
  std::size_t unsent_ GUARDED_BY(mu_) = 0;  // bytes of the replies waiting for their clients (held_out)
  // The same for each address and each account that has some waiting.
  std::unordered_map<std::string, std::size_t> unsent_by_ GUARDED_BY(mu_);

  Mutex queue_mu_;
  std::deque<Job> queue_ GUARDED_BY(queue_mu_);
  std::atomic<std::size_t> queued_{0};
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::function<std::int64_t()> arrival_clock_;
  static thread_local std::optional<std::int64_t> current_arrival;
  static thread_local std::string current_charge;
};

}  // namespace tovara::service
