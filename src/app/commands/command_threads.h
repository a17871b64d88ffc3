// The threads that commands hand their long runs to (sync_now, the
// activation's and the confirmation's runs): each a detached thread
// (platform/thread.h) holding its own reference to the engine. The command has answered
// before the run starts; a run that fails is logged once at ERROR, target
// tovara_lib, as the thread's prefix followed by the error's whole chain.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/mutex.h"
#include "platform/result.h"

namespace tovara {

inline constexpr std::string_view kSyncNowPrefix = "sync_now: ";
inline constexpr std::string_view kActivatePrefix = "activate sync: ";
inline constexpr std::string_view kConfirmPrefix = "confirm sync: ";
// When the system refuses a new thread the command fails with this, over
// the system's reason.
inline constexpr std::string_view kThreadRefused = "não foi possível iniciar a sincronização";
// The name the system shows for those threads.
inline constexpr std::string_view kRunThreadName = "tovara-run";

class CommandThreads {
 public:
  CommandThreads();

  // Starts a detached thread running `run`; a failure of `run` is logged
  // with `prefix`. Fails only when the thread cannot be started.
  Status start(std::string_view prefix, std::function<Status()> run);

  // Waits until every thread started here has ended; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  // The threads running now; each that ends says so.
  class Count {
   public:
    void add() EXCLUDES(mu_);
    void done() EXCLUDES(mu_);
    bool wait_none(std::chrono::milliseconds timeout) EXCLUDES(mu_);

   private:
    Mutex mu_;
    CondVar cv_;
    std::size_t running_ GUARDED_BY(mu_) = 0;
  };
  // Shared with the threads, which may outlive this object.
  std::shared_ptr<Count> count_;
};

}  // namespace tovara
