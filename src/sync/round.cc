#include "sync/round.h"

#include <chrono>
#include <optional>

#include "platform/file_lock.h"
#include "platform/log.h"
#include "sync/bisync_run.h"
#include "sync/preview.h"
#include "sync/rclone_locate.h"
#include "sync/refresh.h"

namespace tovara {
namespace {

// Clears Engine.running on every way out of a round or confirmed run.
class SingleFlight {
 public:
  explicit SingleFlight(Engine& engine) : engine_(engine), acquired_(!engine.running.exchange(true)) {}
  ~SingleFlight() {
    if (acquired_) engine_.running.store(false);
  }
  bool acquired() const { return acquired_; }

 private:
  Engine& engine_;
  bool acquired_;
};

// The round lock of the data folder; a FileLock that holds nothing when
// another process runs a round.
Result<FileLock> lock_rounds(const Engine& engine) {
  return try_lock_file(engine.app_dir / kRoundLockName).context(kRoundLockContext);
}

std::optional<uint64_t> now_unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<ActiveSpace> find_space(Engine& engine, std::string_view id) {
  std::lock_guard lock(engine.spaces_mu);
  for (const auto& s : engine.spaces)
    if (s.id == id) return s;
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> activated_ids(const std::vector<ActiveSpace>& spaces) {
  std::vector<std::string> ids;
  for (const auto& s : spaces)
    if (s.activated) ids.push_back(s.id);
  return ids;
}

Status sync_once(Engine& engine, RoundNotes* notes) {
  SingleFlight flight(engine);
  if (!flight.acquired()) {
    engine.dirty.store(true);
    return ok_status();
  }
  auto across = lock_rounds(engine);
  if (!across.ok()) {
    set_status(engine, kStateError, across.error().outermost());
    return std::move(across).error();
  }
  if (!across->held()) {
    engine.dirty.store(true);
    return ok_status();
  }

  if (Status st = refresh_spaces(engine); !st.ok()) {
    log::warn(log::kSync, "refresh_spaces: " + st.error().text());
    if (notes) notes->refresh_error = st.error();
  }

  auto rclone = rclone_path(engine);
  if (!rclone.ok()) {
    set_status(engine, kStateError, rclone.error().outermost());
    return std::move(rclone).error();
  }

  std::vector<std::string> ids;
  {
    std::lock_guard lock(engine.spaces_mu);
    ids = activated_ids(engine.spaces);
  }
  if (ids.empty()) {
    set_status(engine, kStateIdle, std::nullopt);
    return ok_status();
  }
  set_status(engine, kStateSyncing, std::nullopt);

  std::vector<std::string> errors;
  std::vector<std::string> conflicts;
  uint32_t changes = 0;
  for (const auto& id : ids) {
    {
      std::lock_guard lock(engine.held_mu);
      if (engine.held.contains(id)) continue;
    }
    std::optional<ActiveSpace> space = find_space(engine, id);
    if (!space) continue;

    auto run = run_space(engine, *rclone, *space, /*confirmed=*/false);
    if (run.ok()) {
      changes += run->changes;
      conflicts.insert(conflicts.end(), run->conflicts.begin(), run->conflicts.end());
      continue;
    }
    Preview preview = preview_space(engine, *space);
    if (preview.deletes != 0 || preview.first) {
      {
        std::lock_guard lock(engine.held_mu);
        engine.held[id] = preview;
      }
      log::warn(log::kSync, kHoldMessage, {{"space", id}});
    } else {
      log::error(log::kSync, "sync espaço " + id + ": " + run.error().text());
      errors.push_back(space->name + ": " + run.error().outermost());
    }
  }

  std::string joined = join(errors, " | ");
  {
    std::lock_guard lock(engine.status_mu);
    if (errors.empty()) {
      engine.status.state = kStateIdle;
      engine.status.detail.reset();
    } else {
      engine.status.state = kStateError;
      engine.status.detail = joined;
    }
    engine.status.last = now_unix_seconds();
    engine.status.last_changes = changes;
    engine.status.conflicts = std::move(conflicts);
  }
  if (!errors.empty()) return Error(kRoundErrors + joined);
  return ok_status();
}

Status sync_space(Engine& engine, std::string_view id) {
  SingleFlight flight(engine);
  if (!flight.acquired()) return ok_status();
  FileLock across = TRY(lock_rounds(engine));
  if (!across.held()) return ok_status();

  (void)refresh_spaces(engine);
  std::string rclone = TRY(rclone_path(engine));
  std::optional<ActiveSpace> space = find_space(engine, id);
  if (!space) return ok_status();

  set_status(engine, kStateSyncing, space->name);
  auto run = run_space(engine, rclone, *space, /*confirmed=*/true);
  {
    std::lock_guard lock(engine.held_mu);
    engine.held.erase(space->id);
  }
  std::lock_guard lock(engine.status_mu);
  if (!run.ok()) {
    engine.status.state = kStateError;
    engine.status.detail = space->name + ": " + run.error().outermost();
    return std::move(run).error();
  }
  engine.status.state = kStateIdle;
  engine.status.detail.reset();
  engine.status.last = now_unix_seconds();
  engine.status.last_changes = run->changes;
  engine.status.conflicts = std::move(run->conflicts);
  return ok_status();
}

}  // namespace tovara
