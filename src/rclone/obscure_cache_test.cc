#include "rclone/obscure_cache.h"

#include <sys/stat.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rclone/rclone_tool.h"
#include "support/file_mode.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The real rclone, counted.
struct CountedObscure {
  int runs = 0;
  ObscureCache::Make make() {
    return [this](std::string_view secret) {
      ++runs;
      return rclone_obscure("rclone", secret);
    };
  }
};

struct CacheDir {
  TempDir dir{"tovara-obscure-cache-"};
  test::ScopedEnv env;
  std::filesystem::path file = dir.path() / kObscureCacheName;
  CacheDir() { env.set("APPDATA", dir.str()); }  // the seal key's folder
};

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string revealed(const std::string& form) {
  auto run = run_rclone("rclone", {"reveal", "--", form});
  return run.ok() ? run->out : "<falhou>";
}

// Each secret is obscured once; the next process finds its form sealed in
// the file and starts no rclone; the file holds neither the secret nor its
// form in the clear, and is written only when what it keeps changes.
TEST(ObscureCache, EachSecretIsObscuredOnceAndKeptSealed) {
  CacheDir d;
  CountedObscure rclone;
  std::string key_form, salt_form;
  {
    ObscureCache cache(d.file);
    key_form = *cache.obscured("chave secreta", rclone.make());
    salt_form = *cache.obscured("sal secreto", rclone.make());
    EXPECT_EQ(*cache.obscured("chave secreta", rclone.make()), key_form);
    EXPECT_EQ(rclone.runs, 2);
    ASSERT_TRUE(cache.save().ok());
  }
  EXPECT_EQ(revealed(key_form), "chave secreta\n");
  EXPECT_EQ(test::mode_of(d.file), 0600u);
  const std::string bytes = test::read_file(d.file);
  for (const std::string& clear : {std::string("chave secreta"), std::string("sal secreto"), key_form, salt_form})
    EXPECT_THAT(bytes, Not(HasSubstr(clear))) << clear;

  ObscureCache next(d.file);
  EXPECT_EQ(*next.obscured("chave secreta", rclone.make()), key_form);
  EXPECT_EQ(*next.obscured("sal secreto", rclone.make()), salt_form);
  EXPECT_EQ(rclone.runs, 2);
  const ino_t written = inode_of(d.file);
  ASSERT_TRUE(next.save().ok());
  EXPECT_EQ(inode_of(d.file), written);

  // A key that changed is obscured anew; the old one, asked for no more, is
  // forgotten at the save, here and in the file.
  EXPECT_NE(*next.obscured("chave nova", rclone.make()), key_form);
  EXPECT_EQ(*next.obscured("sal secreto", rclone.make()), salt_form);
  EXPECT_EQ(rclone.runs, 3);
  ASSERT_TRUE(next.save().ok());
  ObscureCache after(d.file);
  ASSERT_TRUE(after.obscured("chave secreta", rclone.make()).ok());
  EXPECT_EQ(rclone.runs, 4);
  EXPECT_EQ(*after.obscured("chave nova", rclone.make()), *next.obscured("chave nova", rclone.make()));
  EXPECT_EQ(rclone.runs, 4);

  // Unpairing: nothing kept, no file.
  after.forget();
  EXPECT_FALSE(std::filesystem::exists(d.file));
  ASSERT_TRUE(after.obscured("chave nova", rclone.make()).ok());
  EXPECT_EQ(rclone.runs, 5);
}

// Only a blob sealed with this user's key is taken: anything else in the
// file (damage, a plain text put there) vouches for nothing, and a failure
// of rclone keeps nothing.
TEST(ObscureCache, WhatCannotBeUnsealedOrMadeIsNotKept) {
  CacheDir d;
  CountedObscure rclone;
  for (const std::string& content :
       {std::string("{\"chave\":\"forma-falsa\"}"), std::string("\xff\x01 estragado"), std::string()}) {
    std::filesystem::remove(d.file);
    if (!content.empty()) d.dir.write_file(kObscureCacheName, content);
    ObscureCache cache(d.file);
    auto form = cache.obscured("chave", rclone.make());
    ASSERT_TRUE(form.ok());
    EXPECT_NE(*form, "forma-falsa");
    EXPECT_EQ(revealed(*form), "chave\n");
  }
  EXPECT_EQ(rclone.runs, 3);

  ObscureCache cache(d.file);
  int failures = 0;
  auto failing = [&](std::string_view) -> Result<std::string> {
    ++failures;
    return Error(kObscureFailed);
  };
  auto failed = cache.obscured("outra chave", failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), kObscureFailed);
  EXPECT_FALSE(cache.obscured("outra chave", failing).ok());
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace tovara
