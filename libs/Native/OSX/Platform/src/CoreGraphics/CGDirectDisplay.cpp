// The CoreGraphics display calls: the display list, geometry and the
// reconfiguration callbacks, all answered by the window server model.
#include "WindowServer/WindowServer.h"
#include "core/Faults.h"

#include <algorithm>

using macplatform::WindowServer;

extern "C" CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID *activeDisplays,
                                          uint32_t *displayCount) {
  int32_t status = 0;
  bool fail = macplatform::injectedFailure("CGGetActiveDisplayList", &status);
  // With an injected failure the call returns its status at once, unless the window server counts
  // failed list writes. In that case the list and count are still written below, and the failure
  // status is returned afterwards.
  if (fail && !WindowServer::instance().failedListWritesCount()) return status;
  // A null count pointer is an illegal argument, except that an injected failure still reports its
  // own status.
  if (!displayCount) return fail ? status : kCGErrorIllegalArgument;
  auto list = WindowServer::instance().displays();
  uint32_t n = uint32_t(list.size());
  // With a null array only the total is reported; otherwise the count is cut to maxDisplays.
  // Example: 3 displays and maxDisplays 2 copies the first two IDs and reports 2.
  if (activeDisplays) {
    n = std::min(n, maxDisplays);
    for (uint32_t i = 0; i < n; ++i) activeDisplays[i] = list[i].id;
  }
  *displayCount = n;
  return fail ? status : kCGErrorSuccess;
}

extern "C" CGDirectDisplayID CGMainDisplayID(void) { return WindowServer::instance().mainDisplay(); }

extern "C" size_t CGDisplayPixelsWide(CGDirectDisplayID display) {
  // An unknown display ID gives 0 here and in the other geometry calls below.
  auto d = WindowServer::instance().display(display);
  return d ? d->width : 0;
}

extern "C" size_t CGDisplayPixelsHigh(CGDirectDisplayID display) {
  auto d = WindowServer::instance().display(display);
  return d ? d->height : 0;
}

extern "C" CGRect CGDisplayBounds(CGDirectDisplayID display) {
  auto d = WindowServer::instance().display(display);
  if (!d) return CGRect{{0, 0}, {0, 0}};
  // The origin comes from the display's position in the global space, and the size from its pixel
  // width and height.
  return CGRect{{d->x, d->y}, {double(d->width), double(d->height)}};
}

extern "C" double CGDisplayRotation(CGDirectDisplayID display) {
  auto d = WindowServer::instance().display(display);
  return d ? d->rotation : 0.0;
}

extern "C" CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack cb, void *userInfo) {
  int32_t status = 0;
  // An injected failure returns its status without registering the callback.
  if (macplatform::injectedFailure("CGDisplayRegisterReconfigurationCallback", &status)) return status;
  return WindowServer::instance().registerCallback(cb, userInfo);
}

extern "C" CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack cb, void *userInfo) {
  // Removal has no injected-failure hook and always asks the window server.
  return WindowServer::instance().removeCallback(cb, userInfo);
}
