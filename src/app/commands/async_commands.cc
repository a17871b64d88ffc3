#include "app/commands/async_commands.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/commands/google_commands.h"
#include "platform/text.h"
#include "sync/engine.h"
#include "sync/preview.h"

namespace tovara {
namespace {

// The picker's answer reaches the call once; a picker that goes away
// without answering (it failed to open, or was dropped) answers null.
class PickerAnswer {
 public:
  explicit PickerAnswer(ReplyFn reply) : reply_(std::move(reply)) {}
  ~PickerAnswer() { give(std::nullopt); }
  void give(const std::optional<std::string>& picked) {
    if (answered_.exchange(true)) return;
    reply_(picked_folder_reply(picked));
  }

 private:
  ReplyFn reply_;
  std::atomic<bool> answered_{false};
};

CommandReply google_unavailable() { return Error(kGoogleUnavailable); }

}  // namespace

std::string picker_start_folder(const std::optional<std::string>& folder) {
  const char* env_home = std::getenv("HOME");
  std::string home = env_home && *env_home == '/' ? env_home : "/";
  if (!folder || folder->find('\0') != std::string::npos) return home;
  std::string path = *folder;
  if (path == "~") path = home;
  else if (path.starts_with("~/")) path = home + path.substr(1);
  std::error_code ec;
  if (path.empty() || path.front() != '/' || !std::filesystem::is_directory(path, ec)) return home;
  return path;
}

std::string picked_folder_reply(const std::optional<std::string>& picked) {
  if (!picked || picked->empty() || picked->front() != '/') return std::string(kJsonNull);
  return json_text(utf8_lossy(*picked));
}

Result<CommandWork> prepare_space_preview(const CommandEnv& env, ArgReader& args) {
  std::string id = TRY(args.text("id"));
  return answer_with([engine = env.engine, id = std::move(id)]() -> CommandReply {
    // Beside rounds and other previews: it takes no part in the rule that
    // keeps runs single-flight.
    return preview_to_json(preview_space_by_id(*engine, id));
  });
}

Result<CommandWork> prepare_pick_folder(const CommandEnv& env, ArgReader& args) {
  const CommandHost* host = env.host;
  // The folder of the field the picker fills, when the page gives it: a
  // hint only, so a call without it (or with another kind of value) opens
  // in the home folder.
  auto folder = args.text("folder");
  std::optional<std::string> field;
  if (folder.ok()) field = std::move(*folder);
  return [host, field = std::move(field)](ReplyFn reply) {
    if (!host || !host->pick_folder) {
      reply(std::string(kJsonNull));
      return;
    }
    auto answer = std::make_shared<PickerAnswer>(std::move(reply));
    host->pick_folder(picker_start_folder(field),
                      [answer](std::optional<std::string> picked) { answer->give(picked); });
  };
}

Result<CommandWork> prepare_google_login(const CommandEnv& env, ArgReader&) {
  auto login = env.google ? env.google->google_login : nullptr;
  return answer_with([login]() -> CommandReply { return login ? login() : google_unavailable(); });
}

Result<CommandWork> prepare_authorize_gdrive(const CommandEnv& env, ArgReader&) {
  auto authorize = env.google ? env.google->authorize_gdrive : nullptr;
  return answer_with([authorize]() -> CommandReply {
    if (!authorize) return google_unavailable();
    std::string token = TRY(authorize());
    return json_text(token);
  });
}

}  // namespace tovara
