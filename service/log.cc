#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tovara::service {

namespace {

void write(const char* level, const std::string& message) {
  static std::mutex mu;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%s.%03dZ %s tovara_control: %s\n", stamp, static_cast<int>(ms), level, message.c_str());
}

}  // namespace

void log_info(const std::string& message) { write("INFO", message); }
void log_warn(const std::string& message) { write("WARN", message); }
void log_error(const std::string& message) { write("ERROR", message); }

}  // namespace tovara::service
