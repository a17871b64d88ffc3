#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

using test::mode_of;

size_t entries_in(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(AtomicFile, WritesReplacesAndLeavesNoTemporaryFiles) {
  test::TempDir tmp;
  fs::path file = tmp / "spaces.json";
  ASSERT_TRUE(write_file_atomic(file, "{\n  \"a\": 1\n}").ok());
  EXPECT_EQ(*read_file(file), "{\n  \"a\": 1\n}");
  ASSERT_TRUE(write_file_atomic(file, "").ok());
  EXPECT_EQ(*read_file(file), "");
  std::string big(3 << 20, 'z');
  ASSERT_TRUE(write_file_atomic(file, big).ok());
  EXPECT_EQ(*read_file(file), big);
  EXPECT_EQ(entries_in(tmp.path()), 1u);
}

TEST(AtomicFile, ModeIsExactOrKeptFromTheReplacedFile) {
  test::TempDir tmp;
  mode_t old_umask = ::umask(0);
  fs::path secret = tmp / "device.token";
  ASSERT_TRUE(write_file_atomic(secret, "x", kSecretFileMode).ok());
  EXPECT_EQ(mode_of(secret), 0600u);

  fs::path plain = tmp / "readonly.json";
  ASSERT_TRUE(write_file_atomic(plain, "{}", 0640).ok());
  ASSERT_TRUE(write_file_atomic(plain, "{\"k\":1}").ok());
  EXPECT_EQ(mode_of(plain), 0640u);

  ::umask(022);
  fs::path fresh = tmp / "new.json";
  ASSERT_TRUE(write_file_atomic(fresh, "{}").ok());
  EXPECT_EQ(mode_of(fresh), 0644u);
  ::umask(old_umask);
}

TEST(AtomicFile, ReadersNeverSeeAPartialFile) {
  test::TempDir tmp;
  fs::path file = tmp / "state.json";
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(write_file_atomic(file, a).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = read_file(file);
      if (!r || (*r != a && *r != b)) ++bad;
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_file_atomic(file, i % 2 ? a : b).ok());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(AtomicFile, FailuresCarryTheSystemsMessage) {
  test::TempDir tmp;
  auto missing = read_file(tmp / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  auto none = read_file_if_exists(tmp / "nope");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(read_file_if_exists(tmp.path()).ok());  // a folder is no file

  auto no_dir = write_file_atomic(tmp / "no" / "such" / "f.json", "x");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tmp / "no"));

  // A folder standing where the file should go stays untouched.
  fs::create_directory(tmp / "taken");
  EXPECT_FALSE(write_file_atomic(tmp / "taken", "x").ok());
  EXPECT_TRUE(fs::is_directory(tmp / "taken"));
  EXPECT_EQ(entries_in(tmp.path()), 1u);
}

// The system's calls, each one noted as "call name" (the temporary file is
// "temp", the target "file", the folder "dir"); `failing` makes that call
// fail with EIO.
class RecordedCalls : public FileCalls {
 public:
  explicit RecordedCalls(fs::path target, std::string failing = "")
      : target_(std::move(target)), failing_(std::move(failing)) {}

  int open(const char* path, int flags, mode_t mode) const override {
    int fd = FileCalls::open(path, flags, mode);
    if (fd >= 0) names_[fd] = name_of(path);
    return fd;
  }
  int fchmod(int fd, mode_t mode) const override {
    return noted("fchmod", fd, [&] { return FileCalls::fchmod(fd, mode); });
  }
  ssize_t write(int fd, const void* data, size_t size) const override {
    return noted("write", fd, [&] { return FileCalls::write(fd, data, size); });
  }
  int fsync(int fd) const override {
    return noted("fsync", fd, [&] { return FileCalls::fsync(fd); });
  }
  int close(int fd) const override {
    return noted("close", fd, [&] { return FileCalls::close(fd); });
  }
  int rename(const char* from, const char* to) const override {
    seen_.push_back("rename " + name_of(from) + " " + name_of(to));
    return FileCalls::rename(from, to);
  }
  int unlink(const char* path) const override {
    seen_.push_back("unlink " + name_of(path));
    return FileCalls::unlink(path);
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  std::string name_of(const char* path) const {
    fs::path p(path);
    if (p == target_) return "file";
    if (p == target_.parent_path()) return "dir";
    return p.filename().string().starts_with("." + target_.filename().string() + ".tmp.") ? "temp" : p.string();
  }
  template <class F>
  auto noted(const std::string& call, int fd, F&& real) const -> decltype(real()) {
    std::string entry = call + " " + names_[fd];
    if (seen_.empty() || seen_.back() != entry) seen_.push_back(entry);  // repeated writes count once
    if (call == failing_) {
      errno = EIO;
      return -1;
    }
    return real();
  }

  fs::path target_;
  std::string failing_;
  mutable std::map<int, std::string> names_;
  mutable std::vector<std::string> seen_;
};

// A crash must find either the old content or the whole new one: the bytes
// are flushed before the new name is given to them, and the name before the
// write counts as done.
// A file read line by line gives the lines split_lines gives of its whole
// text, wherever the reads cut it.
TEST(AtomicFile, ReadLinesGivesTheLinesOfTheWholeText) {
  test::TempDir tmp;
  const std::string long_line(200000, 'x');                        // longer than one read
  const std::string across = std::string(65535, 'a') + "\r\nb\n";  // "\r" and "\n" in two reads
  const std::vector<std::string> texts = {
      "",
      "one",
      "one\n",
      "one\r\ntwo\r\n",
      "\n\nthree\n",
      "cr inside\r line\nlast without end\r",
      long_line + "\n" + long_line,
      across,
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(write_file_atomic(tmp / "f.txt", text).ok());
    std::vector<std::string> got;
    ASSERT_TRUE(read_lines(tmp / "f.txt", [&](std::string_view l) {
                  got.emplace_back(l);
                  return true;
                }).ok());
    std::vector<std::string> want;
    for (std::string_view l : split_lines(text)) want.emplace_back(l);
    EXPECT_EQ(got, want) << "text of " << text.size() << " bytes";
  }

  ASSERT_TRUE(write_file_atomic(tmp / "f.txt", "a\nb\nc\n").ok());
  std::vector<std::string> first_two;
  ASSERT_TRUE(read_lines(tmp / "f.txt", [&](std::string_view l) {
                first_two.emplace_back(l);
                return first_two.size() < 2;
              }).ok());
  EXPECT_EQ(first_two, (std::vector<std::string>{"a", "b"}));

  auto none = [](std::string_view) { return true; };
  Status missing = read_lines(tmp / "nope", none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(read_lines(tmp.path(), none).ok());  // a folder is no file
}

// A file that already holds the content is left as it is (same inode, no
// flush); any difference, in bytes, mode or kind, gets the atomic write.
TEST(AtomicFile, WriteIfChangedReplacesOnlyWhatDiffers) {
  test::TempDir tmp;
  const fs::path f = tmp / "gen.conf";
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(write_file_if_changed(f, "[a]\n", 0600).ok());
  EXPECT_EQ(*read_file(f), "[a]\n");
  const auto first = inode(f);
  ASSERT_TRUE(write_file_if_changed(f, "[a]\n", 0600).ok());
  EXPECT_EQ(inode(f), first);

  struct Case {
    const char* what;
    std::string content;
    std::optional<mode_t> mode;
  };
  const std::vector<Case> changes = {
      {"other bytes, same size", "[b]\n", 0600},
      {"a longer file", "[b]\n[c]\n", 0600},
      {"a shorter file", "[b]\n", 0600},
      {"the same bytes, other bits", "[b]\n", 0644},
  };
  for (const auto& c : changes) {
    const auto before = inode(f);
    ASSERT_TRUE(write_file_if_changed(f, c.content, c.mode).ok()) << c.what;
    EXPECT_NE(inode(f), before) << c.what;
    EXPECT_EQ(*read_file(f), c.content) << c.what;
    EXPECT_EQ(mode_of(f), *c.mode) << c.what;
  }

  // A link in the file's place is replaced, and what it points at untouched,
  // even when that holds the very content.
  ASSERT_TRUE(write_file_atomic(tmp / "target", "[b]\n", 0644).ok());
  fs::remove(f);
  fs::create_symlink(tmp / "target", f);
  ASSERT_TRUE(write_file_if_changed(f, "[b]\n", 0644).ok());
  EXPECT_FALSE(fs::is_symlink(f));
  EXPECT_EQ(*read_file(f), "[b]\n");
  EXPECT_EQ(*read_file(tmp / "target"), "[b]\n");
}

TEST(AtomicFile, BytesAreFlushedBeforeTheRename) {
  test::TempDir tmp;
  fs::path file = tmp / "spaces.json";
  RecordedCalls calls(file);
  ASSERT_TRUE(write_file_atomic(file, std::string(200000, 'x'), std::nullopt, calls).ok());
  EXPECT_EQ(calls.seen(), (std::vector<std::string>{"write temp", "fsync temp", "close temp", "rename temp file",
                                                    "fsync dir", "close dir"}));

  // A flush or a write that fails leaves the old file as it was and no
  // temporary file behind.
  for (const char* failing : {"fsync", "write", "close"}) {
    SCOPED_TRACE(failing);
    RecordedCalls broken(file, failing);
    Status st = write_file_atomic(file, "novo", std::nullopt, broken);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "Input/output error (os error 5)");
    EXPECT_EQ(*read_file(file), std::string(200000, 'x'));
    EXPECT_EQ(entries_in(tmp.path()), 1u);
    for (const auto& call : broken.seen()) EXPECT_FALSE(call.starts_with("rename")) << call;
  }
}

TEST(AtomicFile, CreateDirsGivesEachNewFolderTheMode) {
  test::TempDir tmp;
  mode_t old_umask = ::umask(077);
  fs::create_directory(tmp / "have");
  ::chmod((tmp / "have").c_str(), 0755);
  ASSERT_TRUE(create_dirs(tmp / "have" / "a" / "b", kPrivateDirMode).ok());
  EXPECT_EQ(mode_of(tmp / "have"), 0755u);  // existing folders are left alone
  EXPECT_EQ(mode_of(tmp / "have" / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "have" / "a" / "b"), 0700u);
  ASSERT_TRUE(create_dirs(tmp / "have" / "a" / "b").ok());  // again: nothing to do
  ASSERT_TRUE(create_dirs(tmp / "open", 0755).ok());
  EXPECT_EQ(mode_of(tmp / "open"), 0755u);  // not reduced by the umask
  ::umask(old_umask);

  tmp.write_file("file", "x");
  EXPECT_FALSE(create_dirs(tmp / "file" / "sub").ok());
}

TEST(AtomicFile, RemoveFileToleratesAMissingFile) {
  test::TempDir tmp;
  fs::path f = tmp.write_file("device.token", "x");
  EXPECT_TRUE(remove_file(f).ok());
  EXPECT_FALSE(fs::exists(f));
  EXPECT_TRUE(remove_file(f).ok());
}

TEST(AtomicFile, QuotedPath) {
  EXPECT_EQ(quoted_path("/tmp/x y/device.token"), "\"/tmp/x y/device.token\"");
  EXPECT_EQ(quoted_path("/a\"b\\c"), "\"/a\\\"b\\\\c\"");
}

}  // namespace
}  // namespace tovara
