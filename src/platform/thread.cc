#include "platform/thread.h"

#include <system_error>

#include "common/mutex.h"

namespace tovara {
namespace thread_detail {
namespace {

constexpr std::size_t kMaxNameBytes = 15;  // the kernel's limit, without the final NUL

struct Start {
  std::string name;
  std::unique_ptr<Body> body;
  std::stop_token stop;
};

// A body that throws ends the process (std::terminate), as with std::thread:
// an exception has nowhere to go from the top of a thread.
void* thread_main(void* arg) noexcept {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, kMaxNameBytes).c_str());
  start->body->run(std::move(start->stop));
  return nullptr;
}

// The text std::thread gives when the system refuses ("Resource
// temporarily unavailable"), so that callers' messages stay as they were.
Error refused(int rc) { return Error(std::generic_category().message(rc)); }

Result<pthread_t> start(const ThreadOptions& options, std::unique_ptr<Body> body, std::stop_token stop, bool detached) {
  auto start = std::make_unique<Start>(Start{options.name, std::move(body), std::move(stop)});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return refused(rc);
  int rc = 0;
  if (options.stack_size != 0) rc = pthread_attr_setstacksize(&attr, options.stack_size);
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle{};
  if (rc == 0) rc = pthread_create(&handle, &attr, &thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return refused(rc);
  start.release();  // the thread's now
  return handle;
}

}  // namespace

Result<Thread> start_joinable(const ThreadOptions& options, std::unique_ptr<Body> body) {
  std::stop_source stop;
  auto handle = start(options, std::move(body), stop.get_token(), false);
  if (!handle.ok()) return std::move(handle).error();
  Thread t;
  t.handle_ = *handle;
  t.joinable_ = true;
  t.stop_ = std::move(stop);
  return t;
}

Status start_detached(const ThreadOptions& options, std::unique_ptr<Body> body) {
  auto handle = start(options, std::move(body), {}, true);
  if (!handle.ok()) return std::move(handle).error();
  return ok_status();
}

}  // namespace thread_detail

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    stop_ = std::exchange(other.stop_, std::stop_source(std::nostopstate));
  }
  return *this;
}

void Thread::join() {
  if (!joinable_) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::stop_and_join() {
  if (!joinable_) return;
  request_stop();
  join();
}

bool stoppable_sleep(std::stop_token stop, std::chrono::milliseconds d) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  cv.wait_for(mu, stop, d, [] { return false; });
  return stop.stop_requested();
}

}  // namespace tovara
