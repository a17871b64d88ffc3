// The records of the sync engine: what the window sees (SyncStatus,
// SpaceStatus, Preview, Progress) and their JSON forms, and what the engine
// keeps of each configured space and edited entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovara {

// States of the status record, exactly as the window shows them.
inline constexpr std::string_view kStateIdle = "ocioso";
inline constexpr std::string_view kStateSyncing = "sincronizando";
inline constexpr std::string_view kStateError = "erro";

inline constexpr std::string_view kControlUnavailable = "control plane indisponível";

// The counts of a dry run.
struct Preview {
  std::uint32_t to_remote = 0;  // files that would be copied to the remote
  std::uint32_t to_local = 0;   // files that would be copied to this device
  std::uint32_t deletes = 0;
  bool first = false;  // no baseline yet: the run would be a first one
  std::optional<std::string> error;
  // Why the space waits for its person, in their words (a held space's
  // preview only): the deletions, a remote found empty, lost listings.
  std::optional<std::string> cause;
  bool operator==(const Preview&) const = default;
};

// What a held space's confirmation does.
enum class HoldKind {
  // The run would delete files: the confirmed run lets through exactly the
  // deletions its preview showed, whatever their share of the space.
  kDeletions,
  // The listings are gone, or the remote came back empty while they hold
  // files: the confirmed run drops them and makes a new baseline, which
  // deletes nothing (what is only on one side goes to the other).
  kRebaseline,
  // Every file of the local folder was deleted: the confirmed run deletes
  // the ones the preview counted at the remote too.
  kLocalEmptied,
};

// A space held for confirmation: what its person is shown and what the
// confirmation lets through.
struct Hold {
  Preview preview;
  HoldKind kind = HoldKind::kDeletions;
  // The deletions the preview showed, as detected_deletions gives them.
  std::vector<std::string> plan;
  bool operator==(const Hold&) const = default;
};

// A running space's transfer.
struct Progress {
  std::uint32_t pct = 0;    // percentage of rclone's latest statistics line
  std::uint32_t files = 0;  // files changed so far
  bool operator==(const Progress&) const = default;
};

// One space as the window shows it.
struct SpaceStatus {
  std::string id;
  std::string name;
  std::string kind;          // "pessoal" or "compartilhado"
  std::string backend_kind;  // "r2", "nas" or "gdrive", as the service gives it
  bool encrypted = false;
  std::optional<std::string> local_path;
  std::optional<std::string> remote_path;  // NAS spaces: root joined with the subfolder
  bool configured = false;
  bool activated = false;
  bool needs_gdrive_auth = false;
  std::optional<Preview> pending;    // the preview held for confirmation
  std::optional<Progress> progress;  // while the space's transfer runs
  std::vector<std::string> members;  // the person of each member
  std::string owner;                 // the owner's e-mail, as the service lists it
  // Why the space's last run failed (the text the status detail gives it);
  // none once a run of it ended well. Filled by snapshots.
  std::optional<std::string> last_error;
  // Configured on this device, but the control service no longer lists it
  // (deleted there, or this account left it elsewhere): nothing local is
  // touched, and the card offers to forget it here.
  bool removed = false;
  // This device's stored settings, so that the space dialog opens with them:
  // the folder inside the connection and the connection's id ("" without).
  std::string subpath;
  std::string connection_id;
  bool operator==(const SpaceStatus&) const = default;
};

// The status record (the reply of sync_status).
struct SyncStatus {
  std::string state = std::string(kStateIdle);
  std::optional<std::uint64_t> last;  // Unix seconds at which the last round ended
  std::uint32_t last_changes = 0;
  std::vector<std::string> conflicts;  // "[{space id}] {line}"
  std::optional<std::string> detail;
  bool paired = false;
  // The control service refused this device's token at the last refresh
  // (the device was revoked): it must be paired again.
  bool device_refused = false;
  // Why the control service could not be reached at the last refresh
  // ("rede GET /spaces: sem conexão com o serviço em {its address}"); none
  // once a refresh reached it.
  std::optional<std::string> service;
  std::vector<std::string> held;      // edit-lock keys of Engine.edits (snapshots only)
  std::vector<std::string> readonly;  // edit-lock keys of Engine.read_only (snapshots only)
  std::vector<SpaceStatus> spaces;
  bool operator==(const SyncStatus&) const = default;
};

// One configured space as the engine runs it (rebuilt by every refresh).
struct ActiveSpace {
  std::string id;
  std::string name;
  std::filesystem::path local;  // bisync's first path
  std::string remote;           // bisync's second path
  std::string backend_kind;
  std::string nas_path;        // NAS root joined with the subfolder; empty otherwise
  std::string gdrive_token;    // Drive token of the space's connection; empty otherwise
  std::string gdrive_subpath;  // folder inside the Drive (subfolder, or the r2 prefix)
  std::filesystem::path workdir;
  std::filesystem::path filter_file;
  bool encrypted = false;
  bool activated = false;
  // The local folder was not there and this refresh made it, empty (a disk
  // unplugged, the folder moved away): a round that finds every file gone
  // says so.
  bool local_made = false;
  // Why the space cannot run now (its storage settings could not be
  // fetched); the record is then the previous refresh's, if there was one,
  // so its watch, read-only folders and rclone section stay as they were.
  std::optional<std::string> unavailable;
  bool operator==(const ActiveSpace&) const = default;
};

// The time of the last change seen under an edit-lock key.
struct EditEntry {
  std::chrono::steady_clock::time_point last;
};

// Compact JSON, keys in declaration order, absent optionals as null.
std::string preview_to_json(const Preview& preview);
std::string progress_to_json(const Progress& progress);
std::string space_status_to_json(const SpaceStatus& space);
std::string space_statuses_to_json(const std::vector<SpaceStatus>& spaces);
std::string sync_status_to_json(const SyncStatus& status);

}  // namespace tovara
