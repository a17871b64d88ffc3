// Every call is answered exactly once, whatever its command does: the
// dispatcher and the window's bridge both hold their caller's reply through
// this guard.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/commands/command.h"

namespace tovara {

// The error of a call whose every reply was dropped unanswered.
inline constexpr std::string_view kUnanswered = "comando terminou sem resposta";

// The first answer goes to `deliver`; later ones are dropped and logged
// (WARN "resposta a mais descartada", field cmd). When every copy of the
// returned ReplyFn is gone unanswered, `deliver` gets the error kUnanswered,
// logged as a WARN with the command's name.
ReplyFn answer_once(std::string command, std::function<void(CommandReply)> deliver);

}  // namespace tovara
