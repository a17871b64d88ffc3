// The account operations of the control client (pairing, devices,
// invitations, space membership; methods of ControlClient, declared in
// control/control_client.h and defined beside this file) and the local half
// of unpairing.
#pragma once

#include <string_view>

#include "control/control_client.h"

namespace tovara {

inline constexpr std::string_view kPairRefused = "pareamento recusado: ";
inline constexpr std::string_view kCreateRefused = "criar espaco: ";
inline constexpr std::string_view kNoDeviceTokenInReply = "sem device_token";
inline constexpr std::string_view kNoSpaceInReply = "sem espaco na resposta";
inline constexpr std::string_view kNoUrlInReply = "sem url na resposta";

// Deletes the store's device.token, spaces.json and connections.json, in
// that order, without calling the service. Every failure (no
// application-data folder, a missing file) is ignored. A token in
// TOVARA_DEVICE_TOKEN is not affected.
void wipe_local_pairing(const LocalStore& store);

}  // namespace tovara
