// The service's log: one line per event on standard error, with a UTC time
// stamp and a level. Nothing secret is ever passed here: no bodies, tokens,
// codes, passwords or keys.
#pragma once

#include <string>

namespace tovara::service {

void log_info(const std::string& message);
void log_warn(const std::string& message);
void log_error(const std::string& message);

}  // namespace tovara::service
