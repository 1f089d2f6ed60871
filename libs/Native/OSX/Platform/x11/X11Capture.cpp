/*
 * Captures parts of the X root window as packed 4-byte pixels and tracks what changed there, so
 * that callers fetch only changed parts. A Grabber serves one area on one Connection. grab and
 * grabChanged read through a shared segment of its own, or through XGetImage when the server
 * shares no memory. grabInto reads into a caller's shared segment, kept per shm id; RENDER
 * composites into it where the server has RENDER and shared pixmaps. takeDamage turns the DAMAGE
 * region into rectangles local to the area. setArea drops every segment and marks the whole area
 * changed, so the next report covers all of it.
 */
#include "x11/X11Capture.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace macplatform::x11 {

// Computed in 64 bits so that x + width cannot overflow; no overlap gives an empty Rect. Example:
// {0,0,100,100} and {50,-10,100,40} give x0=50, y0=0, x1=100, y1=30, so {50,0,50,30}.
Rect intersect(const Rect &a, const Rect &b) {
  int64_t x0 = std::max<int64_t>(a.x, b.x), y0 = std::max<int64_t>(a.y, b.y);
  int64_t x1 = std::min<int64_t>(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
  int64_t y1 = std::min<int64_t>(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

// The exchange lets only the first caller of any thread print.
void warnNoShmOnce() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) std::fprintf(stderr, "x11: MIT-SHM unavailable, capture falls back to XGetImage\n");
}

namespace {
// The smallest rectangle that covers every rect clipped to `clip`; rects wholly outside are
// skipped and none left gives an empty box. Example with clip {0,0,100,100}: {10,10,5,5} and
// {30,0,10,4} give x1=40, y1=15, box {10,0,30,15}.
Rect boundingBox(const std::vector<Rect> &rects, const Rect &clip) {
  Rect box;
  for (const Rect &r : rects) {
    Rect clipped = intersect(r, clip);
    if (clipped.empty()) continue;
    if (box.empty()) {
      box = clipped;
      continue;
    }
    int32_t x1 = std::max(box.x + box.width, clipped.x + clipped.width);
    int32_t y1 = std::max(box.y + box.height, clipped.y + clipped.height);
    box.x = std::min(box.x, clipped.x);
    box.y = std::min(box.y, clipped.y);
    box.width = x1 - box.x;
    box.height = y1 - box.y;
  }
  return box;
}
}  // namespace

// The reason for an unsupported format is printed once per process, whichever connection asks
// first.
bool screenCapturable(Connection &c) {
  if (c.broken()) return false;
  PixelFormat f = PixelFormat::ofScreen(c.display(), DefaultScreen(c.display()));
  if (f.supported()) return true;
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) std::fprintf(stderr, "x11: %s\n", f.why().c_str());
  return false;
}

// shmid -1 and the shmat failure address mark the segment as not attached. The damage object
// reports only when its region goes from empty to non-empty; takeDamage empties it again. If the
// server refuses it, damage_ stays 0 and every takeDamage reports the whole area.
Grabber::Grabber(Connection &c, Rect area) : c_(c), area_(area) {
  shm_.shmid = -1;
  shm_.shmaddr = reinterpret_cast<char *>(-1);
  if (!c_.broken()) format_ = PixelFormat::ofScreen(c_.display(), DefaultScreen(c_.display()));
  if (c_.hasDamage && !c_.broken()) {
    ErrorTrap trap(c_.display());
    damage_ = XDamageCreate(c_.display(), c_.root(), XDamageReportNonEmpty);
    if (trap.sync()) damage_ = 0;
  }
}

// Foreign segments go first, since their pictures and pixmaps sit on them. With a broken
// connection no request is sent, but the local images are still freed.
Grabber::~Grabber() {
  for (auto &[id, f] : foreign_) detachForeign(*f);
  if (rootPicture_ && !c_.broken()) {
    ErrorTrap trap(c_.display());
    XRenderFreePicture(c_.display(), rootPicture_);
  }
  detachShm();
  if (!c_.broken() && (damage_ || region_)) {
    ErrorTrap trap(c_.display());
    if (damage_) XDamageDestroy(c_.display(), damage_);
    if (region_) XFixesDestroyRegion(c_.display(), region_);
  }
}

// Both kinds of segment are sized to the old area, so they go; wholeDirty_ makes the next
// damagePending and takeDamage report the whole new area.
void Grabber::setArea(Rect area) {
  if (area == area_) return;
  detachShm();
  for (auto &[id, f] : foreign_) detachForeign(*f);
  foreign_.clear();
  area_ = area;
  wholeDirty_ = true;
}

