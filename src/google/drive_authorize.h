// Connecting Google Drive: rclone's own authorisation (`rclone authorize
// drive`) lets the person authorise rclone in the browser and prints the
// token as a JSON object, which is cut out of its output and handed to the
// page as text; the page stores it as a Drive connection. The token is
// neither parsed nor checked here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/google_client.h"
#include "platform/result.h"

namespace tovara {

inline constexpr const char* kAuthorizeRunFailedPrefix = "falha ao rodar rclone authorize: ";
inline constexpr const char* kNoDriveToken = "não obtive o token do Google (autorização cancelada?)";

// The object around the first "access_token": from the last "{" before it
// to the first "}" at or after it, both included; nullopt when any of the
// three is missing. The first "}" ends the object, so a nested object after
// "access_token" cuts it short.
std::optional<std::string> extract_token_json(std::string_view text);

// With the program's Google client (without one it fails at once with
// "login Google não configurado neste build"): locates rclone anew
// (find_rclone), runs `rclone authorize drive CLIENT_ID CLIENT_SECRET` with
// its standard input on /dev/null, waits for it however long the person takes,
// and finds the token in its standard output followed by its standard
// error, whatever its exit status. Blocks the calling thread throughout;
// rclone is started and waited for on that thread, and dies with the
// program (it listens on a fixed port: one left behind would make every
// later attempt fail).
Result<std::string> authorize_gdrive_blocking(const GoogleClient& client = build_google_client());

}  // namespace tovara
