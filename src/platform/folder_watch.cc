#include "platform/folder_watch.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <system_error>
#include <unordered_map>

#include "platform/unique_fd.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

// What a watched folder reports: everything that changes a name or content
// below it, and its own removal.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR;

constexpr size_t kReadBuffer = 64 * 1024;

// Events that change a name or content; an event with none of these (and
// IN_ATTRIB) changed only attributes.
constexpr uint32_t kContentMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

std::string errno_text(int err) { return std::generic_category().message(err); }

class InotifyWatch final : public FolderWatch {
 public:
  InotifyWatch(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  Status watch_recursive(const fs::path& root) override {
    std::string top = root.lexically_normal().string();
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    // The root itself may be reached through a link; folders below it are
    // never followed through links, so a loop of links cannot trap the walk.
    int wd = ::inotify_add_watch(fd_.get(), top.c_str(), kFolderMask);
    if (wd < 0) {
      int err = errno;
      if (err == ENOSPC) return Error(kLimitText).context("vigiar " + top);
      return Error(errno_text(err)).context("vigiar " + top);
    }
    remember(wd, top);
    roots_.push_back(top);
    return add_below(top);
  }

  WatchEvent wait(std::chrono::milliseconds timeout) override {
    if (closed_) return closed_event();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        closed_ = true;
        return closed_event();
      }
      if (n == 0) return WatchEvent{};
      const pollfd& p = fds[0];
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        closed_ = true;
        return closed_event();
      }
      const bool woken = (fds[1].revents & POLLIN) != 0;
      if (woken) {
        uint64_t count = 0;
        (void)!::read(wake_fd_.get(), &count, sizeof count);
      }
      if (!(p.revents & POLLIN)) {
        if (woken) return WatchEvent{};
        continue;
      }
      WatchEvent ev = read_batch();
      if (ev.kind == WatchEvent::Kind::kChange && ev.paths.empty() && !ev.overflow) {
        // Only bookkeeping events (a watch ended): keep waiting.
        if (woken || std::chrono::steady_clock::now() >= deadline) return WatchEvent{};
        continue;
      }
      return ev;
    }
  }

  void wake() override {
    const uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }

  size_t watched_folders() const override { return dir_of_wd_.size(); }

 private:
  static constexpr const char* kLimitText =
      "limite de pastas vigiadas do sistema atingido (fs.inotify.max_user_watches)";

  static WatchEvent closed_event() {
    WatchEvent e;
    e.kind = WatchEvent::Kind::kClosed;
    return e;
  }

  // A folder seen again under a new name (it was moved) keeps its watch
  // and takes the new name.
  void remember(int wd, const std::string& dir) { dir_of_wd_[wd] = dir; }

  void forget(int wd) { dir_of_wd_.erase(wd); }

  // Drops the watches of `dir` and every folder below it (it was moved away;
  // if it was moved to another place in the tree it is watched again there).
  // Moves of folders are rare, so a walk over every watch is cheaper than a
  // second index of all the paths.
  void forget_tree(const std::string& dir) {
    const std::string prefix = dir + "/";
    for (auto it = dir_of_wd_.begin(); it != dir_of_wd_.end();) {
      if (it->second == dir || it->second.starts_with(prefix)) {
        ::inotify_rm_watch(fd_.get(), it->first);
        it = dir_of_wd_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Watches every folder below `top` (not `top` itself).
  Status add_below(const std::string& top) {
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        // Links are not followed below a root.
        if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
        std::string sub = it->path().string();
        int wd = ::inotify_add_watch(fd_.get(), sub.c_str(), kFolderMask | IN_DONT_FOLLOW);
        if (wd < 0) {
          if (errno == ENOSPC) return Error(kLimitText).context("vigiar " + sub);
          continue;  // gone meanwhile, or no access: skipped
        }
        remember(wd, sub);
        stack.push_back(std::move(sub));
      }
    }
    return ok_status();
  }

  void add_tree(const std::string& dir, WatchEvent& ev) {
    int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kFolderMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      if (errno == ENOSPC) ev.error = Error(kLimitText).context("vigiar " + dir).text();
      return;
    }
    remember(wd, dir);
    Status st = add_below(dir);
    if (!st.ok()) ev.error = st.error().text();
  }

  WatchEvent read_batch() {
    WatchEvent ev;
    ev.kind = WatchEvent::Kind::kChange;
    std::unordered_map<std::string, size_t> seen;  // path → its place in ev.paths
    auto add_path = [&](const std::string& p, bool attributes) {
      auto [it, added] = seen.emplace(p, ev.paths.size());
      if (added) {
        ev.paths.emplace_back(p);
        ev.attributes_only.push_back(attributes);
      } else if (!attributes) {
        ev.attributes_only[it->second] = false;
      }
    };
    alignas(inotify_event) static thread_local char buf[kReadBuffer];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        closed_ = true;
        break;
      }
      if (n == 0) {
        closed_ = true;
        break;
      }
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          ev.overflow = true;
          continue;
        }
        auto it = dir_of_wd_.find(e->wd);
        if (it == dir_of_wd_.end()) continue;  // a watch that was dropped
        if (e->mask & IN_IGNORED) {
          forget(e->wd);
          continue;
        }
        std::string full = it->second;
        if (e->len > 0 && e->name[0] != '\0') full += "/" + std::string(e->name);
        if (e->mask & IN_ISDIR) {
          if (e->mask & IN_MOVED_FROM) forget_tree(full);
          if (e->mask & (IN_CREATE | IN_MOVED_TO)) add_tree(full, ev);
        }
        add_path(full, (e->mask & kContentMask) == 0);
      }
    }
    if (ev.overflow) {
      // Events were lost: the whole of every root counts as changed, and
      // folders created meanwhile are watched now.
      for (const auto& r : roots_) {
        add_path(r, false);
        Status st = add_below(r);
        if (!st.ok()) ev.error = st.error().text();
      }
    }
    if (!ev.error.empty() && ev.paths.empty()) ev.kind = WatchEvent::Kind::kError;
    if (closed_ && ev.paths.empty()) return closed_event();
    return ev;
  }

  UniqueFd fd_;
  UniqueFd wake_fd_;  // an eventfd that wake() makes readable
  bool closed_ = false;
  std::vector<std::string> roots_;
  std::unordered_map<int, std::string> dir_of_wd_;
};

}  // namespace

Result<std::unique_ptr<FolderWatch>> create_folder_watch() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error(errno_text(errno)).context("inotify");
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    int err = errno;
    ::close(fd);
    return Error(errno_text(err)).context("eventfd");
  }
  return std::unique_ptr<FolderWatch>(std::make_unique<InotifyWatch>(fd, wake_fd));
}

}  // namespace tovara
