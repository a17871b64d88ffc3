/*
 * Prepares the commands whose answer comes later: a space preview, the folder picker, the Google
 * sign-in and the Drive authorisation. Each prepare function captures what it needs from the
 * environment and returns work that delivers one reply through ReplyFn. The Google ones answer
 * kGoogleUnavailable when the environment lacks the hook.
 */
#include "lib/commands/async_commands.h"

#include <atomic>
#include <memory>

#include "lib/commands/google_commands.h"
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
    // exchange lets only the first call reply, whether it comes from the picker or from the
    // destructor, even across threads; later calls return.
    if (answered_.exchange(true)) return;
    reply_(picked_folder_reply(picked));
  }

 private:
  ReplyFn reply_;
  std::atomic<bool> answered_{false};
};

CommandReply google_unavailable() { return Error(kGoogleUnavailable); }

}  // namespace

std::string picked_folder_reply(const std::optional<std::string>& picked) {
  // Only a non-empty absolute path counts; null, empty or relative answers become JSON null.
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

Result<CommandWork> prepare_pick_folder(const CommandEnv& env, ArgReader&) {
  const CommandHost* host = env.host;
  return [host](ReplyFn reply) {
    if (!host || !host->pick_folder) {
      reply(std::string(kJsonNull));
      return;
    }
    // Shared so the answer lives as long as the picker keeps its callback; when the last copy
    // goes, the destructor replies null if nobody answered.
    auto answer = std::make_shared<PickerAnswer>(std::move(reply));
    host->pick_folder([answer](std::optional<std::string> picked) { answer->give(picked); });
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
