/*
 * Keeps one running instance per user and identifier inside a private folder. acquire_instance
 * retries a non-blocking flock on the lock file. The winner binds the listening socket. A start
 * that loses connects to that socket, checks the peer's user id, sends kShowRequest and waits for
 * kShowAnswer. instance_dir chooses the folder: the runtime or shared temporary folder first, then
 * a cache folder, each made and checked by private_folder. socket_address reaches paths longer
 * than sun_path through an open folder descriptor, which must stay open until bind or connect
 * returns.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/atomic_file.h"

namespace tovara {
namespace {

// Pause between lock attempts while the holder does not answer; a 200 ms wait gives roughly four
// or five attempts.
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// One attempt may wait this long for each piece of the answer, so an attempt begun just before the
// deadline can run past it.
constexpr int kAnswerWaitMs = 5000;
// Each piece of a request gets at most this long, so a silent peer holds the event loop only
// briefly.
constexpr int kRequestWaitMs = 1000;

Error os_error(std::string what) { return Error(os_error_text(errno)).context(std::move(what)); }

// A socket's address holds at most 107 bytes of path. A longer one (the
// folder of the user's cache under a deep home) is reached through its
// folder, opened here, as /proc/self/fd/<n>/<name>: the same socket in the
// same folder of the user's own, named short. The folder stays open while
// the address is used.
struct SocketAddress {
  sockaddr_un addr{};
  // Empty when the path fits in sun_path as it is; otherwise it owns the folder descriptor named
  // in the /proc path.
  UniqueFd folder;
};

Result<SocketAddress> socket_address(const std::filesystem::path& path) {
  SocketAddress out;
  out.addr.sun_family = AF_UNIX;
  std::string p = path.native();
  // The path and its terminating NUL must both fit in sun_path, hence >= rather than >.
  if (p.size() >= sizeof out.addr.sun_path) {
    std::filesystem::path folder = path.parent_path();
    // O_PATH opens the folder only as a handle for the /proc path; O_NOFOLLOW refuses a link as
    // its last component.
    out.folder = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!out.folder) return os_error("abrir " + quoted_path(folder));
    p = "/proc/self/fd/" + std::to_string(out.folder.get()) + "/" + path.filename().native();
    // The short form is still too long when the file name itself is long, and that is reported
    // rather than cut.
    if (p.size() >= sizeof out.addr.sun_path) return Error("caminho longo demais para um socket: " + path.native());
  }
  std::memcpy(out.addr.sun_path, p.c_str(), p.size() + 1);
  return out;
}

// Compares the user id the kernel recorded for the other end; a failed query counts as another
// user.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Reads up to `max` bytes, waiting at most `wait_ms` for each piece, until
// `expected` bytes have arrived or the peer stops.
std::string read_some(int fd, size_t expected, int wait_ms) {
  std::string got;
  char buf[64];
  while (got.size() < expected) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error ends the loop with what has arrived, so the caller gets a short
    // string and its comparison fails.
    if (::poll(&p, 1, wait_ms) <= 0) break;
    // Asks only for what is still missing, so no byte after the expected message is consumed.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, expected - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<UniqueFd> listen_on(const std::filesystem::path& path) {
  // Made before the unlink and bind, since a long path is bound through the folder descriptor
  // opened here.
  SocketAddress address = TRY(socket_address(path));
  // The lock is ours, so whatever sits at the path was left by an instance
  // that is gone.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error("remover socket antigo");
  // Non-blocking so that accept_show_request returns at once when nothing waits, instead of
  // stalling the event loop.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return os_error("socket");
  // bind fails when any file already sits at the path, which is why the leftover socket was
  // removed first.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address.addr), sizeof address.addr) != 0) return os_error("bind");
  if (::listen(fd.get(), 8) != 0) return os_error("listen");
  return fd;
}

// One attempt to reach the running instance. True when it answered.
bool ask_to_show(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address.ok()) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address->addr), sizeof address->addr) != 0) return false;
  // Nothing is sent to a socket whose process belongs to another user.
  if (!peer_is_us(fd.get())) return false;
  if (!write_all(fd.get(), kShowRequest)) return false;
  return read_some(fd.get(), kShowAnswer.size(), kAnswerWaitMs) == kShowAnswer;
}

}  // namespace

Status check_private_dir(const std::filesystem::path& dir, uid_t uid) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link at the name is seen as a link and fails the folder
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return os_error("pasta de instância " + quoted_path(dir));
  if (!S_ISDIR(st.st_mode)) return Error("pasta de instância não é uma pasta: " + quoted_path(dir));
  if (st.st_uid != uid) return Error("pasta de instância de outro usuário: " + quoted_path(dir));
  // Any group or other permission bit fails: 0700 passes, 0755 does not.
  if ((st.st_mode & 077) != 0) return Error("pasta de instância aberta a outros usuários: " + quoted_path(dir));
  return ok_status();
}

namespace {

// Makes `dir` (0700) when missing and checks that it is a private folder of ours.
Status private_folder(const std::filesystem::path& dir) {
  // An existing entry is let through to the check, which is what rejects a file, link or foreign
  // folder at that name.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return os_error("criar " + quoted_path(dir));
  return check_private_dir(dir, ::getuid());
}

// A folder under the user's cache folder, which nobody else can put anything into.
Result<std::filesystem::path> cache_instance_dir() {
  std::filesystem::path base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache && cache[0] == '/') base = cache;
  else if (home && home[0] == '/') base = std::filesystem::path(home) / ".cache";
  else return Error("sem XDG_CACHE_HOME nem HOME para a pasta de instância");
  std::error_code ec;
  // Only these parent folders get default permissions; privacy is enforced on the instance folder
  // beneath them.
  std::filesystem::create_directories(base / "tovara", ec);
  if (ec) return Error(ec.message()).context("criar " + quoted_path(base / "tovara"));
  std::filesystem::path dir = base / "tovara" / "instance";
  TRY(private_folder(dir));
  return dir;
}

}  // namespace

Result<std::filesystem::path> instance_dir(const std::filesystem::path& shared_tmp) {
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    dir = std::filesystem::path(runtime) / "tovara";
  } else {
    dir = shared_tmp / ("tovara-" + std::to_string(::getuid()));
  }
  Status first = private_folder(dir);
  if (first.ok()) return dir;
  auto fallback = cache_instance_dir();
  // When both folders fail, the first folder's error is returned, not the cache folder's.
  if (!fallback.ok()) return first.error();
  return fallback;
}

InstanceGuard::~InstanceGuard() {
  // Runs before the members are destroyed, so the socket file goes while the lock is still held
  // and no next first start can have bound a new socket there yet.
  if (listener_) ::unlink(socket_path_.c_str());
}

bool InstanceGuard::accept_show_request() const {
  // On the non-blocking listener accept4 fails at once when no connection waits, giving false.
  UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return false;
  if (!peer_is_us(conn.get())) return false;
  if (read_some(conn.get(), kShowRequest.size(), kRequestWaitMs) != kShowRequest) return false;
  // The send result is ignored: a valid request counts as shown even if the peer has already gone.
  write_all(conn.get(), kShowAnswer);
  return true;
}

Result<std::variant<InstanceGuard, HandedOver>> acquire_instance(const std::filesystem::path& dir,
                                                                 const std::string& identifier,
                                                                 std::chrono::milliseconds wait) {
  // The folder is checked again here, so a folder from any source must meet the same rule.
  TRY(check_private_dir(dir, ::getuid()));
  std::filesystem::path lock_path = dir / (identifier + ".lock");
  std::filesystem::path socket_path = dir / (identifier + ".sock");
  // The lock file is made once and never removed; only the flock held on it marks the holder.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return os_error("abrir " + quoted_path(lock_path));

  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The flock belongs to this open file description and is released when it closes, including
    // when the process is killed.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // Binding only after winning the lock is what lets listen_on remove whatever sits at the
      // socket path.
      UniqueFd listener = TRY(listen_on(socket_path));
      return std::variant<InstanceGuard, HandedOver>(std::in_place_type<InstanceGuard>, std::move(lock),
                                                     std::move(listener), socket_path);
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return os_error("flock " + quoted_path(lock_path));
    if (ask_to_show(socket_path)) return std::variant<InstanceGuard, HandedOver>(HandedOver{});
    // The deadline is checked after each attempt, so at least one request is always tried.
    if (std::chrono::steady_clock::now() >= deadline) return Error("a instância em execução não responde");
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace tovara
