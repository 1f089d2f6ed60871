// The simulated back end: displays whose pixels the window server keeps in
// memory, and a cursor that only the control API moves.
#include "WindowServer/Desktop.h"
#include "core/Faults.h"

#include <MacPlatform/control/Displays.h>

#include <mutex>

namespace macplatform {
namespace {

struct SimCursor {
  // Guards everything below; a leaf lock.
  std::mutex m;
  BackendCursor state;
};

SimCursor &simCursor() {
  static SimCursor *c = [] {
    auto *s = new SimCursor;
    s->state.visible = true;
    sim::defaultCursor(&s->state.width, &s->state.height, &s->state.pixels);
    s->state.serial = 1;
    return s;
  }();
  return *c;
}

void resetCursor() {
  auto &c = simCursor();
  std::lock_guard lock(c.m);
  c.state.visible = true;
  c.state.x = c.state.y = 0;
  c.state.hotX = c.state.hotY = 0;
  sim::defaultCursor(&c.state.width, &c.state.height, &c.state.pixels);
  ++c.state.serial;
}

const bool registered = [] {
  registerResetHook(resetCursor);
  return true;
}();

std::vector<DisplaySpec> simDisplays() {
  DisplaySpec main;
  main.id = 1;
  main.width = 1920;
  main.height = 1080;
  main.refreshHz = 60;
  return {main};
}

// Pixels of sim displays live in the window server; nothing to grab.
bool simGrab(CGDirectDisplayID, BackendFrame *) { return false; }

bool simCursorState(BackendCursor *out) {
  auto &c = simCursor();
  std::lock_guard lock(c.m);
  *out = c.state;
  return true;
}

// Events are recorded by the event log; the simulated world has nobody to
// hand them to.
bool simPostEvent(const EventRecord &) { return false; }
bool yes() { return true; }

}  // namespace

bool connectSimBackend(Backend *out, std::string *) {
  (void)registered;
  Backend b;
  b.name = "sim";
  b.displays = simDisplays;
  b.framebuffersInModel = true;
  b.grab = simGrab;
  b.cursor = simCursorState;
  b.postEvent = simPostEvent;
  b.screenCaptureAllowed = yes;
  b.accessibilityTrusted = yes;
  *out = b;
  return true;
}

}  // namespace macplatform

namespace macplatform::control {

void setCursorPosition(double x, double y) {
  auto &c = simCursor();
  std::lock_guard lock(c.m);
  c.state.x = x;
  c.state.y = y;
}

void setCursorVisible(bool visible) {
  auto &c = simCursor();
  std::lock_guard lock(c.m);
  c.state.visible = visible;
}

void setCursorImage(uint32_t width, uint32_t height, int32_t hotX, int32_t hotY, const std::vector<uint32_t> &pixels) {
  auto &c = simCursor();
  std::lock_guard lock(c.m);
  if (width == 0 || height == 0 || width > 256 || height > 256 || pixels.size() != size_t(width) * height) {
    sim::defaultCursor(&c.state.width, &c.state.height, &c.state.pixels);
    c.state.hotX = c.state.hotY = 0;
  } else {
    c.state.width = width;
    c.state.height = height;
    c.state.pixels = pixels;
    c.state.hotX = hotX;
    c.state.hotY = hotY;
  }
  ++c.state.serial;
}

uint32_t desktopPixel(uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  return sim::desktopPixel(width, height, x, y);
}

}  // namespace macplatform::control
