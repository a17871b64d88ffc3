/*
 * Turns each account command into work for the command thread. The prepare step reads its
 * arguments and, for commands that need the control service, fails at once through need_control.
 * The closure given to answer_with then calls the service or the sync engine and turns what comes
 * back into JSON. A failure at either step reaches the caller as the call's error through TRY.
 */
#include "app/commands/account_commands.h"

#include "control/control_client.h"
#include "control/device_records.h"
#include "control/device_token.h"
#include "control/space_records.h"
#include "sync/engine.h"
#include "sync/operations.h"

namespace tovara {

// There is no need_control check here; the answer comes from the local store alone.
Result<CommandWork> prepare_is_paired(const CommandEnv& env, ArgReader&) {
  // Decided anew at every call; the token itself never reaches the page.
  return answer_with([store = env.store]() -> CommandReply { return json_flag(device_token(store).has_value()); });
}

// Both arguments are read before the service check, so a call that lacks one fails on the argument
// first.
Result<CommandWork> prepare_pair_device(const CommandEnv& env, ArgReader& args) {
  std::string jwt = TRY(args.text("jwt"));
  std::string name = TRY(args.text("name"));
  TRY(need_control(env));
  return answer_with([engine = env.engine, jwt = std::move(jwt), name = std::move(name)]() -> CommandReply {
    PairResult paired = TRY(pair_device(*engine, jwt, name));
    return pair_result_to_json(paired);
  });
}

// There is no service check: unpairing only forgets local state and answers null, even for a
// device that was never paired.
Result<CommandWork> prepare_unpair(const CommandEnv& env, ArgReader&) {
  return answer_with([engine = env.engine]() -> CommandReply { return null_or(unpair(*engine)); });
}

Result<CommandWork> prepare_list_invites(const CommandEnv& env, ArgReader&) {
  TRY(need_control(env));
  return answer_with([engine = env.engine]() -> CommandReply {
    auto invites = TRY(engine->control->list_invites());
    return space_invites_to_json(invites);
  });
}

Result<CommandWork> prepare_list_devices(const CommandEnv& env, ArgReader&) {
  TRY(need_control(env));
  return answer_with([engine = env.engine]() -> CommandReply {
    DevicesView view = TRY(engine->control->list_devices());
    return devices_view_to_json(view);
  });
}

Result<CommandWork> prepare_revoke_device(const CommandEnv& env, ArgReader& args) {
  std::string device_id = TRY(args.text("deviceId"));
  TRY(need_control(env));
  return answer_with([engine = env.engine, device_id = std::move(device_id)]() -> CommandReply {
    bool was_self = TRY(engine->control->revoke_device(device_id));
    // This device revoked itself: it is unpaired here too.
    if (was_self) TRY(unpair(*engine));
    // true only when this device revoked itself and was then unpaired; a failing unpair makes the
    // call fail instead.
    return json_flag(was_self);
  });
}

Result<CommandWork> prepare_accept_space(const CommandEnv& env, ArgReader& args) {
  std::string id = TRY(args.text("id"));
  TRY(need_control(env));
  return answer_with(
      [engine = env.engine, id = std::move(id)]() -> CommandReply { return null_or(accept_space(*engine, id)); });
}

Result<CommandWork> prepare_invite_to_space(const CommandEnv& env, ArgReader& args) {
  std::string id = TRY(args.text("id"));
  std::string email = TRY(args.text("email"));
  TRY(need_control(env));
  return answer_with([engine = env.engine, id = std::move(id), email = std::move(email)]() -> CommandReply {
    InviteResult result = TRY(engine->control->invite_to_space(id, email));
    return invite_result_to_json(result);
  });
}

Result<CommandWork> prepare_create_invite_link(const CommandEnv& env, ArgReader& args) {
  // maxUses must fit an unsigned 32-bit value and expiresDays a signed 64-bit one; both are
  // checked before the service is.
  std::uint32_t max_uses = TRY(args.u32("maxUses"));
  std::int64_t expires_days = TRY(args.i64("expiresDays"));
  TRY(need_control(env));
  return answer_with([engine = env.engine, max_uses, expires_days]() -> CommandReply {
    std::string url = TRY(engine->control->create_invite_link(max_uses, expires_days));
    return json_text(url);
  });
}

}  // namespace tovara
