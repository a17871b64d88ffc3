#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "http_head.h"
#include "log.h"
#include "throttle.h"

namespace tovara::service {

using Clock = std::chrono::steady_clock;

struct HttpServer::Conn {
  enum class State { idle, head, body };
  int fd = -1;
  int epoll = -1;  // the set it is waited on in
  std::string addr;
  std::string source;     // what the cap per address counts it under
  bool uncapped = false;  // a proxy's: one of the many clients it carries
  int port = 0;
  std::string buf;
  State state = State::idle;
  Clock::time_point deadline;
  // When it began waiting for its next request: the oldest idle ones make
  // room first when the table is full.
  Clock::time_point since;
  bool busy = false;                 // a worker has it
  bool writing = false;              // the event loop sends the rest of `out`
  HttpServer::Lane* lane = nullptr;  // of the request in `req` (nullptr: the workers')
  // The lane that admitted its request, and the client it counts for there.
  HttpServer::Lane* admitted = nullptr;
  std::string admitted_as;
  std::size_t held_out = 0;  // what of `out` counts against the budget of unsent replies
  std::string unsent_key;    // the address it is counted for there (a proxy's: the connection)
  std::string charged_to;    // and the account of the reply, when its route named one
  Clock::time_point took;    // when it last took some of its reply
  std::string out;
  std::size_t out_sent = 0;
  // The request being read or handed to a worker.
  std::size_t head_len = 0;
  std::size_t body_len = 0;
  httplib::Request req;
  std::optional<std::int64_t> arrived;  // when `req` was complete, by the arrival clock
  bool close_after = false;
  int error = 0;  // a refusal found while parsing
};

namespace {

constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// Workers per set of connections they wait on.
constexpr int kWorkersPerSet = 4;
constexpr int kLingerMs = 0;
constexpr std::size_t kReadChunk = 16 * 1024;
// What a connection keeps of its buffers between requests.
constexpr std::size_t kKeptBuffer = 64 * 1024;
// The kernel's share of an unsent reply (it doubles this): the rest waits
// in `out`, where the budget of unsent replies counts it.
constexpr int kSendBuffer = 128 * 1024;
// A reply this large or larger counts towards a trim of the heaps.
constexpr std::size_t kLargeReply = 128 * 1024;
// After this much of large replies has been made or let go, the heaps are
// trimmed a moment later (at most once a second), so that what the workers
// built them from goes back to the system too (the service keeps freed
// memory otherwise: see control_main.cc).
constexpr std::size_t kTrimAfter = 4u << 20;
constexpr auto kTrimDelay = std::chrono::seconds(1);

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

// Whether a route pattern is plain text (then compared as it is).
bool is_literal(const std::string& pattern) { return pattern.find_first_of("\\^$.|?*+()[]{}") == std::string::npos; }

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Raises the open-file limit to the hard one; the limit now in force.
rlim_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return lim.rlim_cur;
}

}  // namespace

thread_local std::optional<std::int64_t> HttpServer::current_arrival;
thread_local std::string HttpServer::current_charge;

std::optional<std::int64_t> HttpServer::arrival() { return current_arrival; }

void HttpServer::charge_to(std::string key) { current_charge = std::move(key); }

void HttpServer::charge_locked(Conn& c, std::size_t bytes) {
  c.held_out = bytes;
  unsent_ += bytes;
  if (bytes == 0) return;
  unsent_by_[c.unsent_key] += bytes;
  if (!c.charged_to.empty()) unsent_by_[c.charged_to] += bytes;
}

void HttpServer::uncharge_locked(Conn& c) {
  std::size_t bytes = std::exchange(c.held_out, 0);
  unsent_ -= bytes;
  if (bytes == 0) return;
  note_churn(bytes);
  for (const std::string* key : {&c.unsent_key, &c.charged_to}) {
    if (key->empty()) continue;
    auto it = unsent_by_.find(*key);
    if (it == unsent_by_.end()) continue;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) unsent_by_.erase(it);
  }
}

std::size_t HttpServer::charged_locked(const Conn& c) const {
  auto it = unsent_by_.find(c.charged_to.empty() ? c.unsent_key : c.charged_to);
  return it == unsent_by_.end() ? 0 : it->second;
}

HttpServer::HttpServer(HttpLimits limits) : limits_(limits) {}

