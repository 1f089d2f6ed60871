// The X11 back end: fills every slot of Backend from the pieces of this
// directory (monitors, capture, cursor, input, reconfiguration).
#include "core/Backend.h"
#include "WindowServer/WindowServer.h"
#include "x11/X11Capture.h"
#include "x11/X11Connection.h"
#include "x11/X11Cursor.h"
#include "x11/X11Input.h"
#include "x11/X11Monitors.h"
#include "x11/X11Reconfigure.h"

#include <CoreGraphics/CGEvent.h>
#include <MacPlatform/control/Events.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace macplatform {
namespace {

using x11::Connection;

// One display's grabbing: a connection of its own, so that streams of
// different displays grab in parallel.
struct DisplayGrab {
  std::mutex m;  // guards everything below; taken after State::m is released
  std::unique_ptr<Connection> c;
  std::unique_ptr<x11::Grabber> grabber;
  std::vector<uint8_t> pixels;  // the last grab, packed rows
  bool valid = false;           // pixels hold a grab of the current area
  // Changes taken by direct reads that `pixels` still lacks.
  std::vector<x11::Rect> pixelsStale;
  bool directValid = false;  // a direct read has taken damage of the current area
};

struct State {
  std::string displayName;
  x11::MonitorIds ids{kBackendDisplayIdBase};

  std::mutex m;  // guards monitors and grabs (the map, not the entries); first in the back end's lock order
  std::vector<x11::Monitor> monitors;
  std::map<CGDirectDisplayID, std::shared_ptr<DisplayGrab>> grabs;

  std::mutex controlMutex;  // guards control: list, cursor and probe requests
  std::unique_ptr<Connection> control;

