// The space and connection commands: the status, a round on demand, the
// list of spaces, creating, activating, confirming, pausing, deleting and
// leaving a space, a space's folder and connection on this device, the
// stored connections and the wizard's list of subfolders. sync_now,
// space_activate and space_confirm hand their run to a command thread.
#pragma once

#include "app/commands/command.h"

namespace tovara {

// The round on demand, called by the page and by the tray's "Sincronizar
// agora" alike.
inline constexpr std::string_view kSyncNowCommand = "sync_now";

Result<CommandWork> prepare_sync_status(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_sync_now(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_list_spaces(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_create_space(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_set_space_path(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_add_connection(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_list_connections(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_remove_connection(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_space_activate(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_space_confirm(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_space_pause(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_delete_space(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_leave_space(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_list_subfolders(const CommandEnv& env, ArgReader& args);

}  // namespace tovara
