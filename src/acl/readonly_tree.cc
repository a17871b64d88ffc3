#include "acl/readonly_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/current_user.h"
#include "platform/unique_fd.h"

namespace tovara {
namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool user_exists(const std::string& name) {
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) return true;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found;
}

// One entry opened without following a link, so that what is changed is the
// entry that was looked at. Entries the user may not read (a regular file
// without a read bit) are handled by path after an lstat.
class Entry {
 public:
  explicit Entry(const std::filesystem::path& path) : path_(path) {
    // Look first: only folders and regular files are ever opened (opening a
    // device or a FIFO could have effects of its own).
    if (::lstat(path.c_str(), &st_) != 0) {
      lookup_errno_ = errno;
      return;
    }
    if (!handled_kind()) return;
    fd_.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd_) {
      // A file the user may not read: changed by path (it is no link).
      if (errno == EACCES) return;
      lookup_errno_ = errno;
      return;
    }
    struct stat now;
    if (::fstat(fd_.get(), &now) != 0) {
      lookup_errno_ = errno;
    } else if (now.st_dev != st_.st_dev || now.st_ino != st_.st_ino) {
      lookup_errno_ = EAGAIN;  // replaced between the look and the open
    }
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // errno of the failed look-up, 0 when the entry was found.
  int lookup_errno() const { return lookup_errno_; }
  const struct stat& st() const { return st_; }
  bool handled_kind() const { return S_ISDIR(st_.st_mode) || S_ISREG(st_.st_mode); }

  // Remembered mode: none when the attribute is absent; errno otherwise.
  std::optional<mode_t> remembered(int& err) const {
    char buf[32];
    ssize_t n = fd_ ? ::fgetxattr(fd_.get(), kReadonlyModeXattr, buf, sizeof buf - 1)
                    : ::lgetxattr(path_.c_str(), kReadonlyModeXattr, buf, sizeof buf - 1);
    if (n < 0) {
      err = (errno == ENODATA) ? 0 : errno;
      return std::nullopt;
    }
    buf[n] = '\0';
    char* end = nullptr;
    unsigned long v = std::strtoul(buf, &end, 8);
    if (n == 0 || *end != '\0' || v > 07777) {
      err = EINVAL;
      return std::nullopt;
    }
    err = 0;
    return static_cast<mode_t>(v);
  }
  int remember(mode_t mode) const {
    char buf[16];
    int len = std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    int rc = fd_ ? ::fsetxattr(fd_.get(), kReadonlyModeXattr, buf, static_cast<size_t>(len), 0)
                 : ::lsetxattr(path_.c_str(), kReadonlyModeXattr, buf, static_cast<size_t>(len), 0);
    return rc == 0 ? 0 : errno;
  }
  int forget() const {
    int rc = fd_ ? ::fremovexattr(fd_.get(), kReadonlyModeXattr) : ::lremovexattr(path_.c_str(), kReadonlyModeXattr);
    return (rc == 0 || errno == ENODATA) ? 0 : errno;
  }
  int set_mode(mode_t mode) const {
    int rc;
    if (fd_) {
      rc = ::fchmod(fd_.get(), mode & 07777);
    } else {
      // Looked at with lstat and not a link: chmod by path.
      rc = ::chmod(path_.c_str(), mode & 07777);
    }
    return rc == 0 ? 0 : errno;
  }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  int lookup_errno_ = 0;
  struct stat st_ {};
};

// A walk over a whole tree that goes on after a failed entry and reports
// only the failures.
struct Walk {
  long done = 0;
  long failed = 0;
  std::string output;

  void fail(const std::filesystem::path& path, int err) {
    ++failed;
    output += path.string() + ": " + os_error_text(err) + "\n";
  }
  void succeed(const std::filesystem::path&) { ++done; }
};

