// The one entry point of the page's commands. Two transports stand in front
// of it: the window's message bridge and the test host; neither knows what a
// command does, and the dispatcher knows nothing of GTK.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command.h"

namespace tovara {

struct Engine;
struct GoogleCommands;

class Dispatcher {
 public:
  // `engine` may be null: commands that take the engine are then refused
  // with the text naming the unmanaged shared state, and the others read
  // the store of the environment of each call.
  Dispatcher(std::shared_ptr<Engine> engine, CommandHost host);
  // With the Google commands' work given here instead of google_hooks().
  Dispatcher(std::shared_ptr<Engine> engine, CommandHost host, GoogleCommands google);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Routes one call. `args_json` is the page's argument object as JSON
  // text; nullopt marks a call that carried raw bytes instead. Returns at
  // once; `reply` is called exactly once, now or later.
  void dispatch_command(std::string_view name, std::optional<std::string_view> args_json, ReplyFn reply);

  // Waits until every call so far has been answered and every command
  // thread has ended; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovara
