/*
 * Implements the engine's guarded field groups. Each method takes its group's own mutex for one
 * operation and returns copies, so no caller keeps a reference into guarded state. Most groups are
 * maps or records keyed by space id. Three of them coordinate threads: RoundEnd hands the running
 * flag to one waiter at a time, LockSteps lets a quit wait out the edit-lock step under way, and
 * WatchDrain matches a round's numbered requests against what the folder watcher reports as
 * passed. RcloneLocation alone runs caller code, the search, while holding its lock.
 */
#include "sync/engine_fields.h"

#include <utility>

#include "sync/conflict_copies.h"

namespace tovara {

// The search runs under mu_, so concurrent callers block until it returns and then find path_ set.
// A failed search keeps nothing, so the next call searches again.
Result<std::string> RcloneLocation::get_or_search(const std::function<Result<std::string>()>& search) {
  MutexLock lock(mu_);
  if (path_) return *path_;
  auto found = search();
  if (found.ok()) path_ = *found;
  return found;
}

std::optional<std::string> RcloneLocation::kept() const {
  MutexLock lock(mu_);
  return path_;
}

std::vector<ActiveSpace> SpaceList::list() const {
  MutexLock lock(mu_);
  return spaces_;
}

std::optional<ActiveSpace> SpaceList::find(std::string_view id) const {
  MutexLock lock(mu_);
  for (const auto& s : spaces_)
    if (s.id == id) return s;
  return std::nullopt;
}

bool SpaceList::empty() const {
  MutexLock lock(mu_);
  return spaces_.empty();
}

std::vector<ActiveSpace> SpaceList::replace(std::vector<ActiveSpace> spaces) {
  MutexLock lock(mu_);
  // The swap leaves the old list in the parameter, so it is handed back without a copy.
  std::swap(spaces_, spaces);
  return spaces;
}

void SpaceList::add(ActiveSpace space) {
  MutexLock lock(mu_);
  spaces_.push_back(std::move(space));
}

// `change` runs with this group's lock held, so it must not reach for another group's lock.
void SpaceList::update(const std::function<void(ActiveSpace&)>& change) {
  MutexLock lock(mu_);
  for (auto& s : spaces_) change(s);
}

void HeldPreviews::hold(const std::string& id, Hold hold) {
  MutexLock lock(mu_);
  held_.insert_or_assign(id, std::move(hold));
}

void HeldPreviews::hold(const std::string& id, const Preview& preview) {
  hold(id, Hold{preview, HoldKind::kDeletions, {}});
}

void HeldPreviews::drop(std::string_view id) {
  MutexLock lock(mu_);
  held_.erase(std::string(id));
}

std::optional<Preview> HeldPreviews::find(std::string_view id) const {
  MutexLock lock(mu_);
  auto it = held_.find(std::string(id));
  if (it == held_.end()) return std::nullopt;
  return it->second.preview;
}

std::optional<Hold> HeldPreviews::find_hold(std::string_view id) const {
  MutexLock lock(mu_);
  auto it = held_.find(std::string(id));
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

bool HeldPreviews::contains(std::string_view id) const {
  MutexLock lock(mu_);
  return held_.contains(std::string(id));
}

bool HeldPreviews::empty() const {
  MutexLock lock(mu_);
  return held_.empty();
}

void HeldPreviews::clear() {
  MutexLock lock(mu_);
  held_.clear();
}

void ProgressTable::set(const std::string& id, const Progress& progress) {
  MutexLock lock(mu_);
  progress_.insert_or_assign(id, progress);
}

void ProgressTable::clear(std::string_view id) {
  MutexLock lock(mu_);
  progress_.erase(std::string(id));
}

std::optional<Progress> ProgressTable::find(std::string_view id) const {
  MutexLock lock(mu_);
  auto it = progress_.find(std::string(id));
  if (it == progress_.end()) return std::nullopt;
  return it->second;
}

bool ProgressTable::empty() const {
  MutexLock lock(mu_);
  return progress_.empty();
}

SyncStatus StatusRecord::copy() const {
  MutexLock lock(mu_);
  return status_;
}

std::vector<SpaceStatus> StatusRecord::spaces() const {
  MutexLock lock(mu_);
  return status_.spaces;
}

void StatusRecord::set_state(std::string_view state, std::optional<std::string> detail) {
  MutexLock lock(mu_);
  status_.state = std::string(state);
  status_.detail = std::move(detail);
}

// All five fields are written under one lock, so a snapshot never sees half of a round's end.
void StatusRecord::finish_round(RoundOutcome outcome) {
  MutexLock lock(mu_);
  status_.state = std::string(outcome.state);
  status_.detail = std::move(outcome.detail);
  status_.last = outcome.last;
  status_.last_changes = outcome.changes;
  status_.conflicts = std::move(outcome.conflicts);
}

void StatusRecord::set_paired(bool paired) {
  MutexLock lock(mu_);
  status_.paired = paired;
}

void StatusRecord::set_spaces(std::vector<SpaceStatus> spaces) {
  MutexLock lock(mu_);
  status_.spaces = std::move(spaces);
}

void StatusRecord::set_service_problem(std::optional<std::string> problem) {
  MutexLock lock(mu_);
  status_.service = std::move(problem);
}

void StatusRecord::start_afresh(bool paired) {
  MutexLock lock(mu_);
  status_ = SyncStatus{};
  status_.paired = paired;
}

// The check and the set happen under one lock, so two callers at the same instant cannot both get
// true. Example: with interval 60s and last_ at 100s, now=130s gives 30 < 60, so it returns false
// and keeps last_; now=165s gives 65, so it returns true and sets last_ to 165s. The duration_cast
// truncates, so 59.9s counts as 59.
bool RefreshTime::take_if_due(std::chrono::steady_clock::time_point now, std::chrono::seconds interval) {
  MutexLock lock(mu_);
  if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_) < interval) return false;
  last_ = now;
  return true;
}

