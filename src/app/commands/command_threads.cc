#include "app/commands/command_threads.h"

#include <string>
#include <system_error>
#include <thread>

#include "platform/log.h"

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
  return cv_.wait_for(mu_, timeout, [&]() REQUIRES(mu_) { return running_ == 0; });
}

CommandThreads::CommandThreads() : count_(std::make_shared<Count>()) {}

Status CommandThreads::start(std::string_view prefix, std::function<Status()> run) {
  count_->add();
  auto count = count_;
  try {
    std::thread([count, prefix = std::string(prefix), run = std::move(run)]() mutable {
      Status st = run();
      if (!st.ok()) log::error(log::kLib, prefix + st.error().text());
      run = nullptr;  // the engine reference goes before the thread counts as ended
      count->done();
    }).detach();
  } catch (const std::system_error& e) {
    count_->done();
    return Error(e.what()).context(std::string(kThreadRefused));
  }
  return {};
}

bool CommandThreads::wait_idle(std::chrono::milliseconds timeout) {
  return count_->wait_none(timeout);
}

}  // namespace tovara
