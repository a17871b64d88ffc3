#include "app/commands/google_commands.h"

#include "google/drive_authorize.h"
#include "google/loopback_login.h"

namespace tovara {

GoogleCommands google_hooks(GoogleClient client) {
  GoogleCommands commands;
  commands.google_login = [client]() -> Result<std::string> {
    LoginSettings settings;
    settings.client_id = client.id;
    GoogleLoginReply reply = TRY(loopback_login(settings));
    return to_json(google_login_reply_to_json(reply));
  };
  // rclone is started and waited for on the pool thread that runs this, so
  // it ends with the program.
  commands.authorize_gdrive = [client] { return authorize_gdrive_blocking(client); };
  return commands;
}

}  // namespace tovara
