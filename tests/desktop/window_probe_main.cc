// The desktop program with the real window and bridge in front of a command
// layer that misbehaves on purpose, for the window's tests: "sem_resposta"
// drops its reply unanswered, "duas_respostas" answers twice; every other
// name goes to the real dispatcher.
#include <memory>
#include <string>
#include <vector>

#include "app/commands/dispatch.h"
#include "app/window/desktop_app.h"
#include "platform/broken_pipe.h"

int main(int argc, char** argv) {
  tovara::ignore_broken_pipes();
  std::vector<std::string> args(argv, argv + argc);
  tovara::run_desktop(args, [](std::shared_ptr<tovara::Engine> engine, tovara::CommandHost host) {
    auto dispatcher = std::make_shared<tovara::Dispatcher>(std::move(engine), std::move(host));
    return [dispatcher](std::string_view name, std::optional<std::string_view> args, tovara::ReplyFn reply) {
      if (name == "sem_resposta") return;  // every copy of the reply goes unanswered
      if (name == "duas_respostas") {
        reply(std::string("\"primeira\""));
        reply(std::string("\"segunda\""));
        return;
      }
      dispatcher->dispatch_command(name, args, std::move(reply));
    };
  });
}
