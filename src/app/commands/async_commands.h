// The commands that must not hold the command thread: space_preview (a dry
// run of rclone, on the worker pool), authorize_gdrive (on the worker pool)
// and pick_folder (waits for the folder picker of the transport). Also
// google_login, which runs on the command thread like the other
// synchronous commands but whose work lives with the Google sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command.h"

namespace tovara {

Result<CommandWork> prepare_space_preview(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_pick_folder(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_google_login(const CommandEnv& env, ArgReader& args);
Result<CommandWork> prepare_authorize_gdrive(const CommandEnv& env, ArgReader& args);

// The reply of pick_folder for the picker's answer: the path as a JSON
// string, or null when cancelled or when the answer is no local path.
std::string picked_folder_reply(const std::optional<std::string>& picked);

// Where the picker opens: the folder the field holds (`folder`, "~" and
// "~/..." meaning the home folder) when it is an existing folder, else the
// home folder.
std::string picker_start_folder(const std::optional<std::string>& folder);

}  // namespace tovara
