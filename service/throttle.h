// Limits on guessing: every attempt at a password or a code counts before
// it is judged, both for the account it names and for the address it comes
// from. The first `free` failures cost nothing; from then on each failure
// makes the next attempt wait twice as long (1 s, 2 s, 4 s, ... up to a
// cap), and attempts made while waiting are refused without being judged.
// A success clears the account's count and takes back its own count of
// the address.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tovara::service {

inline constexpr const char* kErrThrottled = "muitas tentativas erradas; tente de novo em alguns minutos";
// An account's longest wait is short, so that strangers guessing at it from
// many addresses keep its owner out for a minute at most; each address has
// its own, longer limit.
inline constexpr std::int64_t kAccountBackoffCapSeconds = 60;

// When the attempt after `failures` failures may be judged, counted from
// the last failure (0: at once).
std::int64_t backoff_seconds(std::int64_t failures, std::int64_t free, std::int64_t cap);

// The per-address count, kept in memory (it need not survive a restart).
class SourceThrottle {
 public:
  SourceThrottle(std::int64_t free, std::int64_t cap) : free_(free), cap_(cap) {}

  // Counts an attempt from `source`; false (not counted) while it must wait.
  bool begin(const std::string& source, std::int64_t now);
  // The attempt was right: its count is taken back.
  void succeeded(const std::string& source);

 private:
  struct Entry {
    std::int64_t failures = 0;
    std::int64_t wait_until = 0;
    std::int64_t last = 0;
  };
  void forget_old(std::int64_t now);

  std::int64_t free_, cap_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tovara::service
