#include "throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace tovara::service {

namespace {
// Past this many failures beyond the free ones every wait is the longest.
constexpr std::int64_t kMostCountedOver = 30;
// Counts written in one transaction.
constexpr std::size_t kRowsPerSave = 2000;
}  // namespace

std::int64_t backoff_seconds(std::int64_t failures, std::int64_t free, std::int64_t cap) {
  if (failures < free) return 0;
  std::int64_t over = failures - free;
  if (over >= kMostCountedOver) return cap;
  return std::min<std::int64_t>(cap, std::int64_t(1) << over);
}

std::string source_key(const std::string& address) {
  unsigned char a[16];
  if (::inet_pton(AF_INET6, address.c_str(), a) != 1) return address;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = "";
  if (std::memcmp(a, kMapped, sizeof kMapped) == 0) {
    ::inet_ntop(AF_INET, a + 12, text, sizeof text);
    return text;
  }
  std::memset(a + 8, 0, 8);
  ::inet_ntop(AF_INET6, a, text, sizeof text);
  return std::string(text) + "/64";
}

void SourceThrottle::forget_old(std::int64_t now) {
  // by_age_ is in the order of the last count, so the old ones are at its front.
  while (!by_age_.empty()) {
    auto it = entries_.find(by_age_.front());
    if (now - it->second.last <= kForgetSourceSeconds && entries_.size() <= max_sources_) break;
    changed_.insert(it->first);
    entries_.erase(it);
    by_age_.pop_front();
  }
}

bool SourceThrottle::begin(const std::string& source, std::int64_t now, Kind kind) {
  std::string key = source_key(source);
  MutexLock lock(mu_);
  return begin_locked(key, now, kind);
}

bool SourceThrottle::begin_lookup(const std::string& source, const std::string& email, std::int64_t now, Kind kind) {
  std::string key = source_key(source);
  std::size_t h = std::hash<std::string>{}(email) | 1;  // 0 marks an empty place
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && now - it->second.last <= kForgetSourceSeconds) {
    const auto& seen = it->second.looked_up;
    if (std::find(seen.begin(), seen.end(), h) != seen.end()) return true;
  }
  if (!begin_locked(key, now, kind)) return false;
  Entry& e = entries_.at(key);
  e.looked_up[e.next_lookup] = h;
  e.next_lookup = (e.next_lookup + 1) % e.looked_up.size();
  return true;
}

bool SourceThrottle::begin_locked(const std::string& key, std::int64_t now, Kind kind) {
  auto [it, fresh] = entries_.try_emplace(key);
  Entry& e = it->second;
  if (fresh) {
    e.age = by_age_.insert(by_age_.end(), key);
  } else if (now - e.last > kForgetSourceSeconds) {
    auto age = e.age;
    e = Entry{};
    e.age = age;
  }
  if (kind == Kind::invite && now - e.invites_since >= kForgetSourceSeconds) {
    e.invites = Count{};
    e.invites_since = now;
  }
  Count& c = kind == Kind::guess ? e.guesses : kind == Kind::lookup ? e.lookups : e.invites;
  // The clock counts whole seconds: refused through the last second of the
  // wait, so that a wait of N seconds is never shorter than N.
  if (c.wait_until >= now) {
    if (fresh) {
      by_age_.erase(e.age);
      entries_.erase(it);
    }
    return false;
  }
  c.failures += 1;
  std::int64_t wait = backoff_seconds(c.failures, kind == Kind::invite ? free_invites_ : free_, cap_);
  c.wait_until = wait > 0 ? now + wait : 0;
  e.last = now;
  changed_.insert(key);
  by_age_.splice(by_age_.end(), by_age_, e.age);
  forget_old(now);
  return true;
}

SourceThrottle::Count SourceThrottle::take_back(Count c, std::int64_t last) const {
  if (c.failures == 0) return c;
  c.failures -= 1;
  std::int64_t wait = backoff_seconds(c.failures, free_, cap_);
  c.wait_until = std::min(c.wait_until, wait > 0 ? last + wait : 0);
  return c;
}

