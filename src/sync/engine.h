// The sync engine's shared state: one Engine per process, shared (by
// std::shared_ptr) between the commands, the tray and the background threads
// (watcher, tick, start-up read-only reset) for the life of the process.
//
// Every field group that is neither atomic nor fixed at construction has a
// mutex of its own, declared right before it. The records the window sees
// (SyncStatus, SpaceStatus, Preview, Progress) and their JSON forms are here
// too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acl/acl.h"
#include "acl/read_only_set.h"
#include "control/service_records.h"  // SpaceConfig
#include "platform/app_data.h"  // app_data_dir(): where the engine keeps its files

namespace tovara {

class ControlClient;
class LockClient;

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
  bool first = false;           // no baseline yet: the run would be a first one
  std::optional<std::string> error;
  bool operator==(const Preview&) const = default;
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
  bool operator==(const ActiveSpace&) const = default;
};

// The time of the last change seen under an edit-lock key.
struct EditEntry {
  std::chrono::steady_clock::time_point last;
};

// The fallback base rclone configuration (holding "[r2]"), read when
// TOVARA_BASE_CONF is unset and the data folder has no base.conf.
inline constexpr const char* kDefaultFallbackBaseConf = "/etc/tovara/base.conf";

// The pieces an engine is built from. Engine::create() builds them from the
// environment; tests hand in their own.
struct EngineParts {
  std::filesystem::path app_dir;
  std::shared_ptr<ControlClient> control;  // null: no control service
  std::shared_ptr<LockClient> lock;        // null: no edit locks
  std::shared_ptr<Acl> acl;                // null: the system's
  // Reads the device token now (the store's device_token when empty).
  std::function<std::optional<std::string>()> device_token;
  std::filesystem::path fallback_base_conf = kDefaultFallbackBaseConf;
};

struct Engine {
  // Builds the engine from the environment: the data folder, the control
  // client (a failure is logged "control plane off: {}") and, when a device
  // token exists now, the edit-lock client ("lock desativado: {}"). Creates
  // filters/ and workdirs/; calls neither the service nor rclone.
  static std::shared_ptr<Engine> create();

  // Takes the given pieces as they are; creates filters/ and workdirs/
  // (failures ignored) and sets the status (paired = a token exists now).
  explicit Engine(EngineParts parts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Fixed at construction. ----
  const std::filesystem::path app_dir;
  const std::filesystem::path gen_conf;  // app_dir / "rclone.gen.conf"
  const std::filesystem::path fallback_base_conf;
  const std::shared_ptr<ControlClient> control;
  const std::shared_ptr<LockClient> lock;
  const std::shared_ptr<Acl> acl;
  const std::function<std::optional<std::string>()> device_token;
  // (A rclone bisync child ends with the program through PR_SET_PDEATHSIG,
  // set by the process runner; the engine holds no job object.)

  // ---- Guarded. Lock order, the only pairs ever held together:
  //   refresh_mu  before any other lock (held for a whole refresh or unpairing);
  //   configs_mu  before spaces_mu      (building rclone.gen.conf);
  //   held_mu     before progress_mu    (status snapshot).
  // Every other lock is taken alone. Several are held across slow work:
  // rclone_mu while rclone is searched for, configs_mu + spaces_mu while the
  // configuration is built (a control-service request and rclone obscure
  // included), edits_mu during the edit-lock claims, read_only.mu while the
  // read-only entries are applied. ----

  // Serialises refreshes, so two never write the filter files or
  // rclone.gen.conf at once; unpairing holds it too, so a refresh under way
  // cannot fill the lists again after they were emptied.
  std::mutex refresh_mu;

  std::mutex rclone_mu;
  std::optional<std::string> rclone;  // first location found; never cleared

  std::mutex configs_mu;
  std::unordered_map<std::string, SpaceConfig> configs;  // by space id

  std::mutex spaces_mu;
  std::vector<ActiveSpace> spaces;  // in the service's order

  std::mutex held_mu;
  std::unordered_map<std::string, Preview> held;  // held for confirmation, by space id

  std::mutex progress_mu;
  std::unordered_map<std::string, Progress> progress;  // runs in flight, by space id

  std::mutex status_mu;
  SyncStatus status;

  std::mutex last_refresh_mu;
  std::optional<std::chrono::steady_clock::time_point> last_refresh;

  std::mutex edits_mu;
  std::unordered_map<std::string, EditEntry> edits;  // by edit-lock key

  ReadOnlySet read_only;  // its own mutex inside

  // ---- Atomics. ----
  std::atomic<std::uint64_t> generation{0};  // of the set of watched folders
  std::atomic<bool> dirty{true};             // the next tick runs a round
  std::atomic<bool> running{false};          // a round or single-space run is on
};

// Replaces the status record's state and detail (absent detail clears it).
void set_status(Engine& engine, std::string_view state, std::optional<std::string> detail);

// A copy of the status record: paired re-read now, held and readonly from
// the edit and read-only keys, each space's pending and progress current.
SyncStatus status_snapshot(Engine& engine);

void set_progress(Engine& engine, const std::string& space_id, std::uint32_t pct,
                  std::uint32_t files);
void clear_progress(Engine& engine, const std::string& space_id);

// Compact JSON, keys in declaration order, absent optionals as null.
std::string preview_to_json(const Preview& preview);
std::string progress_to_json(const Progress& progress);
std::string space_status_to_json(const SpaceStatus& space);
std::string space_statuses_to_json(const std::vector<SpaceStatus>& spaces);
std::string sync_status_to_json(const SyncStatus& status);

}  // namespace tovara
