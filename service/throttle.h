// Limits on guessing: every attempt at a password or a code counts before
// it is judged, both for the account it names and for the address it comes
// from. The first `free` failures cost nothing; from then on each failure
// makes the next attempt wait twice as long (1 s, 2 s, 4 s, ... up to a
// cap), and attempts made while waiting are refused without being counted.
// Only a success takes back an address's count: an attempt refused for any
// reason (the account's wait among them) keeps it.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "db.h"

namespace tovara::service {

inline constexpr const char* kErrThrottled = "muitas tentativas erradas; tente de novo em alguns minutos";
// An account's longest wait: a minute, so that whoever makes it wait (the
// owner mistyping, or someone who has the password) keeps the owner out for
// a minute at a time at most; each address has its own, longer limit.
inline constexpr std::int64_t kAccountBackoffCapSeconds = 60;

// Addresses quiet for this long start again from nothing.
inline constexpr std::int64_t kForgetSourceSeconds = 24 * 3600;
// The most addresses kept; beyond it the one quiet for longest goes.
inline constexpr std::size_t kMaxSources = 200000;
// An account remembers the addresses it was last signed into from, this
// many for this long (in the database, known_sources): attempts from them
// are not held by the account's wait, so strangers, from however many
// addresses, cannot keep the owner out there (the address's own limit
// still holds).
inline constexpr std::size_t kKnownSourcesPerAccount = 8;
inline constexpr std::int64_t kKnownSourceSeconds = 30 * 24 * 3600;

// When the attempt after `failures` failures may be judged, counted from
// the last failure (0: at once).
std::int64_t backoff_seconds(std::int64_t failures, std::int64_t free, std::int64_t cap);

// The key an address is counted under: an IPv6 address by its /64 (one
// subscriber's network holds any number of addresses), an IPv4-mapped one
// as the IPv4 address; anything else as it is.
std::string source_key(const std::string& address);

// The per-address counts, kept in memory while the service runs and in the
// database across a restart: save() writes what changed (every
// --save-counts-seconds and when the service stops), load() reads them back
// when it starts.
class SourceThrottle {
 public:
  // What an attempt is: a guess at a password or code, or a look-up of
  // whether an e-mail has an account. Each has its own count.
  // An invitation to a space tells whether the e-mail has an account too,
  // but an owner invites her office in one sitting: invitations have a
  // count of their own, with `free_invites` e-mails a day before it waits.
  enum class Kind { guess, lookup, invite };

  SourceThrottle(std::int64_t free, std::int64_t cap, std::size_t max_sources = kMaxSources,
                 std::int64_t free_invites = 200)
      : free_(free), cap_(cap), free_invites_(free_invites), max_sources_(max_sources) {}

  // Counts an attempt from `source`; false (not counted) while it must wait.
  bool begin(const std::string& source, std::int64_t now, Kind kind = Kind::guess) EXCLUDES(mu_);
  // Counts a look-up of `email` as begin(..., Kind::lookup) does; one of the
  // last few e-mails the address looked up tells it nothing new, and passes
  // uncounted.
  bool begin_lookup(const std::string& source, const std::string& email, std::int64_t now, Kind kind = Kind::lookup)
      EXCLUDES(mu_);
  // The attempt was right: one guess and one look-up are taken back (the
  // page looks the e-mail up before it signs in).
  void succeeded(const std::string& source) EXCLUDES(mu_);
  // Whether an attempt from `source` succeeded within the last `seconds`
  // (while the service has run: this is not saved).
  bool succeeded_within(const std::string& source, std::int64_t now, std::int64_t seconds) EXCLUDES(mu_);
  // Addresses held.
  std::size_t size() EXCLUDES(mu_);

  // Writes the counts that changed since the last save (the e-mails last
  // looked up are not kept), and nothing when none did; on a failure
  // (DbError) they stay to be written by the next one. load() takes them
  // back, leaving out the ones forgotten by now, each no larger than this
  // service writes one.
  void save(Conn& conn, std::int64_t now) EXCLUDES(mu_);
  void load(Conn& conn, std::int64_t now) EXCLUDES(mu_);

 private:
  bool begin_locked(const std::string& key, std::int64_t now, Kind kind) REQUIRES(mu_);
  struct Count {
    std::int64_t failures = 0;
    std::int64_t wait_until = 0;
  };
  struct Entry {
    Count guesses, lookups;
    // Kept in memory only: a day's invitations, counted from the first.
    Count invites;
    std::int64_t invites_since = 0;
    std::array<std::size_t, 4> looked_up{};  // hashes of the last e-mails looked up
    std::size_t next_lookup = 0;
    std::int64_t last = 0;
    std::int64_t last_success = 0;
    std::list<std::string>::iterator age;  // its place in by_age_
  };
  void forget_old(std::int64_t now) REQUIRES(mu_);
  Count take_back(Count c, std::int64_t last) const;

  std::int64_t free_, cap_, free_invites_;
  std::size_t max_sources_;
  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::list<std::string> by_age_ GUARDED_BY(mu_);            // keys, the one counted longest ago first
  std::unordered_set<std::string> changed_ GUARDED_BY(mu_);  // keys changed or forgotten since the last save
};

}  // namespace tovara::service
