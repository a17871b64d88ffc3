// What a NAS folder keeps, found out the first time a space uses it: a
// share over SMB or a router's USB disk keeps file times to 2 s (or sets
// them itself), finds names without regard to case, and refuses some
// characters, where the computer's own disk does none of that. rclone
// reads the precision of file times from the computer's temporary folder,
// not from the NAS, so without this every file it wrote there looks changed
// at the next run (and an edit on one computer becomes a conflict); two
// names that differ only in case land on one file there (and a file is
// lost); a name the NAS refuses fails the whole run through rclone's
// temporary name. The properties are remembered in the space's working
// folder ("nas.json"), for the folder they were found on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/text.h"  // folded_name
#include "rclone/bisync_report.h"
#include "sync/engine_records.h"

namespace tovara {

inline constexpr const char* kNasPropertiesName = "nas.json";
// The probe's own folder in the NAS folder begins so; one left behind (the
// program ended half-way through) never takes part in a run.
inline constexpr const char* kProbePrefix = ".tovara-sonda-";

// How a NAS folder keeps a file time that rclone sets.
enum class NasTimes {
  kExact,   // as set, to the nanosecond
  kCoarse,  // rounded, by at most `time_window` seconds
  kOwn,     // not kept: the NAS sets its own
};

struct NasProperties {
  std::string folder;  // the folder they were found on
  NasTimes times = NasTimes::kExact;
  int time_window = 0;  // seconds, for kCoarse
  // It refuses to set a file's time at all (a share of files its user does
  // not own): rclone must not try, or every copy there fails. Times are
  // then kOwn.
  bool refuses_times = false;
  bool case_insensitive = false;
  // The characters of : * ? " < > | that it refuses (or keeps under another
  // name), in that order; and whether it refuses a name ending in a dot, or
  // in a blank.
  std::string refused_chars;
  bool refuses_final_dot = false;
  bool refuses_final_blank = false;
  bool operator==(const NasProperties&) const = default;
};

// Finds out what `folder` (which exists) keeps, with a few small files in
// a folder of its own made there and removed again. Fails when it cannot
// write there.
Result<NasProperties> probe_nas_folder(const std::filesystem::path& folder);

// The properties remembered in the working folder for `folder`; none when
// there are none or they were found on another folder.
std::optional<NasProperties> remembered_nas_properties(const std::filesystem::path& workdir,
                                                       const std::filesystem::path& folder);
Status remember_nas_properties(const std::filesystem::path& workdir, const NasProperties& props);

// The properties of a NAS space's folder: remembered, or probed now (and
// remembered). None for a space on another storage, or when the folder
// cannot be probed (the run then finds out what is wrong).
std::optional<NasProperties> nas_properties_of(const ActiveSpace& space);

// What every bisync of the space (and its dry run) takes so that an edit on
// one side is one edit: a window for times kept coarsely, or a comparison
// by size and checksum where times are not kept.
std::vector<std::string> nas_compare_args(const std::optional<NasProperties>& props, bool encrypted);

// Why the NAS cannot hold this name as it is, in the person's words ("o NAS
// não aceita ':' em nomes"), or nothing.
std::optional<std::string> refused_name_reason(std::string_view relative, const NasProperties& props);

// The entries among `relative` paths (the local folder's files, and its
// folders with a final "/") that the NAS folder cannot hold: names it
// refuses, and files whose names differ only in case from another of them
// or from one of `there` (what the NAS holds already) ("outro arquivo com o
// mesmo nome em outra caixa (foto.jpg)"); each once, of the entry itself
// (its `of_the_file` set). A folder whose name is refused fails as the
// folder, "{folder}/", with everything below it.
std::vector<FileFailure> unstorable_names(const std::vector<std::string>& relative, const NasProperties& props,
                                          const std::vector<std::string>& there = {});

// Whether a reason is one of unstorable_names' (the file's name, not its
// content, keeps it out: it goes back as soon as the name is storable).
bool is_name_reason(std::string_view reason);

}  // namespace tovara
