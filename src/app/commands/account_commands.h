// The account, device and invitation commands: whether this device is
// paired, pairing and unpairing, the account's devices, invitations to
// spaces and invitation links. Each reads its arguments (the dispatcher's
// order) and gives the work that runs on the command thread.
#pragma once

#include "app/commands/command.h"

namespace tovara {

Result<CommandWork> prepare_is_paired(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_pair_device(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_unpair(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_list_invites(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_list_devices(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_revoke_device(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_accept_space(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_invite_to_space(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_create_invite_link(const CommandEnv& env, ArgReader& args);

}  // namespace tovara
