// The engine's guarded field groups. Each owns its mutex and offers the few
// operations its callers need; none calls out of its own group (a tool, the
// network, another group's lock) while it holds its mutex, so these locks
// are never held together and no order between them exists to keep. Only
// the rclone search is slow work under a lock (a search under way makes the
// others wait for its outcome, as they would otherwise search too).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "platform/result.h"
#include "sync/engine_records.h"

namespace tovara {

// The first rclone location found; never cleared.
class RcloneLocation {
 public:
  // The kept location, or else the outcome of `search`, kept when it found
  // one. Concurrent callers wait for a search under way and then share its
  // location.
  Result<std::string> get_or_search(const std::function<Result<std::string>()>& search) EXCLUDES(mu_);
  std::optional<std::string> kept() const EXCLUDES(mu_);
  // The lock held across a search (tests hold it to stop a search midway).
  Mutex& search_mutex() RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  mutable Mutex mu_;
  std::optional<std::string> path_ GUARDED_BY(mu_);
};

// The configured spaces, in the service's order (replaced whole by every
// refresh).
class SpaceList {
 public:
  std::vector<ActiveSpace> list() const EXCLUDES(mu_);
  std::optional<ActiveSpace> find(std::string_view id) const EXCLUDES(mu_);
  bool empty() const EXCLUDES(mu_);
  // Replaces the list; gives back the one it replaced.
  std::vector<ActiveSpace> replace(std::vector<ActiveSpace> spaces) EXCLUDES(mu_);
  // Adds a space at the end (tests and benchmarks build lists this way).
  void add(ActiveSpace space) EXCLUDES(mu_);
  // Changes every space in place.
  void update(const std::function<void(ActiveSpace&)>& change) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<ActiveSpace> spaces_ GUARDED_BY(mu_);
};

// The spaces held for confirmation, by space id.
class HeldPreviews {
 public:
  void hold(const std::string& id, Hold hold) EXCLUDES(mu_);
  // A hold of deletions with no plan: its confirmation lets none through
  // and holds the space again with a fresh preview.
  void hold(const std::string& id, const Preview& preview) EXCLUDES(mu_);
  void drop(std::string_view id) EXCLUDES(mu_);
  // What the window shows of the hold.
  std::optional<Preview> find(std::string_view id) const EXCLUDES(mu_);
  std::optional<Hold> find_hold(std::string_view id) const EXCLUDES(mu_);
  bool contains(std::string_view id) const EXCLUDES(mu_);
  bool empty() const EXCLUDES(mu_);
  // Forgets every hold (pairing anew: they were of the last pairing).
  void clear() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, Hold> held_ GUARDED_BY(mu_);
};

// Transfers in flight, by space id.
class ProgressTable {
 public:
  void set(const std::string& id, const Progress& progress) EXCLUDES(mu_);
  void clear(std::string_view id) EXCLUDES(mu_);
  std::optional<Progress> find(std::string_view id) const EXCLUDES(mu_);
  bool empty() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, Progress> progress_ GUARDED_BY(mu_);
};

// What a finished round or single-space run leaves in the status record.
struct RoundOutcome {
  std::string_view state;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> last;  // Unix seconds at which it ended
  std::uint32_t changes = 0;
  std::vector<std::string> conflicts;
};

// The status record (its held and readonly lists stay empty: snapshots
// fill them).
class StatusRecord {
 public:
  SyncStatus copy() const EXCLUDES(mu_);
  std::vector<SpaceStatus> spaces() const EXCLUDES(mu_);
  // State and detail (absent detail clears it).
  void set_state(std::string_view state, std::optional<std::string> detail) EXCLUDES(mu_);
  void finish_round(RoundOutcome outcome) EXCLUDES(mu_);
  void set_paired(bool paired) EXCLUDES(mu_);
  void set_spaces(std::vector<SpaceStatus> spaces) EXCLUDES(mu_);
  // Why the control service could not be reached at the last refresh
  // (none once one reached it).
  void set_service_problem(std::optional<std::string> problem) EXCLUDES(mu_);
  // The record as a new engine's: idle, no round, no spaces, no problem.
  void start_afresh(bool paired) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  SyncStatus status_ GUARDED_BY(mu_);
};

// Where a confirmed run waits for the round or run under way: each one that
// ends says so, and the waiter looks at the running flag again.
class RoundEnd {
 public:
  // Wakes every waiter.
  void notify() EXCLUDES(mu_);
  // Takes the running flag, waiting while another holds it.
  void take(std::atomic<bool>& running) EXCLUDES(mu_);
  // How many wait now (tests look for a confirmation that waits).
  int waiting() const { return waiting_.load(); }

