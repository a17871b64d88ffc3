/*
 * Decides from URIs and command names alone which page messages reach the commands and where the
 * view may go. Both route_page_message and navigation_action test the origin first with
 * is_app_origin; only then does a message's command name or a link's scheme matter.
 * reply_signs_out reads an answer after dispatch has produced it.
 */
#include "app/window/page_bridge.h"

#include "app/assets/serve_asset.h"
#include "platform/log.h"

namespace tovara {
namespace {

constexpr std::string_view kBuiltinPrefix = "plugin:";

std::string_view scheme_of(std::string_view uri) {
  size_t colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view() : uri.substr(0, colon);
}

}  // namespace

bool is_app_origin(std::string_view uri) {
  std::string_view origin = kAppOrigin;
  if (uri.substr(0, origin.size()) != origin) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

NavigationAction navigation_action(std::string_view uri) {
  if (is_app_origin(uri)) return NavigationAction::kAllow;
  std::string_view scheme = scheme_of(uri);
  if (scheme == "http" || scheme == "https" || scheme == "otpauth") return NavigationAction::kOpenOutside;
  return NavigationAction::kRefuse;
}

std::string not_allowed_by_acl(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

void route_page_message(const DispatchFn& dispatch, std::string_view page_uri, std::optional<std::string> command,
                        std::optional<std::string> args_json, ReplyFn reply) {
  if (!is_app_origin(page_uri)) {
    log::warn(log::kLib, "mensagem de fora da página recusada", {{"uri", page_uri}});
    reply(Error("origem não autorizada"));
    return;
  }
  if (!command || command->empty()) {
    reply(Error("mensagem sem comando"));
    return;
  }
  // Every name that starts with "plugin:" is refused here and never reaches dispatch, whatever
  // follows the prefix.
  if (command->starts_with(kBuiltinPrefix)) {
    reply(Error(not_allowed_by_acl(*command)));
    return;
  }
  std::optional<std::string_view> args;
  // Absent arguments stay nullopt rather than becoming an empty string, so the command can tell no
  // arguments from "{}".
  if (args_json) args = *args_json;
  dispatch(*command, args, std::move(reply));
}

bool reply_signs_out(std::string_view command, const CommandReply& reply) {
  if (!reply.ok()) return false;
  // revoke_device signs out only when its reply is exactly "true". An answer of "false" or an
  // error keeps the session.
  return command == "unpair" || (command == "revoke_device" && *reply == "true");
}

}  // namespace tovara