std::optional<std::chrono::steady_clock::time_point> RefreshTime::last() const {
  MutexLock lock(mu_);
  return last_;
}

void RunFailures::set(const std::string& id, std::string why) {
  MutexLock lock(mu_);
  failures_.insert_or_assign(id, std::move(why));
}

void RunFailures::clear(std::string_view id) {
  MutexLock lock(mu_);
  failures_.erase(std::string(id));
}

std::optional<std::string> RunFailures::find(std::string_view id) const {
  MutexLock lock(mu_);
  auto it = failures_.find(std::string(id));
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void RunFailures::clear_all() {
  MutexLock lock(mu_);
  failures_.clear();
}

// Suppose {a: {a.conflict1, a.conflict2}} is noted and `after` lacks a.conflict1: a keeps only
// a.conflict2. If both are gone, a is erased. A copy is noted only if it is in `after` but not in
// `before`, and only when conflict_copy_of names its file. copies_[id] creates an entry, so the
// final erase drops a space that ends with none.
void ConflictCopies::update(const std::string& id, const std::set<std::string>& before,
                            const std::set<std::string>& after) {
  MutexLock lock(mu_);
  auto& files = copies_[id];
  for (auto file = files.begin(); file != files.end();) {
    std::erase_if(file->second, [&](const std::string& copy) { return !after.contains(copy); });
    file = file->second.empty() ? files.erase(file) : std::next(file);
  }
  for (const auto& copy : after) {
    if (before.contains(copy)) continue;
    if (auto of = conflict_copy_of(copy)) files[*of].insert(copy);
  }
  if (files.empty()) copies_.erase(id);
}

// Ordered maps sort the lines by space id, then file, then copy name; the `first` flag puts ", "
// only between copies.
std::vector<std::string> ConflictCopies::lines() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, files] : copies_) {
    for (const auto& [file, copies] : files) {
      std::string line = "[" + id + "] " + file + kConflictCopiesKept;
      bool first = true;
      for (const auto& copy : copies) {
        if (!first) line += ", ";
        line += copy;
        first = false;
      }
      out.push_back(std::move(line));
    }
  }
  return out;
}

void ConflictCopies::clear() {
  MutexLock lock(mu_);
  copies_.clear();
}

std::optional<std::chrono::steady_clock::time_point> IdleRounds::last_round() const {
  MutexLock lock(mu_);
  return last_;
}

void IdleRounds::record(std::chrono::steady_clock::time_point now,
                        std::unordered_map<std::string, std::uint64_t> stamps, bool failed) {
  MutexLock lock(mu_);
  last_ = now;
  failed_ = failed;
  stamps_ = std::move(stamps);
}

std::unordered_map<std::string, std::uint64_t> IdleRounds::stamps() const {
  MutexLock lock(mu_);
  return stamps_;
}

bool IdleRounds::last_failed() const {
  MutexLock lock(mu_);
  return failed_;
}

// Example: with a look at 100s and a spacing of 30s, now=125s gives false and now=130s gives true.
// A space never looked at is always due.
bool IdleRounds::look_due(const std::string& space_id, std::chrono::steady_clock::time_point now) const {
  MutexLock lock(mu_);
  auto it = looks_.find(space_id);
  return it == looks_.end() || now - it->second.at >= it->second.spacing;
}

void IdleRounds::looked(const std::string& space_id, std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::duration spacing) {
  MutexLock lock(mu_);
  looks_.insert_or_assign(space_id, Look{now, spacing});
}