 private:
  // Guards nothing but the wait itself: a notification sent between the
  // waiter's look at the flag and its wait is not lost.
  Mutex mu_;
  CondVar cv_;
  std::atomic<int> waiting_{0};
};

// The time of the last periodic refresh.
class RefreshTime {
 public:
  // True when no refresh was due yet or the last one is `interval` or more
  // before `now`; the time is then set to `now`.
  bool take_if_due(std::chrono::steady_clock::time_point now, std::chrono::seconds interval) EXCLUDES(mu_);
  std::optional<std::chrono::steady_clock::time_point> last() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_ GUARDED_BY(mu_);
};

// Why each space's last run failed, by space id (a run that ends well
// removes its space's entry).
class RunFailures {
 public:
  void set(const std::string& id, std::string why) EXCLUDES(mu_);
  void clear(std::string_view id) EXCLUDES(mu_);
  std::optional<std::string> find(std::string_view id) const EXCLUDES(mu_);
  void clear_all() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, std::string> failures_ GUARDED_BY(mu_);
};

// What a conflict line puts between the file and its copies.
inline constexpr const char* kConflictCopiesKept = " — versões mantidas: ";

// The conflict copies ("{file}.conflict1", "{file}.conflict2", ...) that
// runs brought into each space's local folder, by space id and then by the
// file they are copies of: told until they are gone from the folder, on
// every computer that received them, not only on the one whose run made
// them.
class ConflictCopies {
 public:
  // A run of the space ended with `after` in its local listing, where
  // `before` was there when it began: the copies that came are noted, and
  // the noted ones no longer there are forgotten.
  void update(const std::string& id, const std::set<std::string>& before, const std::set<std::string>& after)
      EXCLUDES(mu_);
  // One line per file with copies: "[{space id}] {file}{kConflictCopiesKept}{copies, ", "}".
  std::vector<std::string> lines() const EXCLUDES(mu_);
  void clear() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::map<std::string, std::set<std::string>>> copies_ GUARDED_BY(mu_);
};

// What the tick keeps between its rounds: when it last ran one, and how
// each space's remote stood when that round began (by space id), so that an
// idle minute costs a look at the remotes, not a round.
// What the tick keeps between its rounds: when it last ran one, whether it
// failed, how each space's remote stood when that round began (by space
// id), and when each remote that can be looked at was last looked at and
// how long the look took, so that an idle computer costs looks at the
// remotes, not rounds.
class IdleRounds {
 public:
  std::optional<std::chrono::steady_clock::time_point> last_round() const EXCLUDES(mu_);
  // A round (or a minute's look that found nothing to do) at `now`;
  // `stamps` as the remotes stood before it. A failed round keeps them (a
  // later change at a remote still shows) but is run again at the next
  // idle minute.
  void record(std::chrono::steady_clock::time_point now, std::unordered_map<std::string, std::uint64_t> stamps,
              bool failed = false) EXCLUDES(mu_);
  std::unordered_map<std::string, std::uint64_t> stamps() const EXCLUDES(mu_);
  bool last_failed() const EXCLUDES(mu_);

