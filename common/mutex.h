// A mutex the thread-safety analysis understands (libstdc++'s std::mutex
// carries no attributes), its scoped lock, and a condition variable that
// waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "common/thread_annotations.h"

namespace tovara {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds the mutex for the scope. unlock() lets it go early (work that must
// not run under it), lock() takes it again; the destructor releases it only
// when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Waits on a Mutex the caller holds (REQUIRES: the analysis checks that it
// does); the wait lets the mutex go and has it again when it returns.
//
// Built on std::condition_variable_any, which waits on any lockable, rather
// than on std::condition_variable, which only takes a
// std::unique_lock<std::mutex>: that way Mutex never hands out the
// std::mutex inside it, so no lock can be taken past the analysis, and the
// waits can also end at a stop request (std::stop_token), which the
// background loops use. Its cost over std::condition_variable (an inner
// mutex, taken on each wait and notification) does not matter at the rates
// the program and the service wait.
//
// A predicate is called with the mutex held, but the analysis cannot follow
// it through the standard wait, so callers mark it with the mutex it reads,
// `[&]() REQUIRES(mu_) { return !queue_.empty(); }`, and its body is
// checked as if that mutex were held; an unmarked predicate that reads a
// guarded member fails the build.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Until notified (or woken spuriously).
  void wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }

  // Until `pred` holds.
  template <class Pred>
  void wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    cv_.wait(mu, held(pred));
  }

  // Until `pred` holds or the deadline (or time-out) passes; the
  // predicate's value at the end.
  template <class Clock, class Duration, class Pred>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) REQUIRES(mu) {
    return cv_.wait_until(mu, deadline, held(pred));
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Pred pred) REQUIRES(mu) {
    return cv_.wait_for(mu, timeout, held(pred));
  }

  // The same, ending early when `stop` is asked for; the predicate's value
  // at the end.
  template <class Clock, class Duration, class Pred>
  bool wait_until(Mutex& mu, std::stop_token stop, const std::chrono::time_point<Clock, Duration>& deadline, Pred pred)
      REQUIRES(mu) {
    return cv_.wait_until(mu, std::move(stop), deadline, held(pred));
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(Mutex& mu, std::stop_token stop, const std::chrono::duration<Rep, Period>& timeout, Pred pred)
      REQUIRES(mu) {
    return cv_.wait_for(mu, std::move(stop), timeout, held(pred));
  }

 private:
  // The caller's predicate as the standard wait calls it (with the mutex
  // held; see above why that call is not checked here).
  template <class Pred>
  static auto held(Pred& pred) {
    return [&pred]() NO_THREAD_SAFETY_ANALYSIS -> bool { return pred(); };
  }

  std::condition_variable_any cv_;
};

}  // namespace tovara
