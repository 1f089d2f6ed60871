// X11 back end: the pointer's image from XFixes (display streams draw it
// into their frames only when asked to).
#pragma once

#include "x11/X11Connection.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace macplatform::x11 {

struct CursorImage {
  int32_t x = 0, y = 0;        // hot spot in root coordinates
  int32_t hotX = 0, hotY = 0;  // hot spot within the image
  int32_t width = 0, height = 0;
  uint64_t serial = 0;           // changes with the image
  std::vector<uint32_t> pixels;  // premultiplied ARGB (0xAARRGGBB), width * height
  bool operator==(const CursorImage &) const = default;
};

// The current cursor; false (and *out untouched) without XFixes, on a server
// error or a broken connection.
bool fetchCursor(Connection &c, CursorImage *out);

// The pointer's position in root coordinates, without the image (one small
// request); false on a broken connection or a pointer on another screen.
bool queryPointer(Connection &c, int32_t *rootX, int32_t *rootY);

}  // namespace macplatform::x11
