/*
 * Builds the process's Engine from its parts, filling any part left empty with a default from the
 * environment, and supplies free helpers over its fields: a status snapshot, a space's working
 * folder and progress updates. create() gathers the parts from one local store, and logs and then
 * goes on without a control or lock client that fails to build. The constructor then makes the
 * private folders and seeds the paired flag.
 */
#include "sync/engine.h"

#include <system_error>
#include <utility>

#include "control/control_client.h"
#include "control/device_token.h"
#include "lock/lock_client.h"
#include "platform/atomic_file.h"
#include "platform/log.h"

namespace tovara {
namespace {

std::filesystem::path gen_conf_of(const std::filesystem::path& app_dir) { return app_dir / "rclone.gen.conf"; }

std::filesystem::path workdirs_of(const std::filesystem::path& app_dir) { return app_dir / "workdirs"; }

// An empty reader in the parts falls back to one that copies the store into the lambda and reads
// its device token on every call, so each caller sees the token as it stands at that moment.
std::function<std::optional<std::string>()> token_reader(std::function<std::optional<std::string>()> given,
                                                         const LocalStore& store) {
  if (given) return given;
  return [store] { return tovara::device_token(store); };
}

}  // namespace

// Members are built in their declaration order in the header, not the order written here.
// gen_conf, runner and the token reader read app_dir, gen_conf and store, so those must stay
// declared before them.
Engine::Engine(EngineParts parts)
    : app_dir(std::move(parts.app_dir)),
      store(parts.store ? std::move(*parts.store) : LocalStore::from_environment()),
      gen_conf(gen_conf_of(app_dir)),
      fallback_base_conf(std::move(parts.fallback_base_conf)),
      control(std::move(parts.control)),
      lock(std::move(parts.lock)),
      device_token(token_reader(std::move(parts.device_token), store)),
      runner(parts.runner ? std::move(parts.runner) : process_rclone_runner(gen_conf)),
      obscured(app_dir / kObscureCacheName),
      read_only(parts.acl ? std::move(parts.acl) : system_acl()) {
  // Private folders (rclone.gen.conf holds credentials). Failures are left
  // for the writers of these folders to report.
  (void)create_dirs(app_dir / "filters", kPrivateDirMode);
  (void)create_dirs(workdirs_of(app_dir), kPrivateDirMode);
  // This only seeds the record: status_snapshot asks the token reader again each time.
  status.set_paired(device_token().has_value());
}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::create() {
  EngineParts parts;
  LocalStore store = LocalStore::from_environment();
  parts.app_dir = store.data_dir();
  parts.store = store;
  auto control = ControlClient::create(store);
  // A client that fails to build leaves its part null, which the engine takes to mean running
  // without that service.
  if (control.ok()) parts.control = std::make_shared<ControlClient>(std::move(*control));
  else log::warn(log::kSync, "control plane off", {{"error", control.error()}});
  // Built only now: a device paired later runs without edit locks until the
  // program starts again.
  auto lock = LockClient::create(store);
  if (lock.ok()) parts.lock = std::make_shared<LockClient>(std::move(*lock));
  else log::warn(log::kSync, "lock desativado", {{"error", lock.error()}});
  parts.acl = system_acl();
  return std::make_shared<Engine>(std::move(parts));
}

SyncStatus status_snapshot(Engine& engine) {
  // Each group is copied under its own lock, one after the other: none of
  // them is held across slow work, so the snapshot waits for nothing.
  SyncStatus snap = engine.status.copy();
  // Both flags are worked out afresh rather than copied: a refusal counts only while a token
  // exists, so once the token is gone the snapshot shows neither paired nor refused.
  snap.paired = engine.device_token().has_value();
  snap.device_refused = snap.paired && engine.device_refused.load();
  snap.held = engine.edits.keys();
  snap.readonly = engine.read_only.keys();
  for (auto& space : snap.spaces) {
    space.pending = engine.held.find(space.id);
    space.progress = engine.progress.find(space.id);
    space.last_error = engine.failures.find(space.id);
  }
  return snap;
}

std::filesystem::path space_workdir(const Engine& engine, std::string_view space_id) {
  return workdirs_of(engine.app_dir) / std::string(space_id);
}

void set_progress(Engine& engine, const std::string& space_id, std::uint32_t pct, std::uint32_t files) {
  engine.progress.set(space_id, Progress{pct, files});
}

void clear_progress(Engine& engine, const std::string& space_id) { engine.progress.clear(space_id); }

}  // namespace tovara
