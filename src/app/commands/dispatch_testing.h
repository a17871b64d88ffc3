// Test helper: calls a dispatcher and waits (with a deadline) for the one
// answer of each call.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatch.h"

namespace tovara::dispatchtest {

// The answer of one call; an error "no answer" when none came in time.
inline CommandReply call(Dispatcher& d, std::string_view name, std::optional<std::string_view> args = "{}",
                         std::chrono::seconds deadline = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto answer = promise->get_future();
  d.dispatch_command(name, args, [promise](CommandReply r) { promise->set_value(std::move(r)); });
  if (answer.wait_for(deadline) != std::future_status::ready) return Error("no answer");
  return answer.get();
}

// The answer's text: the reply's JSON, or "error: " and the error's text.
inline std::string text_of(const CommandReply& r) { return r.ok() ? *r : "error: " + r.error().text(); }

}  // namespace tovara::dispatchtest
