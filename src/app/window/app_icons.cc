/*
 * Draws the mark into straight-alpha RGBA buffers, four bytes per pixel, row by row, and keeps one
 * copy per icon size, built on first use.
 */
#include "app/window/app_icons.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tovara {

std::vector<std::uint8_t> draw_app_mark(int size) {
  std::vector<std::uint8_t> px(static_cast<size_t>(size) * size * 4, 0);
  const double c = (size - 1) / 2.0, r = size * 0.48, ring_out = size * 0.33, ring_in = size * 0.21;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double dx = x - c, dy = y - c, d = std::sqrt(dx * dx + dy * dy);
      // Disc coverage with a one-pixel soft edge: at size 32, r is 15.36, so a pixel at distance
      // 15.36 gets 0.5.
      double disc = std::clamp(r - d + 0.5, 0.0, 1.0);
      if (disc <= 0) continue;
      // Ring coverage is 1 between ring_in and ring_out and fades over about a pixel at each edge.
      double ring = std::clamp(std::min(ring_out - d, d - ring_in) + 0.5, 0.0, 1.0);
      double angle = std::atan2(dy, dx);
      // Two gaps in the ring make it two arrows.
      bool gap = std::fabs(std::sin(angle)) < 0.18 && dx * dy >= -size;
      if (gap) ring = 0;
      std::uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      double white = ring;
      // Each channel moves from the blue base toward 255 as ring coverage rises.
      p[0] = static_cast<std::uint8_t>(0x1f + (255 - 0x1f) * white);
      p[1] = static_cast<std::uint8_t>(0x6f + (255 - 0x6f) * white);
      p[2] = static_cast<std::uint8_t>(0xd6 + (255 - 0xd6) * white);
      p[3] = static_cast<std::uint8_t>(255 * disc);
    }
  }
  return px;
}

std::span<const std::uint8_t> window_icon_rgba() {
  // Drawn once on first call; the static keeps the returned span valid.
  static const std::vector<std::uint8_t> px = draw_app_mark(kWindowIconSize);
  return px;
}

std::span<const std::uint8_t> tray_icon_rgba() {
  static const std::vector<std::uint8_t> px = draw_app_mark(kTrayIconSize);
  return px;
}

}  // namespace tovara
