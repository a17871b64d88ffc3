#include "google/drive_authorize.h"

#include "platform/process.h"
#include "rclone/rclone_locate.h"

namespace tovara {

std::optional<std::string> extract_token_json(std::string_view text) {
  const size_t key = text.find("access_token");
  if (key == std::string_view::npos) return std::nullopt;
  const size_t open = text.rfind('{', key);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = text.find('}', key);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open, close - open + 1));
}

Result<std::string> authorize_gdrive_blocking(const GoogleClient& client) {
  if (!client.configured()) return Error(std::string(kGoogleNotConfigured));
  const std::string rclone = TRY(find_rclone());
  ProcessSpec cmd;
  cmd.program = rclone;
  // The program's client, the one the generated rclone configuration
  // renews the token with.
  cmd.args = {"authorize", "drive", client.id, client.secret};
  cmd.stdin_mode = StdinMode::kEmpty;
  cmd.kill_with_parent = true;
  Result<ProcessOutput> run = run_process(cmd);
  if (!run.ok()) return Error(kAuthorizeRunFailedPrefix + run.error().text());
  // A token counts even when rclone reports a failure afterwards.
  std::optional<std::string> token = extract_token_json(run->out + run->err);
  if (!token) return Error(kNoDriveToken);
  return *token;
}

}  // namespace tovara
