// The window server model: the registry of displays, their pixels (for the
// displays whose pixels the layer keeps), the cursor and the
// reconfiguration notices. Display streams read frames through it; the back
// end, the control API and virtual displays change it.
#pragma once

#include "core/Backend.h"

#include <CoreGraphics/CGDirectDisplay.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace macplatform {

enum class DisplayKind {
  Sim,       // the simulated back end's displays: pixels in memory
  Backend,   // a real back end's display (x11): pixels grabbed
  Software,  // virtual displays: pixels in memory on either back end
};

struct DisplayInfo : DisplaySpec {
  DisplayKind kind = DisplayKind::Sim;
  bool main = false;
};

// What a stream sees of a display for one frame: valid only inside the
// callback of WindowServer::readFrame.
struct FrameView {
  const uint8_t *pixels = nullptr;
  size_t bytesPerRow = 0;
  uint32_t width = 0, height = 0;
  // Changed since this subscription's previous read (display pixels).
  bool everything = false;
  const std::vector<PixelRect> *dirty = nullptr;
  // Set instead of `pixels` for a direct read: grabs at least `region` of
  // the display into a display-sized buffer (see Backend::grabInto).
  std::function<bool(uint8_t *dst, size_t bytesPerRow, int shmId, const std::vector<PixelRect> &region)> fill;
};

class WindowServer {
 public:
  // The one instance; the first call chooses and connects the back end.
  static WindowServer &instance();

  // Displays, main first, then in order of addition.
  std::vector<DisplayInfo> displays() const;
  std::optional<DisplayInfo> display(CGDirectDisplayID id) const;
  CGDirectDisplayID mainDisplay() const;

  // Changes. Each notifies the reconfiguration callbacks (asynchronously, on
  // the notifier thread) and returns false (changing nothing) for an
  // unknown id or a size of 0 or above 16384. New ids are fresh: an id is
  // never given twice in a process, except the default main display's.
  // Displays of kind Sim and Software get a framebuffer showing the desktop
  // picture.
  CGDirectDisplayID addDisplay(const DisplaySpec &spec, DisplayKind kind);
  bool removeDisplay(CGDirectDisplayID id);
  bool moveDisplay(CGDirectDisplayID id, double x, double y);
  bool rotateDisplay(CGDirectDisplayID id, double degrees);
  // New pixel size (the picture is redrawn) and refresh rate.
  bool setDisplayMode(CGDirectDisplayID id, uint32_t width, uint32_t height, double refreshHz);
  bool setMainDisplay(CGDirectDisplayID id);

  // For a back end's reconfiguration listener: the back end's displays are
  // now `now` (primary first, ids as the back end gives them). Added,
  // removed, moved and re-moded displays are notified; Sim and Software
  // displays are left alone.
  void syncBackendDisplays(const std::vector<DisplaySpec> &now);

  // Virtual displays: software displays of the model on either back end,
  // listed, sized and capturable like the others, with a still picture.
  // 0 for a refused size.
  CGDirectDisplayID addSoftwareDisplay(uint32_t width, uint32_t height, double refreshHz);
  bool setSoftwareDisplayMode(CGDirectDisplayID id, uint32_t width, uint32_t height, double refreshHz);
  bool removeSoftwareDisplay(CGDirectDisplayID id);

  // Drawing into a display whose pixels the model keeps; the rectangle is
  // clipped to the display, and what is drawn is dirty for every stream.
  // False for an unknown display or one grabbed from a back end.
  bool fillRect(CGDirectDisplayID id, PixelRect rect, uint32_t bgra);
  bool writePixels(CGDirectDisplayID id, PixelRect rect, const uint8_t *src, size_t srcBytesPerRow);
  // A copy of the display's pixels, packed (width * 4 per row).
  bool readPixels(CGDirectDisplayID id, std::vector<uint8_t> *out, uint32_t *width, uint32_t *height);
  // The changing part of the default desktop (a moving block) on or off.
  void setAnimation(bool on);
  bool animation() const;
  // Moves the animation of every animated display one step on.
  void advanceAnimation();

  // Streams read frames through a subscription; reading gives the changes
  // since the previous read of the same subscription.
  uint64_t subscribe(CGDirectDisplayID id);
  void unsubscribe(uint64_t subscription);
  // Refreshes the display (animation step due in real time, or a back-end
  // grab) and calls `use` with the frame, holding the display's pixel lock
  // (nothing else of the model may be called from `use`). False when the
  // display is gone or could not be grabbed.
  bool readFrame(uint64_t subscription, bool realTime, const std::function<void(const FrameView &)> &use);
  // The same for a reader with display-sized surfaces of its own: where the
  // back end can grab into them (directGrabs), `use` gets a view with `fill`
  // in place of pixels; elsewhere a view as readFrame gives it.
  bool readFrameDirect(uint64_t subscription, bool realTime, const std::function<void(const FrameView &)> &use);
  bool directGrabs(CGDirectDisplayID id) const;
  // Memory that readers will no longer hand to `fill`.
  void forgetMemory(CGDirectDisplayID id, int shmId);
  // Waits up to `timeoutNs` for a grabbed display to change or `wakeFd` to
  // become readable: 1 on either, 0 when the time ran out, -1 when the
  // back end cannot tell (pixels of the model, no such wait).
  int waitChange(CGDirectDisplayID id, int wakeFd, uint64_t timeoutNs) const;

  // The cursor as the back end shows it.
  BackendCursor cursor() const;

  // Reconfiguration callbacks (see CGDirectDisplay.h).
  CGError registerCallback(CGDisplayReconfigurationCallBack cb, void *userInfo);
  CGError removeCallback(CGDisplayReconfigurationCallBack cb, void *userInfo);
  // Waits (up to timeoutMs) until every notice queued so far was delivered.
  bool drainNotices(int timeoutMs);

  // Whether an injected CGGetActiveDisplayList failure still writes the
  // count (a defect taken from the real call).
  void setFailedListWritesCount(bool on);
  bool failedListWritesCount() const;

  // Back to the default world: callbacks dropped, every display removed
  // without notice, the back end's displays (or the default desktop) again.
  void reset();

  struct Impl;

 private:
  WindowServer();
  bool read(uint64_t subscription, bool realTime, bool direct, const std::function<void(const FrameView &)> &use);
  std::unique_ptr<Impl> impl_;
};

}  // namespace macplatform
