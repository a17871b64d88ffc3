#include "throttle.h"

#include <algorithm>

namespace tovara::service {

namespace {
// Addresses quiet for this long start again from nothing; the table is
// swept when it grows past this many addresses.
constexpr std::int64_t kForgetSeconds = 24 * 3600;
constexpr std::size_t kSweepAbove = 10000;
}  // namespace

std::int64_t backoff_seconds(std::int64_t failures, std::int64_t free, std::int64_t cap) {
  if (failures < free) return 0;
  std::int64_t over = failures - free;
  if (over >= 30) return cap;
  return std::min<std::int64_t>(cap, std::int64_t(1) << over);
}

void SourceThrottle::forget_old(std::int64_t now) {
  if (entries_.size() <= kSweepAbove) return;
  std::erase_if(entries_, [now](const auto& kv) { return now - kv.second.last > kForgetSeconds; });
}

bool SourceThrottle::begin(const std::string& source, std::int64_t now) {
  std::lock_guard lock(mu_);
  forget_old(now);
  Entry& e = entries_[source];
  if (e.last != 0 && now - e.last > kForgetSeconds) e = Entry{};
  // The clock counts whole seconds: refused through the last second of the
  // wait, so that a wait of N seconds is never shorter than N.
  if (e.wait_until >= now) return false;
  e.failures += 1;
  e.last = now;
  std::int64_t wait = backoff_seconds(e.failures, free_, cap_);
  e.wait_until = wait > 0 ? now + wait : 0;
  return true;
}

void SourceThrottle::succeeded(const std::string& source) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(source);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.failures > 0) e.failures -= 1;
  std::int64_t wait = backoff_seconds(e.failures, free_, cap_);
  e.wait_until = wait > 0 ? e.last + wait : 0;
}

}  // namespace tovara::service
