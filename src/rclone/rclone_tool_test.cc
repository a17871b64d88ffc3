/*
 * Tests the rclone commands that run without a configuration, most of them against the rclone
 * found on the search path, which must be installed. The obscure tests round-trip secrets through
 * `rclone reveal`, use a shell script named rclone to show that the secret travels on standard
 * input only, and check the error texts for a missing program, a failing one and a secret with a
 * line break. Other tests show the probe needs exit status zero and that neither command makes a
 * configuration folder in the home.
 */
#include "rclone/rclone_tool.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

TEST(RcloneObscure, RealRcloneRevealsTheSecret) {
  // The empty secret is included, and its obscured form must still be non-empty.
  for (std::string secret : {std::string("segredo com espaços e ç"), std::string("")}) {
    auto obscured = rclone_obscure("rclone", secret);
    ASSERT_TRUE(obscured.ok()) << obscured.error().text();
    EXPECT_FALSE(obscured->empty());
    EXPECT_EQ(obscured->find_first_of(" \r\n"), std::string::npos);
    // An obscured value may begin with "-": end the flags first.
    auto revealed = run_rclone("rclone", {"reveal", "--", *obscured});
    ASSERT_TRUE(revealed.ok());
    // reveal prints the secret followed by a newline.
    EXPECT_EQ(revealed->out, secret + "\n");
  }
}

TEST(RcloneObscure, SecretTravelsOnStandardInputOnly) {
  TempDir dir("tovara-obscure-");
  auto log = dir.path() / "args";
  // Records its arguments and prints what it read.
  auto fake = dir.write_file(
      "rclone", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + log.string() + "'\nread -r line\necho \"  ofuscado:$line  \"\n");
  ::chmod(fake.c_str(), 0755);
  auto obscured = rclone_obscure(fake.string(), "Segredo-42");
  ASSERT_TRUE(obscured.ok());
  EXPECT_EQ(*obscured, "ofuscado:Segredo-42");  // trimmed
  // "--config" is followed by its empty value, and the secret appears nowhere among the arguments.
  EXPECT_EQ(test::read_file(log), "obscure|-|--config||");
}

TEST(RcloneObscure, Failures) {
  auto missing = rclone_obscure("/nao/existe/rclone", "x");
  ASSERT_FALSE(missing.ok());
  // The context "rclone obscure" comes first, then the system's own text for the failed start.
  EXPECT_EQ(missing.error().text(), "rclone obscure: No such file or directory (os error 2)");
  auto failing = rclone_obscure("/bin/false", "x");
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().text(), "rclone obscure falhou");
  auto multi = rclone_obscure("rclone", "linha1\nlinha2");
  ASSERT_FALSE(multi.ok());
  // The outermost context is kObscureFailed, while the full text holds the reason for the refusal.
  EXPECT_EQ(multi.error().outermost(), "rclone obscure falhou");
  EXPECT_THAT(multi.error().text(), HasSubstr("quebra de linha"));
}

// The probe and obscure run at every start and for every connection: they
// leave nothing of rclone's in the person's home.
TEST(RcloneTool, ProbeAndObscureMakeNoConfigurationFolder) {
  TempDir dir("tovara-rclone-home-");
  // HOME points at an empty temporary folder, and both configuration variables are unset, so a
  // default folder made under the home would show up as .config inside it.
  test::ScopedEnv env;
  env.set("HOME", dir.str());
  env.unset("XDG_CONFIG_HOME");
  env.unset("RCLONE_CONFIG");
  EXPECT_TRUE(rclone_version_works("rclone"));
  EXPECT_TRUE(rclone_obscure("rclone", "segredo").ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".config")) << "rclone made its folder in the home";
}

TEST(RcloneVersion, ProbeNeedsExitStatusZero) {
  EXPECT_TRUE(rclone_version_works("rclone"));
  // /bin/false starts but exits with status 1, and /nao/existe cannot start at all; both give
  // false.
  EXPECT_FALSE(rclone_version_works("/bin/false"));
  EXPECT_FALSE(rclone_version_works("/nao/existe"));
}

}  // namespace
}  // namespace tovara
