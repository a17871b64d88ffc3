// tovara-test-nasfs: a folder mounted through FUSE as a NAS share shows it
// (an SMB share, a router's USB disk), for the tests that sync against one.
// Every call passes through to a backing folder; switches add what such a
// share does that the machine's own file systems do not:
//
//   --case-insensitive   names are looked up without regard to case and keep
//                        the case they were made with ("foto.jpg" opens
//                        "Foto.jpg"; two names that differ only in case
//                        cannot both exist)
//   --refuse-names=ERR   a new name holding one of : * ? " < > | or ending in
//                        a dot or a blank is refused with ERR (EPERM or
//                        EINVAL), as a Windows share refuses it
//   --mtime-2s           file times are kept to 2 s (rounded down), as FAT
//                        keeps them
//   --own-mtimes         a time set on a file is ignored: the file keeps the
//                        time of its last write, as some NAS servers do
//   --refuse-times       setting a file's time is refused (EPERM), as a
//                        share of files its user does not own refuses it
//
//   tovara-test-nasfs [SWITCHES] BACKING MOUNTPOINT [-f] [FUSE OPTIONS]
//
// Runs until unmounted (fusermount3 -u MOUNTPOINT) or sent SIGTERM.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
  std::string backing;
  bool case_insensitive = false;
  int refuse_errno = 0;  // 0: every name is taken
  bool mtime_2s = false;
  bool own_mtimes = false;
  bool refuse_times = false;
};
Options g;

// Lower case of a UTF-8 name, code point by code point (what a share's
// case-insensitive compare folds; invalid bytes stay as they are).
std::string fold(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t j = 1; j < n; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3f);
    cp = static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp)));
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
    i += n;
  }
  return out;
}

