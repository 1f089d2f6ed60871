// The simulated desktop: a deterministic picture, its moving block and the
// default cursor arrow.
#pragma once

#include "core/Backend.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace macplatform::sim {

// The picture's colour at (x, y) of a width x height display, 0xAARRGGBB.
uint32_t desktopPixel(uint32_t width, uint32_t height, uint32_t x, uint32_t y);
// Paints `rect` (clipped) of a width x height framebuffer with the picture.
void paintDesktop(uint8_t *pixels, size_t bytesPerRow, uint32_t width, uint32_t height, PixelRect rect);

// Where the moving block stands at `step`, and its colour then.
PixelRect blockRect(uint32_t width, uint32_t height, uint64_t step);
uint32_t blockColour(uint64_t step);

// Fills `rect` (clipped) with one colour.
void fill(uint8_t *pixels, size_t bytesPerRow, uint32_t width, uint32_t height, PixelRect rect, uint32_t colour);

// The default arrow: 12 x 19, hot spot (0, 0), black outline, white fill.
void defaultCursor(uint32_t *width, uint32_t *height, std::vector<uint32_t> *pixels);

}  // namespace macplatform::sim
