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
// The service refused the device's listing of spaces: "GET /spaces
// recusado: {its text}".
inline constexpr const char* kSpacesRefused = "GET /spaces recusado: ";
// A round's text for a space set up here that the service no longer lists.
inline constexpr const char* kRemovedAtService = "espaço removido no serviço: ";

// A space id becomes a file name, a configuration section and a remote name:
// only ids of 1 to 128 characters of A-Z a-z 0-9 _ - are taken.
bool valid_space_id(std::string_view id);

// The local state files a refresh reads (device.token unless
// TOVARA_DEVICE_TOKEN holds one, spaces.json, connections.json): a file that
// exists but cannot be read, unsealed or decoded is an error naming it
// ("spaces.json: o arquivo existente não pôde ser lido e foi mantido: ...").
// Nothing is written: the file stays as it is for the person to mend.
Status check_state_files(const Engine& engine);

// A state file that cannot be read fails the refresh (check_state_files).
// Without a control client or a device token: success, nothing changes.
// Otherwise lists the spaces, fetches each configured space's settings,
// writes its filter file and rclone.gen.conf, and replaces Engine.spaces and
// the status record's spaces (advancing Engine.generation when the set of
// local folders changed). Refreshes are serialised (Engine.refresh_mu). A
// failure after the listing leaves the previous lists in place. A space
// whose storage settings cannot be fetched keeps its previous record (or a
// bare one), marked unavailable with "config falhou: ..." for the round.
Status refresh_spaces(Engine& engine);

}  // namespace tovara