// Visits the entry, then everything below it; links are not followed.
void visit(Walk& walk, const std::filesystem::path& path, const std::function<int(const Entry&)>& apply) {
  bool is_dir = false;
  {
    Entry entry(path);
    if (int err = entry.lookup_errno()) {
      walk.fail(path, err);
      return;
    }
    if (S_ISLNK(entry.st().st_mode) || !entry.handled_kind()) return;
    is_dir = S_ISDIR(entry.st().st_mode);
    if (int err = apply(entry)) {
      walk.fail(path, err);
    } else {
      walk.succeed(path);
    }
  }
  if (!is_dir) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec), end;
  if (ec) {
    walk.fail(path, ec.value());
    return;
  }
  std::vector<std::filesystem::path> children;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    children.push_back(it->path());
  }
  if (ec) walk.fail(path, ec.value());
  for (const auto& child : children) visit(walk, child, apply);
}

// The remembered mode. Reading the attribute needs the read bit, which a
// write-only entry lacks: its owner lends it for the look, and the mode is
// put back as it was.
std::optional<mode_t> remembered_mode(const Entry& entry, int& err) {
  std::optional<mode_t> kept = entry.remembered(err);
  if (err == EACCES && entry.st().st_uid == ::geteuid()) {
    mode_t now = entry.st().st_mode & 07777;
    if (entry.set_mode(now | S_IRUSR) == 0) {
      kept = entry.remembered(err);
      (void)entry.set_mode(now);
    }
  }
  return kept;
}

int deny_entry(const Entry& entry) {
  mode_t mode = entry.st().st_mode & 07777;
  int err = 0;
  std::optional<mode_t> kept = remembered_mode(entry, err);
  if (err && err != EINVAL) return err;
  if (!kept) {
    // Nothing to take away and nothing to give back later.
    if ((mode & kWriteBits) == 0) return 0;
    if (int e = entry.remember(mode)) return e;
  }
  if ((mode & kWriteBits) == 0) return 0;
  return entry.set_mode(mode & ~kWriteBits);
}

int restore_entry(const Entry& entry) {
  int err = 0;
  std::optional<mode_t> kept = remembered_mode(entry, err);
  if (err) return err;
  if (!kept) return 0;  // not ours: left alone
  // The mode first: without its write bit back the attribute cannot be
  // removed by a user other than root.
  if (int e = entry.set_mode(*kept)) return e;
  return entry.forget();
}

class LinuxReadonlyTree final : public ReadonlyTree {
 public:
  Result<ReadonlyTreeOutcome> deny_write(const std::filesystem::path& folder, const std::string& user) override {
    return walk_tree(folder, user, deny_entry);
  }
  Result<ReadonlyTreeOutcome> restore(const std::filesystem::path& folder, const std::string& user) override {
    return walk_tree(folder, user, restore_entry);
  }
  Result<std::string> current_user() override { return current_user_name(); }

 private:
  static ReadonlyTreeOutcome invalid(std::string text) { return {87, text + "\n"}; }

  static Result<ReadonlyTreeOutcome> walk_tree(const std::filesystem::path& folder, const std::string& user,
                                               int (*apply)(const Entry&)) {
    if (!user_exists(user)) return invalid("usuário desconhecido: " + user);
    if (folder.empty()) return invalid("caminho vazio");
    Walk walk;
    visit(walk, folder, apply);
    ReadonlyTreeOutcome out;
    out.output = std::move(walk.output);
    if (walk.failed > 0) {
      out.status = 1;
      out.output += std::to_string(walk.done) + " entradas processadas; falha em " + std::to_string(walk.failed) + "\n";
    }
    return out;
  }
};

}  // namespace

bool carries_read_only_mark(const std::filesystem::path& entry) {
  return ::lgetxattr(entry.c_str(), kReadonlyModeXattr, nullptr, 0) >= 0;
}

std::shared_ptr<ReadonlyTree> system_readonly_tree() {
  static const std::shared_ptr<ReadonlyTree> tree = std::make_shared<LinuxReadonlyTree>();
  return tree;
}

}  // namespace tovara