HttpServer::~HttpServer() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (unix_fd_ >= 0) {
    ::close(unix_fd_);
    ::unlink(unix_path_.c_str());
  }
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  for (auto& set : sets_) {
    ::close(set->wait_fd);
    ::close(set->conns_fd);
  }
  if (tick_fd_ >= 0) ::close(tick_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (work_fd_ >= 0) ::close(work_fd_);
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

void HttpServer::Get(const std::string& pattern, Handler h) {
  get_routes_.push_back({is_literal(pattern) ? pattern : "", std::regex(pattern), std::move(h)});
}
void HttpServer::Post(const std::string& pattern, Handler h) {
  post_routes_.push_back({is_literal(pattern) ? pattern : "", std::regex(pattern), std::move(h)});
}

void HttpServer::add_lane(std::vector<std::string> paths, int threads,
                          std::function<std::string(const httplib::Request&)> client_key, std::size_t max_per_client,
                          std::string refusal) {
  add_lane("POST", std::move(paths), {}, threads, std::move(client_key), max_per_client, std::move(refusal));
}

void HttpServer::add_lane(std::string method, std::vector<std::string> paths,
                          std::function<bool(const httplib::Request&)> when, int threads,
                          std::function<std::string(const httplib::Request&)> client_key, std::size_t max_per_client,
                          std::string refusal) {
  auto lane = std::make_unique<Lane>();
  lane->method = std::move(method);
  lane->when = std::move(when);
  lane->paths = std::move(paths);
  lane->threads = std::max(1, threads);
  lane->client_key = std::move(client_key);
  lane->max_per_client = max_per_client;
  lane->refusal = std::move(refusal);
  lanes_.push_back(std::move(lane));
}

void HttpServer::FairQueue::push(const std::string& client, int rank, std::shared_ptr<Conn> c) {
  auto [it, fresh] = waiting_.try_emplace(client);
  if (fresh) {
    auto served = served_.find(client);
    it->second.turn = {rank, served == served_.end() ? 0 : served->second, ++clock_};
    ready_.emplace(it->second.turn, client);
  }
  it->second.conns.push_back(std::move(c));
}

std::shared_ptr<HttpServer::Conn> HttpServer::FairQueue::pop(std::string& client) {
  auto next = ready_.begin();
  client = next->second;
  ready_.erase(next);
  auto it = waiting_.find(client);
  std::shared_ptr<Conn> c = std::move(it->second.conns.front());
  it->second.conns.pop_front();
  // Served now: behind every client waiting that was served before.
  std::uint64_t now = ++clock_;
  auto [served, fresh] = served_.try_emplace(client, now);
  if (!fresh) {
    by_served_.erase(served->second);
    served->second = now;
  }
  by_served_.emplace(now, client);
  while (by_served_.size() > kRemembered) {
    served_.erase(by_served_.begin()->second);
    by_served_.erase(by_served_.begin());
  }
  if (it->second.conns.empty()) {
    waiting_.erase(it);
  } else {
    it->second.turn = {std::get<0>(it->second.turn), now, now};
    ready_.emplace(it->second.turn, client);
  }
  return c;
}

int HttpServer::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second service bind the
    // same port and share its connections.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, kListenBacklog) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return -1;
  // Each connection is a descriptor: the table never outgrows the limit
  // (less what the database and the rest of the process hold).
  rlim_t limit = raise_open_file_limit();
  std::size_t reserve = open_descriptors() + 64;
  if (limit < reserve + 16) limits_.max_connections = std::min<std::size_t>(limits_.max_connections, 16);
  else limits_.max_connections = std::min<std::size_t>(limits_.max_connections, limit - reserve);
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listen_fd_ = fd;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  int sets = std::max(1, (limits_.workers + kWorkersPerSet - 1) / kWorkersPerSet);
  for (int i = 0; i < sets; ++i) {
    auto set = std::make_unique<WorkerSet>();
    set->wait_fd = ::epoll_create1(EPOLL_CLOEXEC);
    set->conns_fd = ::epoll_create1(EPOLL_CLOEXEC);
    sets_.push_back(std::move(set));
  }
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  tick_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  work_fd_ = ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  ev.data.fd = tick_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, tick_fd_, &ev);
  // Level-triggered, beside the connections: the workers then wait for
  // nothing else, with no time-out. The kernel wakes one waiter per event,
  // and the next one only while the descriptor is still readable: a queued
  // connection wakes one worker, stop() all of them, one after the other.
  // The connections are waited on through their set's own descriptor, so
  // that the event loop can watch them alone while the set's workers are
  // all busy.
  for (auto& set : sets_) {
    ev.data.fd = wake_fd_;
    ::epoll_ctl(set->wait_fd, EPOLL_CTL_ADD, wake_fd_, &ev);
    ev.data.fd = work_fd_;
    ::epoll_ctl(set->wait_fd, EPOLL_CTL_ADD, work_fd_, &ev);
    ev.data.fd = set->conns_fd;
    ::epoll_ctl(set->wait_fd, EPOLL_CTL_ADD, set->conns_fd, &ev);
  }
  return bound;
}

