// Refreshing the spaces: the account's spaces at the control service become
// the window's status records and the engine's configured spaces, with each
// space's storage settings, local folder, filter file and the generated
// rclone configuration.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace tovara {

struct Engine;

inline constexpr const char* kListSpacesContext = "listar espaços";

// A space id becomes a file name, a configuration section and a remote name:
// only ids of 1 to 128 characters of A-Z a-z 0-9 _ - are taken.
bool valid_space_id(std::string_view id);

// Without a control client or a device token: success, nothing changes.
// Otherwise lists the spaces, fetches each configured space's settings,
// writes its filter file and rclone.gen.conf, and replaces Engine.spaces and
// the status record's spaces (advancing Engine.generation when the set of
// local folders changed). Refreshes are serialised (Engine.refresh_mu). A
// failure after the listing leaves the previous lists in place.
Status refresh_spaces(Engine& engine);

}  // namespace tovara
