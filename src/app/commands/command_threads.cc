/*
 * Counts the detached threads that run long command work, so wait_idle can block until all have
 * ended. The count sits behind a shared_ptr that each thread's body also holds, so a thread that
 * finishes after CommandThreads is gone still decrements a live counter.
 */
#include "app/commands/command_threads.h"

#include <string>

#include "platform/log.h"
#include "platform/thread.h"

namespace tovara {

void CommandThreads::Count::add() {
  MutexLock lock(mu_);
  ++running_;
}

void CommandThreads::Count::done() {
  MutexLock lock(mu_);
  --running_;
  cv_.notify_all();
}

bool CommandThreads::Count::wait_none(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // Returns false only if the count is still above zero when the timeout runs out.
  return cv_.wait_for(mu_, timeout, [&]() REQUIRES(mu_) { return running_ == 0; });
}

CommandThreads::CommandThreads() : count_(std::make_shared<Count>()) {}

Status CommandThreads::start(std::string_view prefix, std::function<Status()> run) {
  // The count goes up before the thread exists, so wait_idle cannot see zero in the gap before the
  // body runs.
  count_->add();
  auto body = [count = count_, prefix = std::string(prefix), run = std::move(run)]() mutable {
    Status st = run();
    if (!st.ok()) log::error(log::kLib, prefix + st.error().text());
    run = nullptr;  // the engine reference goes before the thread counts as ended
    count->done();
  };
  Status started = start_detached_thread({std::string(kRunThreadName)}, std::move(body));
  if (!started.ok()) {
    // The body never ran, so its done() never comes; undo the add here.
    count_->done();
    return std::move(started).error().context(std::string(kThreadRefused));
  }
  return ok_status();
}

bool CommandThreads::wait_idle(std::chrono::milliseconds timeout) { return count_->wait_none(timeout); }

}  // namespace tovara
