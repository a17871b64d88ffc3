#include "log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace tovara::service {

namespace {

using SystemClock = std::chrono::system_clock;

// Lines waiting beyond this (standard error blocked) are counted and left
// out rather than held in memory without end or made to wait a worker.
constexpr std::size_t kMaxWaitingLines = 65536;
// How long the writer gathers lines after a write before the next one.
constexpr std::chrono::milliseconds kGatherTime{10};
// How long log_flush (and so the process's exit) waits for the writer.
constexpr std::chrono::seconds kFlushWait{5};

struct Line {
  SystemClock::time_point at;
  const char* level;
  std::string message;
};

}  // namespace

// Without gmtime: glibc's takes the process-wide time-zone lock.
std::string log_stamp(SystemClock::time_point at) {
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::int64_t secs = ms / 1000;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // The civil date of a day count since 1970-01-01 (H. Hinnant's civil_from_days).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2);
  char stamp[64];
  int n = std::snprintf(stamp, sizeof stamp, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                        static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
                        static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                        static_cast<long long>(rem % 60), static_cast<long long>(ms % 1000));
  return std::string(stamp, static_cast<std::size_t>(n));
}

namespace {

void write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else return;
  }
}

// The lines go to standard error from a thread of their own, so a request
// costs a move into a queue rather than a write (and a lock held across it)
// on the worker. Lines are written in the order they were logged, several
// at a time when they come fast.
class Writer {
 public:
  Writer() {
    // The writer takes no signals: the service waits for its own with sigwait.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The writer is running before the first line is handed to it: the
    // service starts it before it takes connections, and nothing of the
    // thread's start is left for a moment when the process may be out of
    // descriptors or memory.
    MutexLock lock(mu_);
    done_cv_.wait(mu_, [&]() REQUIRES(mu_) { return started_; });
  }

  void add(const char* level, std::string message) EXCLUDES(mu_) {
    auto at = SystemClock::now();
    bool wake = false;
    {
      MutexLock lock(mu_);
      if (waiting_.size() >= kMaxWaitingLines) {
        ++dropped_;
        return;
      }
      waiting_.push_back({at, level, std::move(message)});
      if (asleep_) {
        asleep_ = false;
        wake = true;
      }
    }
    if (wake) cv_.notify_one();
  }

  // Waits until every line logged so far is written, or kFlushWait has
  // passed: a standard error that takes nothing must not keep the process
  // from ending.
  void flush() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::uint64_t target = logged_ + waiting_.size();
    flush_wanted_ = true;
    cv_.notify_one();
    done_cv_.wait_for(mu_, kFlushWait, [&]() REQUIRES(mu_) { return written_ >= target; });
  }

 private:
  void run() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      started_ = true;
    }
    done_cv_.notify_all();
    std::vector<Line> batch;
    std::string text;
    for (;;) {
      std::size_t dropped = 0;
      {
        MutexLock lock(mu_);
        if (waiting_.empty()) {
          asleep_ = true;
          cv_.wait(mu_, [&]() REQUIRES(mu_) { return !waiting_.empty(); });
        }
        batch.swap(waiting_);
        dropped = dropped_;
        dropped_ = 0;
        logged_ += batch.size();
        flush_wanted_ = false;
      }
      text.clear();
      if (dropped) {
        Line note{SystemClock::now(), "WARN",
                  std::to_string(dropped) + " linhas do registro descartadas: a saída de erros não as aceitou a tempo"};
        format(text, note);
      }
      for (const Line& l : batch) format(text, l);
      write_all(text);
      std::size_t n = batch.size();
      batch.clear();
      MutexLock lock(mu_);
      written_ += n;
      done_cv_.notify_all();
      // Lines that come within a moment go with the next write: under
      // steady traffic the workers then never have to wake the writer, only
      // the first line after a quiet spell does.
      cv_.wait_for(mu_, kGatherTime, [&]() REQUIRES(mu_) { return flush_wanted_; });
    }
  }

  static void format(std::string& out, const Line& l) {
    out += log_stamp(l.at);
    out += ' ';
    out += l.level;
    out += " tovara_control: ";
    out += l.message;
    out += '\n';
  }

  Mutex mu_;
  CondVar cv_;       // wakes the writer: lines to write, or a flush
  CondVar done_cv_;  // the writer has started, or has written more
  std::vector<Line> waiting_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;       // the writer thread runs
  bool asleep_ GUARDED_BY(mu_) = false;        // the writer waits for a line to wake it
  bool flush_wanted_ GUARDED_BY(mu_) = false;  // someone waits for the lines to be written
  std::size_t dropped_ GUARDED_BY(mu_) = 0;
  std::uint64_t logged_ GUARDED_BY(mu_) = 0;   // lines taken by the writer
  std::uint64_t written_ GUARDED_BY(mu_) = 0;  // lines it has written
  std::thread thread_;
};

// Never destroyed: lines may come from any thread until the process ends;
// what is waiting is written at exit.
Writer& writer() {
  static Writer* w = [] {
    auto* made = new Writer;
    std::atexit([] { writer().flush(); });
    return made;
  }();
  return *w;
}

}  // namespace

void log_info(std::string message) { writer().add("INFO", std::move(message)); }
void log_warn(std::string message) { writer().add("WARN", std::move(message)); }
void log_error(std::string message) { writer().add("ERROR", std::move(message)); }
void log_flush() { writer().flush(); }

}  // namespace tovara::service