// Made lazily on the first grab. After one failure shmFailed_ keeps every later grab on XGetImage.
// The image must have the format's bits per pixel, or convert would misread its rows.
bool Grabber::attachShm() {
  if (image_) return true;
  if (shmFailed_ || !c_.hasShm || area_.empty()) return false;
  Display *d = c_.display();
  int screen = DefaultScreen(d);
  image_ = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, nullptr, &shm_,
                           unsigned(area_.width), unsigned(area_.height));
  if (!image_ || image_->bits_per_pixel != format_.bitsPerPixel()) {
    if (image_) XDestroyImage(image_);
    image_ = nullptr;
    shmFailed_ = true;
    return false;
  }
  // One segment holds the image's padded rows, bytes_per_line times height.
  shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * size_t(image_->height), IPC_CREAT | 0600);
  if (shm_.shmid >= 0) {
    shm_.shmaddr = image_->data = static_cast<char *>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    if (shm_.shmaddr == reinterpret_cast<char *>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      shm_.shmid = -1;
    }
  }
  bool attached = false;
  if (shm_.shmid >= 0) {
    ErrorTrap trap(d);
    attached = XShmAttach(d, &shm_) && trap.sync() == 0;
    // Marked for removal now, so that it goes away with the process whatever
    // happens; attached segments live on until detached.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  if (!attached) {
    // Typically a server on another machine: no shared memory with it.
    if (shm_.shmid >= 0) shmdt(shm_.shmaddr);
    shm_.shmid = -1;
    // data is cleared before XDestroyImage so that Xlib does not free memory it never allocated.
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    shmFailed_ = true;
    return false;
  }
  return true;
}

void Grabber::detachShm() {
  if (!image_) return;
  if (!c_.broken()) {
    ErrorTrap trap(c_.display());
    XShmDetach(c_.display(), &shm_);
  }
  shmdt(shm_.shmaddr);
  shm_.shmid = -1;
  image_->data = nullptr;
  XDestroyImage(image_);
  image_ = nullptr;
}

bool Grabber::loadColours() {
  return format_.loadColormap(c_.display(), DefaultColormap(c_.display(), DefaultScreen(c_.display())));
}

bool Grabber::grabShm(uint8_t *dst, size_t stride) {
  ErrorTrap trap(c_.display());
  // XShmGetImage waits for its reply, so errors of the requests before it are already in the trap
  // without a sync. An indexed format loads the colormap on every grab, and a failure there fails
  // the grab.
  if (!XShmGetImage(c_.display(), c_.root(), image_, area_.x, area_.y, AllPlanes) || trap.errorCode()) return false;
  if (format_.indexed() && (!loadColours() || trap.sync())) return false;
  format_.convert(reinterpret_cast<const uint8_t *>(image_->data), size_t(image_->bytes_per_line), dst, stride,
                  area_.width, area_.height);
  return true;
}

bool Grabber::grabPlain(uint8_t *dst, size_t stride) {
  ErrorTrap trap(c_.display());
  XImage *img = XGetImage(c_.display(), c_.root(), area_.x, area_.y, unsigned(area_.width), unsigned(area_.height),
                          AllPlanes, ZPixmap);
  // The returned image must match the area and the format before it is converted.
  bool ok = img && !trap.sync() && img->bits_per_pixel == format_.bitsPerPixel() && img->width == area_.width &&
            img->height == area_.height;
  if (ok) ok = !format_.indexed() || (loadColours() && trap.sync() == 0);
  if (ok)
    format_.convert(reinterpret_cast<const uint8_t *>(img->data), size_t(img->bytes_per_line), dst, stride, area_.width,
                    area_.height);
  if (img) XDestroyImage(img);
  return ok;
}

bool Grabber::grab(uint8_t *dst, size_t stride) {
  // dst points at the area's top-left pixel; each row needs at least width*4 bytes.
  if (c_.broken() || !dst || area_.empty() || stride < size_t(area_.width) * 4 || !format_.supported()) return false;
  if (attachShm()) return grabShm(dst, stride);
  warnNoShmOnce();
  return grabPlain(dst, stride);
}

bool Grabber::grabChanged(uint8_t *dst, size_t stride, const std::vector<Rect> &rects) {
  if (c_.broken() || !dst || area_.empty() || stride < size_t(area_.width) * 4 || !format_.supported()) return false;
  Rect box = boundingBox(rects, {0, 0, area_.width, area_.height});
  // No changed rect inside the area means nothing to fetch, which counts as success.
  if (box.empty()) return true;
  if (box == Rect{0, 0, area_.width, area_.height} || !attachShm()) return grab(dst, stride);
  // The box goes to the front of the segment as an image of its own size.
  XImage part = *image_;
  part.width = box.width;
  part.height = box.height;
  const int pad = image_->bitmap_pad > 0 ? image_->bitmap_pad : 32;
  // Rows padded as Xlib pads them. Example: a box 10 wide at 24 bits per pixel with pad 32 gives
  // (240+31)/32*4 = 32 bytes.
  part.bytes_per_line = (box.width * image_->bits_per_pixel + pad - 1) / pad * (pad / 8);
  ErrorTrap trap(c_.display());
  if (!XShmGetImage(c_.display(), c_.root(), &part, area_.x + box.x, area_.y + box.y, AllPlanes) || trap.errorCode())
    return false;
  if (format_.indexed() && (!loadColours() || trap.sync())) return false;
  format_.convert(reinterpret_cast<const uint8_t *>(part.data), size_t(part.bytes_per_line),
                  dst + size_t(box.y) * stride + size_t(box.x) * 4, stride, box.width, box.height);
  return true;
}

