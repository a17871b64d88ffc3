// A small pool of worker threads for blocking jobs that must not hold the
// caller: the page's background commands (a dry-run preview, the Drive
// authorisation) and, with one thread, the command thread on which the
// page's synchronous commands run one at a time, in the order asked for.
//
// Jobs start in the order submitted. A pool starts a thread when a job
// arrives and none is idle, up to its limit; beyond the limit jobs wait in
// order. A thread idle for the idle time ends, so a quiet program keeps no
// threads. A job that throws is logged and the pool carries on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "platform/result.h"
#include "platform/thread.h"

namespace tovara {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // `name` names the threads (as the system shows them, at most 15 bytes).
  WorkerPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_time = std::chrono::seconds(10));
  // Lets every queued and running job finish, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job and starts a thread for it when none is free. Fails
  // (with the system's reason) only when no thread is running and none can
  // be started; the job is then not queued.
  Status submit(Job job) EXCLUDES(mu_);

  // Waits until no job is queued or running; false when `timeout` passed
  // first.
  bool wait_idle(std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // Threads alive now (running a job or idle).
  std::size_t threads() const EXCLUDES(mu_);

 private:
  void worker(std::uint64_t serial) EXCLUDES(mu_);
  void reap_finished() REQUIRES(mu_);  // joins threads that have ended

  const std::string name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;

  mutable Mutex mu_;
  CondVar work_cv_;  // a job was queued, or the pool stops
  CondVar idle_cv_;  // a job ended
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::size_t alive_ GUARDED_BY(mu_) = 0;    // threads started and not yet ended
  std::size_t idle_ GUARDED_BY(mu_) = 0;     // of those, waiting for a job
  std::size_t running_ GUARDED_BY(mu_) = 0;  // jobs in progress
  bool stopping_ GUARDED_BY(mu_) = false;
  std::uint64_t next_serial_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, Thread> threads_ GUARDED_BY(mu_);  // by serial number
  std::vector<std::uint64_t> finished_ GUARDED_BY(mu_);      // ended, still to be joined
};

}  // namespace tovara
