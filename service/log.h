// The service's log: one line per event on standard error, with a UTC time
// stamp and a level. Nothing secret is ever passed here: no bodies, tokens,
// codes, passwords or keys.
// Lines are written by a thread of their own, in order, soon after they are
// logged; what is still waiting when the process exits is written then.
#pragma once

#include <chrono>
#include <string>

namespace tovara::service {

void log_info(std::string message);
void log_warn(std::string message);
void log_error(std::string message);
// Waits until every line logged so far has been written (5 s at most).
void log_flush();
// A line's time stamp: "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC, a time after 1970).
std::string log_stamp(std::chrono::system_clock::time_point at);

}  // namespace tovara::service
