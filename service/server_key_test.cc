// The service's key: created once, private, the same on the next start;
// secrets sealed with it open only with it and for their owner; code
// digests are keyed.
#include "server_key.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "crypto.h"
#include "support/temp_dir.h"

namespace tovara::service {
namespace {

namespace fs = std::filesystem;

Settings settings_in(const test::TempDir& dir) {
  Settings s;
  s.data_dir = (dir.path() / "data").string();
  return s;
}

TEST(ServerKey, CreatedPrivateBesideTheDataFolderAndKept) {
  ASSERT_TRUE(crypto_init());
  test::TempDir dir;
  Settings s = settings_in(dir);
  ServerKeys first = load_server_keys(s);
  fs::path file = dir.path() / "data.key";
  EXPECT_EQ(server_key_path(s), file.string());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(file), 32u);
  EXPECT_EQ(load_server_keys(s).seal, first.seal);

  // A key given in the settings wins; a malformed one is an error.
  s.server_key_hex = std::string(64, 'a');
  EXPECT_NE(load_server_keys(s).seal, first.seal);
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'g')}) {
    s.server_key_hex = bad;
    EXPECT_THROW(load_server_keys(s), std::runtime_error) << bad;
  }
  s.server_key_hex.clear();
  fs::resize_file(file, 10);
  EXPECT_THROW(load_server_keys(s), std::runtime_error);
}

TEST(ServerKey, SealedSecretsOpenOnlyWithTheirKeyAndOwner) {
  ASSERT_TRUE(crypto_init());
  test::TempDir dir;
  Settings s = settings_in(dir);
  ServerKeys keys = load_server_keys(s);
  s.server_key_hex = std::string(64, '0');
  ServerKeys other = load_server_keys(s);

  std::string sealed = seal_secret(keys, "a@exemplo.com", "JBSWY3DPEHPK3PXP");
  EXPECT_TRUE(is_sealed(sealed));
  EXPECT_EQ(sealed.find("JBSWY3DPEHPK3PXP"), std::string::npos);
  EXPECT_NE(seal_secret(keys, "a@exemplo.com", "JBSWY3DPEHPK3PXP"), sealed);  // a fresh nonce each time
  EXPECT_EQ(open_secret(keys, "a@exemplo.com", sealed), std::string("JBSWY3DPEHPK3PXP"));
  EXPECT_EQ(open_secret(other, "a@exemplo.com", sealed), std::nullopt);
  EXPECT_EQ(open_secret(keys, "b@exemplo.com", sealed), std::nullopt);  // moved to another account
  EXPECT_EQ(open_secret(keys, "a@exemplo.com", "JBSWY3DPEHPK3PXP"), std::nullopt);
  std::string tampered = sealed;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(open_secret(keys, "a@exemplo.com", tampered), std::nullopt);

  EXPECT_EQ(code_digest(keys, "ABCD2345"), code_digest(keys, "ABCD2345"));
  EXPECT_NE(code_digest(keys, "ABCD2345"), code_digest(other, "ABCD2345"));
  EXPECT_NE(code_digest(keys, "ABCD2345"), sha256_hex("ABCD2345"));
  EXPECT_EQ(code_digest(keys, "ABCD2345"), code_digest_of_sha256(keys, sha256_hex("ABCD2345")));
}

}  // namespace
}  // namespace tovara::service
