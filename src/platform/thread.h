// Starting threads: the one way the program does it. Every thread gets a
// name the system shows (top -H, a debugger, a core file) and, when it asks
// for one, a stack of a given size. A thread the system refuses is an error
// with the system's reason, never an exception: each caller reports it the
// way it reports its other failures.
//
// Two kinds: a Thread, joined when it goes (a stop token tells its body
// when to finish, as with std::jthread), and a detached thread, which ends
// with its body or with the process and which nobody waits for.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/result.h"

namespace tovara {

struct ThreadOptions {
  // As the system shows it: at most 15 bytes, the rest is cut off. Empty
  // keeps the name of the thread that starts it.
  std::string name;
  // Bytes; 0 is the system's default (8 MiB with the usual limits, but
  // that follows `ulimit -s`).
  std::size_t stack_size = 0;
};

class Thread;

namespace thread_detail {

// A body of any callable type, moved onto the new thread (a std::function
// would need it copyable: bodies own child processes and engine references).
struct Body {
  virtual ~Body() = default;
  virtual void run(std::stop_token stop) = 0;
};

template <class F>
struct BodyOf final : Body {
  explicit BodyOf(F f) : fn(std::move(f)) {}
  void run(std::stop_token stop) override {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) fn(std::move(stop));
    else fn();
  }
  F fn;
};

// The new thread owns the body and destroys it when it returns; a refused
// one is destroyed here. The error is the system's reason.
Result<Thread> start_joinable(const ThreadOptions& options, std::unique_ptr<Body> body);
Status start_detached(const ThreadOptions& options, std::unique_ptr<Body> body);

}  // namespace thread_detail

// A running thread that is joined when it goes. Destroying (or assigning
// over) a joinable Thread first asks its body to stop, then waits for it.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept { *this = std::move(other); }
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { stop_and_join(); }

  bool joinable() const { return joinable_; }
  // Sets the body's stop token; the body ends when it next looks at it.
  void request_stop() { stop_.request_stop(); }
  // Waits for the body to return (without asking it to stop).
  void join();

 private:
  friend Result<Thread> thread_detail::start_joinable(const ThreadOptions&, std::unique_ptr<thread_detail::Body>);

  void stop_and_join();

  pthread_t handle_{};
  bool joinable_ = false;
  std::stop_source stop_{std::nostopstate};
};

// Starts `body` on a thread to be joined. The body takes a std::stop_token
// (set by request_stop and when the Thread goes) or nothing.
template <class F>
Result<Thread> start_thread(ThreadOptions options, F body) {
  static_assert(std::is_invocable_v<F&, std::stop_token> || std::is_invocable_v<F&>,
                "a thread's body takes a std::stop_token or nothing");
  return thread_detail::start_joinable(options, std::make_unique<thread_detail::BodyOf<F>>(std::move(body)));
}

// Starts `body` (which takes nothing) on a thread nobody joins.
template <class F>
Status start_detached_thread(ThreadOptions options, F body) {
  static_assert(std::is_invocable_v<F&>, "a detached thread's body takes nothing");
  return thread_detail::start_detached(options, std::make_unique<thread_detail::BodyOf<F>>(std::move(body)));
}

// Sleeps on this thread for `d`, ending early when `stop` is asked for;
// true when it was.
bool stoppable_sleep(std::stop_token stop, std::chrono::milliseconds d);

}  // namespace tovara
