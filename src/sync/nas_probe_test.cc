/*
 * Tests the NAS name checks and comparison flags against fixed properties, then runs the probe on
 * the machine's own temporary disk and round-trips the results through the remembered file. The
 * fixed properties come from smb_share: a share that folds case, refuses all seven characters and
 * both endings, and keeps times exact.
 */
#include "sync/nas_probe.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

NasProperties smb_share() {
  NasProperties p;
  p.case_insensitive = true;
  p.refused_chars = ":*?\"<>|";
  p.refuses_final_dot = true;
  p.refuses_final_blank = true;
  return p;
}

TEST(NasProbe, FoldsCaseAcrossUnicodeAndKeepsWhatIsNoText) {
  EXPECT_EQ(folded_name("Foto.JPG"), "foto.jpg");
  EXPECT_EQ(folded_name("ÁRVORE/Ção"), "árvore/ção");
  EXPECT_EQ(folded_name("bad\xff"
                        "Name"),
            "bad\xff"
            "name");
}

TEST(NasProbe, NamesTheCharacterOrTheEndingTheShareRefuses) {
  const NasProperties smb = smb_share();
  struct Case {
    const char* path;
    std::optional<std::string> reason;
  } cases[] = {
      {"ata 10:30.txt", "o NAS não aceita ':' em nomes"},
      {"pasta/o que?.txt", "o NAS não aceita '?' em nomes"},
      {"a<b>.txt", "o NAS não aceita '<' em nomes"},
      {"fim.", "o NAS não aceita nomes que terminam em ponto"},
      {"pasta./dentro.txt", "o NAS não aceita nomes que terminam em ponto"},
      {"notas /x.txt", "o NAS não aceita nomes que terminam em espaço"},
      {"meio .txt", std::nullopt},
      {".oculto", std::nullopt},
      {"normal/arquivo.txt", std::nullopt},
  };
  // Each path is checked part by part, and a blank or dot counts only at a part's end, so "meio
  // .txt" and ".oculto" pass while "pasta./dentro.txt" fails on its folder.
  for (const Case& c : cases) EXPECT_EQ(refused_name_reason(c.path, smb), c.reason) << c.path;
  // A share that takes every name refuses none.
  EXPECT_EQ(refused_name_reason("ata 10:30.txt", NasProperties{}), std::nullopt);
}

