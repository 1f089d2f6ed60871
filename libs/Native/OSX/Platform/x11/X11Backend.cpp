// The X11 back end: fills every slot of Backend from the pieces of this
// directory (monitors, capture, cursor, input, reconfiguration, virtual
// displays, alerts).
#include "core/Backend.h"
#include "WindowServer/WindowServer.h"
#include "x11/X11Capture.h"
#include "x11/X11Connection.h"
#include "x11/X11Cursor.h"
#include "x11/X11Input.h"
#include "x11/X11Monitors.h"
#include "x11/X11Reconfigure.h"
#include "x11/X11Alert.h"
#include "x11/X11VirtualDisplays.h"

#include <CoreGraphics/CGEvent.h>
#include <MacPlatform/control/Events.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace macplatform {
namespace {

using x11::Connection;

// One display's grabbing: a connection of its own, so that streams of
// different displays grab in parallel.
struct DisplayGrab {
  std::mutex m;  // guards everything below; taken after State::m is released
  std::unique_ptr<Connection> c;
  std::unique_ptr<x11::Grabber> grabber;
  std::vector<uint8_t> pixels;  // the last grab, packed rows of the whole monitor
  x11::Rect whole, area;        // of the last grab: the monitor, and its part inside the root window
  bool valid = false;           // pixels hold a grab of the current area
  // Changes taken by direct reads that `pixels` still lacks.
  std::vector<x11::Rect> pixelsStale;
  bool directValid = false;  // a direct read has taken damage of the current area
};

// The connections to one server, from a connect until that server is lost.
// The back end survives its server: it reconnects when one answers on the
// same DISPLAY again.
struct State {
  std::string displayName;
  x11::MonitorIds ids{kBackendDisplayIdBase};

  std::mutex m;  // guards monitors and grabs (the map, not the entries); first in the back end's lock order
  std::vector<x11::Monitor> monitors;  // empty while no server answers
  std::map<CGDirectDisplayID, std::shared_ptr<DisplayGrab>> grabs;

  std::mutex controlMutex;              // guards control: list, cursor and probe requests
  std::unique_ptr<Connection> control;  // null while no server answers

  std::mutex injectorMutex;  // guards the pointer below (a leaf lock); the injector is thread-safe itself
  std::shared_ptr<x11::Injector> injector;  // null without XTEST or without a server

  // Guards everything below; a leaf lock, taken by the loss hooks from
  // inside Xlib calls.
  std::mutex superMutex;
  std::condition_variable superCv;
  uint64_t generation = 1;  // counts the connects; a loss hook names the one it belongs to
  bool lost = false;        // the connection of the current generation is gone
  bool stopping = false;
  std::thread supervisor;                              // touched only by the connect and the exit
  std::unique_ptr<x11::ReconfigureListener> listener;  // touched only by the supervisor (and the exit after it)

  std::unique_ptr<x11::VirtualDisplays> virtuals;  // made before any thread reads the state, never reset
  // Serialises the model's updates from monitor lists, so that a list read
  // earlier never lands after a later one. Taken before m and controlMutex.
  std::mutex syncMutex;
  // Measured at the first pointer move onto a virtual display: the server
  // keeps the pointer inside its CRTCs. Cleared when the monitors change.
  std::atomic<bool> pointerConfined{false};
};

State *state = nullptr;

std::shared_ptr<x11::Injector> currentInjector() {
  std::lock_guard lock(state->injectorMutex);
  return state->injector;
}

// For the connections of one generation: the server is gone.
std::function<void()> lossHook(uint64_t generation) {
  return [generation] {
    std::lock_guard lock(state->superMutex);
    if (state->generation != generation || state->lost) return;
    state->lost = true;
    state->superCv.notify_all();
  };
}

uint64_t currentGeneration() {
  std::lock_guard lock(state->superMutex);
  return state->generation;
}

// A loss is known from the moment a hook reports it, before the supervisor
// has dropped the connections that have not noticed it themselves.
bool serverLost() {
  std::lock_guard lock(state->superMutex);
  return state->lost;
}

DisplaySpec specOf(const x11::Monitor &m) {
  DisplaySpec s;
  s.id = m.id;
  s.x = m.x;
  s.y = m.y;
  s.width = m.width;
  s.height = m.height;
  s.rotation = m.rotation;
  s.refreshHz = m.refreshHz;
  if (state && state->virtuals)
    if (double hz = state->virtuals->refreshOf(m.name)) s.refreshHz = hz;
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
    if (state->control) list = x11::queryMonitors(*state->control, state->ids);
  }
  std::lock_guard lock(state->m);
  if (!list.empty()) state->monitors = list;
  return specsOf(state->monitors);
}

