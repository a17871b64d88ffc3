/*
 * Tests of the generated rclone configuration. They cover the remote and crypt detection for each
 * kind of space, section extraction by header, and whole texts compared with golden files under
 * src/sync/testdata/rclone_config. Also checked are the Drive folder id rule, builds stopped by
 * obscure failures or line breaks, and which base file r2_body reads before falling through. The
 * write tests use real rclone and check file and folder modes, reuse of obscured keys, and that a
 * failure leaves the old file in place.
 */
#include "sync/rclone_config.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rclone/rclone_tool.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sync/remote_names.h"

namespace tovara {
namespace {

using test::read_file;
using test::TempDir;
using ::testing::HasSubstr;

std::string golden(const std::string& name) {
  return read_file(std::filesystem::path(TOVARA_SOURCE_DIR) / "src/sync/testdata/rclone_config" / name);
}

// Stands in for `rclone obscure`, whose output differs at every run: the
// real one is exercised by the refresh test against real rclone.
Result<std::string> fake_obscure(std::string_view secret) { return "OBSCURED(" + std::string(secret) + ")"; }

// Only id, kind and the encryption flag are set; paths, token and subpath stay default unless a
// case fills them.
ActiveSpace space(std::string id, std::string kind, bool encrypted) {
  ActiveSpace s;
  s.id = std::move(id);
  s.backend_kind = std::move(kind);
  s.encrypted = encrypted;
  return s;
}

// With no salt the crypt section gets no password2 line.
SpaceConfig config(std::string prefix, std::string key, std::optional<std::string> salt = std::nullopt) {
  SpaceConfig c;
  c.r2_prefix = std::move(prefix);
  c.crypt_key = std::move(key);
  c.crypt_salt = std::move(salt);
  return c;
}

// Bisync's second path for each kind of space, and whether its contents
// are compared through the encryption: a plain remote compared as crypt
// (or the other way) reads every file as different.
TEST(SpaceRemote, NamesTheRemoteAndTellsTheCryptOnes) {
  struct Case {
    std::string_view kind;
    bool encrypted;
    const char* remote;
    bool crypt;
  };
  for (const Case& c : {
           Case{kBackendR2, true, "r2crypt-s1:", true},
           Case{kBackendR2, false, "r2crypt-s1:", true},  // R2 always encrypts
           Case{kBackendGdrive, true, "gdcrypt-s1:", true}, Case{kBackendGdrive, false, "gd-s1:Tovara/s1", false},
           Case{kBackendNas, true, "nascrypt-s1:", true},
           Case{kBackendNas, false, "/srv/nas/r2crypt-x", false},  // a folder, whatever its name
       }) {
    SCOPED_TRACE(std::string(c.kind) + (c.encrypted ? " encrypted" : " plain"));
    std::string remote = space_remote(c.kind, c.encrypted, "s1", "/srv/nas/r2crypt-x", "Tovara/s1");
    EXPECT_EQ(remote, c.remote);
    EXPECT_EQ(is_crypt_remote(remote), c.crypt);
  }
}

TEST(R2Section, ExtractsTheFirstR2SectionOnly) {
  // Traced: "[outro]" is skipped, "  [r2]  " matches after trimming, the key line comes out
  // without its carriage return, the blank line is kept, "[depois]" stops the scan and the later
  // "[r2]" is never read.
  const std::string base = "[outro]\nx = 1\n  [r2]  \r\naccess_key_id = AK\r\n\n[depois]\ny = 2\n[r2]\nz = 3\n";
  EXPECT_EQ(extract_r2_section(base), "access_key_id = AK\n\n");
  EXPECT_EQ(extract_r2_section("[R2]\na = 1\n"), "");  // header compared case-sensitively
  // Content lines keep their spaces, and a last line without a line feed gets one.
  EXPECT_EQ(extract_r2_section("[r2]\n  chave = v  \nsem fim"), "  chave = v  \nsem fim\n");
  EXPECT_EQ(extract_r2_section("a = 1\n"), "");
}

// What a space keeps of the file when its settings could not be fetched:
// its own sections, each after an empty line, every line ended by a line
// feed whatever ended it in the file.
TEST(SpaceSections, KeepsTheSectionsOfOneSpace) {
  const std::string text =
      "[r2]\na = 1\n\n[s1-abc]\ntype = alias\r\n\nremote = x\n[s2-abc]\nb = 2\n"
      "[s1-abcd]\nc = 3\n  [crypt-abc]  \r\nd = 4";
  // Traced for "abc": "[s1-abc]" and its three lines, then "[s2-abc]", skip "[s1-abcd]", then the
  // indented "[crypt-abc]" kept with its spaces but not its carriage return, and "d = 4" given a
  // line feed.
  EXPECT_EQ(sections_of_space(text, "abc"),
            "\n[s1-abc]\ntype = alias\n\nremote = x\n\n[s2-abc]\nb = 2\n\n  [crypt-abc]  \nd = 4\n");
  EXPECT_EQ(sections_of_space(text, "zz"), "");
  EXPECT_EQ(sections_of_space("", "abc"), "");
}

TEST(RcloneConfig, GeneratedTextsMatchGoldenFiles) {
  const std::string token = R"({"access_token":"ya29","token_type":"Bearer","expiry":"2030-01-01T00:00:00Z"})";
  struct Case {
    const char* name;
    std::vector<ActiveSpace> spaces;
    std::unordered_map<std::string, SpaceConfig> configs;
    // A null golden name means the expected text is empty.
    const char* r2_body;  // nullptr: asking for it fails the test
    const char* golden;
  };
  std::vector<Case> cases;
  {
    // No R2 kind and no crypt: nothing to write and no credentials needed.
    Case c{"only unencrypted NAS spaces: empty file, no R2 credentials", {}, {}, nullptr, nullptr};
    c.spaces = {space("n1", "nas", false), space("n2", "nas", false)};
    c.spaces[0].nas_path = "/mnt/a";
    c.configs = {{"n1", config("p1", "k1")}, {"n2", config("p2", "k2")}};
    cases.push_back(c);
  }
  {
    Case c{"mixed kinds", {}, {}, "type = s3\nprovider = Cloudflare\n", "mixed.conf"};
    auto r2a = space("r2a", "r2", false);  // R2 is encrypted whatever the flag says
    auto gdplain = space("gdplain", "gdrive", false);
    gdplain.gdrive_token = token;
    gdplain.gdrive_subpath = "Pasta Drive";
    auto gdenc = space("gdenc", "gdrive", true);
    gdenc.gdrive_token = token;
    gdenc.gdrive_subpath = "Pasta Drive";
    auto nasenc = space("nasenc", "nas", true);
    nasenc.nas_path = "/mnt/nas/share/sub";
    auto nasplain = space("nasplain", "nas", false);
    nasplain.nas_path = "/mnt/nas/plain";
    // Kind "s3" takes the R2 crypt branch but does not by itself make the build ask for the R2
    // body.
    auto weird = space("weird", "s3", false);
    auto unknown = space("sem-config", "r2", true);  // no settings: no sections
    c.spaces = {r2a, gdplain, gdenc, nasenc, nasplain, weird, unknown};
    c.configs["r2a"] = config("prefixo-a", "ka", "");  // an empty salt still counts
    c.configs["gdplain"] = config("pg", "kp");
    c.configs["gdplain"].gdrive_folder_id = "0AbC_d-9";
    c.configs["gdenc"] = config("pg2", "kg");
    // One character past the 128 allowed, so no root_folder_id for this space.
    c.configs["gdenc"].gdrive_folder_id = std::string(129, 'a');  // too long: left out
    c.configs["nasenc"] = config("pn", "kn", "sn");
    c.configs["nasplain"] = config("pp", "kq");
    c.configs["weird"] = config("prefixo-w", "kw");
    cases.push_back(c);
  }
  {
    Case c{"another kind alone gets no [r2] part", {}, {}, nullptr, "other_kind_without_r2.conf"};
    c.spaces = {space("s3x", "s3", false)};
    c.configs = {{"s3x", config("px", "kx")}};
    cases.push_back(c);
  }
  {
    Case c{"[r2] part from a base file's section", {}, {}, "access_key_id = AK\n\n", "r2_from_base_conf.conf"};
    c.spaces = {space("sp1", "r2", true)};
    c.configs = {{"sp1", config("pre/fixo", "chave1", "sal1")}};
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records the failure and still returns an error, so the build ends instead of running on with
    // no body.
    auto body = [&]() -> Result<std::string> {
      if (!c.r2_body) {
        ADD_FAILURE() << "R2 credentials asked for";
        return Error("sem r2");
      }
      return std::string(c.r2_body);
    };
    auto text = build_rclone_config(c.spaces, c.configs, body, fake_obscure);
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text, c.golden ? golden(c.golden) : "");
  }
}

TEST(RcloneConfig, DriveFolderIdRule) {
  EXPECT_TRUE(valid_gdrive_folder_id("a"));
  // Both ends of the length rule: 128 passes, 129 fails.
  EXPECT_TRUE(valid_gdrive_folder_id(std::string(128, 'Z')));
  EXPECT_FALSE(valid_gdrive_folder_id(""));
  EXPECT_FALSE(valid_gdrive_folder_id(std::string(129, 'Z')));
  EXPECT_FALSE(valid_gdrive_folder_id("a/b"));
  EXPECT_FALSE(valid_gdrive_folder_id("é"));
}

// The key is obscured first and the salt second, so failing the second call shows a build stopped
// midway returns only the error. A null r2_body would throw if called; with only NAS spaces it is
// not.
TEST(RcloneConfig, ObscureFailuresEndTheBuild) {
  std::vector<ActiveSpace> spaces = {space("sp1", "nas", true)};
  spaces[0].nas_path = "/mnt/x";
  std::unordered_map<std::string, SpaceConfig> configs = {{"sp1", config("p", "k", "s")}};
  int calls = 0;
  auto second_fails = [&](std::string_view s) -> Result<std::string> {
    if (++calls == 2) return Error(kObscureFailed);
    return fake_obscure(s);
  };
  auto text = build_rclone_config(spaces, configs, nullptr, second_fails);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().outermost(), "rclone obscure falhou");
}