bool HttpServer::bind_unix(const std::string& path, const std::string& peer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (epoll_fd_ < 0 || path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Only a socket is replaced: any other file at the path stays, and binding fails.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    ::close(fd);
    return false;
  }
  unix_fd_ = fd;
  unix_path_ = path;
  unix_peer_ = peer;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = unix_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, unix_fd_, &ev);
  return true;
}

bool HttpServer::run() {
  if (listen_fd_ < 0) return false;
  if (stopping_) return true;
  running_ = true;
  int sets = static_cast<int>(sets_.size());
  for (int i = 0; i < limits_.workers; ++i) workers_.emplace_back([this, i, sets] { worker_loop(i % sets); });
  for (auto& lane : lanes_) {
    for (int i = 0; i < lane->threads; ++i) workers_.emplace_back([this, l = lane.get()] { lane_loop(*l); });
  }
  event_loop();
  {
    MutexLock lock(queue_mu_);
    queue_.clear();
  }
  for (auto& lane : lanes_) {
    {
      MutexLock lock(lane->mu);
      lane->queue = FairQueue();
    }
    lane->cv.notify_all();
  }
  for (auto& t : workers_) t.join();
  workers_.clear();
  std::vector<std::shared_ptr<Conn>> left;
  {
    MutexLock lock(mu_);
    for (auto& [fd, c] : conns_) left.push_back(c);
  }
  for (auto& c : left) close_conn(c);
  running_ = false;
  return true;
}

void HttpServer::stop() {
  stopping_ = true;
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  for (auto& lane : lanes_) {
    // Under its mutex, so that a thread between its check and its wait
    // cannot miss the notification.
    { MutexLock lock(lane->mu); }
    lane->cv.notify_all();
  }
}

// Wakes for new connections and for the deadlines that exist: with no
// connection it sleeps until one comes. Sweeps are kSweepEvery apart at
// least, so a deadline is met within that.
void HttpServer::event_loop() {
  epoll_event events[8];
  auto last_sweep = Clock::now();
  while (!stopping_) {
    std::int64_t next = next_sweep_.load();
    Clock::time_point at = Clock::time_point::max();
    int timeout = -1;
    if (next != std::numeric_limits<std::int64_t>::max()) {
      at = std::max(Clock::time_point(Clock::duration(next)), last_sweep + kSweepEvery);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000 * 3600));
    }
    std::int64_t trim = trim_at_.load();
    if (trim != std::numeric_limits<std::int64_t>::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(Clock::time_point(Clock::duration(trim)) - Clock::now());
      int until_trim = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000 * 3600));
      timeout = timeout < 0 ? until_trim : std::min(timeout, until_trim);
    }
    int n = ::epoll_wait(epoll_fd_, events, 8, timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd_ || fd == unix_fd_) accept_all(fd);
      if (fd == tick_fd_) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(tick_fd_, &count, sizeof count);
      }
      for (auto& set : sets_) {
        if (fd == set->conns_fd) take_over(*set);
      }
    }
    if (Clock::now() >= at) {
      sweep_deadlines();
      last_sweep = Clock::now();
    }
    if (trim != std::numeric_limits<std::int64_t>::max() && Clock::now().time_since_epoch().count() >= trim) {
      trim_at_ = std::numeric_limits<std::int64_t>::max();
      churned_ = 0;
      malloc_trim(0);
    }
  }
}