// The listener's report: the model first (which waits for frames being read
// and marks gone displays removed), then our grabbers of gone displays.
void applyMonitors(const std::vector<x11::Monitor> &now) {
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

void onMonitorsChanged(const std::vector<x11::Monitor> &now) {
  std::lock_guard sync(state->syncMutex);
  state->pointerConfined = false;
  applyMonitors(now);
}

// The model from a list read now: the listener's list may be older than a
// change that a virtual display just made.
void refreshModel() {
  std::lock_guard sync(state->syncMutex);
  std::vector<x11::Monitor> now;
  {
    std::lock_guard lock(state->controlMutex);
    if (state->control) now = x11::queryMonitors(*state->control, state->ids);
  }
  state->pointerConfined = false;
  if (!now.empty()) applyMonitors(now);
}

void onListenerReport(const std::vector<x11::Monitor> &) { refreshModel(); }

// Opens every connection to the server on DISPLAY; false (changing
// nothing) when it does not answer or lists nothing.
bool connectServer(uint64_t generation, std::vector<x11::Monitor> *monitors, std::string *why) {
  auto control = Connection::open(state->displayName.c_str(), why);
  if (!control) return false;
  control->onLost(lossHook(generation));
  // Monitors that a process left behind when it died go before the first list.
  x11::VirtualDisplays::removeLeftovers(*control);
  auto list = x11::queryMonitors(*control, state->ids);
  if (list.empty()) {
    if (why) *why = "the X server lists no screen";
    return false;
  }
  std::string noInput;
  std::shared_ptr<x11::Injector> injector =
      x11::Injector::open(state->displayName.c_str(), &noInput, lossHook(generation));
  {
    std::lock_guard lock(state->controlMutex);
    state->control = std::move(control);
  }
  {
    std::lock_guard lock(state->injectorMutex);
    state->injector = std::move(injector);
  }
  *monitors = std::move(list);
  return true;
}

void startListener(uint64_t generation, std::vector<x11::Monitor> initial) {
  std::string why;
  state->listener = x11::ReconfigureListener::start(state->displayName.c_str(), state->ids, std::move(initial),
                                                    onListenerReport, &why, lossHook(generation));
}

// Everything of a lost server goes: its displays (with their notices; their
// streams stop), then its connections, none of which is used again.
void dropServer() {
  state->listener.reset();
  state->virtuals->serverLost();
  onMonitorsChanged({});
  state->ids.retain({});
  {
    std::lock_guard lock(state->controlMutex);
    state->control.reset();
  }
  std::shared_ptr<x11::Injector> injector;
  {
    std::lock_guard lock(state->injectorMutex);
    injector = std::move(state->injector);
  }
}

// The supervisor: on a loss, drops the server and then tries DISPLAY again,
// waiting longer after each try (up to 2 s), until a server answers or the
// process ends.
void supervise() {
  std::unique_lock lock(state->superMutex);
  for (;;) {
    state->superCv.wait(lock, [] { return state->stopping || state->lost; });
    if (state->stopping) return;
    lock.unlock();
    std::fprintf(stderr, "x11: lost the X server on %s: its displays are gone until it answers again\n",
                 state->displayName.c_str());
    dropServer();
    lock.lock();
    uint64_t generation = ++state->generation;
    state->lost = false;
    auto delay = std::chrono::milliseconds(100);
    for (;;) {
      if (state->superCv.wait_for(lock, delay, [] { return state->stopping; })) return;
      lock.unlock();
      std::vector<x11::Monitor> monitors;
      bool up = connectServer(generation, &monitors, nullptr);
      lock.lock();
      if (up) {
        lock.unlock();
        std::fprintf(stderr, "x11: connected again to the X server on %s\n", state->displayName.c_str());
        onMonitorsChanged(monitors);
        startListener(generation, monitors);
        lock.lock();
        break;
      }
      delay = std::min(delay * 2, std::chrono::milliseconds(2000));
    }
  }
}

// At exit: the supervisor and the listener end, and the injector gives back
// what it holds down or remapped. Display streams may still run while the
// process ends, so the rest of the state stays.
void x11AtExit() {
  {
    std::lock_guard lock(state->superMutex);
    state->stopping = true;
    state->superCv.notify_all();
  }
  if (state->supervisor.joinable()) state->supervisor.join();
  state->listener.reset();
  std::shared_ptr<x11::Injector> injector;
  {
    std::lock_guard lock(state->injectorMutex);
    injector = std::move(state->injector);
  }
}

// The display's grab record, with the monitor and its part inside the root
// window; null for an unknown display.
std::shared_ptr<DisplayGrab> grabOf(CGDirectDisplayID id, x11::Rect *whole, x11::Rect *area) {
  std::lock_guard lock(state->m);
  auto mon =
      std::find_if(state->monitors.begin(), state->monitors.end(), [id](const x11::Monitor &m) { return m.id == id; });
  if (mon == state->monitors.end()) return nullptr;
  *whole = {mon->rootX, mon->rootY, int32_t(mon->width), int32_t(mon->height)};
  // Only what lies inside the root window can be grabbed; the rest of a
  // monitor that reaches past it stays black.
  *area = x11::intersect(*whole, {0, 0, int32_t(mon->rootWidth), int32_t(mon->rootHeight)});
  auto &slot = state->grabs[id];
  if (!slot) slot = std::make_shared<DisplayGrab>();
  return slot;
}

// With g->m held: the connection open and the grabber on `area` (none for
// an empty one); false when the display cannot be grabbed now.
bool ready(DisplayGrab *g, const x11::Rect &whole, const x11::Rect &area, uint64_t generation) {
  if (!g->c) {
    std::string why;
    g->c = Connection::open(state->displayName.c_str(), &why);
    if (!g->c) return false;
    g->c->onLost(lossHook(generation));
  }
  if (g->c->broken()) return false;
  const size_t stride = size_t(whole.width) * 4;
  if (g->whole != whole || g->area != area) {
    g->whole = whole;
    g->area = area;
    g->valid = false;
    g->directValid = false;
    g->pixelsStale.clear();
    if (area != whole || g->pixels.size() != stride * size_t(whole.height)) {
      g->pixels.assign(stride * size_t(whole.height), 0);
      for (size_t i = 3; i < g->pixels.size(); i += 4) g->pixels[i] = 0xFF;  // opaque black
    }
  }
  if (area.empty()) {
    g->grabber.reset();
    return true;
  }
  if (!g->grabber) g->grabber = std::make_unique<x11::Grabber>(*g->c, area);
  if (!g->grabber->format().supported()) {
    x11::screenCapturable(*g->c);  // says why, once
    return false;
  }
  if (g->grabber->area() != area) g->grabber->setArea(area);
  return true;
}

// With g->m held, after ready: grabs into g->pixels.
bool grabPixels(DisplayGrab *g, const x11::Rect &whole, const x11::Rect &area, BackendFrame *out) {
  const size_t stride = size_t(whole.width) * 4;
  std::vector<x11::Rect> rects;
  if (g->grabber) {
    uint8_t *inside = g->pixels.data() + size_t(area.y - whole.y) * stride + size_t(area.x - whole.x) * 4;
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
      // With the previous grab at hand only the changed part is fetched.
      bool ok = g->valid ? g->grabber->grabChanged(inside, stride, rects) : g->grabber->grab(inside, stride);
      if (!ok) {
        g->valid = false;
        return false;
      }
    }
  }
  out->everything = !g->valid;
  out->dirty.clear();
  if (g->valid)
    for (const auto &r : rects)
      out->dirty.push_back({r.x + area.x - whole.x, r.y + area.y - whole.y, r.width, r.height});
  g->valid = true;
  out->pixels = g->pixels.data();
  out->bytesPerRow = stride;
  out->width = uint32_t(whole.width);
  out->height = uint32_t(whole.height);
  return true;
}

