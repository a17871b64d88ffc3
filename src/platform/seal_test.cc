/*
 * Exercises sealing against a key folder inside a temporary folder: round trips, the key's
 * location and modes, refusal of shared, linked or foreign keys and folders, a fixed stored blob,
 * concurrent first use, the forms of protected files, and the order in which the key folder is
 * chosen. SealTest points APPDATA at its temporary folder, so the calls without a key_dir argument
 * resolve there and each test starts with no key. Tests that need a second key pass another folder
 * explicitly.
 */
#include "platform/seal.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "support/file_mode.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

using test::mode_of;

// Bytes 0xF5 and above never start a UTF-8 sequence, so a non-empty string beginning with one
// cannot decode; only the first byte is looked at.
bool utf8_decodes(std::string_view s) {
  // The first byte alone decides for a sealed blob: 0xFF starts no sequence.
  return s.empty() || static_cast<unsigned char>(s[0]) < 0xF5;
}

// Pins the key folder (and the data folder) below a temporary folder.
class SealTest : public ::testing::Test {
 protected:
  // APPDATA comes first in seal_key_dir, so the key lands in tmp_/tovara-keys.
  void SetUp() override { env_.set("APPDATA", tmp_.str()); }
  fs::path key_dir() const { return tmp_ / "tovara-keys"; }
  fs::path key_file() const { return key_dir() / "seal.key"; }

  test::TempDir tmp_;
  test::ScopedEnv env_;
};

TEST_F(SealTest, RoundTripWithAFreshNonceEachTime) {
  // The cases are empty text (a 30-byte blob), a short token and 100000 bytes of 0x01.
  for (std::string plain : {std::string(), std::string("tok-123"), std::string(100000, '\x01')}) {
    auto a = seal(plain);
    auto b = seal(plain);
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(static_cast<unsigned char>((*a)[0]), 0xFF);
    EXPECT_FALSE(utf8_decodes(*a));
    EXPECT_NE(*a, *b);
    // The plain text must not show up in the blob; for the empty case the search looks for three
    // 0x01 bytes instead.
    EXPECT_EQ(a->find(plain.empty() ? "\x01\x01\x01" : plain.substr(0, 7)), std::string::npos);
    EXPECT_EQ(unseal(*a), plain);
    EXPECT_EQ(unseal(*b), plain);
  }
}