void HttpServer::note_churn(std::size_t bytes) {
  if (bytes < kLargeReply) return;
  if (churned_.fetch_add(bytes) + bytes < kTrimAfter) return;
  std::int64_t none = std::numeric_limits<std::int64_t>::max();
  std::int64_t at = (Clock::now() + kTrimDelay).time_since_epoch().count();
  if (!trim_at_.compare_exchange_strong(none, at)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(tick_fd_, &one, sizeof one);
}

void HttpServer::watch_deadline_locked(const Conn& c) {
  std::int64_t d = c.deadline.time_since_epoch().count();
  std::int64_t next = next_sweep_.load();
  if (d >= next) return;
  next_sweep_ = d;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(tick_fd_, &one, sizeof one);
}

void HttpServer::accept_all(int listen_fd) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Left in the backlog, the connection would wake this loop again at
        // once, for ever: take it with the spare descriptor and close it.
        if (shed_one_connection()) continue;
      }
      return;  // EAGAIN
    }
    char text[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (ss.ss_family == AF_UNIX) {
      std::snprintf(text, sizeof text, "%s", unix_peer_.c_str());
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    }
    int yes = 1;
    if (ss.ss_family != AF_UNIX) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->addr = text;
    // As the limits on guessing count it: an IPv6 address for its /64.
    c->source = source_key(c->addr);
    c->port = port;
    c->since = Clock::now();
    c->deadline = c->since + limits_.idle_timeout;
    bool uncapped = std::find(limits_.uncapped_sources.begin(), limits_.uncapped_sources.end(), c->addr) !=
                    limits_.uncapped_sources.end();
    c->uncapped = uncapped;
    c->unsent_key = uncapped ? "connection " + std::to_string(fd) : "address " + c->source;
    const char* refusal = nullptr;
    {
      MutexLock lock(mu_);
      auto mine = per_source_.find(c->source);
      std::size_t held = mine == per_source_.end() ? 0 : mine->second;
      if (!uncapped && held >= limits_.max_connections_per_source) {
        refusal = "conexões demais deste endereço; tente de novo em instantes";
      } else if (conns_.size() >= limits_.max_connections) {
        lock.unlock();
        bool room = evict_one();
        lock.lock();
        if (!room || conns_.size() >= limits_.max_connections) refusal = "serviço ocupado; tente de novo em instantes";
      }
      if (!refusal) {
        ++per_source_[c->source];
        conns_[fd] = c;
        c->epoll = sets_[next_set_++ % sets_.size()]->conns_fd;
        watch_deadline_locked(*c);
      }
    }
    if (refusal) {
      // Told at once, so a client over its share is not left waiting; a new
      // socket's buffer takes this small reply without waiting.
      std::string body = std::string(R"({"error":")") + refusal + R"(","ok":false})";
      std::string reply =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      [[maybe_unused]] ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(c->epoll, EPOLL_CTL_ADD, fd, &ev);
  }
}

bool HttpServer::shed_one_connection() {
  if (!told_out_of_fds_) {
    told_out_of_fds_ = true;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    log_warn("sem descritores de arquivo livres (limite " + std::to_string(lim.rlim_cur) +
             "): novas conexões são fechadas até haver um livre; aumente o limite de arquivos abertos (ulimit -n)");
  }
  if (spare_fd_ < 0) {
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return false;
  }
  ::close(spare_fd_);
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

// When a connection began waiting for its request, moved later by a
// millisecond for each byte of it that has come (at most half its age, so
// that no connection counts as younger than one opened after it): the
// oldest and slowest go first, and a client sending at any real speed (a
// kilobyte a second or more) outlasts one that dribbles. Idle connections
// have sent nothing and count from when they became idle.
Clock::time_point HttpServer::eviction_rank(const Conn& c, Clock::time_point now) {
  auto credit = std::chrono::milliseconds(static_cast<std::int64_t>(c.buf.size()));
  auto half_age = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.since) / 2;
  return c.since + std::min(credit, half_age);
}

bool HttpServer::evict_one() {
  std::shared_ptr<Conn> oldest;
  {
    MutexLock lock(mu_);
    Clock::time_point oldest_rank{};
    std::size_t most = 0;
    auto now = Clock::now();
    for (auto& [fd, c] : conns_) {
      // A worker has it, or its reply is on the way: both are counted
      // against the unsent-reply budget, not here.
      if (c->busy || c->writing) continue;
      // The source that holds the most connections gives one up first, so
      // that whoever fills the table makes room from its own, and a client
      // with one kept connection (an owner's program) keeps it; among
      // equals, the oldest and slowest goes. A proxy's connection is one of
      // its clients.
      std::size_t held = 1;
      if (!c->uncapped) {
        auto s = per_source_.find(c->source);
        if (s != per_source_.end()) held = s->second;
      }
      Clock::time_point rank = eviction_rank(*c, now);
      if (!oldest || held > most || (held == most && rank < oldest_rank)) {
        oldest = c;
        oldest_rank = rank;
        most = held;
      }
    }
    if (oldest) oldest->busy = true;
  }
  if (!oldest) return false;
  close_conn(oldest);
  return true;
}

bool HttpServer::read_available(Conn& c) {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      if (c.buf.empty() && c.state == Conn::State::idle) {
        c.state = Conn::State::head;
        c.deadline = Clock::now() + limits_.head_timeout;
      }
      c.buf.append(chunk, static_cast<std::size_t>(n));
      // Never hold more than one request's worth (and a little of the next).
      if (c.buf.size() > kMaxHeadBytes + limits_.max_body + kReadChunk) return false;
      // Less than asked for: that was all there was (a request usually
      // comes in one piece). What comes later, an end of stream included,
      // wakes the connection again once it is waited on, so no second call
      // is spent finding the socket empty.
      if (static_cast<std::size_t>(n) < sizeof chunk) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;
  }
}

