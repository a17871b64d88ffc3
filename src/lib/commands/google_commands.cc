#include "lib/commands/google_commands.h"

#include "google/drive_authorize.h"
#include "google/loopback_login.h"

namespace tovara {

GoogleCommands google_hooks() {
  GoogleCommands commands;
  commands.google_login = []() -> Result<std::string> {
    GoogleLoginReply reply = TRY(loopback_login());
    return to_json(google_login_reply_to_json(reply));
  };
  // rclone is started and waited for on the pool thread that runs this, so
  // it ends with the program.
  commands.authorize_gdrive = [] { return authorize_gdrive_blocking(); };
  return commands;
}

}  // namespace tovara
