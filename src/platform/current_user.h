// The name of the user the program runs as.
#pragma once

#include <string>

#include "platform/result.h"

namespace tovara {

// The account name of the effective user (from the user database), or its
// number in decimal when the database has no entry for it.
Result<std::string> current_user_name();

}  // namespace tovara
