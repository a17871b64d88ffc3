// The name of the user the program runs as.
#pragma once

#include <string>

#include "platform/result.h"

namespace tovara {

// The account name of the effective user (from the user database). Fails
// when the user has no entry there.
Result<std::string> current_user_name();

}  // namespace tovara
