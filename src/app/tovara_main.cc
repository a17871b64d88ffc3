#include <unistd.h>

#include <cstdio>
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckAtExit = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakCheckAtExit = true;
#else
constexpr bool kLeakCheckAtExit = false;
#endif
#else
constexpr bool kLeakCheckAtExit = false;
#endif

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
  int status = tovara::run_main(args);
  // A one-shot mode is done once its output is out: what the process still
  // had to do is the libraries' clean-up of memory it hands back anyway
  // (OpenSSL's tables, every library's finalizers), a few milliseconds of
  // each run. Its files are already in place (each is replaced atomically),
  // and its locks go with the process. A sanitizer build ends the normal
  // way, so its leak check still runs.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (!kLeakCheckAtExit) ::_exit(status);
  return status;
}
