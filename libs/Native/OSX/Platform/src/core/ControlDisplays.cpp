// The control API's displays and drawing, over the window server model.
#include "WindowServer/WindowServer.h"

#include <MacPlatform/control/Displays.h>

using macplatform::WindowServer;

namespace macplatform::control {

// Always kind Sim, even on X11, so its pixels live in memory and fillRect can draw into them.
// `spec.id` stays 0; the window server gives the id.
CGDirectDisplayID addDisplay(uint32_t width, uint32_t height, double x, double y, double refreshHz) {
  DisplaySpec spec;
  spec.width = width;
  spec.height = height;
  spec.x = x;
  spec.y = y;
  spec.refreshHz = refreshHz;
  return WindowServer::instance().addDisplay(spec, DisplayKind::Sim);
}

bool removeDisplay(CGDirectDisplayID display) { return WindowServer::instance().removeDisplay(display); }

// Iterates a copy of the list, so each removal cannot disturb the loop; results are ignored.
void removeAllDisplays() {
  for (const auto &d : WindowServer::instance().displays()) WindowServer::instance().removeDisplay(d.id);
}

bool moveDisplay(CGDirectDisplayID display, double x, double y) {
  return WindowServer::instance().moveDisplay(display, x, y);
}

bool rotateDisplay(CGDirectDisplayID display, double degrees) {
  return WindowServer::instance().rotateDisplay(display, degrees);
}

// Keeps the current refresh rate; an unknown id gives false before any change.
bool resizeDisplay(CGDirectDisplayID display, uint32_t width, uint32_t height) {
  auto d = WindowServer::instance().display(display);
  return d && WindowServer::instance().setDisplayMode(display, width, height, d->refreshHz);
}

bool setRefreshRate(CGDirectDisplayID display, double refreshHz) {
  auto d = WindowServer::instance().display(display);
  // Zero or negative rates are refused here, although DisplaySpec reads them as 60;
  // setRefreshRate(id, 0) returns false.
  return d && refreshHz > 0 && WindowServer::instance().setDisplayMode(display, d->width, d->height, refreshHz);
}

bool setMainDisplay(CGDirectDisplayID display) { return WindowServer::instance().setMainDisplay(display); }

bool waitForReconfigurationNotices(int timeoutMs) { return WindowServer::instance().drainNotices(timeoutMs); }

void setFailedDisplayListWritesCount(bool on) { WindowServer::instance().setFailedListWritesCount(on); }

// The window server clips the rectangle: x = -10 with width 20 fills columns 0 to 9.
bool fillRect(CGDirectDisplayID display, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t colour) {
  return WindowServer::instance().fillRect(display, {x, y, width, height}, colour);
}

bool writePixels(CGDirectDisplayID display, int32_t x, int32_t y, int32_t width, int32_t height,
                 const uint8_t *bgraPixels, size_t bytesPerRow) {
  return WindowServer::instance().writePixels(display, {x, y, width, height}, bgraPixels, bytesPerRow);
}

// Null width or height pointers are allowed; the success flag of readPixels is not passed on.
std::vector<uint8_t> readDisplay(CGDirectDisplayID display, uint32_t *width, uint32_t *height) {
  std::vector<uint8_t> out;
  uint32_t w = 0, h = 0;
  WindowServer::instance().readPixels(display, &out, &w, &h);
  if (width) *width = w;
  if (height) *height = h;
  return out;
}

void setAnimation(bool on) { WindowServer::instance().setAnimation(on); }

}  // namespace macplatform::control
