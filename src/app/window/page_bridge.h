// What the window's message bridge decides before any GTK is involved: whose
// page may call, which names reach the commands and where the view may go.
// That every call gets exactly one answer is answer_once's
// (app/commands/answer_once.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command.h"

namespace tovara {

// The commands behind the bridge (the dispatcher's dispatch_command).
using DispatchFn = std::function<void(std::string_view name, std::optional<std::string_view> args_json, ReplyFn)>;

// True for the app origin itself: scheme "tovara", host "localhost", no port,
// user or other host (so "tovara://localhost.example/" is not it).
bool is_app_origin(std::string_view uri);

enum class NavigationAction {
  kAllow,        // the app origin: the page itself
  kOpenOutside,  // http, https and otpauth links go to the desktop's handler
  kRefuse,       // anything else stays out of the view
};
NavigationAction navigation_action(std::string_view uri);

// The refusal of a built-in command key ("plugin:window|show"): the host
// offers the page none.
std::string not_allowed_by_acl(std::string_view command);

// True when an answer to the page ends this device's session: `unpair`
// answered, or `revoke_device` answered true (this very device revoked).
// What the page was told for the last person (its alerts) goes with it.
bool reply_signs_out(std::string_view command, const CommandReply& reply);

// Routes one message of the page: from another page than the app origin it is
// refused ("origem não autorizada"); a built-in command key is refused with
// the ACL text; a message without a command name is refused; everything
// else goes to `dispatch`. `reply` is called exactly once in every case.
void route_page_message(const DispatchFn& dispatch, std::string_view page_uri, std::optional<std::string> command,
                        std::optional<std::string> args_json, ReplyFn reply);

}  // namespace tovara
