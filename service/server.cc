#include "server.h"

#include "accounts.h"
#include "crypto.h"
#include "log.h"

#include <chrono>
#include <thread>

namespace tovara::service {

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The peers that carry many clients: the proxies, whose clients the routes
// tell apart by X-Forwarded-For.
std::vector<std::string> proxies_of(const Settings& s) {
  std::vector<std::string> all = s.trusted_proxies;
  if (!s.listen_unix.empty()) all.push_back(kUnixSocketPeer);
  return all;
}

HttpLimits http_limits(const Settings& s) {
  HttpLimits l;
  l.max_body = s.max_body_bytes;
  l.max_connections_per_source = static_cast<std::size_t>(s.max_connections_per_source);
  l.workers = s.threads;
  l.uncapped_sources = proxies_of(s);
  l.max_connections = static_cast<std::size_t>(s.max_connections);
  l.max_unsent_bytes = static_cast<std::size_t>(s.max_unsent_mib) << 20;
  l.head_timeout = std::chrono::seconds(s.head_timeout_seconds);
  l.idle_timeout = std::chrono::seconds(s.idle_timeout_seconds);
  return l;
}

// The routes that may compute a password hash: they run on `--max-hashes`
// threads of their own, which bounds the hashes (and their memory) at once,
// each client in turn (an IPv6 client by its /64, as the limits on guessing
// count it), so a flood of guesses neither holds the workers of the other
// routes nor keeps a single client waiting behind all of it. No other route
// computes a hash.
const std::vector<std::string> kHashingRoutes = {"/auth/register", "/auth/login", "/auth/recover",
                                                 "/auth/reset-password"};

// The routes that wait for another service (Google's token endpoint, up to
// its time-out): on threads of their own, so that an endpoint slow to answer
// holds none of the workers; each client (its address, as above) has a few
// of them waiting or running at once, so one client cannot take the lane
// from the others either.
const std::vector<std::string> kOutsideRoutes = {"/auth/google"};
constexpr int kOutsideThreads = 8;
constexpr std::size_t kOutsidePerClient = 2;
// A status list of a megabyte (a full space's locks) takes about that much
// of a worker's memory, twice, while it is made: the devices whose last one
// was that long have theirs made this many at a time, each client in turn.
constexpr int kLongReplyThreads = 2;

}  // namespace

ControlServer::ControlServer(Settings settings, std::function<std::int64_t()> now)
    : settings_(std::move(settings)),
      db_(settings_.data_dir, settings_.threads + 2),
      keys_(load_server_keys(settings_)),
      sources_(settings_.max_failures, settings_.lockout_seconds, kMaxSources, settings_.max_invites),
      server_(http_limits(settings_)) {
  // Unknown e-mails are checked against this, so that a login costs the same
  // whether or not the address has an account.
  auto dummy = password_hash(random_token(16), {settings_.pwhash_ops, settings_.pwhash_mem});
  if (!dummy) throw DbError("argon2id sem memória");
  ctx_ =
      std::make_unique<Context>(Context{settings_, db_, "", now ? std::move(now) : unix_now, keys_, sources_, *dummy});
  {
    Conn conn = db_.acquire();
    if (db_.opened_version() == 1) upgrade_stored_secrets(*ctx_, conn);
    // What the limits on guessing knew when the service last stopped.
    sources_.load(conn, ctx_->now());
  }
  auto client = [ctx = ctx_.get()](const httplib::Request& req) { return source_key(client_address(*ctx, req)); };
  server_.add_lane(kHashingRoutes, settings_.max_hashes, client);
  // An address where someone signed in lately (the owner's home or office)
  // goes before the others: however many new addresses flood the hashing
  // threads, and however early they came, she waits for the hashes running.
  server_.set_lane_rank([ctx = ctx_.get()](const httplib::Request& req) {
    return ctx->sources.succeeded_within(client_address(*ctx, req), ctx->now(), kKnownSourceSeconds) ? 0 : 1;
  });
  server_.add_lane(kOutsideRoutes, kOutsideThreads, client, kOutsidePerClient,
                   "pedidos demais deste endereço esperando outro serviço; tente de novo em instantes");
  server_.add_lane(
      "GET", {"/status"},
      [ctx = ctx_.get()](const httplib::Request& req) {
        if (!ctx->long_status->any()) return false;
        std::string token = bearer_token(req);
        return !token.empty() && ctx->long_status->contains(sha256_hex(token));
      },
      kLongReplyThreads, client);
  server_.set_arrival_clock(ctx_->now);
  router_ = std::make_unique<Router>(server_, *ctx_);
  add_auth_routes(*router_);
  add_device_routes(*router_);
  add_space_routes(*router_);
  add_lock_routes(*router_);
  add_invite_link_routes(*router_);
}

ControlServer::~ControlServer() { stop(); }

bool ControlServer::bind() {
  port_ = server_.bind(settings_.listen_host, settings_.listen_port);
  if (port_ <= 0) return false;
  if (!settings_.listen_unix.empty() && !server_.bind_unix(settings_.listen_unix, kUnixSocketPeer)) return false;
  std::string host =
      settings_.listen_host.find(':') != std::string::npos ? "[" + settings_.listen_host + "]" : settings_.listen_host;
  ctx_->public_url =
      settings_.public_url.empty() ? "http://" + host + ":" + std::to_string(port_) : settings_.public_url;
  while (!ctx_->public_url.empty() && ctx_->public_url.back() == '/') ctx_->public_url.pop_back();
  return true;
}

bool ControlServer::run() {
  running_phase_ = true;
  if (stop_requested_) {
    finished_ = true;
    return true;
  }
  std::thread saver([this] { save_counts_periodically(); });
  bool ok = server_.run();
  {
    MutexLock lock(saver_mu_);
    saver_stop_ = true;
  }
  saver_cv_.notify_all();
  saver.join();
  // Every worker has returned: the counts are still.
  save_counts();
  finished_ = true;
  return ok;
}

void ControlServer::save_counts() {
  try {
    Conn conn = db_.acquire();
    sources_.save(conn, ctx_->now());
    if (save_failed_.exchange(false)) log_info("os limites de tentativas voltaram a ser guardados");
  } catch (const DbError& e) {
    if (!save_failed_.exchange(true)) {
      log_error(std::string("os limites de tentativas não foram guardados: ") + e.what());
    }
  }
}

void ControlServer::save_counts_periodically() {
  const auto period = std::chrono::seconds(settings_.save_counts_seconds);
  for (;;) {
    {
      MutexLock lock(saver_mu_);
      if (saver_cv_.wait_for(saver_mu_, period, [this]() REQUIRES(saver_mu_) { return saver_stop_; })) return;
    }
    save_counts();
  }
}

void ControlServer::stop() {
  stop_requested_ = true;
  while (running_phase_ && !finished_) {
    server_.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tovara::service
