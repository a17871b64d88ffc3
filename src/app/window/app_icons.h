// The program's artwork as straight-alpha RGBA pixels, rows top to bottom:
// the 32 × 32 window icon and the 256 × 256 tray image, and the mark itself
// at any size (the icon files an installed program ships are made from it).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tovara {

inline constexpr int kWindowIconSize = 32;
inline constexpr int kTrayIconSize = 256;

// Two interlocking rounded arrows (the sync mark) on a blue disc, drawn at
// `size` × `size` pixels with soft edges.
std::vector<std::uint8_t> draw_app_mark(int size);

std::span<const std::uint8_t> window_icon_rgba();  // 4,096 bytes
std::span<const std::uint8_t> tray_icon_rgba();    // 262,144 bytes

}  // namespace tovara
