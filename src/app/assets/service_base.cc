/*
 * Gives the page the program's control base URL with every trailing slash removed.
 */
#include "app/assets/service_base.h"

#include "control/control_client.h"

namespace tovara {

std::string page_service_base() {
  std::string base = control_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace tovara
