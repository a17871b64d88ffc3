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
#include "rclone/rclone_runner.h"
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
  // null: real rclone children reading the data folder's rclone.gen.conf
  std::shared_ptr<RcloneRunner> runner;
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
  // Every rclone command of a run, a preview or a new baseline goes through
  // it: it passes rclone.gen.conf (gen_conf) to rclone.
  const std::shared_ptr<RcloneRunner> runner;
  // (A rclone bisync child ends with the program through PR_SET_PDEATHSIG,
  // set by the process runner; the engine holds no job object.)

  // ---- Guarded. The refresh lock comes before every other: it is held for
  // a whole refresh or unpairing. Every group below takes its own lock only
  // briefly, inside its operations (the rclone search excepted), and never
  // while holding another group's; the read-only set orders its two locks
  // itself. The lock step claims, releases and changes modes without
  // holding any entry lock, so a status snapshot never waits on the network
  // or a tree walk.
  //
  // Each group says which files of sync/ write it ("written by"); every
  // other file only reads it, and nothing outside sync/ touches the engine's
  // fields (the commands go through sync/operations.h). Pairing and
  // unpairing (start_afresh in operations.cc) empty most groups; it is named
  // only where it does more. ----

  // Serialises refreshes, so two never write the filter files or
  // rclone.gen.conf at once; unpairing holds it too, so a refresh under way
  // cannot fill the lists again after they were emptied.
  Mutex refresh_mu;

  RcloneLocation rclone;  // first location found; never cleared. Written by rclone_path.cc.

  // The storage settings of each configured space, by space id: written
  // and read only by refreshes and unpairing.
  // Written by refresh.cc.
  std::unordered_map<std::string, SpaceConfig> configs GUARDED_BY(refresh_mu);
  // The obscured forms of the crypt keys in rclone.gen.conf, made once per
  // key: used by refreshes, emptied by unpairing. Written by
  // rclone_config.cc.
  ObscureCache obscured GUARDED_BY(refresh_mu);

  // In the service's order. Written by refresh.cc.
  SpaceList spaces;
  // Held for confirmation, by space id. Written by round.cc (holds, and
  // drops at a confirmed run) and operations.cc (a hold the person drops).
  HeldPreviews held;
  // Runs in flight, by space id. Written by bisync_run.cc (through
  // set_progress and clear_progress).
  ProgressTable progress;
  // Written by round.cc (state, detail, a round's end), refresh.cc (the
  // spaces, the service's problem) and edit_locks.cc (the service's
  // problem).
  StatusRecord status;
  // Written by tick.cc.
  RefreshTime last_refresh;
  // The tick's rounds of an idle computer. Written by tick.cc.
  IdleRounds idle;
  // Why each space's last run failed. Written by round.cc.
  RunFailures failures;
  // The conflict copies runs brought, by space id. Written by round.cc.
  ConflictCopies conflicts;
  // By edit-lock key. Written by edit_locks.cc.
  EditedEntries edits;
  // And the tool that changes the folders' modes. Written by edit_locks.cc
  // (the lock step), bisync_run.cc (lifted for a run, put back after it),
  // startup_reset.cc and operations.cc (lifted at unpairing).
  ReadOnlySet read_only;
  // The edit-lock steps, and the quit that ends them. Written by
  // edit_locks.cc.
  LockSteps lock_steps;
  // A round's end waits for the watcher to read its writes. Written by
  // watcher.cc and round.cc.
  WatchDrain watch_drain;

  // ---- Atomics. ----
  // Of the set of watched folders. Written by refresh.cc and operations.cc.
  std::atomic<std::uint64_t> generation{0};
  // The next tick runs a round. Written by watcher.cc, tick.cc, round.cc
  // and operations.cc.
  std::atomic<bool> dirty{true};
  // A round or single-space run is on. Written by round.cc.
  std::atomic<bool> running{false};
  // The service refused this device's token at the last refresh; cleared
  // by a refresh it answers and by pairing. Written by refresh.cc and
  // operations.cc.
  std::atomic<bool> device_refused{false};
  // The edit-lock client was built with the device token of a pairing that
  // has ended (unpaired, or paired anew): it is used no more, so no claim of
  // this computer goes out under another pairing's token (or account).
  // Written by operations.cc.
  std::atomic<bool> lock_retired{false};
  // A confirmed run waits here for `running`. Written by round.cc.
  RoundEnd round_end;
};

// A copy of the status record: paired re-read now, held and readonly from
// the edit and read-only keys, each space's pending and progress current.
SyncStatus status_snapshot(Engine& engine);

// A space's rclone working folder (bisync's listings, the name marker),
// under the data folder's workdirs/: built here only, so every reader and
// writer of it names the same folder.
std::filesystem::path space_workdir(const Engine& engine, std::string_view space_id);

void set_progress(Engine& engine, const std::string& space_id, std::uint32_t pct, std::uint32_t files);
void clear_progress(Engine& engine, const std::string& space_id);

}  // namespace tovara