// One slot per caller segment id. A slot made at another base address, or one that failed, gives
// null until forget drops it, and grabInto then falls back to grabChanged. The server writes
// straight into the caller's layout, so 32 bits per pixel and rows of exactly width*4 bytes are
// required.
Grabber::Foreign *Grabber::attachForeign(int shmId, uint8_t *base) {
  auto &slot = foreign_[shmId];
  if (slot) return slot->image && slot->seg.shmaddr == reinterpret_cast<char *>(base) ? slot.get() : nullptr;
  slot = std::make_unique<Foreign>();
  Display *d = c_.display();
  int screen = DefaultScreen(d);
  Foreign &f = *slot;
  f.seg.shmid = shmId;
  f.seg.shmaddr = reinterpret_cast<char *>(base);
  f.seg.readOnly = False;
  f.image = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap,
                            reinterpret_cast<char *>(base), &f.seg, unsigned(area_.width), unsigned(area_.height));
  if (f.image && (f.image->bits_per_pixel != 32 || f.image->bytes_per_line != area_.width * 4)) {
    f.image->data = nullptr;
    XDestroyImage(f.image);
    f.image = nullptr;
  }
  if (!f.image) return nullptr;
  ErrorTrap trap(d);
  if (!XShmAttach(d, &f.seg) || trap.sync()) {
    f.image->data = nullptr;
    XDestroyImage(f.image);
    f.image = nullptr;
    return nullptr;
  }
  if (renderAllowed_ && renderReady()) {
    // A pixmap over the caller's segment lets RENDER draw into that memory directly.
    f.pixmap = XShmCreatePixmap(d, c_.root(), reinterpret_cast<char *>(base), &f.seg, unsigned(area_.width),
                                unsigned(area_.height), 32);
    if (f.pixmap)
      f.picture = XRenderCreatePicture(d, f.pixmap, XRenderFindStandardFormat(d, PictStandardARGB32), 0, nullptr);
    if (trap.sync()) {
      // Left to the plain path; what was made goes with the detach.
      f.picture = 0;
    }
  }
  return &f;
}

// The root as a RENDER source (children included), where the server has
// RENDER and shared pixmaps.
bool Grabber::renderReady() {
  // Tried once per Grabber; later calls only report whether the root picture was made.
  if (renderTried_) return rootPicture_ != 0;
  renderTried_ = true;
  Display *d = c_.display();
  int major = 0, minor = 0, eventBase = 0, errorBase = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(d, &major, &minor, &pixmaps) || !pixmaps || XShmPixmapFormat(d) != ZPixmap) return false;
  if (!XRenderQueryExtension(d, &eventBase, &errorBase)) return false;
  XRenderPictFormat *rootFormat = XRenderFindVisualFormat(d, DefaultVisual(d, DefaultScreen(d)));
  if (!rootFormat || !XRenderFindStandardFormat(d, PictStandardARGB32)) return false;
  XRenderPictureAttributes pa{};
  pa.subwindow_mode = IncludeInferiors;
  ErrorTrap trap(d);
  rootPicture_ = XRenderCreatePicture(d, c_.root(), rootFormat, CPSubwindowMode, &pa);
  if (trap.sync()) rootPicture_ = 0;
  return rootPicture_ != 0;
}

void Grabber::detachForeign(Foreign &f) {
  if (!f.image) return;
  if (!c_.broken()) {
    ErrorTrap trap(c_.display());
    // The picture and pixmap use the segment, so they are freed before it is detached.
    if (f.picture) XRenderFreePicture(c_.display(), f.picture);
    if (f.pixmap) XFreePixmap(c_.display(), f.pixmap);
    XShmDetach(c_.display(), &f.seg);
    trap.sync();
  }
  f.picture = 0;
  f.pixmap = 0;
  f.image->data = nullptr;
  XDestroyImage(f.image);
  f.image = nullptr;
}

// Called when the caller's segment goes, so that the server lets go of it too.
void Grabber::forget(int shmId) {
  auto it = foreign_.find(shmId);
  if (it == foreign_.end()) return;
  detachForeign(*it->second);
  foreign_.erase(it);
}