TEST_F(SealTest, KeyIsPrivateAndOutsideTheDataFolder) {
  ASSERT_TRUE(seal("x").ok());
  EXPECT_EQ(*seal_key_dir(), key_dir());
  EXPECT_EQ(mode_of(key_dir()), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  EXPECT_FALSE(fs::exists(tmp_ / "tovara"));
  // Unsealing never creates a key.
  fs::remove_all(key_dir());
  // Forty 0xFF bytes pass looks_sealed (40 >= 30), but with no key unseal must return none and
  // leave the folder uncreated.
  EXPECT_FALSE(unseal(std::string(40, '\xff')).has_value());
  EXPECT_FALSE(fs::exists(key_dir()));
}

TEST_F(SealTest, OtherKeyOrDamageReadsAsNone) {
  std::string blob = *seal("device-token");
  test::TempDir other;
  // A folder without a key gives none, and sealing there creates a separate key, so the first blob
  // still fails there.
  EXPECT_FALSE(unseal(blob, other.path() / "keys").has_value());  // no key there
  ASSERT_TRUE(seal("y", other.path() / "keys").ok());
  EXPECT_FALSE(unseal(blob, other.path() / "keys").has_value());  // another key

  // Flipping bit 0x20 of byte 0 or 1 breaks looks_sealed; on any later byte (nonce, cipher text or
  // tag) the tag check fails.
  for (size_t i = 0; i < blob.size(); ++i) {
    std::string bent = blob;
    bent[i] = static_cast<char>(bent[i] ^ 0x20);
    EXPECT_FALSE(unseal(bent).has_value()) << "byte " << i;
  }
  // Dropping one byte moves the tag, 10 bytes are below the 30-byte minimum, and plain text does
  // not start with 0xFF.
  EXPECT_FALSE(unseal(blob.substr(0, blob.size() - 1)).has_value());
  EXPECT_FALSE(unseal(blob.substr(0, 10)).has_value());
  EXPECT_FALSE(unseal("device-token").has_value());
  EXPECT_EQ(unseal(blob), "device-token");
}

TEST_F(SealTest, RefusesAKeyOthersCanReadOrThatIsNotOurs) {
  std::string blob = *seal("segredo");

  ::chmod(key_file().c_str(), 0644);
  auto refused = seal("z");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("chave de proteção recusada"), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("pode ser lida por outros usuários"), std::string::npos);
  EXPECT_FALSE(unseal(blob).has_value());
  ::chmod(key_file().c_str(), 0600);
  EXPECT_EQ(unseal(blob), "segredo");

  ::chmod(key_dir().c_str(), 0777);
  EXPECT_FALSE(seal("z").ok());
  EXPECT_FALSE(unseal(blob).has_value());
  ::chmod(key_dir().c_str(), 0700);

  // A key that is a symbolic link to a file of the right form is refused too.
  fs::rename(key_file(), tmp_ / "elsewhere.key");
  fs::create_symlink(tmp_ / "elsewhere.key", key_file());
  EXPECT_FALSE(unseal(blob).has_value());
  EXPECT_FALSE(seal("z").ok());
  fs::remove(key_file());
  fs::rename(tmp_ / "elsewhere.key", key_file());

  // Only root can change a file's owner, so this part runs only as root and relies on a "nobody"
  // account existing.
  if (::geteuid() == 0) {
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(key_file().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto foreign = seal("z");
    ASSERT_FALSE(foreign.ok());
    EXPECT_NE(foreign.error().text().find("pertence a outro usuário"), std::string::npos);
    EXPECT_FALSE(unseal(blob).has_value());
  }
}

// Every group or other bit on the key refuses it (sealing and unsealing
// alike); on its folder every group or other write bit does.
TEST_F(SealTest, EveryModeThatSharesTheKeyIsRefused) {
  std::string blob = *seal("segredo");
  // Tries all 63 combinations of group and other bits on top of 0600; every one must be refused.
  for (mode_t extra = 01; extra <= 077; ++extra) {
    SCOPED_TRACE(::testing::Message() << "key 0" << std::oct << (0600 | extra));
    ASSERT_EQ(::chmod(key_file().c_str(), 0600 | extra), 0);
    EXPECT_FALSE(seal("z").ok());
    EXPECT_FALSE(unseal(blob).has_value());
  }
  ASSERT_EQ(::chmod(key_file().c_str(), 0600), 0);
  EXPECT_EQ(unseal(blob), "segredo");

  for (mode_t extra = 01; extra <= 077; ++extra) {
    // Only values with a group or other write bit are tried on the folder, 48 of the 63, since
    // read and search bits for others are allowed.
    if ((extra & 022) == 0) continue;
    SCOPED_TRACE(::testing::Message() << "folder 0" << std::oct << (0700 | extra));
    ASSERT_EQ(::chmod(key_dir().c_str(), 0700 | extra), 0);
    EXPECT_FALSE(seal("z").ok());
    EXPECT_FALSE(unseal(blob).has_value());
  }
  ASSERT_EQ(::chmod(key_dir().c_str(), 0700), 0);
  EXPECT_EQ(unseal(blob), "segredo");
}

// A blob sealed with a fixed key, kept as it was written: the stored form
// of sealed files never changes by accident.
TEST_F(SealTest, AKeptBlobOfAFixedKeyStillUnseals) {
  // The key and blob are copied from testdata, and both get their modes set explicitly because
  // check_key_dir and load_key refuse wider ones.
  const fs::path data = fs::path(TOVARA_SOURCE_DIR) / "src/platform/testdata/seal";
  fs::create_directories(key_dir());
  ::chmod(key_dir().c_str(), 0700);
  fs::copy_file(data / "seal.key", key_file());
  ::chmod(key_file().c_str(), 0600);
  auto blob = read_file(data / "token.sealed");
  ASSERT_TRUE(blob.ok());
  EXPECT_TRUE(looks_sealed(*blob));
  EXPECT_EQ(unseal(*blob), "tvd_token-de-exemplo ação");
  // Sealing anew with that key gives another blob of the same form.
  auto again = seal("tvd_token-de-exemplo ação");
  ASSERT_TRUE(again.ok());
  // The same text gives the same length and the same magic and version bytes, while the nonce and
  // cipher text differ.
  EXPECT_EQ(again->size(), blob->size());
  EXPECT_EQ(again->substr(0, 2), blob->substr(0, 2));
}

// Sixteen threads seal at once into a folder with no key; the ones whose link fails with EEXIST
// load the key that got there first, so every blob unseals with the single key left.
TEST_F(SealTest, ConcurrentFirstUseAgreesOnOneKey) {
  fs::path dir = tmp_ / "race-keys";
  std::vector<std::string> blobs(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < blobs.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = seal("t" + std::to_string(i), dir);
      if (r) blobs[i] = *r;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < blobs.size(); ++i) EXPECT_EQ(unseal(blobs[i], dir), "t" + std::to_string(i));
  size_t files = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++files;
  // Temporary names are unlinked after every link attempt, so the key is the only entry left.
  EXPECT_EQ(files, 1u);  // the key, no leftover temporary files
}

TEST_F(SealTest, ProtectedFileForms) {
  fs::path dir = tmp_.make_dir("tovara");
  fs::path f = dir / "device.token";
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    bool sealed;
    std::optional<std::string> expect;
  };
  // Sealed "\xff\xfe" unseals but is not UTF-8, so it gives none; an empty plain file gives an
  // empty text, not none.
  const Case cases[] = {
      {"sealed text", "tok-1\n", true, "tok-1\n"},
      {"older plain text", "tok-2\n", false, "tok-2\n"},
      {"plain bytes that are no UTF-8", "tok\xc3", false, std::nullopt},
      {"sealed bytes that are no UTF-8", "\xff\xfe", true, std::nullopt},
      {"empty plain file", "", false, ""},
      {"missing file", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(f);
    if (c.content) {
      std::string bytes = c.sealed ? *seal(*c.content) : *c.content;
      ASSERT_TRUE(write_file_atomic(f, bytes).ok());
    }
    EXPECT_EQ(read_protected_file(f), c.expect) << c.what;
  }

  // A blob from another user's key is not taken as text either.
  test::TempDir other;
  // That blob starts with 0xFF, so the plain-text fallback cannot take it either.
  ASSERT_TRUE(write_file_atomic(f, *seal("tok-3", other.path() / "k")).ok());
  EXPECT_FALSE(read_protected_file(f).has_value());
}

TEST_F(SealTest, WriteProtectedFile) {
  fs::path dir = tmp_.make_dir("tovara");
  fs::path f = dir / "connections.json";
  ASSERT_TRUE(write_protected_file(f, "[]").ok());
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(static_cast<unsigned char>((*read_file(f))[0]), 0xFF);
  EXPECT_EQ(read_protected_file(f), "[]");

  auto no_dir = write_protected_file(dir / "missing" / "device.token", "x");
  ASSERT_FALSE(no_dir.ok());
  // Sealing succeeds here, so the missing folder is reported by the write with "gravar" and the
  // quoted path in front of the OS message.
  EXPECT_EQ(no_dir.error().text(),
            "gravar \"" + (dir / "missing" / "device.token").string() + "\": No such file or directory (os error 2)");

  // When sealing fails nothing is written and the old content stays.
  ::chmod(key_file().c_str(), 0640);
  auto refused = write_protected_file(f, "[1]");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().outermost(), "gravar \"" + f.string() + "\"");
  ::chmod(key_file().c_str(), 0600);
  EXPECT_EQ(read_protected_file(f), "[]");
}

TEST(SealKeyDir, FollowsTheDataHomeRules) {
  struct Case {
    const char* appdata;
    const char* xdg_data;
    const char* home;
    const char* expect;  // nullptr: error
  };
  // An empty APPDATA falls through to the next candidate, a relative XDG_DATA_HOME falls through
  // to HOME, and with nothing set the call is an error.
  const Case cases[] = {
      {"/t/app", "/t/data", "/t/home", "/t/app/tovara-keys"},
      {"", "/t/data", "/t/home", "/t/data/tovara-keys"},
      {nullptr, "/t/data", "/t/home", "/t/data/tovara-keys"},
      {nullptr, "rel", "/t/home", "/t/home/.local/share/tovara-keys"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set_or_unset("APPDATA", c.appdata);
    env.set_or_unset("XDG_DATA_HOME", c.xdg_data);
    env.set_or_unset("HOME", c.home);
    auto dir = seal_key_dir();
    if (c.expect) {
      ASSERT_TRUE(dir.ok());
      EXPECT_EQ(dir->string(), c.expect);
    } else {
      EXPECT_FALSE(dir.ok());
    }
  }
}

}  // namespace
}  // namespace tovara
