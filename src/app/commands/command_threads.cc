#include "app/commands/command_threads.h"

#include <string>
#include <system_error>
#include <thread>

#include "platform/log.h"

namespace tovara {

CommandThreads::CommandThreads() : count_(std::make_shared<Count>()) {}

Status CommandThreads::start(std::string_view prefix, std::function<Status()> run) {
  {
    std::lock_guard lock(count_->mu);
    ++count_->running;
  }
  auto count = count_;
  try {
    std::thread([count, prefix = std::string(prefix), run = std::move(run)]() mutable {
      Status st = run();
      if (!st.ok()) log::error(log::kLib, prefix + st.error().text());
      run = nullptr;  // the engine reference goes before the thread counts as ended
      std::lock_guard lock(count->mu);
      --count->running;
      count->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(count_->mu);
    --count_->running;
    count_->cv.notify_all();
    return Error(e.what()).context(std::string(kThreadRefused));
  }
  return {};
}

bool CommandThreads::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(count_->mu);
  return count_->cv.wait_for(lock, timeout, [&] { return count_->running == 0; });
}

}  // namespace tovara
