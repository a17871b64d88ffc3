/*
 * Exercises device_token, save_device_token and delete_device_token against a temporary APPDATA
 * folder. SetUp unsets the environment token, so each test starts unpaired. token_file is the path
 * the store uses under that folder, and put_file writes raw bytes there atomically.
 */
#include "control/device_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "control/local_store.h"
#include "platform/atomic_file.h"
#include "platform/seal.h"
#include "support/file_mode.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

using test::mode_of;

class DeviceTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", tmp_.path().c_str());
    env_.unset(kDeviceTokenEnv);
  }
  fs::path token_file() const { return tmp_.path() / "tovara" / "device.token"; }
  void put_file(std::string_view bytes) {
    fs::create_directories(token_file().parent_path());
    ASSERT_TRUE(write_file_atomic(token_file(), bytes).ok());
  }

  test::TempDir tmp_;
  test::ScopedEnv env_;
};

TEST_F(DeviceTokenTest, SourcesAndTrimming) {
  struct Case {
    const char* what;
    const char* env;                  // nullptr: unset
    std::optional<std::string> file;  // none: no file; sealed unless `plain`
    bool plain;
    std::optional<std::string> expect;
  };
  // Each case is a source setup with the token it expects. The plain cases show that an unsealed
  // file is still accepted when it is valid UTF-8, while content that is not UTF-8 reads as
  // unpaired whether plain or sealed.
  const Case cases[] = {
      {"nothing anywhere", nullptr, std::nullopt, false, std::nullopt},
      {"environment, trimmed", "  env-tok\r\n", "file-tok", false, "env-tok"},
      {"environment only white space: the file", " \t\n", "file-tok", false, "file-tok"},
      {"sealed file, trimmed", nullptr,
       "\xc2\xa0"
       "file-tok\xe3\x80\x80\n",
       false, "file-tok"},
      {"older plain file with a line end", nullptr, "plain-tok\n", true, "plain-tok"},
      {"empty file", nullptr, "", false, std::nullopt},
      {"blank file", nullptr, " \n\t", true, std::nullopt},
      {"plain file that is no UTF-8", nullptr, "tok\xff", true, std::nullopt},
      {"sealed content that is no UTF-8", nullptr, "tok\xff", false, std::nullopt},
  };
  for (const auto& c : cases) {
    env_.set_or_unset(kDeviceTokenEnv, c.env);
    // Removing the file first keeps a case without a file from seeing the one left by the previous
    // case.
    fs::remove(token_file());
    if (c.file) put_file(c.plain ? *c.file : *seal(*c.file));
    EXPECT_EQ(device_token(LocalStore::from_environment()), c.expect) << c.what;
  }
}

TEST_F(DeviceTokenTest, AnotherUsersFileIsNotPaired) {
  test::TempDir other;
  // A file sealed with keys in another folder cannot be unsealed here and reads as unpaired, not
  // as an error.
  put_file(*seal("tok", other.path() / "keys"));
  EXPECT_EQ(device_token(LocalStore::from_environment()), std::nullopt);
}

TEST_F(DeviceTokenTest, SaveSealsTrimsAndReplaces) {
  ASSERT_TRUE(save_device_token(LocalStore::from_environment(), "  tok-1\n").ok());
  std::string raw = *read_file(token_file());
  // The raw bytes must not contain the token text, so it is not stored plain, while
  // read_protected_file recovers it trimmed.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xFF);
  EXPECT_EQ(raw.find("tok-1"), std::string::npos);
  EXPECT_EQ(read_protected_file(token_file()), "tok-1");
  // The file is created 0600 and the folder it needs 0700.
  EXPECT_EQ(mode_of(token_file()), 0600u);
  EXPECT_EQ(mode_of(token_file().parent_path()), 0700u);
  EXPECT_EQ(device_token(LocalStore::from_environment()), "tok-1");

  ASSERT_TRUE(save_device_token(LocalStore::from_environment(), "tok-2").ok());
  // A second save replaces the first, and device_token sees the new file's stamp.
  EXPECT_EQ(device_token(LocalStore::from_environment()), "tok-2");

  // A token of white space only is stored empty: the device is not paired.
  ASSERT_TRUE(save_device_token(LocalStore::from_environment(), " \n").ok());
  EXPECT_EQ(read_protected_file(token_file()), "");
  EXPECT_EQ(device_token(LocalStore::from_environment()), std::nullopt);
}

TEST_F(DeviceTokenTest, DeleteUnpairsButTheEnvironmentTokenStays) {
  ASSERT_TRUE(save_device_token(LocalStore::from_environment(), "tok").ok());
  ASSERT_TRUE(delete_device_token(LocalStore::from_environment()).ok());
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(device_token(LocalStore::from_environment()), std::nullopt);
  // Deleting with no file left still succeeds.
  EXPECT_TRUE(delete_device_token(LocalStore::from_environment()).ok());  // nothing left to delete
  env_.set(kDeviceTokenEnv, "env-tok");
  EXPECT_EQ(device_token(LocalStore::from_environment()), "env-tok");
}

TEST_F(DeviceTokenTest, WithoutAnApplicationDataFolder) {
  // With APPDATA, XDG_CONFIG_HOME and HOME all unset, the store has no folder: reading gives none,
  // saving fails with the store's error, and deleting succeeds.
  env_.unset("APPDATA");
  env_.unset("XDG_CONFIG_HOME");
  env_.unset("HOME");
  EXPECT_EQ(device_token(LocalStore::from_environment()), std::nullopt);
  auto saved = save_device_token(LocalStore::from_environment(), "tok");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "APPDATA ausente: environment variable not found");
  EXPECT_TRUE(delete_device_token(LocalStore::from_environment()).ok());
  env_.set(kDeviceTokenEnv, "env-tok");
  // The environment token works without any folder.
  EXPECT_EQ(device_token(LocalStore::from_environment()), "env-tok");
}

TEST_F(DeviceTokenTest, AFolderThatCannotBeMadeFailsTheWrite) {
  // A file where the configuration folder should be.
  fs::path file = tmp_.write_file("tovara", "x");
  auto saved = save_device_token(LocalStore::from_environment(), "tok");
  ASSERT_FALSE(saved.ok());
  // The error names the path it tried to write, followed by the system's error text.
  EXPECT_EQ(saved.error().text(), "gravar \"" + (file / "device.token").string() + "\": Not a directory (os error 20)");
  EXPECT_EQ(device_token(LocalStore::from_environment()), std::nullopt);
}

}  // namespace
}  // namespace tovara