bool x11Grab(CGDirectDisplayID id, BackendFrame *out) {
  if (!out) return false;
  x11::Rect whole, area;
  auto g = grabOf(id, &whole, &area);
  if (!g) return false;
  const uint64_t generation = currentGeneration();
  std::lock_guard lock(g->m);
  return ready(g.get(), whole, area, generation) && grabPixels(g.get(), whole, area, out);
}

// A monitor wholly inside the root window is grabbed straight into the
// reader's memory; one that reaches past it is grabbed as x11Grab does.
bool x11Damage(CGDirectDisplayID id, BackendFrame *out) {
  if (!out) return false;
  x11::Rect whole, area;
  auto g = grabOf(id, &whole, &area);
  if (!g) return false;
  const uint64_t generation = currentGeneration();
  std::lock_guard lock(g->m);
  if (!ready(g.get(), whole, area, generation)) return false;
  if (area != whole) return grabPixels(g.get(), whole, area, out);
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
  out->bytesPerRow = size_t(whole.width) * 4;
  out->width = uint32_t(whole.width);
  out->height = uint32_t(whole.height);
  return true;
}

bool x11GrabInto(CGDirectDisplayID id, uint8_t *dst, uint32_t width, uint32_t height, size_t bytesPerRow, int shmId,
                 const std::vector<PixelRect> &region) {
  x11::Rect whole, area;
  auto g = grabOf(id, &whole, &area);
  if (!g || area != whole || uint32_t(area.width) != width || uint32_t(area.height) != height) return false;
  const uint64_t generation = currentGeneration();
  std::lock_guard lock(g->m);
  if (!ready(g.get(), whole, area, generation) || !g->grabber) return false;
  std::vector<x11::Rect> rects;
  for (const auto &r : region) rects.push_back({r.x, r.y, r.width, r.height});
  return g->grabber->grabInto(dst, bytesPerRow, shmId, rects);
}

