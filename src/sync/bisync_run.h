// One space's synchronising run: `rclone bisync` between the space's local
// folder and its remote, with everything around it — the working folder and
// its markers, stale lock files, the scope gate before a first baseline, the
// read-only entries lifted for the run and applied again, live progress —
// and the doing of what sync/pass_plan.h decides from each pass of rclone
// that stopped, until the space is in step (perhaps with files set aside,
// which fail on their own), failed for a reason the person is told, or
// waiting for a confirmation of what its preview shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "sync/engine.h"
#include "sync/failing_files.h"

namespace tovara {

// Files in a space's working folder that name what its listings belong to:
// the remote, and the local folder. When either differs from the space's
// current value the listings are dropped and the next run re-baselines.
inline constexpr const char* kRemoteMarker = ".remote";
inline constexpr const char* kLocalMarker = ".local";
// And the space's name, so that a space the service no longer lists can
// still be named.
inline constexpr const char* kNameMarker = ".name";

// A re-baseline (a run without listings) keeps the newer of two differing
// copies, whichever side it is on: rclone's default would let the local
// copy overwrite a newer one at the remote.
inline constexpr const char* kResyncModeFlag = "--resync-mode";
inline constexpr const char* kResyncModeNewer = "newer";

// The deletion allowance handed to rclone's --max-delete: none. A run that
// would delete stops before it changes anything, and deletions go through
// only as a confirmation lets them (--force past exactly what the person
// saw), so their share of the space never decides.
inline constexpr std::uint32_t kMaxDeleteNone = 0;

// A space with at most this many files goes on when bisync finds every one
// of them changed (its safety abort "all files were changed"): editing the
// only file of a one-file space is no mass change. A larger space is held
// for confirmation with its preview, and the confirmed run passes --force.
inline constexpr size_t kFewFiles = 10;

// The file a confirmation that empties the local folder leaves in it (and
// so at the remote): bisync refuses to run from an empty side, and the
// other computers must see deletions, not a remote that came back empty.
// It stays, and takes part in every run whatever the space's filter.
inline constexpr const char* kEmptiedMarker = ".tovara-vazio";
inline constexpr const char* kEmptiedMarkerText =
    "O Tovara mantém este arquivo para que um espaço cujos arquivos foram todos apagados continue em "
    "sincronia. Pode apagá-lo quando o espaço tiver outros arquivos.\n";

// Failure texts of a side's storage, each followed by the path.
inline constexpr const char* kNoSpacePrefix = "sem espaço em disco: ";
inline constexpr const char* kReadOnlyPrefix = "somente leitura: ";
inline constexpr const char* kNotWritablePrefix = "sem permissão de escrita: ";
// The remote's folder could not be read (a share out of reach, a folder
// this user may not enter, the network): the round fails, the listings
// stay, and the next round goes on from them.
inline constexpr const char* kUnreachablePrefix = "destino inacessível: ";

// Why a space waits for its person (its preview's cause).
inline constexpr const char* kCauseDeletions = "arquivos apagados";
inline constexpr const char* kCauseAllChanged = "todos os arquivos mudaram";
inline constexpr const char* kCauseUnreadableListings = "listagens ilegíveis: nova linha de base";
inline constexpr const char* kCauseRemoteEmptied = "o destino está vazio: reenviar os arquivos deste computador";
inline constexpr const char* kCauseLocalEmptied = "todos os arquivos foram apagados neste computador";
inline constexpr const char* kCauseLocalMissing =
    "a pasta deste computador não existia e foi criada vazia (disco desconectado? pasta movida?): confirmar apaga "
    "todos os arquivos do espaço no destino";

// How one bisync of a run is told to go: the deletion allowance (a
// percentage of the prior listing, as rclone bisync reads --max-delete),
// whether it passes --force (past bisync's safety aborts), whether it is a
// dry run (the preview), the filter arguments of the moment, and how the
// two sides' files are compared where the remote's folder keeps times
// coarsely or not at all (sync/nas_probe.h).
struct BisyncTuning {
  std::uint32_t max_delete = kMaxDeleteNone;
  bool force = false;
  bool dry_run = false;
  std::vector<std::string> filters;
  std::vector<std::string> compare;
};

// A run that cannot go on without its person: what the confirmation would
// do, and, where the run itself knows it (a dry run cannot show it), the
// preview and its plan.
struct NeedsConfirmation {
  HoldKind kind = HoldKind::kDeletions;
  std::string cause;
  std::optional<Hold> known;
};

// The result of a run that ended without an error.
struct RunOutcome {
  uint32_t changes = 0;                // files rclone reported changed
  std::vector<std::string> conflicts;  // at most 50, "[{space id}] {line}"
  // The files that failed on their own and were left out (in this run or
  // an earlier one): the space is not in step while there are any.
  std::vector<FailingFile> failing;
  // Set when the run stopped before changing anything: the space waits for
  // a confirmation.
  std::optional<NeedsConfirmation> needs;
};

// Synchronises one space once. `rclone` is the program to run. A confirmed
// run (`confirmed`) lets through what `hold` showed the person: exactly its
// deletions, or the new baseline or the emptying it announced; without a
// hold nothing was shown and deletions wait as in any run. Never changes
// the space list, the status record or the held previews.
Result<RunOutcome> run_space(Engine& engine, const std::string& rclone, const ActiveSpace& space, bool confirmed,
                             const std::optional<Hold>& hold = std::nullopt);

// Whether the working folder holds listings: an entry whose extension is
// exactly "lst" (false when the folder cannot be listed). Whether they make
// a usable baseline is read_baseline's (sync/baseline.h) to say.
bool has_listings(const std::filesystem::path& workdir);

// The name the space had when this device last ran it, as its working
// folder's name marker keeps it; none when there is no marker, or it is
// empty, unreadable or not UTF-8.
std::optional<std::string> kept_space_name(const Engine& engine, std::string_view space_id);

// Drops the listings when the markers do not match the space's remote and
// local folder, then writes the markers, each replaced atomically. A failed
// deletion is ignored; a marker that cannot be written is the error
// ("gravar marcador {path}").
Status check_markers(const ActiveSpace& space);

// Judges the scope gate's listing (rclone lsf's standard output): a path
// inside ".git" (or ".git" itself) or inside ".secrets" fails with
// "GATE[{id}]: .git no escopo ({line}) — abortado" (or ".secrets"); otherwise
// gives the number of lines listed.
Result<size_t> judge_gate_listing(std::string_view listing, std::string_view space_id);

// The filter arguments every bisync of the space takes besides its filter
// file: the emptied-space marker, a NAS probe's leftovers, and the files
// set aside.
std::vector<std::string> run_filters(const FailingFiles& failing);

// The arguments of `rclone bisync` (after the program; the runner adds the
// configuration), for a run and for its dry run alike, so that a preview
// never drifts from what the run does.
std::vector<std::string> bisync_args(const ActiveSpace& space, const BisyncTuning& tuning, bool baseline);

// "bisync [{id}] falhou: {status} — {its last 4 errors and notices, last first, joined " | "}"
// (rclone_failure_text).
std::string bisync_failure_text(std::string_view space_id, const ExitStatus& status, std::string_view run_text);

}  // namespace tovara
