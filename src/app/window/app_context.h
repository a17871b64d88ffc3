// The application context: the program's configuration, its page and its
// window icon, built once per windowed run on a thread of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/assets/asset_table.h"
#include "app/window/app_identity.h"
#include "platform/result.h"

namespace tovara {

struct AppContext {
  std::string_view product = kProductName;
  std::string_view version = kAppVersion;
  std::string_view identifier = kAppIdentifier;
  const AssetTable* assets = nullptr;
  std::span<const std::uint8_t> window_icon;  // 32 × 32 RGBA
};

AppContext generate_context(const AssetTable& assets);

// Builds the context on a thread with an 8 MiB stack and waits for it.
// Fails with "unable to create thread with 8MiB stack: …".
Result<AppContext> context_on_own_thread(const AssetTable& assets);

}  // namespace tovara