void IdleRounds::forget() {
  MutexLock lock(mu_);
  last_.reset();
  stamps_.clear();
}

void EditedEntries::note(const std::string& key, std::chrono::steady_clock::time_point when) {
  MutexLock lock(mu_);
  edits_.insert_or_assign(key, EditEntry{when});
}

std::unordered_map<std::string, EditEntry> EditedEntries::copy() const {
  MutexLock lock(mu_);
  return edits_;
}

std::vector<std::string> EditedEntries::keys() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(edits_.size());
  for (const auto& [key, entry] : edits_) out.push_back(key);
  return out;
}

bool EditedEntries::contains(const std::string& key) const {
  MutexLock lock(mu_);
  return edits_.contains(key);
}

bool EditedEntries::empty() const {
  MutexLock lock(mu_);
  return edits_.empty();
}

// Time points are compared exactly: a note after `seen` replaces `last`, so the entry survives and
// is not lost to a change made during the caller's work.
void EditedEntries::forget_unless_changed(const std::string& key, std::chrono::steady_clock::time_point seen) {
  MutexLock lock(mu_);
  auto it = edits_.find(key);
  if (it != edits_.end() && it->second.last == seen) edits_.erase(it);
}

std::vector<std::string> EditedEntries::take_all() {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(edits_.size());
  for (const auto& [key, entry] : edits_) out.push_back(key);
  edits_.clear();
  return out;
}

// Taking and releasing mu_ before notifying means a waiter that checked the flag under mu_ is
// either already waiting or has not yet checked, so the wake-up is not lost.
void RoundEnd::notify() {
  { MutexLock l(mu_); }
  cv_.notify_all();
}

void RoundEnd::take(std::atomic<bool>& running) {
  // The flag is also cleared by hand (tests do), without a notification:
  // the waiter looks again now and then all the same.
  constexpr auto kLookAgain = std::chrono::milliseconds(200);
  // exchange returning false means the flag was free and is now ours. Otherwise the caller waits
  // in slices of at most 200ms and tries again, because another taker may claim the flag between
  // the wake-up and the exchange.
  if (!running.exchange(true)) return;
  ++waiting_;
  do {
    MutexLock l(mu_);
    cv_.wait_for(mu_, kLookAgain, [&] { return !running.load(); });
  } while (running.exchange(true));
  --waiting_;
}

bool LockSteps::begin() {
  MutexLock l(mu_);
  if (quitting_) return false;
  running_ = true;
  return true;
}

void LockSteps::end() {
  {
    MutexLock l(mu_);
    running_ = false;
  }
  idle_.notify_all();
}

bool LockSteps::quitting() const {
  MutexLock l(mu_);
  return quitting_;
}

// quitting_ is set before the wait, so any begin() from now on refuses. The result is false when a
// step is still running at `limit`.
bool LockSteps::quit(std::chrono::milliseconds limit) {
  MutexLock l(mu_);
  quitting_ = true;
  return idle_.wait_for(mu_, limit, [&]() REQUIRES(mu_) { return !running_; });
}

void WatchDrain::armed(std::function<void()> wake) {
  MutexLock l(mu_);
  wake_ = std::move(wake);
  // Example: with requested_=5 and passed_=3, a new watch sets passed_ to 5, so pending() is false
  // and only later requests count.
  passed_ = requested_;  // what was asked of the watch before is gone with it
}

void WatchDrain::disarmed() {
  {
    MutexLock l(mu_);
    wake_ = nullptr;
  }
  cv_.notify_all();
}

std::uint64_t WatchDrain::requested() const {
  MutexLock l(mu_);
  return requested_;
}

bool WatchDrain::pending() const {
  MutexLock l(mu_);
  return passed_ < requested_;
}

void WatchDrain::passed(std::uint64_t request) {
  {
    MutexLock l(mu_);
    // Only moves forward: a report for an older request number changes nothing.
    if (request > passed_) passed_ = request;
  }
  cv_.notify_all();
}

// With no watch armed it returns true at once. Otherwise it numbers its request, for example
// requested_ 4 becomes mine 5, and wakes the watcher under the lock. wait_for releases mu_ while
// waiting, so the watcher can call passed(5). Disarming also ends the wait with true; running out
// of `limit` returns false.
bool WatchDrain::drain(std::chrono::milliseconds limit) {
  MutexLock l(mu_);
  if (!wake_) return true;
  const std::uint64_t mine = ++requested_;
  wake_();
  return cv_.wait_for(mu_, limit, [&]() REQUIRES(mu_) { return !wake_ || passed_ >= mine; });
}

}  // namespace tovara
