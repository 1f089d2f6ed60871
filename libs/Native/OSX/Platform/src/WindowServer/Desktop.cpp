/*
 * Draws the simulated desktop into packed 32-bit framebuffers: a picture computed pixel by pixel,
 * a block that moves back and forth with a colour that depends on its step, solid fills, and the
 * default arrow cursor. paintDesktop and fill clip their rectangle to the framebuffer first, so
 * callers may pass rectangles that reach outside it. Rows are found through bytesPerRow, and each
 * pixel is written as one 4-byte word.
 */
#include "WindowServer/Desktop.h"

#include "WindowServer/DisplayRects.h"

#include <algorithm>
#include <cstring>

namespace macplatform::sim {

// Blue rises from 0 to 255 across the width and green rises down the height. For example, at width
// 256 and x 255, b = 255 * 255 / 255 = 255. A display one pixel wide gives 0 instead of dividing
// by zero.
uint32_t desktopPixel(uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  uint32_t b = width > 1 ? x * 255u / (width - 1) : 0;
  uint32_t g = height > 1 ? y * 255u / (height - 1) : 0;
  // The parity of the two 32-pixel cell indices makes a checkerboard of 32 x 32 squares that
  // alternate between two red levels.
  uint32_t r = (((x >> 5) + (y >> 5)) & 1) ? 0x60 : 0x20;
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

void paintDesktop(uint8_t *pixels, size_t bytesPerRow, uint32_t width, uint32_t height, PixelRect rect) {
  rect = clip(rect, width, height);
  for (int32_t y = rect.y; y < rect.y + rect.height; ++y) {
    auto *row = reinterpret_cast<uint32_t *>(pixels + size_t(y) * bytesPerRow);
    for (int32_t x = rect.x; x < rect.x + rect.width; ++x)
      row[x] = desktopPixel(width, height, uint32_t(x), uint32_t(y));
  }
}

// The block's side is a tenth of the shorter side, at least 1. For 1920 x 1080: size 108, span
// 1812, period 3624. At step 300, travel is 2400, which is past the span, so x = 3624 - 2400 =
// 1224 and y = 540 - 54 = 486.
PixelRect blockRect(uint32_t width, uint32_t height, uint64_t step) {
  int32_t size = int32_t(std::max<uint32_t>(1, std::min(width, height) / 10));
  // The floor of 1 keeps the modulo below from dividing by zero when the block is as wide as the
  // display.
  int32_t span = std::max<int32_t>(1, int32_t(width) - size);
  // Back and forth across the middle of the display, 8 pixels a step.
  int64_t travel = int64_t((step * 8) % uint64_t(2 * span));
  int32_t x = int32_t(travel < span ? travel : 2 * span - travel);
  return clip({x, int32_t(height / 2) - size / 2, size, size}, width, height);
}

uint32_t blockColour(uint64_t step) {
  // The byte wraps every 256 / 7 steps or so. Blue is its complement, so green and blue trade off
  // as the block moves.
  auto v = uint8_t(step * 7);
  return 0xFF000000u | (0xF0u << 16) | (uint32_t(v) << 8) | uint32_t(255 - v);
}

void fill(uint8_t *pixels, size_t bytesPerRow, uint32_t width, uint32_t height, PixelRect rect, uint32_t colour) {
  rect = clip(rect, width, height);
  if (rect.empty()) return;
  // This is computed only after the empty check, because an empty clip result may lie outside the
  // buffer.
  auto *first = reinterpret_cast<uint32_t *>(pixels + size_t(rect.y) * bytesPerRow) + rect.x;
  std::fill(first, first + rect.width, colour);
  // Each later row is a copy of the first filled row, starting at byte offset x * 4.
  for (int32_t y = rect.y + 1; y < rect.y + rect.height; ++y)
    std::memcpy(pixels + size_t(y) * bytesPerRow + size_t(rect.x) * 4, first, size_t(rect.width) * 4);
}

// Row y covers min(y + 1, 12) pixels from the left. Its first and last pixels, and the whole last
// row, are black, the inside is white, and the rest stays 0. For example, row 3 spans 4 pixels: x
// 0 and 3 are black, x 1 and 2 are white.
void defaultCursor(uint32_t *width, uint32_t *height, std::vector<uint32_t> *pixels) {
  *width = 12;
  *height = 19;
  pixels->assign(12 * 19, 0);
  for (uint32_t y = 0; y < 19; ++y) {
    uint32_t span = std::min<uint32_t>(y + 1, 12);
    for (uint32_t x = 0; x < span; ++x) {
      bool edge = x == 0 || x + 1 == span || y == 18;
      (*pixels)[y * 12 + x] = edge ? 0xFF000000u : 0xFFFFFFFFu;
    }
  }
}

}  // namespace macplatform::sim
