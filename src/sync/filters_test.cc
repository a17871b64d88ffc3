/*
 * Checks filter generation in two ways. Whole files are compared with golden texts, and rclone lsf
 * is run against a written filter to see which files rclone really lists. Every case builds a
 * fresh Fixture, whose temporary app folder already holds filters/. The rclone tests need a
 * program runnable as "rclone".
 */
#include "sync/filters.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

using test::read_file;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Golden files are read from the source tree at run time, so the test depends on the compile-time
// source-directory definition.
std::string golden(const std::string& name) {
  return read_file(std::filesystem::path(TOVARA_SOURCE_DIR) / "src/sync/testdata/filters" / name);
}

struct Fixture {
  TempDir dir{"tovara-filters-"};
  std::filesystem::path app = dir.make_dir("app");
  std::filesystem::path local = dir.make_dir("local");
  // filters/ is made here because writing fails without it; the Failures test removes it on
  // purpose to force that error.
  Fixture() { dir.make_dir("app/filters"); }

  Result<std::filesystem::path> write(std::string_view id, std::string_view kind,
                                      std::vector<std::string> folders = {}) {
    // Only folders reaches the filter; the other fields are filled but play no part in it.
    SpaceConfig config;
    config.r2_prefix = "p";
    config.crypt_key = "k";
    config.folders = std::move(folders);
    return write_filter_file(app, id, kind, local, config);
  }
};

TEST(GitignoreRules, TranslatesLinesLastFirst) {
  EXPECT_THAT(gitignore_rules("build/\n*.log\n!keep.log\n"),
              ElementsAre("+ keep.log/**", "+ keep.log", "- *.log/**", "- *.log", "- build/**"));
  // Carriage returns, comments, bare signs and slashes give nothing.
  EXPECT_EQ(gitignore_rules("build/\r\n*.log\r\n!keep.log\r\n"), gitignore_rules("build/\n*.log\n!keep.log\n"));
  EXPECT_THAT(gitignore_rules("#x\n   # y\n!\n/\n!/\n   \n\t\n! tmp/\n"), ElementsAre("+ tmp/**"));
  // A leading slash, wildcards and escapes stay as written; several
  // trailing slashes go.
  EXPECT_THAT(gitignore_rules("/out//\n\\#hash\n"), ElementsAre("- \\#hash/**", "- \\#hash", "- /out/**"));
}

