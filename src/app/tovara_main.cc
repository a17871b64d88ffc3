#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/dispatch.h"
#include "app/modes.h"
#include "app/window/app_identity.h"
#include "app/window_loader.h"
#include "platform/broken_pipe.h"
#include "window_module_id.h"

namespace {

// The page's commands for the window: the one dispatcher of the process.
tovara::DispatchFn window_commands(std::shared_ptr<tovara::Engine> engine, tovara::CommandHost host) {
  auto dispatcher = std::make_shared<tovara::Dispatcher>(std::move(engine), std::move(host));
  return [dispatcher](std::string_view name, std::optional<std::string_view> args, tovara::ReplyFn reply) {
    dispatcher->dispatch_command(name, args, std::move(reply));
  };
}

}  // namespace

int main(int argc, char** argv) {
  tovara::ignore_broken_pipes();
  std::vector<std::string> args(argv, argv + argc);
  if (tovara::choose_mode(args) == tovara::Mode::kWindowed) {
    // Only the windowed mode loads the window and its libraries.
    tovara::Error failure = tovara::run_window_module({args, window_commands}, tovara::kWindowModuleBuildId);
    std::cerr << tovara::kStartFailure << failure.text() << std::endl;
    return tovara::kFatalStartStatus;
  }
  return tovara::run_main(args);
}
