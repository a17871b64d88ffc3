// The service's log: its time stamps, and lines logged at the very end
// (written by the log's own thread) reaching the file before the process
// exits.
#include <gtest/gtest.h>

#include <ctime>

#include "log.h"
#include "support/control_service.h"
#include "support/http.h"

namespace tovara::service {
namespace {

using namespace std::chrono;

std::string gmtime_stamp(system_clock::time_point at) {
  std::int64_t ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return out;
}

TEST(LogStamp, TheCivilDateAndTimeOfEveryKindOfDay) {
  // Month and year ends, leap days of ordinary, century and 400-year leap
  // years, the first day after a century that is not a leap year.
  const std::int64_t cases[] = {0,
                                59'999,
                                951'782'400'000,
                                951'868'799'999,
                                978'307'199'999,
                                1'709'164'800'123,
                                4'107'542'400'000,
                                4'107'456'000'000,
                                4'102'444'799'999,
                                1'735'689'599'999,
                                7'263'215'999'999};
  for (std::int64_t ms : cases) {
    system_clock::time_point at{milliseconds(ms)};
    EXPECT_EQ(log_stamp(at), gmtime_stamp(at)) << ms;
  }
  // And every fifth day to 2260 (the clock's nanoseconds end in 2262), each
  // at another time of day.
  for (std::int64_t day = 0; day < 106'000; day += 5) {
    system_clock::time_point at{milliseconds((day * 86'400 + day * 3'607 % 86'400) * 1000 + day % 1000)};
    ASSERT_EQ(log_stamp(at), gmtime_stamp(at)) << day;
  }
}

TEST(LogAtExit, TheLastLinesAreWrittenBeforeTheServiceEnds) {
  test::ControlService svc;
  ASSERT_EQ(test::http_get(svc.url("/status")).status, 401);
  svc.stop();
  std::string log = svc.stderr_text();
  std::size_t listening = log.find("escutando em");
  std::size_t request = log.find("GET /status 401");
  std::size_t ending = log.find("sinal 15: encerrando");
  ASSERT_NE(ending, std::string::npos) << log;
  EXPECT_LT(listening, request) << log;
  EXPECT_LT(request, ending) << log;
}

}  // namespace
}  // namespace tovara::service