// The entry of `dir` that `name` stands for: the name itself when it exists,
// else (case-insensitive) the one that differs from it only in case, else
// the name itself (a new entry).
std::string entry_in(const std::string& dir, const std::string& name) {
  struct stat st {};
  std::string exact = dir + "/" + name;
  if (!g.case_insensitive || ::lstat(exact.c_str(), &st) == 0) return exact;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return exact;
  const std::string want = fold(name);
  std::string found = exact;
  while (dirent* e = ::readdir(d)) {
    if (fold(e->d_name) == want) {
      found = dir + "/" + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The backing path of a path of the mount, each part found as entry_in does.
std::string backing(const char* path) {
  std::string out = g.backing;
  std::string_view p(path);
  while (!p.empty()) {
    size_t start = p.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    p.remove_prefix(start);
    size_t end = p.find('/');
    std::string part(p.substr(0, end));
    out = entry_in(out, part);
    p.remove_prefix(end == std::string_view::npos ? p.size() : end);
  }
  return out;
}

// Whether a new name is refused: a character a Windows share cannot hold,
// or a dot or blank at its end.
bool refused(const char* path) {
  if (g.refuse_errno == 0) return false;
  std::string_view name(path);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty()) return false;
  if (name.find_first_of(":*?\"<>|") != std::string_view::npos) return true;
  return name.back() == '.' || name.back() == ' ';
}

void keep_coarse(struct stat* st) {
  if (!g.mtime_2s) return;
  st->st_mtim.tv_sec -= st->st_mtim.tv_sec % 2;
  st->st_mtim.tv_nsec = 0;
}

int err(int r) { return r < 0 ? -errno : r; }

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  int r = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(backing(path).c_str(), st);
  if (r < 0) return -errno;
  keep_coarse(st);
  return 0;
}

int op_readlink(const char* path, char* buf, size_t size) {
  ssize_t n = ::readlink(backing(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* d = ::opendir(backing(path).c_str());
  if (!d) return -errno;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(e->d_type) << 12;
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(d);
  return 0;
}

int op_mkdir(const char* path, mode_t mode) {
  if (refused(path)) return -g.refuse_errno;
  return err(::mkdir(backing(path).c_str(), mode));
}

int op_unlink(const char* path) { return err(::unlink(backing(path).c_str())); }
int op_rmdir(const char* path) { return err(::rmdir(backing(path).c_str())); }

int op_symlink(const char* target, const char* path) {
  if (refused(path)) return -g.refuse_errno;
  return err(::symlink(target, backing(path).c_str()));
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  if (refused(to)) return -g.refuse_errno;
  if (flags) return -EINVAL;
  std::string src = backing(from), dst = backing(to);
  // A new case of the same entry: the name as given.
  if (g.case_insensitive && src == dst) {
    std::string_view name(to);
    name.remove_prefix(name.rfind('/') + 1);
    dst = src.substr(0, src.rfind('/') + 1) + std::string(name);
  }
  return err(::rename(src.c_str(), dst.c_str()));
}

int op_link(const char* from, const char* to) {
  if (refused(to)) return -g.refuse_errno;
  return err(::link(backing(from).c_str(), backing(to).c_str()));
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return err(fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::chmod(backing(path).c_str(), mode));
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return err(fi ? ::fchown(static_cast<int>(fi->fh), uid, gid) : ::lchown(backing(path).c_str(), uid, gid));
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  return err(fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(backing(path).c_str(), size));
}

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (g.own_mtimes) return 0;
  if (g.refuse_times) return -EPERM;
  struct timespec t[2] = {tv[0], tv[1]};
  if (g.mtime_2s && t[1].tv_nsec != UTIME_NOW && t[1].tv_nsec != UTIME_OMIT) {
    t[1].tv_sec -= t[1].tv_sec % 2;
    t[1].tv_nsec = 0;
  }
  if (fi) return err(::futimens(static_cast<int>(fi->fh), t));
  return err(::utimensat(AT_FDCWD, backing(path).c_str(), t, AT_SYMLINK_NOFOLLOW));
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (refused(path)) return -g.refuse_errno;
  int fd = ::open(backing(path).c_str(), fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
  int fd = ::open(backing(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_statfs(const char*, struct statvfs* st) { return err(::statvfs(g.backing.c_str(), st)); }

int op_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int op_fsync(const char*, int datasync, fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  return err(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

int op_access(const char* path, int mask) { return err(::access(backing(path).c_str(), mask)); }

void* op_init(fuse_conn_info*, fuse_config* cfg) {
  // Every lookup goes to the backing folder: a name found by another case
  // must not be cached under the case it was asked for.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  // A name removed is gone at once, as on a share: a file whose last close
  // the kernel has not yet passed on is not kept as a hidden file, which
  // would keep its folder from being removed.
  cfg->hard_remove = 1;
  return nullptr;
}

int usage() {
  fprintf(stderr,
          "usage: tovara-test-nasfs [--case-insensitive] [--refuse-names=EPERM|EINVAL] [--mtime-2s] [--own-mtimes] "
          "[--refuse-times] "
          "BACKING MOUNTPOINT [FUSE OPTIONS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<char*> fuse_args = {argv[0]};
  std::vector<std::string> plain;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--case-insensitive") {
      g.case_insensitive = true;
    } else if (a == "--refuse-names=EPERM") {
      g.refuse_errno = EPERM;
    } else if (a == "--refuse-names=EINVAL") {
      g.refuse_errno = EINVAL;
    } else if (a == "--mtime-2s") {
      g.mtime_2s = true;
    } else if (a == "--own-mtimes") {
      g.own_mtimes = true;
    } else if (a == "--refuse-times") {
      g.refuse_times = true;
    } else if (a.starts_with("--")) {
      return usage();
    } else if (g.backing.empty() && !a.starts_with("-")) {
      char real[PATH_MAX];
      if (!::realpath(argv[i], real)) {
        fprintf(stderr, "tovara-test-nasfs: %s: %s\n", argv[i], strerror(errno));
        return 1;
      }
      g.backing = real;
    } else {
      fuse_args.push_back(argv[i]);
    }
  }
  if (g.backing.empty() || fuse_args.size() < 2) return usage();

  fuse_operations ops{};
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.truncate = op_truncate;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.statfs = op_statfs;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.readdir = op_readdir;
  ops.init = op_init;
  ops.access = op_access;
  ops.create = op_create;
  ops.utimens = op_utimens;
  return fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(), &ops, nullptr);
}
