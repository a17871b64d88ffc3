#include "control/config_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

class Env {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ConfigDir, CreatesThePrivateFolderInAppdata) {
  test::TempDir tmp;
  Env env;
  env.set("APPDATA", (tmp / "deep" / "appdata").c_str());
  auto dir = config_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, tmp / "deep" / "appdata" / "tovara");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "deep"), 0700u);

  // A folder someone else made open is closed again.
  ::chmod(dir->c_str(), 0755);
  ASSERT_TRUE(config_dir().ok());
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(ConfigDir, EmptyAppdataMeansTheWorkingFolder) {
  test::TempDir tmp;
  Env env;
  env.set("APPDATA", "");
  fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  auto dir = config_dir();
  bool made = fs::is_directory(tmp / "tovara");
  fs::current_path(old);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->string(), "tovara");
  EXPECT_TRUE(made);
}

TEST(ConfigDir, NoApplicationDataFolder) {
  Env env;
  env.set("APPDATA", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("HOME", nullptr);
  auto dir = config_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "APPDATA ausente: environment variable not found");
}

TEST(ConfigDir, AFolderThatCannotBeMadeIsNotReportedHere) {
  test::TempDir tmp;
  fs::path file = tmp.write_file("not-a-folder", "x");
  Env env;
  env.set("APPDATA", file.c_str());
  auto dir = config_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, file / "tovara");
}

}  // namespace
}  // namespace tovara
