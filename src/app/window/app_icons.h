// The program's artwork as straight-alpha RGBA pixels, rows top to bottom:
// the 32 × 32 window icon and the 256 × 256 tray image.
#pragma once

#include <cstdint>
#include <span>

namespace tovara {

inline constexpr int kWindowIconSize = 32;
inline constexpr int kTrayIconSize = 256;

std::span<const std::uint8_t> window_icon_rgba();  // 4,096 bytes
std::span<const std::uint8_t> tray_icon_rgba();    // 262,144 bytes

}  // namespace tovara
