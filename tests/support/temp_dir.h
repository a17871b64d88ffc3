// A temporary folder for one test: unique, created at construction and
// removed with everything inside at destruction. Trees that a test made
// read-only are made writable again before removal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tovara::test {

class TempDir {
 public:
  // Creates $TMPDIR/<prefix>XXXXXX (or /tmp when TMPDIR is unset).
  explicit TempDir(std::string_view prefix = "tovara-test-");
  ~TempDir();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view child) const { return path_ / child; }

  // Creates a sub-folder (and its parents) and returns its path.
  std::filesystem::path make_dir(std::string_view relative) const;
  // Writes a file (creating its parents) and returns its path.
  std::filesystem::path write_file(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Gives every entry below (and including) root its owner write bit back, so
// that the tree can be removed; never follows symbolic links.
void make_tree_writable(const std::filesystem::path& root);

// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_file(const std::filesystem::path& file);

}  // namespace tovara::test