TEST(RcloneConfig, ValuesWithLineBreaksFailTheBuild) {
  std::vector<ActiveSpace> spaces = {space("gd", "gdrive", false)};
  // The line break would start a new section; the build must refuse it before anything is
  // obscured.
  spaces[0].gdrive_token = "SEGREDO123\n[r2crypt-x]";
  std::unordered_map<std::string, SpaceConfig> configs = {{"gd", config("p", "k")}};
  auto text = build_rclone_config(spaces, configs, nullptr, fake_obscure);
  ASSERT_FALSE(text.ok());
  EXPECT_THAT(text.error().text(), HasSubstr("quebra de linha"));
  EXPECT_THAT(text.error().text(), ::testing::Not(HasSubstr("SEGREDO123")));  // a secret stays out
}

struct EngineFixture {
  TempDir dir{"tovara-genconf-"};
  std::filesystem::path app = dir.path() / "app";
  std::shared_ptr<Engine> engine;
  // The default fallback names no file, so only files a test writes are ever read.
  explicit EngineFixture(std::filesystem::path fallback = "/nao/existe/base.conf") {
    EngineParts parts;
    parts.app_dir = app;
    parts.device_token = [] { return std::optional<std::string>(); };
    parts.fallback_base_conf = std::move(fallback);
    engine = std::make_shared<Engine>(std::move(parts));
  }
};

