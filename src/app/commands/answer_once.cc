/*
 * Wraps a reply so that only the first answer is delivered; every copy shares one OnceState.
 */
#include "app/commands/answer_once.h"

#include <atomic>
#include <memory>

#include "platform/log.h"

namespace tovara {
namespace {

struct OnceState {
  std::string command;
  std::function<void(CommandReply)> deliver;
  std::atomic<bool> answered{false};
  ~OnceState() {
    // The state dies with the last copy of the reply. If no answer claimed it first, the call gets
    // the kUnanswered error.
    if (answered.exchange(true)) return;
    log::warn(log::kLib, kUnanswered, {{"cmd", command}});
    deliver(Error(std::string(kUnanswered)));
  }
};

}  // namespace

ReplyFn answer_once(std::string command, std::function<void(CommandReply)> deliver) {
  auto state = std::make_shared<OnceState>();
  state->command = std::move(command);
  state->deliver = std::move(deliver);
  return [state](CommandReply r) {
    // exchange lets exactly one of any racing callers through.
    if (state->answered.exchange(true)) {
      log::warn(log::kLib, "resposta a mais descartada", {{"cmd", state->command}});
      return;
    }
    state->deliver(std::move(r));
  };
}

}  // namespace tovara
