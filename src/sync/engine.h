// The sync engine's shared state: one Engine per process, shared (by
// std::shared_ptr) between the commands, the tray and the background threads
// (watcher, tick, start-up read-only reset) for the life of the process.
//
// Every field group that is neither atomic nor fixed at construction is a
// small type that owns its mutex (sync/engine_fields.h); the records it
// holds are in sync/engine_records.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acl/acl.h"
#include "acl/read_only_set.h"
#include "common/mutex.h"
#include "control/local_store.h"
#include "control/service_records.h"  // SpaceConfig
#include "rclone/obscure_cache.h"
#include "sync/engine_fields.h"
#include "sync/engine_records.h"

namespace tovara {

class ControlClient;
class LockClient;

// The fallback base rclone configuration (holding "[r2]"), read when
// TOVARA_BASE_CONF is unset and the data folder has no base.conf.
inline constexpr const char* kDefaultFallbackBaseConf = "/etc/tovara/base.conf";

// The pieces an engine is built from. Engine::create() builds them from the
// environment; tests hand in their own.
struct EngineParts {
  std::filesystem::path app_dir;
  std::optional<LocalStore> store;         // none: the store of the environment of now
  std::shared_ptr<ControlClient> control;  // null: no control service
  std::shared_ptr<LockClient> lock;        // null: no edit locks
  std::shared_ptr<Acl> acl;                // null: the system's (the read-only set's tool)
  // Reads the device token now (the store's device token when empty).
  std::function<std::optional<std::string>()> device_token;
  std::filesystem::path fallback_base_conf = kDefaultFallbackBaseConf;
};

struct Engine {
  // Builds the engine from the environment: the local store, the data
  // folder (the store's, or "tovara" under the working folder), the control
  // client (a failure is logged "control plane off" with the error) and,
  // when a device token exists now, the edit-lock client ("lock desativado"
  // with the error). Creates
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
  const LocalStore store;                // the local store, handed to the clients too
  const std::filesystem::path gen_conf;  // app_dir / "rclone.gen.conf"
  const std::filesystem::path fallback_base_conf;
  const std::shared_ptr<ControlClient> control;
  const std::shared_ptr<LockClient> lock;
  // (The read-only tool, Acl, is the read-only set's: folder modes change
  // only through it, under its tool lock.)
  const std::function<std::optional<std::string>()> device_token;
  // (A rclone bisync child ends with the program through PR_SET_PDEATHSIG,
  // set by the process runner; the engine holds no job object.)

  // ---- Guarded. The refresh lock comes before every other: it is held for
  // a whole refresh or unpairing. Every group below takes its own lock only
  // briefly, inside its operations (the rclone search excepted), and never
  // while holding another group's; the read-only set orders its two locks
  // itself. The lock step claims, releases and changes modes without
  // holding any entry lock, so a status snapshot never waits on the network
  // or a tree walk. ----

  // Serialises refreshes, so two never write the filter files or
  // rclone.gen.conf at once; unpairing holds it too, so a refresh under way
  // cannot fill the lists again after they were emptied.
  Mutex refresh_mu;

  RcloneLocation rclone;  // first location found; never cleared

  // The storage settings of each configured space, by space id: written
  // and read only by refreshes and unpairing.
  std::unordered_map<std::string, SpaceConfig> configs GUARDED_BY(refresh_mu);
  // The obscured forms of the crypt keys in rclone.gen.conf, made once per
  // key: used by refreshes, emptied by unpairing.
  ObscureCache obscured GUARDED_BY(refresh_mu);

  SpaceList spaces;        // in the service's order
  HeldPreviews held;       // held for confirmation, by space id
  ProgressTable progress;  // runs in flight, by space id
  StatusRecord status;
  RefreshTime last_refresh;
  IdleRounds idle;           // the tick's rounds of an idle computer
  RunFailures failures;      // why each space's last run failed
  ConflictCopies conflicts;  // the conflict copies runs brought, by space id
  EditedEntries edits;       // by edit-lock key
  ReadOnlySet read_only;     // and the tool that changes the folders' modes
  LockSteps lock_steps;      // the edit-lock steps, and the quit that ends them
  WatchDrain watch_drain;    // a round's end waits for the watcher to read its writes

  // ---- Atomics. ----
  std::atomic<std::uint64_t> generation{0};  // of the set of watched folders
  std::atomic<bool> dirty{true};             // the next tick runs a round
  std::atomic<bool> running{false};          // a round or single-space run is on
  // The service refused this device's token at the last refresh; cleared
  // by a refresh it answers and by pairing.
  std::atomic<bool> device_refused{false};
  // The edit-lock client was built with the device token of a pairing that
  // has ended (unpaired, or paired anew): it is used no more, so no claim of
  // this computer goes out under another pairing's token (or account).
  std::atomic<bool> lock_retired{false};
  RoundEnd round_end;  // a confirmed run waits here for `running`
};

// Replaces the status record's state and detail (absent detail clears it).
void set_status(Engine& engine, std::string_view state, std::optional<std::string> detail);

// A copy of the status record: paired re-read now, held and readonly from
// the edit and read-only keys, each space's pending and progress current.
SyncStatus status_snapshot(Engine& engine);

void set_progress(Engine& engine, const std::string& space_id, std::uint32_t pct, std::uint32_t files);
void clear_progress(Engine& engine, const std::string& space_id);

}  // namespace tovara
