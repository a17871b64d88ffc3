// The space and connection commands: the status, a round on demand, the
// list of spaces, creating, activating, confirming, pausing, deleting and
// leaving a space, a space's folder and connection on this device, the
// stored connections and the wizard's list of subfolders. sync_now,
// space_activate and space_confirm hand their run to a command thread
// (space_confirm, on the worker pool, first previews a space it finds not
// held here).
#pragma once

#include "app/commands/command.h"

namespace tovara {

// The round on demand, called by the page and by the tray's "Sincronizar
// agora" alike.
inline constexpr std::string_view kSyncNowCommand = "sync_now";

// space_confirm for a space this process did not hold (another process
// held it, or this one before a restart): nothing is let through; it is
// held now with the preview of now, or there is nothing to confirm.
inline constexpr std::string_view kConfirmShownAgain =
    "nada foi confirmado: a prévia que você viu não era deste programa; confira a prévia de agora e confirme de novo";
inline constexpr std::string_view kNothingToConfirm = "nada a confirmar: a prévia de agora não apaga nada";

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
