#include "platform/worker_pool.h"

#include <algorithm>
#include <exception>

#include "platform/log.h"

namespace tovara {

WorkerPool::WorkerPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_time)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(1, max_threads)), idle_time_(idle_time) {}

WorkerPool::~WorkerPool() {
  std::map<std::uint64_t, Thread> threads;
  {
    MutexLock lock(mu_);
    // Queued jobs still run: each carries a call that waits for its answer.
    idle_cv_.wait(mu_, [&]() REQUIRES(mu_) { return queue_.empty() && running_ == 0; });
    stopping_ = true;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  for (auto& entry : threads) entry.second.join();
}

void WorkerPool::reap_finished() {
  // A finished thread has left worker() for good once it recorded itself,
  // so joining it here, under mu_, blocks at most for its return.
  for (std::uint64_t serial : finished_) threads_.erase(serial);  // a Thread that goes is joined
  finished_.clear();
}

Status WorkerPool::submit(Job job) {
  MutexLock lock(mu_);
  reap_finished();
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size() || alive_ >= max_threads_) {
    lock.unlock();
    work_cv_.notify_one();
    return ok_status();
  }
  const std::uint64_t serial = next_serial_++;
  auto thread = start_thread({name_}, [this, serial] { worker(serial); });
  if (thread.ok()) {
    threads_.emplace(serial, std::move(*thread));
    ++alive_;
  } else if (alive_ == 0) {
    queue_.pop_back();
    return std::move(thread).error();
  }
  // (When refused, the threads already running take the job in turn.)
  lock.unlock();
  work_cv_.notify_one();
  return ok_status();
}

void WorkerPool::worker(std::uint64_t serial) {
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = work_cv_.wait_for(mu_, idle_time_, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke || queue_.empty()) break;  // idle too long, or stopping
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::error(log::kLib, "tarefa em segundo plano falhou", {{"pool", name_}, {"error", e.what()}});
    } catch (...) {
      log::error(log::kLib, "tarefa em segundo plano falhou", {{"pool", name_}});
    }
    job = nullptr;  // what the job captured goes before it counts as ended
    lock.lock();
    --running_;
    idle_cv_.notify_all();
  }
  --alive_;
  if (!stopping_) finished_.push_back(serial);
}

bool WorkerPool::wait_idle(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return idle_cv_.wait_for(mu_, timeout, [&]() REQUIRES(mu_) { return queue_.empty() && running_ == 0; });
}

std::size_t WorkerPool::threads() const {
  MutexLock lock(mu_);
  return alive_;
}

}  // namespace tovara
