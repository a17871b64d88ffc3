// The device token: the credential with which this device authenticates
// itself to the control service and its edit-lock interface. It is a secret:
// never logged, never shown, never handed to the page.
//
// Sources, read afresh at every call: TOVARA_DEVICE_TOKEN when it holds more
// than white space, else the sealed file device.token of the local store
// (unsealed again only when the file changed). Present means non-empty after
// trimming Unicode white space.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "control/local_store.h"
#include "platform/result.h"

namespace tovara {

inline constexpr const char* kDeviceTokenEnv = "TOVARA_DEVICE_TOKEN";
inline constexpr std::string_view kDeviceTokenFileName = "device.token";

// The token, trimmed; none when the device is not paired. Never fails.
std::optional<std::string> device_token(const LocalStore& store);

// Stores a token (trimmed, sealed, 0600) as the store's device.token,
// replacing an earlier one. Fails with "APPDATA ausente" or "gravar
// \"<path>\"" over the cause.
Status save_device_token(const LocalStore& store, std::string_view token);

// Deletes device.token; nothing to do when there is no configuration folder
// or no file. A token in TOVARA_DEVICE_TOKEN is not affected.
Status delete_device_token(const LocalStore& store);

}  // namespace tovara