void HttpServer::on_readable(const std::shared_ptr<Conn>& c) {
  bool eof = read_available(*c);
  if (try_parse(*c)) return start(c);
  if (c->error) return refuse_and_close(c, c->error);
  if (eof) return close_conn(c);
  release(c);
}

// The caller has the connection (busy) already.
void HttpServer::start(const std::shared_ptr<Conn>& c) {
  if (lane_of(*c)) return enqueue(c);
  handle(c, nullptr);
}

void HttpServer::release(const std::shared_ptr<Conn>& c, bool for_writing) {
  {
    MutexLock lock(mu_);
    c->busy = false;
    watch_deadline_locked(*c);
  }
  rearm(c, for_writing);
}

HttpServer::Lane* HttpServer::lane_of(const Conn& c) const { return c.lane; }

HttpServer::Lane* HttpServer::find_lane(const httplib::Request& req) const {
  for (const auto& lane : lanes_) {
    if (req.method != lane->method) continue;
    if (std::find(lane->paths.begin(), lane->paths.end(), req.path) == lane->paths.end()) continue;
    if (lane->when && !lane->when(req)) continue;
    return lane.get();
  }
  return nullptr;
}

void HttpServer::leave_lane(Conn& c) {
  Lane* lane = std::exchange(c.admitted, nullptr);
  if (!lane) return;
  MutexLock lock(lane->mu);
  auto it = lane->in_flight.find(c.admitted_as);
  if (it != lane->in_flight.end() && --it->second == 0) lane->in_flight.erase(it);
}

void HttpServer::enqueue(const std::shared_ptr<Conn>& c) {
  {
    MutexLock lock(mu_);
    c->busy = true;
  }
  leave_lane(*c);
  if (Lane* lane = lane_of(*c)) {
    // Counted before it waits: a client's requests beyond the lane's share
    // are refused now rather than left to hold its threads.
    std::string client = lane->client_key ? lane->client_key(c->req) : source_key(c->addr);
    int rank = lane->rank ? lane->rank(c->req) : 0;
    bool admitted = false;
    {
      MutexLock lock(lane->mu);
      std::size_t& mine = lane->in_flight[client];
      if (lane->max_per_client == 0 || mine < lane->max_per_client) {
        ++mine;
        admitted = true;
        c->admitted = lane;
        c->admitted_as = client;
        lane->queue.push(client, rank, c);
      } else if (mine == 0) {
        lane->in_flight.erase(client);
      }
    }
    if (!admitted) return refuse_and_close(c, 429, lane->refusal);
    lane->cv.notify_one();
    return;
  }
  {
    MutexLock lock(queue_mu_);
    queue_.push_back({c, false});
    queued_ = queue_.size();
  }
  // After the push: the worker it wakes finds the connection queued.
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(work_fd_, &one, sizeof one);
}

