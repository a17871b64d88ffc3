// The control service the page's account requests go to: the very service
// the program itself talks to (TOVARA_WORKER when set, else the build's
// TOVARA_SERVICE_BASE). The window hands it to the page before the page's
// script runs, and whatever else names the page's service (a policy of what
// the page may connect to) takes it from here too.
#pragma once

#include <string>

namespace tovara {

// The program's control base URL without a trailing "/", so that the
// page's "/auth/..." paths follow it directly.
std::string page_service_base();

}  // namespace tovara
