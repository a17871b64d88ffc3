// One running instance per user and application identifier.
//
// The first start takes an exclusive flock on "<id>.lock" and listens on the
// Unix socket "<id>.sock", both in a folder of the user's own with mode 0700
// ($XDG_RUNTIME_DIR/tovara, or /tmp/tovara-<uid> without a runtime folder).
// A later start finds the lock taken, connects to the socket, asks the
// running instance to show its window and ends. The lock is the truth: a
// socket left behind by a killed instance is replaced by the next first
// start, and neither side talks to a peer of another user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace tovara {

// What a second start sends, and the running instance's answer.
inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShowAnswer = "ok\n";

// How long a second start tries to reach a first one that holds the lock
// but is not listening yet (it is still starting).
inline constexpr std::chrono::seconds kHandOverWait{10};

// The guard's folder: $XDG_RUNTIME_DIR/tovara when XDG_RUNTIME_DIR is an
// absolute path, else <shared_tmp>/tovara-<uid>. Created 0700 when missing;
// an existing folder must be a real folder (not a link) owned by this user
// with no access for anyone else. When it is not (another user may have
// put a file, a link or a folder of theirs at that name in the shared
// folder), the guard uses tovara/instance in $XDG_CACHE_HOME (or
// ~/.cache), a folder of the user's own, instead. A socket path there
// longer than a socket address holds (a deep home) is still used: it is
// reached through its open folder (/proc/self/fd/<n>/<name>).
Result<std::filesystem::path> instance_dir(const std::filesystem::path& shared_tmp = "/tmp");

// Checks a folder as instance_dir() does (owner `uid`, mode 0700, no link).
Status check_private_dir(const std::filesystem::path& dir, uid_t uid);

// The first instance's side: holds the lock and the listening socket for
// the life of the object.
class InstanceGuard {
 public:
  InstanceGuard(UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path)
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {}
  InstanceGuard(InstanceGuard&&) noexcept = default;
  InstanceGuard& operator=(InstanceGuard&&) noexcept = default;
  ~InstanceGuard();

  // The listening socket (non-blocking), for the event loop to watch.
  int listen_fd() const { return listener_.get(); }
  // Takes one waiting connection and reads its request. True when a peer
  // of this user asked to show the window (it has been answered); false for
  // nothing waiting, another user's peer, or anything else it sent.
  bool accept_show_request() const;

 private:
  UniqueFd lock_;
  UniqueFd listener_;
  std::filesystem::path socket_path_;
};

// The second start's outcome: the running instance was asked to show itself.
struct HandedOver {};

// Takes the guard for `identifier` in `dir`, or hands over to the instance
// that holds it. Fails when the folder cannot be used, or when the running
// instance holds the lock but cannot be reached within `wait`.
Result<std::variant<InstanceGuard, HandedOver>> acquire_instance(const std::filesystem::path& dir,
                                                                 const std::string& identifier,
                                                                 std::chrono::milliseconds wait = kHandOverWait);

}  // namespace tovara
