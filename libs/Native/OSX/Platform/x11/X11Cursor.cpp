#include "x11/X11Cursor.h"

#include <X11/extensions/Xfixes.h>


namespace macplatform::x11 {

bool fetchCursor(Connection &c, CursorImage *out) {
  if (!c.hasFixes || c.broken()) return false;
  ErrorTrap trap(c.display());
  XFixesCursorImage *img = XFixesGetCursorImage(c.display());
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

}  // namespace macplatform::x11
