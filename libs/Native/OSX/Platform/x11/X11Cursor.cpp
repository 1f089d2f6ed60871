/*
 * Reads the cursor image through XFixes and the pointer position through a pointer query, and both
 * refuse a broken connection; fetchCursor fills its CursorImage only after the error trap's sync
 * reports no error.
 */
#include "x11/X11Cursor.h"

#include <X11/extensions/Xfixes.h>

namespace macplatform::x11 {

bool fetchCursor(Connection &c, CursorImage *out) {
  if (!c.hasFixes || c.broken()) return false;
  ErrorTrap trap(c.display());
  XFixesCursorImage *img = XFixesGetCursorImage(c.display());
  // A non-null image that came with an error is freed and dropped, leaving *out untouched.
  if (!img || trap.sync()) {
    if (img) XFree(img);
    return false;
  }
  CursorImage ci;
  ci.x = img->x;
  ci.y = img->y;
  ci.hotX = img->xhot;
  ci.hotY = img->yhot;
  ci.width = img->width;
  ci.height = img->height;
  ci.serial = img->cursor_serial;
  ci.pixels.resize(size_t(img->width) * img->height);
  // Xlib hands 32-bit pixels out in unsigned longs.
  for (size_t i = 0; i < ci.pixels.size(); ++i) ci.pixels[i] = uint32_t(img->pixels[i] & 0xFFFFFFFFu);
  XFree(img);
  *out = std::move(ci);
  return true;
}

bool queryPointer(Connection &c, int32_t *rootX, int32_t *rootY) {
  if (c.broken()) return false;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // Checked again: the query itself may be where Xlib notices the lost connection.
  if (!XQueryPointer(c.display(), c.root(), &root, &child, &rx, &ry, &wx, &wy, &mask) || c.broken()) return false;
  *rootX = rx;
  *rootY = ry;
  return true;
}

}  // namespace macplatform::x11