bool HttpServer::flush(Conn& c) {
  while (c.out_sent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // A large reply's memory goes back at once, not with the connection.
  if (c.out.capacity() > kKeptBuffer) std::string().swap(c.out);
  else c.out.clear();
  c.out_sent = 0;
  return true;
}

void HttpServer::park(const std::shared_ptr<Conn>& c) {
  leave_lane(*c);
  std::vector<std::shared_ptr<Conn>> slowest;
  {
    MutexLock lock(mu_);
    c->writing = true;
    c->busy = false;
    c->took = Clock::now();
    c->deadline = c->took + limits_.write_timeout;
    charge_locked(*c, c->out.size());
    watch_deadline_locked(*c);
    // Over the budget, readers go until this reply fits (it always does
    // once it is the only one): those of the account (or, for replies of no
    // account, the address) that has the most waiting, so that one member
    // with many connections makes room from her own, never from a slower
    // reader's one reply; of those, the one that has taken nothing for
    // longest.
    while (unsent_ > limits_.max_unsent_bytes) {
      std::shared_ptr<Conn> worst;
      std::size_t worst_holds = 0;
      for (auto& [fd, other] : conns_) {
        if (other == c || !other->writing || other->busy || other->held_out == 0) continue;
        std::size_t holds = charged_locked(*other);
        if (!worst || holds > worst_holds || (holds == worst_holds && other->took < worst->took)) {
          worst = other;
          worst_holds = holds;
        }
      }
      if (!worst) break;
      worst->busy = true;  // no worker takes it meanwhile
      uncharge_locked(*worst);
      slowest.push_back(std::move(worst));
    }
  }
  for (auto& s : slowest) close_conn(s);
  rearm(c, true);
}

void HttpServer::on_writable(const std::shared_ptr<Conn>& c) {
  std::size_t before = c->out_sent;
  bool ok = flush(*c);
  if (ok && c->out_sent != before) {
    MutexLock lock(mu_);
    c->took = Clock::now();
  }
  if (!ok) return close_conn(c);
  if (!c->out.empty()) return release(c, true);
  {
    MutexLock lock(mu_);
    uncharge_locked(*c);
    c->writing = false;
  }
  continue_after_reply(c);
}

void HttpServer::continue_after_reply(const std::shared_ptr<Conn>& c) {
  if (c->close_after || stopping_) return close_conn(c);
  if (try_parse(*c)) return start(c);
  if (c->error) return refuse_and_close(c, c->error);
  {
    MutexLock lock(mu_);
    c->since = Clock::now();
    c->deadline = c->since + (c->buf.empty() ? limits_.idle_timeout : limits_.head_timeout);
  }
  release(c);
}

bool HttpServer::try_parse(Conn& c) {
  if (c.state == Conn::State::idle || c.state == Conn::State::head) {
    HeadParse p = parse_request_head(c.buf, limits_.max_body);
    if (p.skipped) c.buf.erase(0, p.skipped);
    if (c.buf.empty()) return false;
    c.state = Conn::State::head;
    if (p.outcome == HeadParse::Outcome::refused) c.error = p.status;
    if (p.outcome != HeadParse::Outcome::complete) return false;
    c.close_after = p.head.close_after;
    c.head_len = p.head.head_len;
    c.body_len = p.head.body_len;
    c.req = std::move(p.head.req);
    c.state = Conn::State::body;
    c.deadline = Clock::now() + limits_.body_timeout;
  }
  if (c.buf.size() < c.head_len + c.body_len) return false;

  httplib::Request& req = c.req;
  req.body = c.buf.substr(c.head_len, c.body_len);
  c.buf.erase(0, c.head_len + c.body_len);
  if (c.buf.empty() && c.buf.capacity() > kKeptBuffer) std::string().swap(c.buf);
  std::size_t q = req.target.find('?');
  req.path = httplib::detail::decode_url(req.target.substr(0, q), false);
  if (q != std::string::npos) httplib::detail::parse_query_text(req.target.substr(q + 1), req.params);
  if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    httplib::detail::parse_query_text(req.body, req.params);
  }
  req.remote_addr = c.addr;
  req.remote_port = c.port;
  if (arrival_clock_) c.arrived = arrival_clock_();
  c.lane = lanes_.empty() ? nullptr : find_lane(req);
  c.state = Conn::State::idle;
  return true;
}

void HttpServer::lane_loop(Lane& lane) {
  for (;;) {
    std::shared_ptr<Conn> c;
    {
      MutexLock lock(lane.mu);
      lane.cv.wait(lane.mu, [&]() REQUIRES(lane.mu) { return stopping_ || !lane.queue.empty(); });
      if (stopping_) return;
      std::string client;
      c = lane.queue.pop(client);
    }
    handle(c, &lane);
  }
}

void HttpServer::set_watch(WorkerSet& s) {
  MutexLock lock(s.mu);
  bool want = s.idle.load() == 0;
  if (want == s.watched) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s.conns_fd;
  ::epoll_ctl(epoll_fd_, want ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, s.conns_fd, &ev);
  s.watched = want;
}