// Several cases share a golden file on purpose: CRLF line ends must give the same text as LF, and
// a capitalised kind, a missing .gitignore or an invalid UTF-8 one must all give the defaults
// only.
TEST(FilterFile, GeneratedRulesMatchGoldenFiles) {
  struct Case {
    const char* name;
    const char* kind;
    const char* gitignore;  // nullptr: no .gitignore
    std::vector<std::string> folders;
    const char* golden;
  };
  const std::vector<Case> cases = {
      {"shared space with .gitignore", "compartilhado", "build/\n*.log\n!keep.log\n", {}, "shared_gitignore.filter"},
      {"carriage-return line ends", "compartilhado", "build/\r\n*.log\r\n!keep.log\r\n", {}, "shared_gitignore.filter"},
      {"personal space ignores .gitignore", "pessoal", "build/\n*.log\n!keep.log\n", {}, "defaults_only.filter"},
      {"kind compared exactly", "Compartilhado", "build/\n", {}, "defaults_only.filter"},
      {"no .gitignore", "compartilhado", nullptr, {}, "defaults_only.filter"},
      {"invalid UTF-8 .gitignore is skipped", "compartilhado", "build/\n\xff\n", {}, "defaults_only.filter"},
      {"skipped .gitignore lines",
       "compartilhado",
       "#x\n   # y\n!\n/\n!/\n    \n! tmp/\n",
       {},
       "gitignore_skipped_lines.filter"},
      {"chosen folders",
       "compartilhado",
       "/cache/\n",
       {"/docs/", "a/b", "//", "/ x \\y/"},
       "shared_gitignore_and_folders.filter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture per case keeps a previous case's .gitignore or filter file from affecting the
    // next.
    Fixture f;
    if (c.gitignore) f.dir.write_file("local/.gitignore", c.gitignore);
    auto path = f.write("sp1", c.kind, c.folders);
    ASSERT_TRUE(path.ok()) << path.error().text();
    EXPECT_EQ(*path, f.app / "filters" / "sp1.filter");
    EXPECT_EQ(read_file(*path), golden(c.golden));
  }
}

// What rclone itself makes of the rules: an interrupted transfer's leftover
// is out of scope, names that merely look like one are not.
TEST(FilterFile, RcloneLeavesOutOnlyTheLeftoversOfInterruptedTransfers) {
  // Each name misses the leftover pattern in one way: no hex part, seven or nine characters, a
  // non-hex "z", text after ".partial", or uppercase hex digits.
  const std::vector<std::string> in_scope = {"notas.partial",      "a.partial",           "b.8da7b0d.partial",
                                             "c.8da7b0dz.partial", "d.8da7b0da0.partial", "e.8da7b0da.partial.txt",
                                             "f.8DA7B0DA.partial"};
  // One leftover sits in a subfolder: the rule is unanchored, so it must match at any depth.
  const std::vector<std::string> leftovers = {"big.bin.8da7b0da.partial", "sub/x.txt.0123abcd.partial"};
  for (const char* id : {"sp1", kLegacySpaceId}) {
    SCOPED_TRACE(id);
    Fixture f;
    std::vector<std::string> names = in_scope;
    names.insert(names.end(), leftovers.begin(), leftovers.end());
    // The legacy list takes only its QM- folders.
    const std::string dir = id == std::string(kLegacySpaceId) ? "QM-a/" : "";
    for (const auto& n : names) f.dir.write_file("local/" + dir + n, "x");
    auto path = f.write(id, "pessoal");
    ASSERT_TRUE(path.ok());
    // The partial-transfer rule must be the very first line for both the generated and the legacy
    // source.
    EXPECT_EQ(read_file(*path).substr(0, read_file(*path).find('\n')), kPartialFileRule);

    ProcessSpec lsf;
    lsf.program = "rclone";
    // lsf with --filter-from lists exactly the files that pass the filter.
    lsf.args = {"lsf", f.local.string(), "--filter-from", path->string(), "-R", "--files-only"};
    auto out = run_process(lsf);
    ASSERT_TRUE(out.ok() && out->status.success()) << (out.ok() ? out->err : out.error().text());
    std::vector<std::string> listed;
    for (std::string_view line : split_lines(out->out)) listed.emplace_back(line);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want;
    for (const auto& n : in_scope) want.push_back(dir + n);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
  }
}

// The legacy source ignores the kind, the .gitignore and the chosen folders alike.
TEST(FilterFile, LegacySpaceGetsTheBuiltInList) {
  Fixture f;
  f.dir.write_file("local/.gitignore", "build/\n");
  auto path = f.write(kLegacySpaceId, "compartilhado", {"docs"});
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(read_file(*path), golden("legacy.filter"));
}

// Covers both ids, a CRLF text and an empty file. The custom file replaces the old "velho" filter
// byte for byte, and an empty custom file still counts as present.
TEST(FilterFile, CustomFileIsCopiedUnchanged) {
  for (std::string id : {std::string("sp1"), std::string(kLegacySpaceId)}) {
    for (std::string content : {std::string("+ /x/**\r\n- *"), std::string()}) {
      Fixture f;
      f.dir.write_file("app/filters/" + id + ".custom", content);
      f.dir.write_file("app/filters/" + id + ".filter", "velho");
      auto path = f.write(id, "compartilhado", {"docs"});
      ASSERT_TRUE(path.ok());
      EXPECT_EQ(read_file(*path), content);
    }
  }
}

TEST(FilterFile, Failures) {
  {
    // A folder at the custom file's path.
    Fixture f;
    // A folder at the custom path still counts as present, so the custom source is chosen and
    // reading it fails.
    f.dir.make_dir("app/filters/sp1.custom");
    auto r = f.write("sp1", "pessoal");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), "copiar filtro custom " + (f.app / "filters" / "sp1.custom").string());
  }
  {
    // The filters folder is missing.
    Fixture f;
    // With filters/ gone the write fails, and the error context differs between the generated and
    // the legacy source.
    std::filesystem::remove_all(f.app / "filters");
    auto r = f.write("sp1", "pessoal");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), "gravar filtro " + (f.app / "filters/sp1.filter").string());
    r = f.write(kLegacySpaceId, "pessoal");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), "gravar filtro legado " + (f.app / "filters/quen-moor.filter").string());
  }
}

TEST(FilterFile, ValuesWithLineBreaksAreRefusedAndNothingIsWritten) {
  {
    Fixture f;
    f.dir.write_file("app/filters/sp1.filter", "velho");
    auto r = f.write("sp1", "pessoal", {"docs\n- /**\n+ /segredo"});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), HasSubstr("quebra de linha"));
    EXPECT_EQ(read_file(f.app / "filters/sp1.filter"), "velho");
  }
  {
    // A carriage return inside a .gitignore line would end the rule for rclone.
    Fixture f;
    // The lone carriage return stays inside the rule, so has_line_break refuses it, and no filter
    // file is created.
    f.dir.write_file("local/.gitignore", "a\rb\n");
    auto r = f.write("sp1", "compartilhado");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), HasSubstr("quebra de linha"));
    EXPECT_FALSE(std::filesystem::exists(f.app / "filters/sp1.filter"));
  }
}

}  // namespace
}  // namespace tovara
