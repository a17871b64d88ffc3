#include "rclone/bisync_report.h"

#include <gtest/gtest.h>

#include "rclone/rclone_output_testing.h"

namespace tovara {
namespace {

using rclonetest::fixture;

// What each outcome of a real run reads as: the table the engine's
// decisions rest on.
TEST(BisyncReport, OutcomesOfRealRuns) {
  struct Case {
    const char* fixture;
    std::optional<RunSide> empty;
    std::optional<StorageFault> fault;
    std::optional<RunSide> fault_side;
    std::vector<FileFailure> failures;
  };
  const Case cases[] = {
      {"bisync_changes.txt", {}, {}, {}, {}},
      // Every file of the local folder deleted; the remote emptied.
      {"bisync_empty_current_path1.txt", RunSide::kLocal, {}, {}, {}},
      {"bisync_empty_current_path2.txt", RunSide::kRemote, {}, {}, {}},
      // Storage that refuses every write, and a full disk.
      {"bisync_remote_read_only_mount.txt", {}, StorageFault::kReadOnly, RunSide::kRemote, {}},
      {"bisync_remote_not_writable.txt", {}, StorageFault::kNotWritable, RunSide::kRemote, {}},
      {"bisync_local_disk_full.txt", {}, StorageFault::kNoSpace, RunSide::kLocal, {}},
      // Files that fail on their own, named once each.
      {"bisync_unreadable_file.txt", {}, {}, {}, {{"locked", "sem permissão de leitura", true}}},
      {"bisync_name_too_long.txt",
       {},
       {},
       {},
       {{std::string(200, 'x') + ".txt", "nome longo demais para o destino", true}}},
      {"bisync_file_became_folder.txt", {}, {}, {}, {{"f2/inside", "um arquivo ocupa o lugar de uma pasta", true}}},
      // A file that grew while it was copied (four tries, then bisync's
      // critical error): that file fails, named as changing, not the space.
      {"json_file_being_updated.txt", {}, {}, {}, {{"crescendo.bin", "mudou durante a cópia", true}}},
      // Folders that fail on their own, named by their plain path: one too
      // long a name for the encrypted remote (its file first, then the
      // folder itself, empty once its file is left out), and one this user
      // cannot enter.
      {"json_folder_name_too_long.txt",
       {},
       {},
       {},
       {{std::string(200, 'p') + "/dentro.txt", "nome longo demais para o destino", true}}},
      {"json_folder_name_too_long_empty.txt",
       {},
       {},
       {},
       {{std::string(200, 'p') + "/", "nome longo demais para o destino", true}}},
      {"json_closed_folder.txt", {}, {}, {}, {{"fechada/", "sem permissão para abrir a pasta", true}}},
      // A file replaced by a folder of its name, the other side's copy a
      // file still: the name fails, as file and folder, with its way out.
      {"json_file_became_folder.txt", {}, {}, {}, {{"x/", kFileAndFolderOfOneName, true}}},
      // A file new on one side, a folder of its name new on the other.
      {"json_file_and_folder_both_new.txt", {}, {}, {}, {{"y/", kFileAndFolderOfOneName, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string text = fixture(c.fixture);
    EXPECT_EQ(empty_current_listing(text), c.empty);
    auto fault = storage_fault(text);
    EXPECT_EQ(fault.has_value(), c.fault.has_value());
    if (fault && c.fault) {
      EXPECT_EQ(fault->fault, *c.fault);
      EXPECT_EQ(fault->side, *c.fault_side);
    }
    auto failures = file_failures(text);
    if (c.fault) {
      // What a fault of the storage fails is never the files' own doing.
      for (const auto& f : failures) EXPECT_FALSE(f.of_the_file) << f.path;
    } else {
      EXPECT_EQ(failures, c.failures);
    }
  }
}

// Real runs stopped by bisync's safety checks: which deletions need no
// person (another computer's conflict copies, a path gone on both sides),
// and what allowance lets exactly them through.
TEST(BisyncReport, SafetyAbortsOfRealRuns) {
  struct Case {
    const char* fixture;
    bool all_changed, too_many;
    uint32_t needed, deletions, renames, both, to_confirm;
  };
  const Case cases[] = {
      // plano.txt renamed into plano.txt.conflict1/2 at the NAS; 1 of 2.
      {"bisync_conflict_renames_elsewhere.txt", false, true, 50, 1, 1, 0, 0},
      // The same beside a real deletion of x.txt: 2 of 3.
      {"bisync_conflict_renames_and_a_deletion.txt", false, true, 67, 2, 1, 0, 1},
      // A name that is not UTF-8, listed after a re-baseline in another form.
      {"bisync_deleted_on_both_sides.txt", false, true, 50, 2, 0, 2, 0},
      // The only file of the space edited.
      {"bisync_all_changed.txt", true, false, 0, 0, 0, 0, 0},
      // The same with --use-json-log.
      {"json_all_changed.txt", true, false, 0, 0, 0, 0, 0},
      {"bisync_changes.txt", false, false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    SafetyAbort a = read_safety_abort(fixture(c.fixture));
    EXPECT_EQ(a.all_changed, c.all_changed);
    EXPECT_EQ(a.too_many_deletes, c.too_many);
    EXPECT_EQ(a.max_delete_needed, c.needed);
    EXPECT_EQ(a.deletions, c.deletions);
    EXPECT_EQ(a.conflict_renames, c.renames);
    EXPECT_EQ(a.deleted_on_both_sides, c.both);
    EXPECT_EQ(a.to_confirm(), c.to_confirm);
  }

  // A conflict copy counts on its own side only, and only in rclone's form;
  // one conflict never explains another file's deletion.
  const std::string lines =
      "INFO  : - Path2    File was deleted          - a b.txt\n"
      "INFO  : - Path1    File is new               - a b.txt.conflict1\n"
      "INFO  : - Path2    File is new               - a b.txt.conflictX\n"
      "INFO  : - Path1    File was deleted          - c.txt\n"
      "INFO  : - Path1    File is new               - c.txt.conflict12\n"
      "INFO  : - Path1    File was deleted          - d.txt\n"
      "INFO  : - Path1    File is new               - c.txt.conflict13\n"
      "ERROR : Safety abort: too many deletes (>0%, 1 of 1000) on Path2 \"r/\". Run with --force if desired.\n";
  SafetyAbort a = read_safety_abort(lines);
  EXPECT_EQ(a.deletions, 3u);
  EXPECT_EQ(a.conflict_renames, 1u);
  EXPECT_EQ(a.to_confirm(), 2u);
  EXPECT_EQ(a.max_delete_needed, 1u);

  // A file renamed only in case explains its deletion on its own side, one
  // new name for one deletion, and whatever the alphabet.
  const std::string renames =
      "INFO  : - Path1    File was deleted          - Fotos/Praia.JPG\n"
      "INFO  : - Path1    File is new               - Fotos/praia.jpg\n"
      "INFO  : - Path1    File was deleted          - Ata.txt\n"
      "INFO  : - Path1    File was deleted          - ATA.txt\n"
      "INFO  : - Path1    File is new               - ata.txt\n"
      "INFO  : - Path1    File was deleted          - nota.txt\n"
      "INFO  : - Path2    File is new               - Nota.txt\n"
      "INFO  : - Path2    File was deleted          - Ação.txt\n"
      "INFO  : - Path2    File is new               - AÇÃO.txt\n"
      "ERROR : Safety abort: too many deletes (>0%, 5 of 9) on Path1 \"l/\". Run with --force if desired.\n";
  a = read_safety_abort(renames);
  EXPECT_EQ(a.deletions, 5u);
  EXPECT_EQ(a.case_renames, 3u);
  EXPECT_EQ(a.to_confirm(), 2u);
}

TEST(BisyncReport, DetectedDeletionsNameSideAndPath) {
  EXPECT_EQ(detected_deletions(fixture("dryrun_delete_tree.txt")),
            (std::vector<std::string>{"1:g.txt", "1:sub", "1:sub/deep", "2:sub", "2:sub/deep", "2:sub/deep/z.txt"}));
  // Quoted names come back as they are.
  EXPECT_EQ(detected_deletions("INFO  : - Path1    File was deleted          - \"quo\\\"te\"\n"),
            (std::vector<std::string>{"1:quo\"te"}));
  EXPECT_TRUE(detected_deletions(fixture("bisync_changes.txt")).empty());
}

TEST(BisyncReport, NamesAsRcloneQuotesThem) {
  struct Case {
    std::string token, name;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"\"quo\\\"te\"", "quo\"te"},
      {"\"bad\\xffname\"", "bad\xffname"},
      {"\"tab\\there\"", "tab\there"},
      {"\"\\u00e7\"", "ç"},
      {"\"broken\\x4\"", "broken\\x4"},
      {"\"", "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(unquoted_name(c.token), c.name) << c.token;
}

TEST(BisyncReport, StorageFaultSide) {
  EXPECT_EQ(storage_fault("NOTICE: copy1to2: Received error: write /nas/x: no space left on device - retrying")->side,
            RunSide::kRemote);
  EXPECT_EQ(storage_fault("ERROR : x: Failed to copy: write x: No space left on device")->side, RunSide::kLocal);
  EXPECT_EQ(storage_fault("NOTICE: - Path2    Do queued copies to                - Path1\n"
                          "ERROR : x: Failed to copy: open a/x.1234abcd.partial: read-only file system\n")
                ->side,
            RunSide::kLocal);
  // The system's error is what counts, never the path before it.
  EXPECT_FALSE(storage_fault(
      R"j({"level":"error","msg":"Failed to copy: open a/no space left on device: permission denied","object":"no space left on device","objectType":"*local.Object","source":"operations/copy.go:349"})j"));
  EXPECT_FALSE(storage_fault(
      R"j({"level":"error","msg":"Failed to copy: open a/read-only file system/x: permission denied","object":"read-only file system/x","objectType":"*local.Object","source":"operations/copy.go:349"})j"));
  EXPECT_FALSE(storage_fault(fixture("bisync_all_changed.txt")));
  EXPECT_FALSE(storage_fault(fixture("bisync_unreadable_file.txt")));
}

}  // namespace
}  // namespace tovara

namespace tovara {
namespace {

using rclonetest::fixture;

// An empty folder the destination refuses to make is named by the folder
// rclone said it was making, and why, in the destination's words.
TEST(BisyncReport, AFolderThatCannotBeMadeIsTheOneRcloneWasMaking) {
  const std::string text =
      R"j({"level":"info","msg":"Making directory","object":"vazia","objectType":"string","source":"operations/operations.go:1083"})j"
      "\n"
      R"j({"level":"info","msg":"Bisync successful","source":"bisync/operations.go:218"})j"
      "\n"
      R"j({"level":"notice","msg":"Failed to bisync: mkdir /nas/k3j9: permission denied","source":"cmd/cmd.go:334"})j"
      "\n";
  EXPECT_EQ(file_failures(text), (std::vector<FileFailure>{{"vazia/", "sem permissão de escrita no destino", true}}));
  EXPECT_EQ(last_problems(text, 4), (std::vector<std::string>{"Failed to bisync: mkdir /nas/k3j9: permission denied"}));
}

// A file deleted here and changed at the remote: bisync keeps the changed
// copy, so its deletion is none to confirm.
TEST(BisyncReport, ADeletionOfAFileChangedOnTheOtherSideIsNoneToConfirm) {
  SafetyAbort a = read_safety_abort(fixture("json_deleted_here_changed_there.txt"));
  EXPECT_TRUE(a.too_many_deletes);
  EXPECT_EQ(a.deletions, 1u);
  EXPECT_EQ(a.changed_on_the_other_side, 1u);
  EXPECT_EQ(a.to_confirm(), 0u);
  EXPECT_EQ(a.max_delete_needed, 34u);
}

// Real runs with --use-json-log over a space of names that read like
// rclone's own lines (changes, deletions, safety aborts, errors, progress,
// conflicts, a JSON record), 30 new files beside one file both sides
// deleted: what they read as is what rclone did, whatever the names say.
TEST(BisyncReport, NamesNeverReadAsRclonesWords) {
  struct Case {
    const char* fixture;
    bool too_many;
    uint32_t deletions, both, changes;
    PreviewCounts preview;
  };
  const Case cases[] = {
      // Stopped at the deletion of f0.txt, gone on both sides.
      {"json_odd_names_abort.txt", true, 2, 2, 0, {}},
      // Past it: the 30 files copied, nothing else.
      {"json_odd_names_forced.txt", false, 2, 2, 30, {}},
      {"json_odd_names_dryrun.txt", false, 2, 2, 0, {30, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string text = fixture(c.fixture);
    SafetyAbort a = read_safety_abort(text);
    EXPECT_FALSE(a.all_changed);
    EXPECT_EQ(a.too_many_deletes, c.too_many);
    EXPECT_EQ(a.deletions, c.deletions);
    EXPECT_EQ(a.deleted_on_both_sides, c.both);
    EXPECT_EQ(a.conflict_renames, 0u);
    EXPECT_EQ(a.to_confirm(), 0u);
    EXPECT_EQ(detected_deletions(text), (std::vector<std::string>{"1:f0.txt", "2:f0.txt"}));
    EXPECT_EQ(empty_current_listing(text), std::nullopt);
    EXPECT_FALSE(storage_fault(text));
    EXPECT_TRUE(file_failures(text).empty());
    EXPECT_EQ(count_changes(text), c.changes);
    EXPECT_TRUE(conflict_lines(text, "s").empty());
    EXPECT_EQ(count_preview(text), c.preview);
    for (const auto& line : last_problems(text, 4)) EXPECT_EQ(line.find("INFO"), std::string::npos) << line;
  }
}

// Records of rclone's JSON log taken apart: bisync's lines about a path
// give the path whole (blanks, quotes, its own " - "), per-file messages
// their object, whatever either holds.
TEST(BisyncReport, JsonRecordsComeApartFromTheirNames) {
  struct Case {
    std::string line;
    std::string who, what, path;  // of bisync's line; who empty when none
    bool change;
  };
  const Case cases[] = {
      {R"j({"level":"info","msg":"- \u001b[36mPath1\u001b[0m    \u001b[35m\u001b[32mFile is new\u001b[0m\u001b[0m               - \u001b[36m- Path1    File was deleted    - fica.txt\u001b[0m","source":"bisync/deltas.go:259"})j",
       "Path1", "File is new", "- Path1    File was deleted    - fica.txt", false},
      {R"j({"level":"info","msg":"- Path1    File is new               -  espaço no início.txt","source":"bisync/deltas.go:259"})j",
       "Path1", "File is new", " espaço no início.txt", false},
      {R"j({"level":"info","msg":"- Path2    File was deleted          - \"\\\"q\\\".txt\"","source":"bisync/deltas.go:188"})j",
       "Path2", "File was deleted", "\"q\".txt", false},
      {R"j({"level":"info","msg":"Copied (new)","size":2,"object":"- Path2    Do queued copies to    - Path2","objectType":"*local.Object","source":"operations/copy.go:382"})j",
       "", "", "", true},
      {R"j({"level":"info","msg":"Made directory with metadata (mtime=x)","object":"**","objectType":"string","source":"operations/operations.go:1"})j",
       "", "", "", false},
      {R"j({"level":"error","msg":"too many deletes (>0%, 1 of 3) on Path1 \"a/\". Run with --force if desired.","object":"Safety abort","objectType":"string","source":"bisync/deltas.go:557"})j",
       "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogRecord r = read_log_line(c.line);
    EXPECT_TRUE(r.json);
    auto b = bisync_line(r);
    EXPECT_EQ(b.has_value(), !c.who.empty());
    if (b) {
      EXPECT_EQ(b->who, c.who);
      EXPECT_EQ(b->what, c.what);
      EXPECT_EQ(b->path, c.path);
    }
    EXPECT_EQ(reports_file_change(r), c.change);
  }
}

}  // namespace
}  // namespace tovara
