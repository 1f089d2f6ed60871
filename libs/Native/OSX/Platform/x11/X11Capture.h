// X11 back end: grabbing a rectangle of the root window, and the rectangles
// that changed since the previous grab.
#pragma once

#include "x11/X11Connection.h"
#include "x11/X11Pixels.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace macplatform::x11 {

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect &) const = default;
};

// The intersection of two rectangles (empty when they do not meet).
Rect intersect(const Rect &a, const Rect &b);

// Grabs one rectangle of the root window of its connection, which it uses
// alone, from one thread at a time.
class Grabber {
 public:
  // `area` in root coordinates.
  Grabber(Connection &c, Rect area);
  ~Grabber();
  Grabber(const Grabber &) = delete;
  Grabber &operator=(const Grabber &) = delete;

  const Rect &area() const { return area_; }
  // Changes the grabbed rectangle; the next dirty region is the whole area.
  void setArea(Rect area);
  // True while grabs go through MIT-SHM (false after a fallback).
  bool usesShm() const { return shm_.shmid >= 0; }
  // The screen's layout; grabs fail when it is not supported().
  const PixelFormat &format() const { return format_; }

  // Copies the area into `dst` (area().width x area().height BGRA pixels,
  // rows of `stride` bytes, at least width * 4) with alpha set to 0xFF.
  // False, with `dst` untouched, when the server refuses (the area lies
  // outside the screen) or the connection is broken.
  bool grab(uint8_t *dst, size_t stride);
  // Refreshes only the bounding box of `rects` (area coordinates, as
  // takeDamage gives them) in `dst`, which holds the previous grab; the rest
  // of `dst` is left as it is. Same results as grab.
  bool grabChanged(uint8_t *dst, size_t stride, const std::vector<Rect> &rects);

  // Refreshes at least the rows of `rects` (area coordinates) in `dst`, an
  // area-sized buffer that holds an earlier grab. With `shmId` (the System
  // V segment that holds `dst`, rows of exactly width * 4 bytes) on a
  // depth-24 screen the server writes into `dst` itself: through RENDER
  // into a shared pixmap, opaque and only `rects`' bounding box, where the
  // server has both; else whole rows, whose alpha is then set here.
  // Otherwise as grabChanged.
  bool grabInto(uint8_t *dst, size_t stride, int shmId, const std::vector<Rect> &rects);
  // Whether grabInto may use RENDER (on by default; off leaves it whole rows).
  void allowRender(bool on) { renderAllowed_ = on; }
  // Segment `shmId` is not grabbed into any more.
  void forget(int shmId);

  // The rectangles changed since the previous call, relative to the area's
  // top-left corner and clipped to it. The first call, a call after setArea
  // and every call without DAMAGE give the whole area. `*changed` false means
  // nothing changed (the list is then empty).
  void takeDamage(std::vector<Rect> *rects, bool *changed);
  // Whether takeDamage would report changes now, from the events already
  // received: 1 yes, 0 not yet, -1 unknown (no DAMAGE, broken connection).
  int damagePending();

 private:
  bool attachShm();
  void detachShm();
  bool grabShm(uint8_t *dst, size_t stride);
  bool loadColours();
  bool grabPlain(uint8_t *dst, size_t stride);
  void drainEvents();
  struct Foreign {
    XShmSegmentInfo seg{};
    XImage *image = nullptr;  // null: the server could not attach it
    Pixmap pixmap = 0;        // the segment as a 32-bit shared pixmap
    Picture picture = 0;      // of pixmap, ARGB; 0 without RENDER
  };
  bool renderReady();
  Picture rootPicture_ = 0;
  bool renderTried_ = false;
  bool renderAllowed_ = true;
  Foreign *attachForeign(int shmId, uint8_t *base);
  void detachForeign(Foreign &f);
  std::map<int, std::unique_ptr<Foreign>> foreign_;

  Connection &c_;
  Rect area_;
  PixelFormat format_;
  XShmSegmentInfo shm_{};
  XImage *image_ = nullptr;  // SHM image of area_'s size
  bool shmFailed_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;  // receives the damage at each takeDamage
  bool wholeDirty_ = true;
  bool damaged_ = true;  // a DamageNotify arrived since the last takeDamage
};

// Whether the connection's screen has a layout that grabs can convert; the
// first refusal says why on stderr, once per process.
bool screenCapturable(Connection &c);

// One warning per process when grabs fall back to XGetImage.
void warnNoShmOnce();

}  // namespace macplatform::x11