  std::unique_ptr<x11::Injector> injector;  // null without XTEST; thread-safe itself
  std::unique_ptr<x11::ReconfigureListener> listener;
};

State *state = nullptr;

DisplaySpec specOf(const x11::Monitor &m) {
  DisplaySpec s;
  s.id = m.id;
  s.x = m.x;
  s.y = m.y;
  s.width = m.width;
  s.height = m.height;
  s.rotation = m.rotation;
  s.refreshHz = m.refreshHz;
  return s;
}

std::vector<DisplaySpec> specsOf(const std::vector<x11::Monitor> &monitors) {
  std::vector<DisplaySpec> specs;
  for (const auto &m : monitors) specs.push_back(specOf(m));
  return specs;
}

std::vector<DisplaySpec> x11Displays() {
  std::vector<x11::Monitor> list;
  {
    std::lock_guard lock(state->controlMutex);
    list = x11::queryMonitors(*state->control, state->ids);
  }
  std::lock_guard lock(state->m);
  if (!list.empty()) state->monitors = list;
  return specsOf(state->monitors);
}

// The listener's report: the model first (which waits for frames being read
// and marks gone displays removed), then our grabbers of gone displays.
void onMonitorsChanged(const std::vector<x11::Monitor> &now) {
  {
    std::lock_guard lock(state->m);
    state->monitors = now;
  }
  WindowServer::instance().syncBackendDisplays(specsOf(now));
  std::lock_guard lock(state->m);
  for (auto it = state->grabs.begin(); it != state->grabs.end();) {
    bool kept = std::any_of(now.begin(), now.end(), [&](const x11::Monitor &m) { return m.id == it->first; });
    it = kept ? std::next(it) : state->grabs.erase(it);
  }
}

// The display's grab record with its connection and grabber ready for
// `area` (locked by the caller through the returned lock).
std::shared_ptr<DisplayGrab> grabOf(CGDirectDisplayID id, x11::Rect *area) {
  std::lock_guard lock(state->m);
  auto mon = std::find_if(state->monitors.begin(), state->monitors.end(),
                          [id](const x11::Monitor &m) { return m.id == id; });
  if (mon == state->monitors.end()) return nullptr;
  *area = {mon->rootX, mon->rootY, int32_t(mon->width), int32_t(mon->height)};
  auto &slot = state->grabs[id];
  if (!slot) slot = std::make_shared<DisplayGrab>();
  return slot;
}

// With g->m held: false when the display cannot be grabbed now.
bool ready(DisplayGrab *g, const x11::Rect &area) {
  if (!g->c) {
    std::string why;
    g->c = Connection::open(state->displayName.c_str(), &why);
    if (!g->c) return false;
  }
  if (g->c->broken()) return false;
  if (!g->grabber) g->grabber = std::make_unique<x11::Grabber>(*g->c, area);
  if (!g->grabber->format().supported()) {
    x11::screenCapturable(*g->c);  // says why, once
    return false;
  }
  if (g->grabber->area() != area) {
    g->grabber->setArea(area);
    g->valid = false;
    g->directValid = false;
    g->pixelsStale.clear();
  }
  return true;
}

bool x11Damage(CGDirectDisplayID id, BackendFrame *out) {
  if (!out) return false;
  x11::Rect area;
  auto g = grabOf(id, &area);
  if (!g) return false;
  std::lock_guard lock(g->m);
  if (!ready(g.get(), area)) return false;
  std::vector<x11::Rect> rects;
  bool changed = false;
  g->grabber->takeDamage(&rects, &changed);
  if (g->valid) g->pixelsStale.insert(g->pixelsStale.end(), rects.begin(), rects.end());
  out->everything = !g->directValid;
  out->dirty.clear();
  if (g->directValid)
    for (const auto &r : rects) out->dirty.push_back({r.x, r.y, r.width, r.height});
  g->directValid = true;
  out->pixels = nullptr;
  out->bytesPerRow = size_t(area.width) * 4;
  out->width = uint32_t(area.width);
  out->height = uint32_t(area.height);
  return true;
}

bool x11GrabInto(CGDirectDisplayID id, uint8_t *dst, uint32_t width, uint32_t height, size_t bytesPerRow, int shmId,
                 const std::vector<PixelRect> &region) {
  x11::Rect area;
  auto g = grabOf(id, &area);
  if (!g || uint32_t(area.width) != width || uint32_t(area.height) != height) return false;
  std::lock_guard lock(g->m);
  if (!ready(g.get(), area)) return false;
  std::vector<x11::Rect> rects;
  for (const auto &r : region) rects.push_back({r.x, r.y, r.width, r.height});
  return g->grabber->grabInto(dst, bytesPerRow, shmId, rects);
}

void x11ForgetMemory(CGDirectDisplayID id, int shmId) {
  std::shared_ptr<DisplayGrab> g;
  {
    std::lock_guard lock(state->m);
    auto it = state->grabs.find(id);
    if (it == state->grabs.end()) return;
    g = it->second;
  }
  std::lock_guard lock(g->m);
  if (g->grabber) g->grabber->forget(shmId);
}

bool x11Grab(CGDirectDisplayID id, BackendFrame *out) {
  if (!out) return false;
  x11::Rect area;
  auto g = grabOf(id, &area);
  if (!g) return false;
  std::lock_guard lock(g->m);
  if (!ready(g.get(), area)) return false;
  const size_t stride = size_t(area.width) * 4;
  std::vector<x11::Rect> rects;
  bool changed = false;
  g->grabber->takeDamage(&rects, &changed);
  if (g->valid && !g->pixelsStale.empty()) {
    rects.insert(rects.end(), g->pixelsStale.begin(), g->pixelsStale.end());
    changed = true;
  }
  g->pixelsStale.clear();
  // Nothing changed since the previous grab: hand out the previous pixels
  // again rather than asking the server for the same picture.
  if (changed || !g->valid) {
    g->pixels.resize(stride * size_t(area.height));
    // With the previous grab at hand only the changed part is fetched.
    bool ok = g->valid ? g->grabber->grabChanged(g->pixels.data(), stride, rects)
                       : g->grabber->grab(g->pixels.data(), stride);
    if (!ok) {
      g->valid = false;
      return false;
    }
  }
  out->everything = !g->valid;
  out->dirty.clear();
  if (g->valid)
    for (const auto &r : rects) out->dirty.push_back({r.x, r.y, r.width, r.height});
  g->valid = true;
  out->pixels = g->pixels.data();
  out->bytesPerRow = stride;
  out->width = uint32_t(area.width);
  out->height = uint32_t(area.height);
  return true;
}

bool primaryOrigin(int32_t *x, int32_t *y) {
  std::lock_guard lock(state->m);
  if (state->monitors.empty()) return false;
  *x = state->monitors.front().rootX;
  *y = state->monitors.front().rootY;
  return true;
}

bool x11Cursor(BackendCursor *out) {
  if (!out) return false;
  x11::CursorImage img;
  {
    std::lock_guard lock(state->controlMutex);
    if (!x11::fetchCursor(*state->control, &img)) return false;
  }
  int32_t px = 0, py = 0;
  if (!primaryOrigin(&px, &py)) return false;
  out->visible = true;
  out->x = double(img.x) - px;
  out->y = double(img.y) - py;
  out->width = uint32_t(img.width);
  out->height = uint32_t(img.height);
  out->hotX = img.hotX;
  out->hotY = img.hotY;
  out->pixels = std::move(img.pixels);
  out->serial = img.serial;
  return true;
}

// Global display space to root coordinates; false for a point that is no
// number.
bool toRoot(CGPoint p, int32_t *x, int32_t *y) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  int32_t px = 0, py = 0;
  if (!primaryOrigin(&px, &py)) return false;
  *x = int32_t(std::clamp(std::floor(p.x) + px, -1e9, 1e9));
  *y = int32_t(std::clamp(std::floor(p.y) + py, -1e9, 1e9));
  return true;
}

