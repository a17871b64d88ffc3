// The engine's side of the commands that change spaces, their folders and
// connections on this device, or the pairing: each calls the control
// service or the local store and keeps the engine in step (holds dropped,
// spaces refreshed, round flag, paired flag, watched-folder generation).
// A command that changes what the engine holds comes through here and
// touches neither the store nor the refresh itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/device_records.h"
#include "control/local_records.h"
#include "control/space_records.h"
#include "platform/result.h"
#include "sync/engine.h"

namespace tovara {

// The file in the store naming the account of this computer's pairing.
inline constexpr std::string_view kAccountFileName = "account";

// Refreshes (a failure is dropped) and gives the status record's spaces.
std::vector<SpaceStatus> list_spaces(Engine& engine);

Result<SpaceMeta> create_space(Engine& engine, std::string_view name, std::string_view kind,
                               const std::vector<std::string>& folders, std::string_view backend_kind, bool encrypted,
                               std::string_view gdrive_folder_id);

Status leave_space(Engine& engine, std::string_view id);
Status delete_space(Engine& engine, std::string_view id);

// Accepts an invitation to the space at the service, then refreshes so the
// space enters the list (its folder here is chosen later); the refresh's
// error is the operation's, though the service has accepted by then.
Status accept_space(Engine& engine, std::string_view id);

// Switches the space on or off on this device (its flag in spaces.json);
// off also drops its hold. Activating starts no run: space_activate starts
// the space's confirmed run itself once this succeeded.
Status set_space_active(Engine& engine, std::string_view id, bool active);

// Sets a space's folders on this device as a person typed them: the local
// folder ("~" and absolute paths only; empty removes the space's entry,
// whatever else was sent) and the subfolder inside its connection, which
// never leaves it and, on a NAS, is empty only when the root was chosen
// with "/" (kChooseSubfolder). A refusal stores nothing. Stored, the spaces
// are refreshed, and once that succeeded the next tick runs a round.
Status set_space_path(Engine& engine, std::string_view id, std::string_view local, std::string_view connection_id,
                      std::string_view subpath);

// Stores a new connection (connections.json, protected at rest) and
// refreshes the spaces; a failure of that refresh is dropped. A NAS root is
// read as a folder of this computer, as set_space_path reads a local folder.
Result<Connection> add_connection(Engine& engine, std::string_view kind, std::string_view label, std::string_view token,
                                  std::string_view nas_root);

// Removes every stored connection with that id (none is no error), then
// refreshes the spaces and gives the refresh's outcome. Spaces that used it
// keep its id in spaces.json.
Status remove_connection(Engine& engine, std::string_view id);

// Pairs with the sign-in token the page got; the device token stays here.
// The engine starts afresh for the new pairing: nothing it held of the last
// one (spaces, holds, failures, conflict copies, the refusal, the last
// round, edited and read-only entries, rclone.gen.conf) is shown or used.
// When another account than the last one pairs, the last one's
// spaces.json and connections.json go too; the same account keeps them.
Result<PairResult> pair_device(Engine& engine, std::string_view signin_token, std::string_view device_name);

// Forgets the pairing locally (device token, spaces.json, connections.json,
// the pairing's account) without calling the service, and starts the
// engine afresh as pairing does.
Status unpair(Engine& engine);

}  // namespace tovara