// Polls the grab connection without holding the grab's lock, so that
// grabs of other streams go on meanwhile. Events another thread reads off
// the socket during the poll are missed until the time runs out: the
// caller then reads at its idle pace, as without DAMAGE.
int x11WaitChange(CGDirectDisplayID id, int wakeFd, uint64_t timeoutNs) {
  x11::Rect whole, area;
  auto g = grabOf(id, &whole, &area);
  if (!g) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNs);
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(g->m);
      if (!g->c || g->c->broken() || !g->grabber) return -1;
      int pending = g->grabber->damagePending();
      if (pending != 0) return pending;
      fd = ConnectionNumber(g->c->display());
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ppoll(fds, wakeFd >= 0 ? 2 : 1, &ts, nullptr);
    if (n < 0 && errno != EINTR) return -1;
    if (n > 0 && (fds[1].revents & POLLIN)) return 1;
    if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
  }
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
    if (!state->control || !x11::fetchCursor(*state->control, &img)) return false;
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

bool x11Pointer(double *x, double *y) {
  int32_t rootX = 0, rootY = 0;
  {
    std::lock_guard lock(state->controlMutex);
    if (!state->control || !x11::queryPointer(*state->control, &rootX, &rootY)) return false;
  }
  int32_t px = 0, py = 0;
  if (!primaryOrigin(&px, &py)) return false;
  *x = double(rootX) - px;
  *y = double(rootY) - py;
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

// A point on one of our virtual displays is reached only where the server
// lets the pointer leave its CRTCs (a monitor without outputs has none);
// otherwise the pointer goes back where it was, rather than stopping at the
// edge of a real screen, and the event counts as not injected.
bool movePointer(x11::Injector &in, int32_t x, int32_t y) {
  x11::VirtualDisplays *v = state->virtuals.get();
  if (!v || !v->contains(x, y)) return in.moveTo(x, y);
  if (state->pointerConfined) return false;
  auto pointerAt = [](int32_t *px, int32_t *py) {
    std::lock_guard lock(state->controlMutex);
    return state->control && x11::queryPointer(*state->control, px, py);
  };
  int32_t fromX = 0, fromY = 0, atX = 0, atY = 0;
  bool known = pointerAt(&fromX, &fromY);
  if (!in.moveTo(x, y)) return false;
  if (pointerAt(&atX, &atY) && atX == x && atY == y) return true;
  state->pointerConfined = true;
  if (known) in.moveTo(fromX, fromY);
  return false;
}

bool x11PostEvent(const EventRecord &e) {
  std::shared_ptr<x11::Injector> in = currentInjector();
  if (!in) return false;
  int32_t x = 0, y = 0;
  switch (e.type) {
    case kCGEventMouseMoved:
    case kCGEventLeftMouseDragged:
    case kCGEventRightMouseDragged:
    case kCGEventOtherMouseDragged: return toRoot(e.location, &x, &y) && movePointer(*in, x, y);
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
      return toRoot(e.location, &x, &y) && movePointer(*in, x, y) && in->button(button, down);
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
    case kCGEventKeyUp: return in->key(uint16_t(e.keyCode), e.type == kCGEventKeyDown);
    default: return false;
  }
}

bool x11ScreenCaptureAllowed() {
  if (serverLost()) return false;
  std::lock_guard lock(state->controlMutex);
  if (!state->control) return false;
  Connection &c = *state->control;
  if (c.broken()) return false;
  if (!x11::screenCapturable(c)) return false;
  x11::ErrorTrap trap(c.display());
  XImage *img = XGetImage(c.display(), c.root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
  bool ok = img && trap.sync() == 0;
  if (img) XDestroyImage(img);
  return ok;
}

bool x11AccessibilityTrusted() {
  if (serverLost()) return false;
  auto in = currentInjector();
  return in && !in->broken();
}

x11::VirtualArea areaOf(const VirtualDisplayRequest &r) {
  x11::VirtualArea a;
  a.width = r.width;
  a.height = r.height;
  a.refreshHz = r.refreshHz;
  auto mm = [](double v) { return std::isfinite(v) && v >= 1 && v < 1e6 ? uint32_t(std::lround(v)) : 0u; };
  a.widthMm = mm(r.widthMm);
  a.heightMm = mm(r.heightMm);
  return a;
}

CGDirectDisplayID x11AddVirtualDisplay(const VirtualDisplayRequest &r) {
  std::string why;
  CGDirectDisplayID id = state->virtuals->add(areaOf(r), &why);
  if (!id) x11::sayOnce("MacPlatform: no virtual display on X11: " + why);
  return id;
}

bool x11ResizeVirtualDisplay(CGDirectDisplayID id, const VirtualDisplayRequest &r) {
  std::string why;
  if (state->virtuals->resize(id, areaOf(r), &why)) return true;
  x11::sayOnce("MacPlatform: virtual display not resized on X11: " + why);
  return false;
}

bool x11RemoveVirtualDisplay(CGDirectDisplayID id) { return state->virtuals->remove(id); }

bool x11ShowAlert(const AlertRequest &request, uint64_t *response) {
  return x11::showAlert(state->displayName.c_str(), request, response);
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
  state = new State;
  state->displayName = name;
  state->virtuals = std::make_unique<x11::VirtualDisplays>(name, state->ids, refreshModel);
  std::vector<x11::Monitor> monitors;
  if (!connectServer(1, &monitors, why)) {
    delete state;
    state = nullptr;
    return false;
  }
  state->monitors = monitors;
  // Started last: their reports read the state.
  startListener(1, std::move(monitors));
  state->supervisor = std::thread(supervise);
  // The X server keeps monitors after their client goes: ours go at exit,
  // after the supervisor and the listener (handlers run in reverse order).
  std::atexit([] { state->virtuals->leave(); });
  std::atexit(x11AtExit);

  Backend b;
  b.name = "x11";
  b.displays = x11Displays;
  b.framebuffersInModel = false;
  b.grab = x11Grab;
  b.damage = x11Damage;
  b.grabInto = x11GrabInto;
  b.waitChange = x11WaitChange;
  b.forgetMemory = x11ForgetMemory;
  b.cursor = x11Cursor;
  b.pointer = x11Pointer;
  b.postEvent = x11PostEvent;
  b.screenCaptureAllowed = x11ScreenCaptureAllowed;
  b.accessibilityTrusted = x11AccessibilityTrusted;
  b.addVirtualDisplay = x11AddVirtualDisplay;
  b.resizeVirtualDisplay = x11ResizeVirtualDisplay;
  b.removeVirtualDisplay = x11RemoveVirtualDisplay;
  b.showAlert = x11ShowAlert;
  *out = b;
  return true;
}

}  // namespace macplatform