  // Whether the remote of `space_id` is due a look at `now`: never looked
  // at, or `spacing` (as its last look's cost asked) has passed since.
  bool look_due(const std::string& space_id, std::chrono::steady_clock::time_point now) const EXCLUDES(mu_);
  void looked(const std::string& space_id, std::chrono::steady_clock::time_point now,
              std::chrono::steady_clock::duration spacing) EXCLUDES(mu_);
  // As at start: no round yet, no stamps, no looks.
  void forget() EXCLUDES(mu_);

 private:
  struct Look {
    std::chrono::steady_clock::time_point at;
    std::chrono::steady_clock::duration spacing;
  };
  mutable Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_ GUARDED_BY(mu_);
  bool failed_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, std::uint64_t> stamps_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Look> looks_ GUARDED_BY(mu_);
};

// The entries edited on this device: time of the last change seen, by
// edit-lock key.
class EditedEntries {
 public:
  void note(const std::string& key, std::chrono::steady_clock::time_point when) EXCLUDES(mu_);
  std::unordered_map<std::string, EditEntry> copy() const EXCLUDES(mu_);
  std::vector<std::string> keys() const EXCLUDES(mu_);
  bool contains(const std::string& key) const EXCLUDES(mu_);
  bool empty() const EXCLUDES(mu_);
  // Forgets the entry unless a change was noted under its key since `seen`.
  void forget_unless_changed(const std::string& key, std::chrono::steady_clock::time_point seen) EXCLUDES(mu_);
  // Forgets every entry and gives back their keys.
  std::vector<std::string> take_all() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, EditEntry> edits_ GUARDED_BY(mu_);
};

// A round's writes against the folder watcher. What a round writes into the
// local folders (the files rclone brings, the times it sets, the modes it
// lifts and applies again) is no edit of this device, but the watcher may
// read those events after the round has ended (a slow moment, a burst of
// files): before a round ends it asks the watcher to read everything the
// folders reported so far and waits, a bounded time, until it has. The
// watcher reads them while the round still counts as running, so none of
// them is taken for an edit, however late it is read.
//
// How long the end of a round waits (milliseconds, unless the watcher is
// busy watching a large new tree).
inline constexpr std::chrono::seconds kRoundDrainLimit{30};
class WatchDrain {
 public:
  // Watcher side. A watch is armed; `wake` ends its wait under way (it is
  // called with this group's lock held, and must not block).
  void armed(std::function<void()> wake) EXCLUDES(mu_);
  // The watch is about to end: nobody waits for it any more.
  void disarmed() EXCLUDES(mu_);
  // The newest request, read before each wait; and whether one is not yet
  // passed (the watcher then reads what is queued without waiting).
  std::uint64_t requested() const EXCLUDES(mu_);
  bool pending() const EXCLUDES(mu_);
  // Everything queued before request `request` was read and handled.
  void passed(std::uint64_t request) EXCLUDES(mu_);

  // Round side: waits at most `limit` for the watcher to read what is
  // queued now. True when it has, or when no watch is armed.
  bool drain(std::chrono::milliseconds limit) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::function<void()> wake_ GUARDED_BY(mu_);
  std::uint64_t requested_ GUARDED_BY(mu_) = 0;
  std::uint64_t passed_ GUARDED_BY(mu_) = 0;
};

// The edit-lock steps against the quit that releases every lock: once the
// quit has begun no step starts, and the quit waits (a bounded time) for
// the step under way, so that none of its claims lands at the service after
// the locks were released and keeps a folder read-only on the other
// computers until the lock expires.
class LockSteps {
 public:
  // Marks a step as under way; false once the quit has begun.
  bool begin() EXCLUDES(mu_);
  void end() EXCLUDES(mu_);
  bool quitting() const EXCLUDES(mu_);
  // Begins the quit and waits up to `limit` for the step under way to end.
  // Whether none runs now.
  bool quit(std::chrono::milliseconds limit) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar idle_;
  bool running_ GUARDED_BY(mu_) = false;
  bool quitting_ GUARDED_BY(mu_) = false;
};

}  // namespace tovara