bool Grabber::grabInto(uint8_t *dst, size_t stride, int shmId, const std::vector<Rect> &rects) {
  if (c_.broken() || !dst || area_.empty() || stride < size_t(area_.width) * 4 || !format_.supported()) return false;
  Rect box = boundingBox(rects, {0, 0, area_.width, area_.height});
  if (box.empty()) return true;
  // The direct paths need the caller's segment, a server with SHM, a format that differs from the
  // output only in alpha, and packed rows. Otherwise the box is fetched through the private
  // segment.
  if (shmId >= 0 && c_.hasShm && format_.onlyAlpha() && stride == size_t(area_.width) * 4) {
    if (Foreign *f = attachForeign(shmId, dst)) {
      if (f->picture) {
        // The server copies the box itself, alpha made opaque on the way.
        ErrorTrap trap(c_.display());
        XRenderComposite(c_.display(), PictOpSrc, rootPicture_, None, f->picture, area_.x + box.x, area_.y + box.y, 0,
                         0, box.x, box.y, unsigned(box.width), unsigned(box.height));
        if (trap.sync() == 0) return true;
        if (c_.broken()) return false;
        // Refused: rows from now on.
        XRenderFreePicture(c_.display(), f->picture);
        f->picture = 0;
      }
      // Whole rows: the server writes the band packed, at its offset in the
      // segment.
      XImage band = *f->image;
      band.height = box.height;
      band.data = reinterpret_cast<char *>(dst + size_t(box.y) * stride);
      ErrorTrap trap(c_.display());
      if (!XShmGetImage(c_.display(), c_.root(), &band, area_.x, area_.y + box.y, AllPlanes) || trap.errorCode())
        return false;
      // Source and destination are the same rows, so the band is converted in place.
      copyOpaque(dst + size_t(box.y) * stride, stride, dst + size_t(box.y) * stride, stride, area_.width, box.height);
      return true;
    }
  }
  return grabChanged(dst, stride, {box});
}

void Grabber::drainEvents() {
  Display *d = c_.display();
  // XPending reads whatever the socket holds. Every queued event is taken off; only damage
  // notifications leave a mark.
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (c_.hasDamage && ev.type == c_.damageEventBase + XDamageNotify) damaged_ = true;
  }
}

int Grabber::damagePending() {
  // -1 tells the caller to read at its own pace, as without DAMAGE. Reporting does not clear
  // damaged_; only takeDamage does.
  if (c_.broken() || !damage_ || !c_.hasFixes) return -1;
  if (area_.empty()) return 0;
  drainEvents();
  return damaged_ || wholeDirty_ ? 1 : 0;
}

void Grabber::takeDamage(std::vector<Rect> *rects, bool *changed) {
  rects->clear();
  *changed = false;
  if (c_.broken() || area_.empty()) return;
  // Rectangles go out relative to the area's top-left. Example: area {100,0,800,600} and damage
  // {50,10,100,20} intersect to {100,10,50,20}, reported as {0,10,50,20}.
  const Rect local{0, 0, area_.width, area_.height};
  if (!damage_ || !c_.hasFixes) {
    // Without DAMAGE every grab may hold changes.
    rects->push_back(local);
    *changed = true;
    return;
  }
  Display *d = c_.display();
  drainEvents();
  if (!damaged_ && !wholeDirty_) return;
  // One round trip: the fetch's reply comes after the errors of the
  // requests before it.
  ErrorTrap trap(d);
  if (!region_) region_ = XFixesCreateRegion(d, nullptr, 0);
  // With no repair region, the whole damage moves into region_ and the damage empties, which arms
  // the next notification.
  XDamageSubtract(d, damage_, None, region_);
  int count = 0;
  XRectangle *parts = XFixesFetchRegion(d, region_, &count);
  // Cleared before the outcome is known; a failure reports the whole area instead, so no change is
  // lost.
  damaged_ = false;
  const bool failed = trap.errorCode() != 0 || c_.broken();
  if (failed && !c_.broken()) {
    // Made again next time, in case the region was what failed.
    XFixesDestroyRegion(d, region_);
    region_ = 0;
  }
  if (wholeDirty_ || failed) {
    rects->push_back(local);
    *changed = true;
    wholeDirty_ = false;
  } else {
    for (int i = 0; i < count; ++i) {
      Rect r = intersect({parts[i].x, parts[i].y, parts[i].width, parts[i].height}, area_);
      if (r.empty()) continue;
      rects->push_back({r.x - area_.x, r.y - area_.y, r.width, r.height});
    }
    *changed = !rects->empty();
  }
  if (parts) XFree(parts);
}

}  // namespace macplatform::x11
