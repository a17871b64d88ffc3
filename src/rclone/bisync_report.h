// What a `rclone bisync` run (or its dry run) reported about its outcome,
// read from the text of the run: the safety checks that stopped it, a side
// whose listing came out empty, the storage faults that stop every
// transfer to one side, and the files that failed one by one. Pure
// functions over text that strip_escapes has cleaned; the engine decides
// what each outcome means for the space (sync/run_verdict.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rclone/rclone_output.h"

namespace tovara {

// A side of a bisync run: the local folder is bisync's Path1, the remote
// its Path2.
enum class RunSide { kLocal, kRemote };

// What a bisync run that stopped on one of its safety checks reported
// before it stopped.
struct SafetyAbort {
  // "Safety abort: all files were changed on Path1 ...": no file of the
  // prior listing came through unchanged.
  bool all_changed = false;
  // "Safety abort: too many deletes (>0%, 1 of 3) on Path2 ...".
  bool too_many_deletes = false;
  // The smallest --max-delete percentage that lets through every deletion
  // the too-many-deletes lines counted.
  uint32_t max_delete_needed = 0;
  // Deletions it detected ("File was deleted"), on either side.
  uint32_t deletions = 0;
  // Those of them that are no deletion for the user to confirm: the file
  // reappears on the same side as bisync's conflict copies of it
  // ("{name}.conflict1", ...), renamed there by another computer.
  uint32_t conflict_renames = 0;
  // And those of a path detected deleted on both sides (each side's entry
  // counts): nothing is left to delete anywhere. rclone reports this too
  // for a name that is not valid UTF-8 after a re-baseline, whose listed
  // form differs from what the next listing gives.
  uint32_t deleted_on_both_sides = 0;

  // And those of a file changed on the other side: bisync keeps the
  // changed copy and brings it back, so nothing is deleted.
  uint32_t changed_on_the_other_side = 0;

  // And those of a file renamed only in case on the same side ("Foto.jpg"
  // to "foto.jpg"), each new name explaining one: the file is there under
  // its new name, which is what a case-insensitive share keeps of both.
  uint32_t case_renames = 0;

  // Deletions that would remove a file a person may still want.
  uint32_t to_confirm() const {
    uint32_t explained = conflict_renames + deleted_on_both_sides + changed_on_the_other_side + case_renames;
    return deletions > explained ? deletions - explained : 0;
  }
};
SafetyAbort read_safety_abort(std::string_view text);

// The deletions bisync detected, one entry per path and side where the
// path was deleted: "1:{path}" (gone from the local folder) or "2:{path}"
// (gone from the remote), sorted, files and folders alike. The preview a
// person confirmed and the confirmed run compare these.
std::vector<std::string> detected_deletions(std::string_view text);

// The side whose current listing came out empty while its prior one held
// entries: bisync refuses to run from it ("Empty current Path1 listing.
// Cannot sync to an empty directory"), with --force too.
std::optional<RunSide> empty_current_listing(std::string_view text);

// A fault of one side's storage that fails every transfer to it.
enum class StorageFault {
  kNoSpace,      // no space left, or a quota reached
  kReadOnly,     // a read-only file system
  kNotWritable,  // the folder refuses this user's writes
};
struct SideFault {
  StorageFault fault;
  RunSide side;
};
// The first storage fault the text reports and the side it is on: the
// queue that met it (copies to Path1 write the local folder, to Path2 the
// remote); the local side when the text does not say.
std::optional<SideFault> storage_fault(std::string_view text);

// One file that failed on its own ("ERROR : {path}: Failed to copy: ..."),
// with the reason in the person's words where it is a known one.
struct FileFailure {
  std::string path;
  std::string reason;
  // Whether the reason lies with the file itself (its name, its rights,
  // its kind, a change while it was copied), so that the other files can
  // go on without it; otherwise the cause may be anywhere (a network) and
  // the whole run is tried again.
  bool of_the_file = false;
  bool operator==(const FileFailure&) const = default;
};
// The path of a folder that fails as a whole ends in "/": a folder whose
// name the remote refuses, one this user cannot enter, or a name that is a
// file on one side and a folder on the other (its way out said).
// A file below a folder whose name is a file at the destination.
inline constexpr const char* kFileWhereFolder = "um arquivo ocupa o lugar de uma pasta";
inline constexpr const char* kFileAndFolderOfOneName =
    "um arquivo e uma pasta com o mesmo nome; renomeie um dos dois para sincronizar";
// Each failing path once, in the order of its first error.
std::vector<FileFailure> file_failures(std::string_view text);

}  // namespace tovara