void SourceThrottle::succeeded(const std::string& source) {
  std::string key = source_key(source);
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.guesses = take_back(e.guesses, e.last);
  e.lookups = take_back(e.lookups, e.last);
  changed_.insert(key);
  e.last_success = e.last;  // the attempt was counted as it began
}

bool SourceThrottle::succeeded_within(const std::string& source, std::int64_t now, std::int64_t seconds) {
  std::string key = source_key(source);
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.last_success > 0 && now - it->second.last_success <= seconds;
}

std::size_t SourceThrottle::size() {
  MutexLock lock(mu_);
  return entries_.size();
}

void SourceThrottle::save(Conn& conn, std::int64_t now) {
  // Taken out under the lock, written without it: attempts go on meanwhile.
  struct Row {
    std::string key;
    std::optional<Entry> entry;  // none: forgotten
  };
  std::vector<Row> rows;
  {
    MutexLock lock(mu_);
    rows.reserve(changed_.size());
    for (const std::string& key : changed_) {
      auto it = entries_.find(key);
      rows.push_back({key, it == entries_.end() ? std::nullopt : std::optional<Entry>(it->second)});
    }
    changed_.clear();
  }
  if (rows.empty()) return;
  // In parts, each its own transaction, so that other writes go between.
  std::size_t done = 0;
  try {
    while (done < rows.size()) {
      std::size_t end = std::min(rows.size(), done + kRowsPerSave);
      Tx tx(conn);
      for (std::size_t i = done; i < end; ++i) {
        const Row& r = rows[i];
        if (!r.entry) {
          conn.prepare("DELETE FROM source_counts WHERE source = ?1").bind(r.key).run();
          continue;
        }
        const Entry& e = *r.entry;
        conn.prepare(
                "INSERT INTO source_counts (source, guess_failures, guess_wait_until, lookup_failures, "
                "lookup_wait_until, last) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (source) DO UPDATE SET "
                "guess_failures = excluded.guess_failures, guess_wait_until = excluded.guess_wait_until, "
                "lookup_failures = excluded.lookup_failures, lookup_wait_until = excluded.lookup_wait_until, "
                "last = excluded.last")
            .bind(r.key, e.guesses.failures, e.guesses.wait_until, e.lookups.failures, e.lookups.wait_until, e.last)
            .run();
      }
      if (end == rows.size()) {
        conn.prepare("DELETE FROM source_counts WHERE last < ?1").bind(now - kForgetSourceSeconds).run();
      }
      tx.commit();
      done = end;
    }
  } catch (const DbError&) {
    // What was not written is written by the next save.
    MutexLock lock(mu_);
    for (std::size_t i = done; i < rows.size(); ++i) changed_.insert(std::move(rows[i].key));
    throw;
  }
}

void SourceThrottle::load(Conn& conn, std::int64_t now) {
  MutexLock lock(mu_);
  auto st = conn.prepare(
      "SELECT source, guess_failures, guess_wait_until, lookup_failures, lookup_wait_until, last "
      "FROM source_counts WHERE last >= ?1 ORDER BY last, rowid");
  st.bind(now - kForgetSourceSeconds);
  // Only what this service writes is taken: a count of no failures up to
  // the one whose wait is the longest already, a last attempt no later than
  // now, a wait no longer than the longest after it.
  auto count = [&](std::int64_t failures, std::int64_t wait_until, std::int64_t last) {
    return Count{std::clamp<std::int64_t>(failures, 0, free_ + kMostCountedOver),
                 std::clamp<std::int64_t>(wait_until, 0, last + cap_)};
  };
  while (st.step()) {
    auto [it, fresh] = entries_.try_emplace(st.text(0));
    if (!fresh) continue;
    Entry& e = it->second;
    e.last = std::min(st.integer(5), now);
    e.guesses = count(st.integer(1), st.integer(2), e.last);
    e.lookups = count(st.integer(3), st.integer(4), e.last);
    e.age = by_age_.insert(by_age_.end(), it->first);
  }
  forget_old(now);
}

}  // namespace tovara::service