TEST(R2Body, ChoosesExactlyOneBaseFile) {
  EngineFixture f(std::filesystem::path("/nao/existe"));
  auto fallback = f.dir.write_file("fallback.conf", "[r2]\nde = fallback\n");
  auto env_file = f.dir.write_file("env.conf", "[r2]\nde = env\n");
  {
    test::ScopedEnv env;
    env.unset("TOVARA_BASE_CONF");
    EXPECT_EQ(base_conf_path(f.app, fallback), fallback);
    // Written after the first check, so the same call switches from the fallback to base.conf once
    // it exists.
    f.dir.write_file("app/base.conf", "[r2]\nde = base\n");
    EXPECT_EQ(base_conf_path(f.app, fallback), f.app / "base.conf");
  }
  {
    test::ScopedEnv env;
    env.set("TOVARA_BASE_CONF", env_file.string());
    EXPECT_EQ(base_conf_path(f.app, fallback), env_file);
  }
}

TEST(R2Body, FallsThroughToTheAccountConfiguration) {
  struct Case {
    const char* name;
    const char* env;                  // TOVARA_BASE_CONF, nullptr: unset
    const char* base_conf;            // app/base.conf content, nullptr: none
    const char* fallback;             // fallback file content, nullptr: none
    std::optional<std::string> body;  // none: the credentials error
  };
  const std::vector<Case> cases = {
      {"base.conf section", nullptr, "[r2]\na = 1\n", nullptr, "a = 1\n"},
      {"fallback file", nullptr, nullptr, "[x]\n[r2]\nb = 2\n", "b = 2\n"},
      {"blank [r2] section", nullptr, "[r2]\n  \n\t\n[y]\n", "[r2]\nc = 3\n", std::nullopt},
      {"no [r2] section", nullptr, "[s]\nd = 4\n", nullptr, std::nullopt},
      {"TOVARA_BASE_CONF missing skips base.conf", "/nao/existe.conf", "[r2]\na = 1\n", nullptr, std::nullopt},
      {"TOVARA_BASE_CONF empty", "", "[r2]\na = 1\n", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("tovara-r2body-");
    auto fallback = dir.path() / "fallback.conf";
    if (c.fallback) dir.write_file("fallback.conf", c.fallback);
    EngineParts parts;
    parts.app_dir = dir.path() / "app";
    parts.device_token = [] { return std::optional<std::string>(); };
    parts.fallback_base_conf = fallback;
    // The engine is built before base.conf is written; base_conf_path looks at the folder at each
    // call.
    Engine engine(std::move(parts));
    if (c.base_conf) dir.write_file("app/base.conf", c.base_conf);
    test::ScopedEnv env;
    env.set_or_unset("TOVARA_BASE_CONF", c.env);
    auto body = r2_body(engine);  // no control client: nothing further to ask
    if (c.body) {
      ASSERT_TRUE(body.ok()) << body.error().text();
      EXPECT_EQ(*body, *c.body);
    } else {
      ASSERT_FALSE(body.ok());
      // The context comes first, joined to the cause by ": ".
      EXPECT_EQ(body.error().text(),
                "creds R2 ([r2]) indisponíveis (nem local nem /config): "
                "creds R2 ([r2]) indisponíveis (sem .secrets local e sem /config)");
    }
  }
}

TEST(WriteRcloneConfig, PrivateFileAndFolderAndFailuresKeepTheOldFile) {
  EngineFixture f;
  ::chmod(f.app.c_str(), 0755);
  std::vector<ActiveSpace> spaces = {space("sp1", "nas", true)};
  spaces[0].nas_path = f.dir.make_dir("nas").string();
  // write_rclone_config requires the refresh lock because it reads engine.configs.
  MutexLock serial(f.engine->refresh_mu);
  f.engine->configs["sp1"] = config("p", "segredo", "sal");

  // Real rclone: the obscured passwords reveal to the secrets.
  ASSERT_TRUE(write_rclone_config(*f.engine, "rclone", spaces).ok());
  struct stat st;
  ASSERT_EQ(::stat(f.engine->gen_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(f.app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string written = read_file(f.engine->gen_conf);
  EXPECT_THAT(written, HasSubstr("[nascrypt-sp1]\n"));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("segredo")));

  // Keys obscured once are not obscured again: the same text, no rclone
  // needed, and the file is left as it is.
  ASSERT_EQ(::stat(f.engine->gen_conf.c_str(), &st), 0);
  const ino_t first_inode = st.st_ino;
  // A missing rclone still succeeds because every key was already obscured; the same inode shows
  // the file was not rewritten.
  ASSERT_TRUE(write_rclone_config(*f.engine, "/nao/existe/rclone", spaces).ok());
  EXPECT_EQ(read_file(f.engine->gen_conf), written);
  ASSERT_EQ(::stat(f.engine->gen_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, first_inode);

  // A new key with rclone that cannot be started, and rclone that fails:
  // the file stays.
  f.engine->configs["sp1"] = config("p", "segredo novo", "sal");
  // The changed key must be obscured and the program cannot start, so the build fails before
  // writing.
  auto no_rclone = write_rclone_config(*f.engine, "/nao/existe/rclone", spaces);
  ASSERT_FALSE(no_rclone.ok());
  EXPECT_EQ(no_rclone.error().outermost(), "rclone obscure");
  // /bin/false runs but exits with failure, which gives the obscure failure message.
  auto failing = write_rclone_config(*f.engine, "/bin/false", spaces);
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().text(), "rclone obscure falhou");
  EXPECT_EQ(read_file(f.engine->gen_conf), written);

  // A folder in the file's place: the write fails.
  std::filesystem::remove(f.engine->gen_conf);
  std::filesystem::create_directory(f.engine->gen_conf);
  // Real rclone obscures the new key, so the failure comes from the write step and carries its
  // context.
  auto blocked = write_rclone_config(*f.engine, "rclone", spaces);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().outermost(), "gravar rclone.gen.conf");
}

}  // namespace
}  // namespace tovara
