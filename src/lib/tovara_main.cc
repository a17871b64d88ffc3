#include <string>
#include <vector>

#include "lib/app/desktop_app.h"
#include "lib/modes.h"
#include "sync/engine.h"

namespace {

// The commands the window reaches until the command layer is in: the status
// the page polls; every other name is unknown.
tovara::DispatchFn interim_commands(std::shared_ptr<tovara::Engine> engine, tovara::CommandHost) {
  return [engine](std::string_view name, std::optional<std::string_view>, tovara::ReplyFn reply) {
    if (name == "sync_status") {
      reply(tovara::sync_status_to_json(tovara::status_snapshot(*engine)));
      return;
    }
    reply(tovara::Error("comando desconhecido: " + std::string(name)));
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (tovara::choose_mode(args) == tovara::Mode::kBackground) tovara::run_desktop(args, interim_commands);
  return tovara::run_main(args);
}
