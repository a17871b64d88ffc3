#include "sync/round.h"

#include <chrono>
#include <optional>
#include <set>

#include "platform/file_lock.h"
#include "platform/log.h"
#include "platform/text.h"
#include "sync/bisync_run.h"
#include "sync/conflict_copies.h"
#include "sync/failing_files.h"
#include "sync/preview.h"
#include "sync/rclone_path.h"
#include "sync/refresh.h"

namespace tovara {
namespace {

// Clears Engine.running on every way out of a round or confirmed run.
class SingleFlight {
 public:
  enum Mode { kOrReturn, kOrWait };
  SingleFlight(Engine& engine, Mode mode) : engine_(engine) {
    if (mode == kOrWait) {
      engine.round_end.take(engine.running);
      acquired_ = true;
    } else {
      acquired_ = !engine.running.exchange(true);
    }
  }
  ~SingleFlight() {
    if (!acquired_) return;
    // What the round wrote is read by the watcher while the round still
    // counts as running, so none of it is taken for an edit here.
    (void)engine_.watch_drain.drain(kRoundDrainLimit);
    engine_.running.store(false);
    engine_.round_end.notify();
  }
  bool acquired() const { return acquired_; }

 private:
  Engine& engine_;
  bool acquired_ = false;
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

std::optional<ActiveSpace> find_space(Engine& engine, std::string_view id) { return engine.spaces.find(id); }

bool nothing_to_show(const Preview& p) { return p.to_remote == 0 && p.to_local == 0 && p.deletes == 0 && !p.error; }

// What a run ended in, once the question it may ask is settled: a failure
// as it is, the outcome of a run that asks nothing, or, for a run that
// waits for its person, nothing: the space is held with the preview of what
// the confirmation would do. A hold with nothing in it (a new baseline that
// moves no file, an emptied folder that held only folders) is no question
// to ask: the space runs as confirmed at once, and that run's outcome is
// given.
Result<std::optional<RunOutcome>> hold_or_go_on(Engine& engine, const std::string& rclone, const ActiveSpace& space,
                                                Result<RunOutcome> run) {
  if (!run.ok()) return std::move(run).error();
  if (!run->needs) return std::optional<RunOutcome>(std::move(*run));
  const NeedsConfirmation& needs = *run->needs;
  Hold hold = needs.known ? *needs.known : preview_hold(engine, space, needs.kind);
  hold.kind = needs.kind;
  hold.preview.cause = needs.cause;
  if (hold.kind == HoldKind::kRebaseline) hold.preview.first = true;
  if (nothing_to_show(hold.preview)) {
    Result<RunOutcome> confirmed = run_space(engine, rclone, space, /*confirmed=*/true, hold);
    if (!confirmed.ok()) return std::move(confirmed).error();
    if (!confirmed->needs) return std::optional<RunOutcome>(std::move(*confirmed));
  }
  engine.held.hold(space.id, std::move(hold));
  log::warn(log::kSync, kHoldMessage, {{"space", space.id}, {"cause", needs.cause}});
  return std::optional<RunOutcome>();
}

// What the status record and the card say of files set aside.
std::optional<std::string> failing_text(std::string_view name, const RunOutcome& run) {
  if (run.failing.empty()) return std::nullopt;
  return failing_files_text(name, run.failing);
}

}  // namespace

std::vector<std::string> activated_ids(const std::vector<ActiveSpace>& spaces) {
  std::vector<std::string> ids;
  for (const auto& s : spaces)
    if (s.activated) ids.push_back(s.id);
  return ids;
}

Status sync_once(Engine& engine, RoundNotes* notes) {
  SingleFlight flight(engine, SingleFlight::kOrReturn);
  if (!flight.acquired()) {
    engine.dirty.store(true);
    return ok_status();
  }
  auto across = lock_rounds(engine);
  if (!across.ok()) {
    engine.status.set_state(kStateError, across.error().outermost());
    return std::move(across).error();
  }
  if (!across->held()) {
    engine.dirty.store(true);
    return ok_status();
  }
  // A state file that cannot be read would read as no spaces, no
  // connections or no pairing: the round says so instead.
  if (Status files = check_state_files(engine); !files.ok()) {
    engine.status.set_state(kStateError, files.error().text());
    return files;
  }

  if (Status st = refresh_spaces(engine); !st.ok()) {
    log::warn(log::kSync, "refresh_spaces", {{"error", st.error()}});
    // A device the service no longer accepts syncs nothing until it is
    // paired again (it may have been revoked for a reason): the refusal is
    // the round's own failure, not a note beside it.
    if (engine.device_refused.load()) {
      engine.status.set_state(kStateError, st.error().text());
      return st;
    }
    if (notes) notes->refresh_error = st.error();
  }

  auto rclone = rclone_path(engine);
  if (!rclone.ok()) {
    engine.status.set_state(kStateError, rclone.error().outermost());
    return std::move(rclone).error();
  }

  // Spaces set up here that the service no longer lists: said every round
  // until they are forgotten here.
  std::vector<std::string> errors;
  for (const SpaceStatus& st : engine.status.spaces())
    if (st.removed) errors.push_back(kRemovedAtService + st.name);

  std::vector<std::string> ids = activated_ids(engine.spaces.list());
  if (ids.empty()) {
    if (!errors.empty()) {
      std::string joined = join(errors, " | ");
      engine.status.set_state(kStateError, joined);
      return Error(kRoundErrors + joined);
    }
    engine.status.set_state(kStateIdle, std::nullopt);
    return ok_status();
  }
  engine.status.set_state(kStateSyncing, std::nullopt);

  uint32_t changes = 0;
  for (const auto& id : ids) {
    if (engine.held.contains(id)) continue;
    std::optional<ActiveSpace> space = find_space(engine, id);
    if (!space) continue;
    if (space->unavailable) {
      errors.push_back(space->name + ": " + *space->unavailable);
      engine.failures.set(id, *space->unavailable);
      continue;
    }

    const std::set<std::string> copies_before = conflict_copies_before_run(space->workdir, space->local);
    auto settled = hold_or_go_on(engine, *rclone, *space, run_space(engine, *rclone, *space, /*confirmed=*/false));
    if (settled.ok() && !*settled) {
      engine.failures.clear(id);
      continue;
    }
    if (settled.ok()) {
      const RunOutcome& run = **settled;
      changes += run.changes;
      engine.conflicts.update(id, copies_before, listed_conflict_copies(space->workdir));
      if (auto failing = failing_text("", run)) {
        // The other files are in step; these are named until they sync.
        log::error(log::kSync, "arquivos com falha", {{"space", id}, {"files", *failing}});
        errors.push_back(failing_files_text(space->name, run.failing));
        engine.failures.set(id, *failing);
      } else {
        engine.failures.clear(id);
      }
      continue;
    }
    log::error(log::kSync, "sync espaço", {{"space", id}, {"error", settled.error()}});
    errors.push_back(space->name + ": " + settled.error().outermost());
    engine.failures.set(id, settled.error().outermost());
  }

  std::string joined = join(errors, " | ");
  engine.status.finish_round({errors.empty() ? kStateIdle : kStateError,
                              errors.empty() ? std::nullopt : std::optional<std::string>(joined), now_unix_seconds(),
                              changes, engine.conflicts.lines()});
  if (!errors.empty()) return Error(kRoundErrors + joined);
  return ok_status();
}

Status sync_space(Engine& engine, std::string_view id) {
  // A confirmation is never dropped: it waits for the round or run under
  // way, here and in any other process of this device, and then runs.
  SingleFlight flight(engine, SingleFlight::kOrWait);
  FileLock across = TRY_CTX(lock_file(engine.app_dir / kRoundLockName), kRoundLockContext);

  // As in a round: a device the service no longer accepts runs nothing, a
  // confirmation of what it held included (it may have been revoked for a
  // reason).
  if (Status st = refresh_spaces(engine); !st.ok() && engine.device_refused.load()) {
    engine.status.set_state(kStateError, st.error().text());
    return st;
  }
  std::string rclone = TRY(rclone_path(engine));
  TRY(check_state_files(engine));
  std::optional<ActiveSpace> space = find_space(engine, id);
  if (!space) return ok_status();
  if (space->unavailable) {
    engine.held.drop(space->id);
    engine.failures.set(space->id, *space->unavailable);
    engine.status.set_state(kStateError, space->name + ": " + *space->unavailable);
    return Error(*space->unavailable);
  }

  engine.status.set_state(kStateSyncing, space->name);
  // What the person saw: the confirmation lets through that, and no more.
  std::optional<Hold> hold = engine.held.find_hold(space->id);
  const std::set<std::string> copies_before = conflict_copies_before_run(space->workdir, space->local);
  auto run = run_space(engine, rclone, *space, /*confirmed=*/true, hold);
  engine.held.drop(space->id);
  // A plan that grew since the preview (or none was shown) is held again
  // with what it is now.
  auto settled = hold_or_go_on(engine, rclone, *space, std::move(run));
  if (!settled.ok()) {
    engine.failures.set(space->id, settled.error().outermost());
    engine.status.set_state(kStateError, space->name + ": " + settled.error().outermost());
    return std::move(settled).error();
  }
  if (!*settled) {
    engine.failures.clear(space->id);
    engine.status.set_state(kStateIdle, std::nullopt);
    return ok_status();
  }
  const RunOutcome& outcome = **settled;
  engine.conflicts.update(space->id, copies_before, listed_conflict_copies(space->workdir));
  std::optional<std::string> failing = failing_text("", outcome);
  if (failing) engine.failures.set(space->id, *failing);
  else engine.failures.clear(space->id);
  engine.status.finish_round(
      {failing ? kStateError : kStateIdle,
       failing ? std::optional<std::string>(failing_files_text(space->name, outcome.failing)) : std::nullopt,
       now_unix_seconds(), outcome.changes, engine.conflicts.lines()});
  if (failing) return Error(failing_files_text(space->name, outcome.failing));
  return ok_status();
}

Result<Confirmation> prepare_confirmation(Engine& engine, std::string_view id) {
  if (engine.held.contains(id)) return Confirmation::kHeldHere;
  // Held by another process of this computer, or before this one started:
  // what the person saw is not known here, so nothing is let through. The
  // preview of now is held instead, for the person to look at and confirm.
  (void)refresh_spaces(engine);
  std::optional<ActiveSpace> space = find_space(engine, id);
  if (!space || !space->activated) return Confirmation::kNothing;
  Hold hold = preview_hold(engine, *space, HoldKind::kDeletions);
  if (hold.preview.error) return Error(*hold.preview.error).context(kConfirmPreviewFailed);
  if (hold.preview.deletes == 0 && !hold.preview.first) return Confirmation::kNothing;
  if (nothing_to_show(hold.preview)) return Confirmation::kNothing;
  // A round may have held it meanwhile, with a preview of its own: that one
  // stays.
  if (engine.held.contains(id)) return Confirmation::kHeldHere;
  engine.held.hold(space->id, std::move(hold));
  log::warn(log::kSync, kHoldMessage, {{"space", space->id}, {"cause", "confirmação sem prévia neste processo"}});
  return Confirmation::kHeldNow;
}

}  // namespace tovara