TEST(NasProbe, NamesThatDifferOnlyInCaseFailEachNamingTheOther) {
  const NasProperties smb = smb_share();
  // Album/um.txt and album/dois.txt clash at their folder prefixes, whose folded forms match, so
  // both fail with the folder reason naming the other spelling; fica.txt has no twin, and x:y
  // fails on its character.
  auto out = unstorable_names({"foto.jpg", "Foto.jpg", "fica.txt", "Album/um.txt", "album/dois.txt", "x:y"}, smb);
  std::vector<std::string> shown;
  for (const FileFailure& f : out) {
    EXPECT_TRUE(f.of_the_file);
    EXPECT_TRUE(is_name_reason(f.reason)) << f.reason;
    shown.push_back(f.path + ": " + f.reason);
  }
  // Results are sorted in plain byte order, so capitalised paths come before lower-case ones.
  EXPECT_THAT(shown, ElementsAre("Album/um.txt: outra pasta com o mesmo nome em outra caixa (album)",
                                 "Foto.jpg: outro arquivo com o mesmo nome em outra caixa (foto.jpg)",
                                 "album/dois.txt: outra pasta com o mesmo nome em outra caixa (Album)",
                                 "foto.jpg: outro arquivo com o mesmo nome em outra caixa (Foto.jpg)",
                                 "x:y: o NAS não aceita ':' em nomes"));

  // A new name beside one the NAS holds already; the same name there is no
  // twin.
  out = unstorable_names({"fica.txt", "FICA.txt"}, smb, {"fica.txt"});
  // Both spellings fail, because each sees the other among the spellings of one folded form;
  // FICA.txt sorts first.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].path, "FICA.txt");
  // A spelling already on the NAS is the same set entry as the local one, so there is only one
  // spelling and no twin.
  out = unstorable_names({"fica.txt"}, smb, {"fica.txt"});
  EXPECT_TRUE(out.empty());
  out = unstorable_names({"Fica.txt"}, smb, {"fica.txt"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, "outro arquivo com o mesmo nome em outra caixa (fica.txt)");

  // A folder whose name is refused fails once, as the folder; an empty one
  // too.
  out = unstorable_names({"x|y/a.txt", "x|y/b/c.txt", "x|y/", "vazia:/", "ok/", "ok/z?.txt"}, smb);
  // x|y/a.txt is refused at the part that ends before its slash, so it reports "x|y/". x|y/b/c.txt
  // and x|y/ itself reduce to the same folder and are skipped. ok/ is a folder, so it is never
  // checked for twins.
  shown.clear();
  for (const FileFailure& f : out) shown.push_back(f.path + ": " + f.reason);
  EXPECT_THAT(shown, ElementsAre("ok/z?.txt: o NAS não aceita '?' em nomes", "vazia:/: o NAS não aceita ':' em nomes",
                                 "x|y/: o NAS não aceita '|' em nomes"));

  // A share that tells case apart holds them all.
  EXPECT_TRUE(unstorable_names({"foto.jpg", "Foto.jpg"}, NasProperties{}).empty());
  EXPECT_FALSE(is_name_reason("sem permissão de leitura"));
}

TEST(NasProbe, ComparesByWindowOrByContentAsTheShareKeepsTimes) {
  NasProperties p;
  EXPECT_TRUE(nas_compare_args(std::nullopt, false).empty());
  EXPECT_TRUE(nas_compare_args(p, false).empty());
  p.times = NasTimes::kCoarse;
  p.time_window = 2;
  // The encrypted flag matters only when times are the NAS's own; a coarse window ignores it.
  EXPECT_THAT(nas_compare_args(p, true), ElementsAre("--modify-window", "2s"));
  p.times = NasTimes::kOwn;
  EXPECT_THAT(nas_compare_args(p, false), ElementsAre("--compare", "size,checksum"));
  EXPECT_THAT(nas_compare_args(p, true), ElementsAre("--compare", "size,checksum", "--download-hash"));
  p.refuses_times = true;
  // A refusal to set times appends the two no-set flags after the comparison and, when encrypted,
  // after --download-hash.
  EXPECT_THAT(nas_compare_args(p, false),
              ElementsAre("--compare", "size,checksum", "--local-no-set-modtime", "--no-update-dir-modtime"));
  EXPECT_THAT(nas_compare_args(p, true), ElementsAre("--compare", "size,checksum", "--download-hash",
                                                     "--local-no-set-modtime", "--no-update-dir-modtime"));
}

// The machine's own disk keeps times exactly, tells case apart and takes
// every name; the probe leaves nothing behind, and what it found is
// remembered for that folder only.
TEST(NasProbe, FindsWhatAFolderKeepsAndRemembersItForThatFolder) {
  test::TempDir tmp("tovara-nasprobe-");
  const fs::path folder = tmp.make_dir("nas/trabalho");
  const fs::path workdir = tmp.make_dir("workdir");
  auto found = probe_nas_folder(folder);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->folder, folder.string());
  EXPECT_EQ(found->times, NasTimes::kExact);
  EXPECT_FALSE(found->case_insensitive);
  EXPECT_EQ(found->refused_chars, "");
  EXPECT_FALSE(found->refuses_final_dot);
  EXPECT_FALSE(found->refuses_final_blank);
  // The probe's own folder is already gone when the probe returns, so the NAS folder is left
  // empty.
  EXPECT_TRUE(fs::is_empty(folder));

  NasProperties smb = smb_share();
  smb.folder = folder.string();
  smb.times = NasTimes::kCoarse;
  smb.time_window = 2;
  EXPECT_FALSE(remembered_nas_properties(workdir, folder));
  ASSERT_TRUE(remember_nas_properties(workdir, smb).ok());
  EXPECT_EQ(remembered_nas_properties(workdir, folder), smb);
  // Remembered properties are tied to the folder's path, so another folder reads as none.
  EXPECT_FALSE(remembered_nas_properties(workdir, tmp / "nas/outro"));
  smb.times = NasTimes::kOwn;
  smb.refuses_times = true;
  ASSERT_TRUE(remember_nas_properties(workdir, smb).ok());
  EXPECT_EQ(remembered_nas_properties(workdir, folder), smb);
  // Times found "own" before a refusal to set them was told apart: the
  // folder is probed again.
  tmp.write_file("workdir/nas.json", "{\"folder\": \"" + folder.string() + "\", \"times\": \"own\"}");
  // An "own" record without a refuses_times key is dropped so that the folder is probed again,
  // while "exact" with only folder and times is accepted with every flag left false.
  EXPECT_FALSE(remembered_nas_properties(workdir, folder));
  tmp.write_file("workdir/nas.json", "{\"folder\": \"" + folder.string() + "\", \"times\": \"exact\"}");
  EXPECT_TRUE(remembered_nas_properties(workdir, folder));
  tmp.write_file("workdir/nas.json", "{\"folder\": 3");
  // Unparseable JSON yields none.
  EXPECT_FALSE(remembered_nas_properties(workdir, folder));

  // A folder that cannot be written is not probed.
  EXPECT_FALSE(probe_nas_folder(tmp / "nao-existe").ok());
}

}  // namespace
}  // namespace tovara
