// The engine's background work: the folder watcher (`tovara-watch`), the
// periodic tick (`tovara-tick`) and the start-up read-only reset
// (`tovara-startup`, once), each on a thread of its own that holds its own
// reference to the engine. The desktop program and `tovara-ipc-host
// --background` start it here, alike.
#pragma once

#include <memory>

#include "platform/result.h"
#include "platform/thread.h"
#include "sync/engine.h"

namespace tovara {

// Owns the background threads. Destroying it asks them to stop and waits
// for each: the watcher and the tick end at their next look at the stop
// (a tick or round under way runs to its end first), the start-up reset
// once it is done. After that no thread of it touches the engine.
class BackgroundWork {
 public:
  BackgroundWork() = default;
  BackgroundWork(BackgroundWork&&) = default;
  BackgroundWork& operator=(BackgroundWork&&) = default;
  ~BackgroundWork() { request_stop(); }

  // Asks every thread to finish, without waiting for them: a process that
  // ends next (its rclone children with it) starts no further step.
  void request_stop();

 private:
  friend Result<BackgroundWork> start_background_work(const std::shared_ptr<Engine>& engine);

  Thread watch_;
  Thread tick_;
  Thread startup_;
};

// Starts the three threads. A thread the system refuses is the error
// "erro ao iniciar {what}: {the system's reason}"; those already started
// are stopped and joined then.
Result<BackgroundWork> start_background_work(const std::shared_ptr<Engine>& engine);

}  // namespace tovara
