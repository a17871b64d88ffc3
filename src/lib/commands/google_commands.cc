#include "lib/commands/google_commands.h"

namespace tovara {

GoogleCommands google_hooks() {
  // The Google sign-in and the Drive authorisation plug in here.
  return {};
}

}  // namespace tovara
