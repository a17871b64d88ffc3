/*
 * Implements TempDir over mkdtemp. Whichever object holds the path removes the whole tree on
 * destruction or move assignment, after make_tree_writable restores owner permissions; a
 * moved-from TempDir has an empty path and removes nothing. read_file and write_file are throwing
 * whole-file helpers that the other test supports use.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tovara::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  fs::path base = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so it needs a writable NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::error_code(errno, std::generic_category()).message());
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  make_tree_writable(path_);
  // Removal failures are swallowed through ec, not thrown from the destructor.
  fs::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder this object held is removed before it takes the other's.
    if (!path_.empty()) {
      std::error_code ec;
      make_tree_writable(path_);
      fs::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

fs::path TempDir::make_dir(std::string_view relative) const {
  fs::path p = path_ / relative;
  fs::create_directories(p);
  return p;
}

fs::path TempDir::write_file(std::string_view relative, std::string_view content) const {
  fs::path p = path_ / relative;
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Checked again after writing, since a write error such as a full disk shows only then.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

void make_tree_writable(const fs::path& root) {
  struct stat st {};
  // Symbolic links are neither changed nor followed, so nothing outside the tree is touched; an
  // entry whose lstat fails is skipped.
  if (lstat(root.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  // Folders need write and search permission before their entries can be
  // listed and removed.
  mode_t want = st.st_mode | S_IWUSR | S_IRUSR | (S_ISDIR(st.st_mode) ? S_IXUSR : 0);
  // chmod runs only when a bit is missing, masked to the permission and special bits.
  if (want != st.st_mode) chmod(root.c_str(), want & 07777);
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  // A folder's own bits are fixed before it is listed; a listing error quietly ends that folder's
  // walk.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    make_tree_writable(it->path());
  }
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tovara::test
