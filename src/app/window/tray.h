// The tray item (Ayatana AppIndicator, a StatusNotifierItem over D-Bus) with
// its three menu entries. The image is written once as a PNG to the
// program's runtime folder, where the tray host reads it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace tovara {

// Menu item ids, in menu order.
inline constexpr std::string_view kTrayItemOpen = "open";
inline constexpr std::string_view kTrayItemSyncNow = "sync_now";
inline constexpr std::string_view kTrayItemQuit = "quit";

using TrayMenuHandler = std::function<void(std::string_view item_id)>;

class Tray {
 public:
  virtual ~Tray() = default;
};

Result<std::unique_ptr<Tray>> build_tray(const std::filesystem::path& image_dir, TrayMenuHandler on_menu);

}  // namespace tovara