void HttpServer::take_over(WorkerSet& s) {
  epoll_event events[64];
  int n = ::epoll_wait(s.conns_fd, events, 64, 0);
  if (n <= 0) return;
  std::vector<std::shared_ptr<Conn>> ready;
  {
    MutexLock lock(mu_);
    for (int i = 0; i < n; ++i) {
      auto it = conns_.find(events[i].data.fd);
      if (it == conns_.end() || it->second->busy) continue;
      it->second->busy = true;
      ready.push_back(it->second);
    }
  }
  if (ready.empty()) return;
  {
    MutexLock lock(queue_mu_);
    for (auto& c : ready) queue_.push_back({std::move(c), true});
    queued_ = queue_.size();
  }
  std::uint64_t count = ready.size();
  [[maybe_unused]] ssize_t w = ::write(work_fd_, &count, sizeof count);
}

void HttpServer::worker_loop(int set_index) {
  WorkerSet& set = *sets_[static_cast<std::size_t>(set_index)];
  // A worker waits for the connections itself: a request that arrives is
  // read and handled by the thread it wakes, with no hand-off. It looks at
  // the queue before each wait, so a connection queued while every worker
  // was busy goes to the first one free; one queued while they wait wakes
  // one of them through work_fd_.
  epoll_event ev{};
  while (!stopping_) {
    Job job;
    {
      MutexLock lock(queue_mu_);
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
        queued_ = queue_.size();
      }
    }
    if (job.conn) {
      if (!job.ready_socket) handle(job.conn, nullptr);
      else if (job.conn->writing) on_writable(job.conn);
      else on_readable(job.conn);
      continue;
    }
    // The first to wait takes the set back from the event loop; the last
    // to stop waiting leaves it there.
    if (set.idle.fetch_add(1) == 0) set_watch(set);
    int got = ::epoll_wait(set.wait_fd, &ev, 1, -1);
    if (set.idle.fetch_sub(1) == 1) set_watch(set);
    if (got != 1) continue;
    if (ev.data.fd == wake_fd_) continue;  // stopping
    if (ev.data.fd == work_fd_) {
      // Takes one count, or none when another worker woken with it took
      // the last. A worker that takes a connection from the queue without
      // waiting leaves its count behind: the worker that count wakes later
      // finds the queue empty and waits again.
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(work_fd_, &count, sizeof count);
      continue;
    }
    // A connection is ready: one of them, unless another worker (or the
    // event loop) took it first.
    if (::epoll_wait(set.conns_fd, &ev, 1, 0) != 1) continue;
    std::shared_ptr<Conn> c;
    {
      MutexLock lock(mu_);
      auto it = conns_.find(ev.data.fd);
      if (it == conns_.end() || it->second->busy) continue;
      c = it->second;
      c->busy = true;
    }
    if (c->writing) on_writable(c);
    else on_readable(c);
  }
}

void HttpServer::dispatch(httplib::Request& req, httplib::Response& res) {
  res.status = -1;
  try {
    if (!(pre_routing_ && pre_routing_(req, res) == httplib::Server::HandlerResponse::Handled)) {
      const std::vector<Route>* routes = req.method == "GET"    ? &get_routes_
                                         : req.method == "POST" ? &post_routes_
                                                                : nullptr;
      bool matched = false;
      if (routes) {
        for (const auto& r : *routes) {
          if (r.literal.empty() ? std::regex_match(req.path, req.matches, r.pattern) : r.literal == req.path) {
            matched = true;
            r.handler(req, res);
            break;
          }
        }
      }
      if (!matched) res.status = 404;
      if (res.status == -1) res.status = 200;
    }
  } catch (...) {
    res = httplib::Response();
    res.status = 500;
    if (exception_) exception_(req, res, std::current_exception());
  }
  if (res.status >= 400 && res.body.empty() && error_) error_(req, res);
  if (post_routing_) post_routing_(req, res);
}

