/*
 * Drives next_pass with recorded rclone output (`fixture`) and lookups scripted from an Answers
 * value. `scripted` turns each optional answer into a PassLookups callback; calling a callback
 * whose answer was left out records a test failure, so each case also proves which questions the
 * pass leads to. The lambdas capture the Answers by reference, so it must outlive the lookups
 * built from it. The first test is a table of stopped passes checked for step kind and cause; the
 * second checks what a step carries.
 */
#include "sync/pass_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rclone/rclone_output_testing.h"
#include "sync/bisync_run.h"
#include "sync/failing_files.h"

namespace tovara {
namespace {

using rclonetest::fixture;

// What the world answers the plan; an answer left out is a question the
// pass must not lead to (each is a look at the disk or a run of rclone).
struct Answers {
  // Every failure gets this same key. Left out, no failure counts as a replaced file, and asking
  // is no failure, since replacement_step asks about every failure of every pass.
  std::optional<std::string> replaced;  // the key of every failure's file replaced by a folder
  std::optional<Result<bool>> remote_empty;
  std::optional<std::vector<std::string>> yet_there;
  std::optional<std::uint32_t> folders;
};

Answers replaced_as(std::string key) {
  Answers a;
  a.replaced = std::move(key);
  return a;
}

Answers remote_answers(Result<bool> empty) {
  Answers a;
  a.remote_empty = std::move(empty);
  return a;
}

// The deleted files still there, and (when the pass leads to it) how many
// of the deletions are of folders.
Answers deletion_answers(std::vector<std::string> there, std::optional<std::uint32_t> folders = std::nullopt) {
  Answers a;
  a.yet_there = std::move(there);
  a.folders = folders;
  return a;
}

PassLookups scripted(const Answers& a) {
  return PassLookups{
      [&a](const FileFailure&) { return a.replaced; },
      [&a]() -> Result<bool> {
        // The false returned after the failure only lets the pass go on; its value decides nothing
        // the case checks.
        if (!a.remote_empty) {
          ADD_FAILURE() << "the remote was looked at";
          return false;
        }
        return *a.remote_empty;
      },
      [&a](const std::vector<std::string>&) {
        // An empty list means no deleted file is still there, so safety_abort_step goes on to
        // count folder deletions.
        if (!a.yet_there) ADD_FAILURE() << "the deleted files were looked up";
        return a.yet_there.value_or(std::vector<std::string>{});
      },
      [&a](const std::vector<std::string>&) {
        // A missing count reads as 0 folders, so every deletion the abort counts stays one to
        // confirm.
        if (!a.folders) ADD_FAILURE() << "the listings were read for folders";
        return a.folders.value_or(0);
      },
  };
}

// The plan is used as given. covered_by and the replacement check treat plans as sorted, so any
// plan of more than one key built here must be sorted.
Hold hold_of(HoldKind kind, std::vector<std::string> plan = {}) {
  Hold h;
  h.kind = kind;
  h.plan = std::move(plan);
  return h;
}

// Each recorded pass of real rclone, in the run it stopped, and the step
// that follows it.
TEST(PassPlan, DecidesTheNextPassFromWhatTheLastOneShowed) {
  const std::string one_deletion = "bisync_max_delete_abort.txt";
  // The fixture's one detected deletion becomes the plan of `deletions_seen`, so covered_by finds
  // it and a confirmation of that hold is forced through.
  const std::vector<std::string> deleted = detected_deletions(fixture(one_deletion));
  ASSERT_EQ(deleted.size(), 1u);
  const Hold deletions_seen = hold_of(HoldKind::kDeletions, deleted);
  // A plan without the detected deletion: std::includes fails, and the confirmed pass is held
  // again.
  const Hold other_deletion_seen = hold_of(HoldKind::kDeletions, {"1:outro.txt"});
  const Hold emptied_seen = hold_of(HoldKind::kLocalEmptied);
  const Hold rebaseline_seen = hold_of(HoldKind::kRebaseline);
  // Matches the key `replaced_as("2:f2")` gives, so the `seen` check in replacement_step finds it
  // by binary_search.
  const Hold replacement_seen = hold_of(HoldKind::kDeletions, {"2:f2"});

  PassState plain;
  // The case of a larger space where every file changed expects a hold, so this count is taken as
  // above kFewFiles; the small-space case sets it to kFewFiles.
  plain.prior_files = 100;
  PassState confirmed = plain;
  confirmed.confirmed = true;
  // Takes the state by value, so each case changes its own copy and `plain` and `confirmed` stay
  // as they are.
  auto with = [](PassState s, auto change) {
    change(s);
    return s;
  };
  // On the local side an error only means the sides are not shown both empty, so the emptied
  // folder is still held. On the remote side it ends the run as kRemoteUnreachable.
  const Result<bool> unreadable = Error("sem rede");

  struct Case {
    const char* what;
    std::string output;
    PassState state;
    Answers answers;
    PassStepKind want;
    const char* cause = nullptr;
  };
  const std::vector<Case> cases = {
      {"a disk that is full is told as it is", "bisync_local_disk_full.txt", plain, {}, PassStepKind::kReport},
      {"a file that cannot be read is set aside", "bisync_unreadable_file.txt", plain, {}, PassStepKind::kSetAside},
      {"with the set-aside files full, the file fails the run",
       "bisync_unreadable_file.txt",
       with(plain, [](PassState& s) { s.failing = kMaxFailingFiles; }),
       {},
       PassStepKind::kReport},
      {"a file replaced by a folder is held as the old file's deletion", "bisync_file_became_folder.txt", plain,
       replaced_as("2:f2"), PassStepKind::kHoldReplacement},
      {"a confirmation that saw the replacement deletes the old file", "bisync_file_became_folder.txt",
       with(confirmed, [&](PassState& s) { s.hold = &replacement_seen; }), replaced_as("2:f2"),
       PassStepKind::kReplaceFilesByFolders},
      {"once the old file is gone, what still fails below the folder is set aside", "bisync_file_became_folder.txt",
       with(confirmed,
            [&](PassState& s) {
              // `replacing` makes replacement_step give nothing. The failures under the new folder
              // then reach the set-aside branch, as they are all of the file.
              s.hold = &replacement_seen;
              s.replacing = true;
            }),
       replaced_as("2:f2"), PassStepKind::kSetAside},
      {"both sides empty: a new baseline", "bisync_empty_current_path1.txt", plain, remote_answers(true),
       PassStepKind::kNewBaseline},
      {"an emptied local folder is held", "bisync_empty_current_path1.txt", plain, remote_answers(false),
       PassStepKind::kHoldLocalEmptied, kCauseLocalEmptied},
      {"a local folder that was made empty is held for what it would delete", "bisync_empty_current_path1.txt",
       with(plain, [](PassState& s) { s.local_made = true; }), remote_answers(false), PassStepKind::kHoldLocalEmptied,
       kCauseLocalMissing},
      {"a remote that cannot be read says nothing of an emptied local folder", "bisync_empty_current_path1.txt", plain,
       remote_answers(unreadable), PassStepKind::kHoldLocalEmptied, kCauseLocalEmptied},
      {"a confirmed emptying writes the marker", "bisync_empty_current_path1.txt",
       with(confirmed, [&](PassState& s) { s.hold = &emptied_seen; }), remote_answers(false),
       PassStepKind::kWriteEmptiedMarker},
      {"the marker is written once", "bisync_empty_current_path1.txt",
       with(confirmed,
            [&](PassState& s) {
              // With the marker already written, the confirmed emptying no longer qualifies for
              // kWriteEmptiedMarker and is held again.
              s.hold = &emptied_seen;
              s.marker_made = true;
            }),
       remote_answers(false), PassStepKind::kHoldLocalEmptied, kCauseLocalEmptied},
      {"a remote that cannot be read fails the run", "bisync_empty_current_path2.txt", plain,
       remote_answers(unreadable), PassStepKind::kRemoteUnreachable},
      {"an emptied remote is held for a new baseline", "bisync_empty_current_path2.txt", plain, remote_answers(true),
       PassStepKind::kHold, kCauseRemoteEmptied},
      {"a confirmed new baseline drops the listings", "bisync_empty_current_path2.txt",
       with(confirmed, [&](PassState& s) { s.hold = &rebaseline_seen; }), remote_answers(true),
       PassStepKind::kRebaselineRemote},
      {"a confirmed new baseline without listings is held again", "bisync_empty_current_path2.txt",
       with(confirmed,
            [&](PassState& s) {
              // rebaseline_confirmed() holds, but without listings the remote step needs
              // `baseline` too, so the hold is asked again.
              s.hold = &rebaseline_seen;
              s.baseline = false;
            }),
       remote_answers(true), PassStepKind::kHold, kCauseRemoteEmptied},
      {"a deletion is held", one_deletion, plain, deletion_answers({}, 0), PassStepKind::kHold, kCauseDeletions},
      {"a confirmation lets through the deletion it saw", one_deletion,
       with(confirmed, [&](PassState& s) { s.hold = &deletions_seen; }), deletion_answers({}, 0), PassStepKind::kForce},
      {"and holds one it did not see", one_deletion,
       with(confirmed, [&](PassState& s) { s.hold = &other_deletion_seen; }), deletion_answers({}, 0),
       PassStepKind::kHold, kCauseDeletions},
      {"a confirmation of nothing shown holds a deletion", one_deletion, confirmed, deletion_answers({}, 0),
       PassStepKind::kHold, kCauseDeletions},
      {"a deleted file that is there is kept out", one_deletion, plain, deletion_answers({"a.txt"}),
       PassStepKind::kSetAside},
      {"too many of them fail the run", one_deletion, with(plain, [](PassState& s) { s.failing = kMaxFailingFiles; }),
       deletion_answers({"a.txt"}), PassStepKind::kFail},
      {"an empty folder's deletion raises the allowance", one_deletion, plain, deletion_answers({}, 1),
       PassStepKind::kRaiseMaxDelete},
      {"past --force the abort is the outcome",
       one_deletion,
       with(plain, [](PassState& s) { s.force = true; }),
       {},
       PassStepKind::kReport},
      {"every file of a small space changed goes on", "bisync_all_changed.txt",
       with(plain, [](PassState& s) { s.prior_files = kFewFiles; }), deletion_answers({}, 0), PassStepKind::kForce},
      {"every file of a larger space changed is held", "bisync_all_changed.txt", plain, deletion_answers({}, 0),
       PassStepKind::kHold, kCauseAllChanged},
  };
  for (const Case& c : cases) {
    // Names the case and its fixture in any failure below, since all cases share one loop.
    SCOPED_TRACE(std::string(c.what) + " (" + c.output + ")");
    PassLookups ask = scripted(c.answers);
    PassStep next = next_pass(c.state, fixture(c.output), ask);
    EXPECT_EQ(next.kind, c.want);
    // A cause is checked only when the case names one; steps such as kForce leave it null.
    if (c.cause) {
      EXPECT_STREQ(next.cause, c.cause);
    }
  }
}

// What a step carries for the run to do.
TEST(PassPlan, AStepCarriesWhatTheRunNeeds) {
  PassState plain;
  Answers replaced = replaced_as("2:f2");
  // The Answers is a named local, so the lookups' references to it stay valid for the whole call.
  PassStep held = next_pass(plain, fixture("bisync_file_became_folder.txt"), scripted(replaced));
  ASSERT_EQ(held.kind, PassStepKind::kHoldReplacement);
  EXPECT_EQ(held.keys, std::vector<std::string>{"2:f2"});
  EXPECT_EQ(held.hold.plan, std::vector<std::string>{"2:f2"});
  EXPECT_EQ(held.hold.preview.deletes, 1u);
  // The key starts with '2', so every kFileWhereFolder failure under "f2/" counts toward to_local.
  EXPECT_GE(held.hold.preview.to_local, 1u);  // f2/inside, which rclone could not copy
  EXPECT_EQ(held.hold.preview.cause, kCauseDeletions);

  Answers missed = deletion_answers({"a.txt"});
  PassStep kept = next_pass(plain, fixture("bisync_max_delete_abort.txt"), scripted(missed));
  ASSERT_EQ(kept.kind, PassStepKind::kSetAside);
  ASSERT_EQ(kept.set_aside.size(), 1u);
  // A file the listing missed is set aside as of the file itself (the `true`), with
  // kListingMissedIt as its reason.
  EXPECT_EQ(kept.set_aside[0], (FileFailure{"a.txt", kListingMissedIt, true}));

  Answers empty_folder = deletion_answers({}, 1);
  PassStep raised = next_pass(plain, fixture("bisync_max_delete_abort.txt"), scripted(empty_folder));
  ASSERT_EQ(raised.kind, PassStepKind::kRaiseMaxDelete);
  EXPECT_GT(raised.max_delete, 0u);
  // Feeding the raised allowance back in: the abort's needed count no longer exceeds `max_delete`,
  // nothing is left to confirm, and not every file changed, so the next step only reports.
  plain.max_delete = raised.max_delete;
  EXPECT_EQ(next_pass(plain, fixture("bisync_max_delete_abort.txt"), scripted(empty_folder)).kind,
            PassStepKind::kReport);

  Answers unreachable = remote_answers(Result<bool>(Error("sem rede")));
  PassStep failed = next_pass(plain, fixture("bisync_empty_current_path2.txt"), scripted(unreachable));
  ASSERT_EQ(failed.kind, PassStepKind::kRemoteUnreachable);
  ASSERT_TRUE(failed.error);
  // The text of the error from remote_is_empty is carried unchanged in the step's `error`.
  EXPECT_EQ(failed.error->text(), "sem rede");
}

}  // namespace
}  // namespace tovara