bool x11PostEvent(const EventRecord &e) {
  x11::Injector *in = state->injector.get();
  if (!in) return false;
  int32_t x = 0, y = 0;
  switch (e.type) {
    case kCGEventMouseMoved:
    case kCGEventLeftMouseDragged:
    case kCGEventRightMouseDragged:
    case kCGEventOtherMouseDragged:
      return toRoot(e.location, &x, &y) && in->moveTo(x, y);
    case kCGEventLeftMouseDown:
    case kCGEventLeftMouseUp:
    case kCGEventRightMouseDown:
    case kCGEventRightMouseUp:
    case kCGEventOtherMouseDown:
    case kCGEventOtherMouseUp: {
      bool down = e.type == kCGEventLeftMouseDown || e.type == kCGEventRightMouseDown ||
                  e.type == kCGEventOtherMouseDown;
      int32_t button = e.type == kCGEventLeftMouseDown || e.type == kCGEventLeftMouseUp     ? 0
                       : e.type == kCGEventRightMouseDown || e.type == kCGEventRightMouseUp ? 1
                                                                                            : 2;
      // Other buttons than the middle one have no counterpart here.
      if (button == 2 && e.buttonNumber != kCGMouseButtonCenter) return false;
      // A press happens where the event says, as on macOS.
      return toRoot(e.location, &x, &y) && in->moveTo(x, y) && in->button(button, down);
    }
    case kCGEventScrollWheel: {
      bool ok = true;
      for (int axis = 0; axis < 2; ++axis) {
        int64_t d = e.deltas[axis];
        if (e.scrollUnits == kCGScrollEventUnitLine) d *= x11::WheelAccumulator::kPixelsPerClick;
        if (d) ok = in->wheel(axis, int32_t(std::clamp<int64_t>(d, INT32_MIN, INT32_MAX))) && ok;
      }
      return ok;
    }
    case kCGEventKeyDown:
    case kCGEventKeyUp:
      return in->key(uint16_t(e.keyCode), e.type == kCGEventKeyDown);
    default:
      return false;
  }
}

bool x11ScreenCaptureAllowed() {
  std::lock_guard lock(state->controlMutex);
  Connection &c = *state->control;
  if (c.broken()) return false;
  if (!x11::screenCapturable(c)) return false;
  x11::ErrorTrap trap(c.display());
  XImage *img = XGetImage(c.display(), c.root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
  bool ok = img && trap.sync() == 0;
  if (img) XDestroyImage(img);
  return ok;
}

bool x11AccessibilityTrusted() { return state->injector != nullptr; }

void x11Disconnect() {
  if (!state) return;
  state->listener.reset();
  std::lock_guard lock(state->m);
  state->grabs.clear();
}

}  // namespace

bool x11ServerReachable() {
  const char *name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  std::string why;
  return Connection::open(name, &why) != nullptr;
}

bool connectX11Backend(Backend *out, std::string *why) {
  if (state) {
    if (why) *why = "the X11 back end is already connected";
    return false;
  }
  const char *name = std::getenv("DISPLAY");
  if (!name || !*name) {
    if (why) *why = "DISPLAY is not set";
    return false;
  }
  auto s = std::make_unique<State>();
  s->displayName = name;
  s->control = Connection::open(name, why);
  if (!s->control) return false;
  s->monitors = x11::queryMonitors(*s->control, s->ids);
  if (s->monitors.empty()) {
    if (why) *why = "the X server lists no screen";
    return false;
  }
  std::string noInput;
  s->injector = x11::Injector::open(name, &noInput);
  state = s.release();
  // Started last: its reports read the state.
  std::string noListener;
  state->listener = x11::ReconfigureListener::start(name, state->ids, state->monitors, onMonitorsChanged, &noListener);
  // The listener's thread is joined at exit; the rest of the state stays, as
  // display streams may still run while the process ends.
  std::atexit([] { state->listener.reset(); });

  Backend b;
  b.name = "x11";
  b.displays = x11Displays;
  b.framebuffersInModel = false;
  b.grab = x11Grab;
  b.damage = x11Damage;
  b.grabInto = x11GrabInto;
  b.forgetMemory = x11ForgetMemory;
  b.cursor = x11Cursor;
  b.postEvent = x11PostEvent;
  b.screenCaptureAllowed = x11ScreenCaptureAllowed;
  b.accessibilityTrusted = x11AccessibilityTrusted;
  b.disconnect = x11Disconnect;
  *out = b;
  return true;
}

}  // namespace macplatform