std::string HttpServer::format_reply(const httplib::Request& req, httplib::Response& res, bool keep_alive) {
  std::string out;
  out.reserve(256 + res.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += reason_phrase(res.status);
  out += "\r\n";
  for (const auto& [k, v] : res.headers) {
    if (iequals(k, "Content-Length") || iequals(k, "Connection")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(res.body.size());
  out += keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  out += res.body;
  if (logger_) logger_(req, res);
  // Only one copy of a large reply waits for its reader.
  if (res.body.size() >= kLargeReply) std::string().swap(res.body);
  return out;
}

void HttpServer::handle(const std::shared_ptr<Conn>& c, Lane* lane) {
  for (std::size_t served = 0;; ++served) {
    httplib::Request req = std::move(c->req);
    c->req = httplib::Request();
    httplib::Response res;
    current_arrival = c->arrived;
    current_charge.clear();
    dispatch(req, res);
    current_arrival.reset();
    c->charged_to = std::move(current_charge);
    current_charge.clear();
    bool keep = !c->close_after && !stopping_;
    c->close_after = !keep;
    c->out = format_reply(req, res, keep);
    c->out_sent = 0;
    note_churn(c->out.size());
    if (!flush(*c)) return close_conn(c);
    // What the client does not take now waits in the event loop; its
    // further requests stay unread until then.
    if (!c->out.empty()) return park(c);
    if (!keep) return close_conn(c);
    // A pipelined request already read is answered next, in order: a slow
    // one behind a fast one goes to its lane, a fast one behind a slow one
    // is answered here (it costs the lane no more than its parse); after a
    // run of them the connection takes its turn again behind the others.
    if (try_parse(*c)) {
      Lane* next = lane_of(*c);
      if ((next && next != lane) || served + 1 >= kMaxPipelined) return enqueue(c);
      continue;
    }
    if (c->error) return refuse_and_close(c, c->error);
    // A kept-alive client usually sends its next request at once: wait a
    // moment for it here rather than hand the connection back and forth,
    // unless other requests are waiting for a worker.
    if (kLingerMs > 0 && !lane && c->buf.empty() && queued_ == 0) {
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, kLingerMs) == 1) {
        bool eof = read_available(*c);
        if (try_parse(*c)) {
          if (lane_of(*c) || served + 1 >= kMaxPipelined) return enqueue(c);
          continue;
        }
        if (c->error) return refuse_and_close(c, c->error);
        if (eof) return close_conn(c);
      }
    }
    break;
  }
  leave_lane(*c);
  {
    MutexLock lock(mu_);
    c->since = Clock::now();
    c->deadline = c->since + (c->buf.empty() ? limits_.idle_timeout : limits_.head_timeout);
    c->busy = false;
    watch_deadline_locked(*c);
  }
  rearm(c);
}

void HttpServer::refuse_and_close(const std::shared_ptr<Conn>& c, int status, const std::string& text) {
  httplib::Request req;
  req.method = c->req.method;
  req.path = c->req.path;
  req.remote_addr = c->addr;
  httplib::Response res;
  res.status = status;
  if (!text.empty()) {
    // The front's own texts, which need no escaping.
    res.set_content(R"({"error":")" + text + R"(","ok":false})", "application/json");
  }
  if (res.body.empty() && error_) error_(req, res);
  if (post_routing_) post_routing_(req, res);
  c->close_after = true;
  c->charged_to.clear();
  c->out = format_reply(req, res, false);
  c->out_sent = 0;
  if (!flush(*c) || c->out.empty()) return close_conn(c);
  park(c);
}

void HttpServer::rearm(const std::shared_ptr<Conn>& c, bool for_writing) {
  epoll_event ev{};
  ev.events = (for_writing ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT | EPOLLRDHUP;
  ev.data.fd = c->fd;
  ::epoll_ctl(c->epoll, EPOLL_CTL_MOD, c->fd, &ev);
}

void HttpServer::close_conn(const std::shared_ptr<Conn>& c) {
  leave_lane(*c);
  {
    MutexLock lock(mu_);
    auto it = conns_.find(c->fd);
    if (it == conns_.end() || it->second != c) return;
    conns_.erase(it);
    uncharge_locked(*c);
    auto s = per_source_.find(c->source);
    if (s != per_source_.end() && --s->second == 0) per_source_.erase(s);
  }
  ::epoll_ctl(c->epoll, EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);
}

void HttpServer::sweep_deadlines() {
  auto now = Clock::now();
  std::vector<std::shared_ptr<Conn>> late;
  {
    MutexLock lock(mu_);
    // The next sweep: the earliest deadline left. A connection that a worker
    // has is watched again when the worker lets it go.
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (auto& [fd, c] : conns_) {
      if (c->busy) continue;
      if (c->deadline <= now) {
        c->busy = true;  // no worker takes it meanwhile
        late.push_back(c);
      } else {
        next = std::min<std::int64_t>(next, c->deadline.time_since_epoch().count());
      }
    }
    next_sweep_ = next;
  }
  for (auto& c : late) {
    if (c->writing || (c->state == Conn::State::idle && c->buf.empty())) close_conn(c);
    else refuse_and_close(c, 408);
  }
}

}  // namespace tovara::service
