// Display streams: frames of a window-server display, scaled into a pool of
// surfaces and handed to a handler on a dispatch queue.
#include "WindowServer/DisplayRects.h"
#include "CoreGraphics/DisplayStreamInternal.h"
#include "core/Faults.h"
#include "core/Limits.h"
#include "IOSurface/Surface.h"
#include "System/Dispatch.h"
#include "WindowServer/WindowServer.h"

#include <CoreGraphics/CGDisplayStream.h>
#include <CoreVideo/CoreVideo.h>
#include <MacPlatform/control/Displays.h>
#include <darwin/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

extern "C" const CFStringRef kCGDisplayStreamShowCursor = CFSTR("kCGDisplayStreamShowCursor");
extern "C" const CFStringRef kCGDisplayStreamMinimumFrameTime = CFSTR("kCGDisplayStreamMinimumFrameTime");
extern "C" const CFStringRef kCGDisplayStreamQueueDepth = CFSTR("kCGDisplayStreamQueueDepth");

namespace macplatform {
namespace {

constexpr size_t kDefaultQueueDepth = 3;
// Made at the first start: what a reader that keeps the latest frame needs,
// that one and one to draw into. Making a surface in the frame path costs
// its pages (over 10 ms for 8 MB on a busy machine) in front of the change
// that needed it.
constexpr size_t kStartSurfaces = 2;
constexpr int32_t kMaxQueueDepth = 8;

std::atomic<bool> g_manual{false};

class Update final : public Object {
 public:
  Update() : Object("CGDisplayStreamUpdate") {}
  std::vector<CGRect> rects;
};

struct PoolSurface {
  Surface *surface = nullptr;    // one reference owned
  bool inFlight = false;         // handed to an invocation that has not returned
  bool staleAll = true;          // never drawn, or the whole picture changed since
  std::vector<PixelRect> stale;  // output rectangles changed since it was drawn
  uint64_t frames = 0;
  uint64_t drawnAt = 0;  // frame sequence of its last drawing; 0 never
};

// Invocations of one stream, queued and finished. Guards its counts; a leaf
// lock.
struct Flight {
  std::mutex m;
  std::condition_variable cv;
  uint64_t queued = 0, done = 0;
};

struct StreamCore {
  CGDirectDisplayID display = 0;
  size_t outW = 0, outH = 0;
  bool showCursor = true;
  double minimumFrameTime = 0;  // seconds
  // Surfaces the pool may grow to, one at a time, while every one is in use.
  size_t queueDepth = kDefaultQueueDepth;
  dispatch_queue_t queue = nullptr;  // one reference owned
  CGDisplayStreamFrameAvailableHandler handler;
  CGDisplayStreamRef ref = nullptr;  // identity for introspection only

  // Guards everything below up to the flight counters. Lock order: this,
  // then the window server's locks; never held while the handler runs.
  std::mutex m;
  std::condition_variable tick;
  bool alive = true;  // the CF object exists
  bool running = false;
  // Each ticker runs while this still has the value it was started with, so a
  // start that follows a stop at once never revives the old ticker.
  uint64_t tickerGeneration = 0;
  std::thread ticker;
  // Readable when the ticker should look at the state again (a stop, a
  // change of frame mode) while it waits for the screen to change.
  int wakeFd = -1;
  uint64_t sub = 0;
  bool first = true;
  // Changes not yet delivered, in output pixels (frames that were dropped).
  bool pendingAll = false;
  std::vector<PixelRect> pending;
  PixelRect lastCursor;
  uint64_t lastCursorSerial = 0;
  // kStartSurfaces made at the first start; grows only when a frame finds
  // none free, up to queueDepth; never shrinks.
  std::vector<PoolSurface> pool;
  // The pool is display-sized shared memory that the back end grabs into.
  // Chosen at the first start, with the pool.
  bool direct = false;
  std::vector<uint32_t> xmap, ymap;
  uint32_t mapW = 0, mapH = 0;
  uint64_t starts = 0, stops = 0, delivered = 0, idle = 0, dropped = 0;
  uint64_t sequence = 0;

  // Outlives the core, so that an invocation counts itself done only after
  // it has let go of the core (and, when it was the last holder, after the
  // core's surfaces and handler are gone).
  std::shared_ptr<Flight> flight = std::make_shared<Flight>();

  ~StreamCore() {
    for (auto &p : pool) {
      if (!p.surface) continue;
      if (direct) WindowServer::instance().forgetMemory(display, p.surface->shmId());
      p.surface->release();
    }
    dispatch_release(queue);
    if (wakeFd >= 0) close(wakeFd);
  }
};

// Every core there is (streams, and cores that outlive their stream while
// invocations are pending), and the invocation counts of each, which live
// on while a core is being torn down. Guards both lists; taken before a
// core's lock.
struct Registry {
  std::mutex m;
  std::vector<std::weak_ptr<StreamCore>> cores;
  std::vector<std::weak_ptr<Flight>> flights;
};

// Until every invocation queued so far has returned, or the deadline.
bool waitFlight(Flight &f, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(f.m);
  uint64_t target = f.queued;
  return f.cv.wait_until(lock, deadline, [&] { return f.done >= target; });
}

Registry &registry() {
  static Registry *r = new Registry;
  return *r;
}

std::vector<std::shared_ptr<StreamCore>> allCores() {
  std::vector<std::shared_ptr<StreamCore>> out;
  auto &r = registry();
  std::lock_guard lock(r.m);
  for (auto &w : r.cores)
    if (auto c = w.lock()) out.push_back(std::move(c));
  return out;
}

class DisplayStream final : public Object {
 public:
  explicit DisplayStream(std::shared_ptr<StreamCore> c) : Object("CGDisplayStream"), core(std::move(c)) {
    core->ref = toRef<CGDisplayStreamRef>(this);
    auto &r = registry();
    std::lock_guard lock(r.m);
    std::erase_if(r.cores, [](const auto &w) { return w.expired(); });
    std::erase_if(r.flights, [](const auto &w) { return w.expired(); });
    r.cores.push_back(core);
    r.flights.push_back(core->flight);
  }
  ~DisplayStream() override;

  std::shared_ptr<StreamCore> core;
};

std::shared_ptr<StreamCore> coreOf(CGDisplayStreamRef ref) {
  auto *s = as<DisplayStream>(ref);
  return s ? s->core : nullptr;
}

void invoke(const std::shared_ptr<StreamCore> &core, CGDisplayStreamFrameStatus status, uint64_t time, Surface *surface,
            Update *update, int poolIndex) {
  std::shared_ptr<Flight> flight = core->flight;
  {
    std::lock_guard lock(flight->m);
    ++flight->queued;
  }
  dispatch_async(core->queue, [held = core, flight, status, time, surface, update, poolIndex]() mutable {
    try {
      held->handler(status, time, surface ? surface->ref() : nullptr,
                    update ? toRef<CGDisplayStreamUpdateRef>(update) : nullptr);
    } catch (...) {
      // A throwing handler loses its frame, not the stream.
    }
    if (poolIndex >= 0) {
      std::lock_guard lock(held->m);
      held->pool[size_t(poolIndex)].inFlight = false;
    }
    if (update) update->release();
    if (surface) surface->release();
    held.reset();
    std::lock_guard lock(flight->m);
    ++flight->done;
    flight->cv.notify_all();
  });
}

uint64_t now() { return clock_gettime_nsec_np(CLOCK_UPTIME_RAW); }

// With c.m held.
void wake(StreamCore &c) {
  c.tick.notify_all();
  if (c.wakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(c.wakeFd, &one, sizeof one);
  }
}

void drainWake(int fd) {
  if (fd < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
}

// Output rectangle covering every output pixel whose source lies in r.
PixelRect toOutput(const StreamCore &c, PixelRect r, uint32_t srcW, uint32_t srcH) {
  if (srcW == c.outW && srcH == c.outH) return r;
  int64_t x0 = int64_t(r.x) * int64_t(c.outW) / srcW;
  int64_t y0 = int64_t(r.y) * int64_t(c.outH) / srcH;
  int64_t x1 = (int64_t(r.x + r.width) * int64_t(c.outW) + srcW - 1) / srcW;
  int64_t y1 = (int64_t(r.y + r.height) * int64_t(c.outH) + srcH - 1) / srcH;
  x0 = std::max<int64_t>(0, x0);
  y0 = std::max<int64_t>(0, y0);
  x1 = std::min<int64_t>(int64_t(c.outW), x1);
  y1 = std::min<int64_t>(int64_t(c.outH), y1);
  if (x1 <= x0 || y1 <= y0) return {};
  return {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

// Nearest-pixel scaling, sampling at pixel centres.
void ensureMaps(StreamCore &c, uint32_t srcW, uint32_t srcH) {
  if (c.mapW == srcW && c.mapH == srcH) return;
  c.xmap.resize(c.outW);
  c.ymap.resize(c.outH);
  for (size_t x = 0; x < c.outW; ++x)
    c.xmap[x] = uint32_t(std::min<uint64_t>(srcW - 1, (2 * uint64_t(x) + 1) * srcW / (2 * uint64_t(c.outW))));
  for (size_t y = 0; y < c.outH; ++y)
    c.ymap[y] = uint32_t(std::min<uint64_t>(srcH - 1, (2 * uint64_t(y) + 1) * srcH / (2 * uint64_t(c.outH))));
  c.mapW = srcW;
  c.mapH = srcH;
}

void copyRect(const StreamCore &c, const FrameView &v, Surface &s, PixelRect r) {
  uint8_t *dst = s.data();
  size_t stride = s.bytesPerRow();
  if (v.width == c.outW && v.height == c.outH) {
    for (int32_t y = r.y; y < r.y + r.height; ++y)
      std::memcpy(dst + size_t(y) * stride + size_t(r.x) * 4, v.pixels + size_t(y) * v.bytesPerRow + size_t(r.x) * 4,
                  size_t(r.width) * 4);
    return;
  }
  for (int32_t y = r.y; y < r.y + r.height; ++y) {
    auto *out = reinterpret_cast<uint32_t *>(dst + size_t(y) * stride);
    auto *in = reinterpret_cast<const uint32_t *>(v.pixels + size_t(c.ymap[size_t(y)]) * v.bytesPerRow);
    for (int32_t x = r.x; x < r.x + r.width; ++x) out[x] = in[c.xmap[size_t(x)]];
  }
}

// Premultiplied source over the surface's pixels.
void drawCursor(Surface &s, const BackendCursor &cur, int32_t ox, int32_t oy, PixelRect clipped) {
  for (int32_t y = clipped.y; y < clipped.y + clipped.height; ++y) {
    auto *out = reinterpret_cast<uint32_t *>(s.data() + size_t(y) * s.bytesPerRow());
    const uint32_t *in = cur.pixels.data() + size_t(y - oy) * cur.width;
    for (int32_t x = clipped.x; x < clipped.x + clipped.width; ++x) {
      uint32_t src = in[x - ox], a = src >> 24;
      if (a == 255) {
        out[x] = src;
      } else if (a) {
        uint32_t d = out[x], res = 0;
        for (int shift = 0; shift < 32; shift += 8) {
          uint32_t sc = (src >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
          res |= std::min<uint32_t>(255, sc + dc * (255 - a) / 255) << shift;
        }
        out[x] = res;
      }
    }
  }
}

// Where the cursor lands on the output, clipped to it; an empty rectangle
// when it is not drawn.
struct CursorPlacement {
  PixelRect rect;
  int32_t x = 0, y = 0;
};

CursorPlacement placeCursor(const StreamCore &c, const BackendCursor &cur, const std::optional<DisplayInfo> &info,
                            const FrameView &v) {
  CursorPlacement out;
  if (c.showCursor && cur.visible && info && !cur.pixels.empty() &&
      cur.pixels.size() >= size_t(cur.width) * cur.height) {
    double lx = (cur.x - info->x) * double(c.outW) / v.width, ly = (cur.y - info->y) * double(c.outH) / v.height;
    if (lx > -65536 && lx < 65536 && ly > -65536 && ly < 65536) {
      out.x = int32_t(lx) - cur.hotX;
      out.y = int32_t(ly) - cur.hotY;
      out.rect = clip({out.x, out.y, int32_t(cur.width), int32_t(cur.height)}, uint32_t(c.outW), uint32_t(c.outH));
    }
  }
  return out;
}

// Called while a frame is read (the display's pixels locked): the memory
// only. A back end attaches a shared segment at its first grab into it.
Surface *makeSurface(const StreamCore &c) {
  if (c.direct) return Surface::createShared(c.outW, c.outH);
  return Surface::create(c.outW, c.outH, (c.outW * 4 + 63) / 64 * 64);
}

// The free surface drawn longest ago, so that a consumer that has just
// been handed one without pinning it yet keeps its pixels a while. -1 when
// every surface is in use.
int freeSurface(const StreamCore &c) {
  int index = -1;
  for (size_t i = 0; i < c.pool.size(); ++i) {
    auto &p = c.pool[i];
    if (p.inFlight || p.surface->useCount() != 0) continue;
    if (index < 0 || p.drawnAt < c.pool[size_t(index)].drawnAt) index = int(i);
  }
  return index;
}

// Brings the slot's surface up to date with the frame (what changed since
// its own last drawing, and the cursor) and marks the changes stale in the
// other surfaces.
// False when the back end could not fill the surface (nothing else changed).
bool paint(StreamCore &c, PoolSurface &slot, const FrameView &v, const BackendCursor &cur,
           const CursorPlacement &cursor, bool all, const std::vector<PixelRect> &rects) {
  PixelRect whole{0, 0, int32_t(c.outW), int32_t(c.outH)};
  std::vector<PixelRect> region;
  if (all || slot.staleAll) {
    region.push_back(whole);
  } else {
    region = slot.stale;
    for (const auto &r : rects) addRect(region, r);
  }
  Surface &s = *slot.surface;
  s.beginWrite();
  if (v.fill) {
    if (v.width != c.outW || v.height != c.outH || !v.fill(s.data(), s.bytesPerRow(), s.shmId(), region)) {
      s.endWrite();
      slot.staleAll = true;
      return false;
    }
  } else {
    for (const auto &r : region) copyRect(c, v, s, r);
  }
  if (!cursor.rect.empty()) drawCursor(s, cur, cursor.x, cursor.y, cursor.rect);
  s.endWrite();
  slot.staleAll = false;
  slot.stale.clear();
  addRect(slot.stale, cursor.rect);
  ++slot.frames;
  slot.drawnAt = ++c.sequence;
  for (auto &other : c.pool) {
    if (&other == &slot) continue;
    if (all) {
      other.staleAll = true;
      other.stale.clear();
    } else {
      for (const auto &r : rects) addRect(other.stale, r);
    }
  }
  return true;
}

enum class Outcome { Idle, Dropped, Drawn, Failed };

// One read frame: nothing changed (Idle), no free surface (Dropped, the
// changes kept for the next frame), drawn into c.pool[*index] with the
// update to deliver, or not filled by the back end (Failed, the changes kept).
Outcome drawFrame(StreamCore &c, const FrameView &v, const BackendCursor &cur, const std::optional<DisplayInfo> &info,
                  int *index, Update **update) {
  ensureMaps(c, v.width, v.height);
  bool all = c.first || c.pendingAll || v.everything;
  std::vector<PixelRect> rects = c.pending;
  if (!all)
    for (const auto &r : *v.dirty) addRect(rects, toOutput(c, r, v.width, v.height));

  CursorPlacement cursor = placeCursor(c, cur, info, v);
  if (cursor.rect != c.lastCursor || (!cursor.rect.empty() && cur.serial != c.lastCursorSerial)) {
    addRect(rects, c.lastCursor);
    addRect(rects, cursor.rect);
  }
  if (!all && rects.empty()) return Outcome::Idle;

  *index = freeSurface(c);
  // Every surface in use and room to grow: one more, rather than a drop. It
  // has never been drawn, so it is painted whole. One that cannot be made
  // is a drop like any other.
  if (*index < 0 && c.pool.size() < c.queueDepth) {
    PoolSurface more;
    more.surface = makeSurface(c);
    if (more.surface) {
      c.pool.push_back(std::move(more));
      *index = int(c.pool.size() - 1);
    }
  }
  if (*index < 0) {
    c.pendingAll = all;
    c.pending = std::move(rects);
    return Outcome::Dropped;
  }
  PoolSurface &slot = c.pool[size_t(*index)];
  if (!paint(c, slot, v, cur, cursor, all, rects)) {
    c.pendingAll = all;
    c.pending = std::move(rects);
    return Outcome::Failed;
  }
  c.lastCursor = cursor.rect;
  c.lastCursorSerial = cur.serial;
  c.first = false;
  c.pendingAll = false;
  c.pending.clear();
  *update = new Update;
  if (all) rects.assign(1, PixelRect{0, 0, int32_t(c.outW), int32_t(c.outH)});
  for (const auto &r : rects)
    (*update)->rects.push_back(CGRect{{double(r.x), double(r.y)}, {double(r.width), double(r.height)}});
  slot.inFlight = true;
  return Outcome::Drawn;
}

// One frame of a running stream: a complete frame, an idle invocation, or a
// drop when every surface is in use. False when nothing could be read.
bool produce(const std::shared_ptr<StreamCore> &core, bool realTime, Outcome *result = nullptr) {
  StreamCore &c = *core;
  std::unique_lock lock(c.m);
  if (!c.running) return false;
  auto &ws = WindowServer::instance();
  auto info = ws.display(c.display);
  BackendCursor cur;
  if (c.showCursor) cur = ws.cursor();

  Outcome outcome = Outcome::Idle;
  int index = -1;
  Update *update = nullptr;
  // Straight into the surfaces while they have the display's size.
  const bool direct = c.direct && info && info->width == c.outW && info->height == c.outH;
  auto read = [&](const FrameView &v) { outcome = drawFrame(c, v, cur, info, &index, &update); };
  bool ok = direct ? ws.readFrameDirect(c.sub, realTime, read) : ws.readFrame(c.sub, realTime, read);
  if (result) *result = ok ? outcome : Outcome::Failed;
  if (!ok || outcome == Outcome::Failed) return false;
  switch (outcome) {
    case Outcome::Idle:
      ++c.idle;
      invoke(core, kCGDisplayStreamFrameStatusFrameIdle, now(), nullptr, nullptr, -1);
      break;
    case Outcome::Dropped: ++c.dropped; break;
    case Outcome::Failed: break;
    case Outcome::Drawn: {
      ++c.delivered;
      Surface *s = c.pool[size_t(index)].surface;
      s->retain();
      invoke(core, kCGDisplayStreamFrameStatusFrameComplete, now(), s, update, index);
      break;
    }
  }
  return true;
}

double refreshOf(CGDirectDisplayID id) {
  auto info = WindowServer::instance().display(id);
  return info && info->refreshHz > 0 ? std::min(info->refreshHz, 1000.0) : 60.0;
}

// Grabs never come closer together than this share of the period.
constexpr double kGrabGap = 1.0;

// Waits on the stream's lock until `until` (while frames are stepped by
// hand, until they are not). False once this ticker is to end.
bool hold(StreamCore &c, uint64_t generation, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(c.m);
  for (;;) {
    if (c.tickerGeneration != generation) return false;
    if (g_manual)
      c.tick.wait(lock);
    else if (std::chrono::steady_clock::now() < until)
      c.tick.wait_until(lock, until);
    else
      return true;
  }
}

// A frame as soon as the screen changes, no sooner than the gap after the
// previous one, and an idle frame each period in which nothing changed.
// Where the back end cannot tell when the screen changes, one frame each
// period.
void tickerLoop(std::shared_ptr<StreamCore> core, uint64_t generation) {
  using clock = std::chrono::steady_clock;
  auto &ws = WindowServer::instance();
  clock::time_point next = clock::now(), lastDrawn{}, lastRead{};
  for (;;) {
    // The display's rate, or the stream's minimum frame time when longer.
    const double seconds = std::max(1.0 / refreshOf(core->display), core->minimumFrameTime);
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    const auto gap = std::chrono::duration_cast<clock::duration>(period * kGrabGap);
    // A read that found nothing cost little: the next may come sooner.
    if (!hold(*core, generation, std::max(lastDrawn + gap, lastRead + period / 4))) return;
    auto t = clock::now();
    if (t < next) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - t).count();
      const int changed = ws.waitChange(core->display, core->wakeFd, uint64_t(left));
      drainWake(core->wakeFd);
      if (changed < 0) {
        if (!hold(*core, generation, next)) return;
      } else {
        std::lock_guard lock(core->m);
        if (core->tickerGeneration != generation) return;
        if (g_manual) continue;
      }
    }
    t = clock::now();
    const bool onTime = t >= next;
    Outcome outcome = Outcome::Failed;
    produce(core, true, &outcome);
    lastRead = t;
    if (outcome == Outcome::Drawn) lastDrawn = t;
    // On the schedule while nothing wakes the ticker early; one period
    // after a change otherwise. After a stall at the rate again rather
    // than catching up.
    next = onTime ? next + period : t + period;
    if (next + period < clock::now()) next = clock::now() + period;
  }
}

CGError startCore(const std::shared_ptr<StreamCore> &core) {
  StreamCore &c = *core;
  std::lock_guard lock(c.m);
  if (c.running) return kCGErrorSuccess;
  uint64_t sub = WindowServer::instance().subscribe(c.display);
  if (!sub) return kCGErrorInvalidConnection;
  if (c.pool.empty()) {
    // A display the back end grabs into memory of ours, at its own size:
    // shared memory with the server, in its row layout. Elsewhere rows
    // padded to 64 bytes, as display hardware likes them.
    auto info = WindowServer::instance().display(c.display);
    c.direct = info && info->width == c.outW && info->height == c.outH &&
               WindowServer::instance().directGrabs(c.display);
    std::vector<PoolSurface> pool(std::min(kStartSurfaces, c.queueDepth));
    for (auto &p : pool) {
      p.surface = makeSurface(c);
      if (!p.surface) {
        for (auto &q : pool)
          if (q.surface) q.surface->release();
        WindowServer::instance().unsubscribe(sub);
        return kCGErrorNoneAvailable;
      }
    }
    c.pool = std::move(pool);
  }
  c.sub = sub;
  c.running = true;
  c.first = true;
  c.pendingAll = false;
  c.pending.clear();
  c.lastCursor = {};
  for (auto &p : c.pool) p.staleAll = true;
  ++c.starts;
  try {
    c.ticker = std::thread(tickerLoop, core, ++c.tickerGeneration);
  } catch (const std::exception &) {
    c.running = false;
    --c.starts;
    c.sub = 0;
    WindowServer::instance().unsubscribe(sub);
    return kCGErrorCannotComplete;
  }
  return kCGErrorSuccess;
}

void stopCore(const std::shared_ptr<StreamCore> &core) {
  StreamCore &c = *core;
  std::thread ticker;
  uint64_t sub = 0;
  {
    std::lock_guard lock(c.m);
    if (!c.running) return;
    c.running = false;
    ++c.tickerGeneration;
    wake(c);
    ticker = std::move(c.ticker);
    sub = c.sub;
    c.sub = 0;
    ++c.stops;
    invoke(core, kCGDisplayStreamFrameStatusStopped, now(), nullptr, nullptr, -1);
  }
  if (ticker.joinable()) {
    if (ticker.get_id() == std::this_thread::get_id())
      ticker.detach();
    else
      ticker.join();
  }
  WindowServer::instance().unsubscribe(sub);
}

DisplayStream::~DisplayStream() {
  stopCore(core);
  std::lock_guard lock(core->m);
  core->alive = false;
}

void resetStreams() { g_manual = false; }

const bool g_resetRegistered = [] {
  registerResetHook(resetStreams);
  return true;
}();

}  // namespace

void stopStreamsOfDisplays(const std::vector<CGDirectDisplayID> &displays) {
  // The handlers hear of the stop before anyone hears that the display
  // went: a reader told of the removal finds its streams stopped. Not on a
  // stream's own queue, which would wait for itself; bounded, for a handler
  // that never returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<std::shared_ptr<Flight>> stopped;
  for (auto &core : allCores())
    if (std::find(displays.begin(), displays.end(), core->display) != displays.end()) {
      stopCore(core);
      if (!runsOnQueue(core->queue)) stopped.push_back(core->flight);
    }
  for (auto &f : stopped) waitFlight(*f, deadline);
}

}  // namespace macplatform

using namespace macplatform;

CGDisplayStreamRef CGDisplayStreamCreateWithDispatchQueue(CGDirectDisplayID display, size_t outputWidth,
                                                          size_t outputHeight, int32_t pixelFormat,
                                                          CFDictionaryRef properties, dispatch_queue_t queue,
                                                          CGDisplayStreamFrameAvailableHandler handler) {
  int32_t status = 0;
  if (injectedFailure("CGDisplayStreamCreateWithDispatchQueue", &status)) return nullptr;
  if (outputWidth == 0 || outputHeight == 0 || outputWidth > kMaxSide || outputHeight > kMaxSide) return nullptr;
  if (pixelFormat != kCVPixelFormatType_32BGRA || !queue || !handler) return nullptr;
  if (properties && CFGetTypeID(properties) != CFDictionaryGetTypeID()) return nullptr;
  if (!WindowServer::instance().display(display)) return nullptr;
  auto core = std::make_shared<StreamCore>();
  core->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  core->display = display;
  core->outW = outputWidth;
  core->outH = outputHeight;
  if (properties) {
    const void *v = CFDictionaryGetValue(properties, kCGDisplayStreamShowCursor);
    if (v && CFGetTypeID(v) == CFBooleanGetTypeID()) core->showCursor = CFBooleanGetValue(static_cast<CFBooleanRef>(v));
    const void *t = CFDictionaryGetValue(properties, kCGDisplayStreamMinimumFrameTime);
    double seconds = 0;
    if (t && CFGetTypeID(t) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(t), kCFNumberDoubleType, &seconds) && std::isfinite(seconds))
      core->minimumFrameTime = std::clamp(seconds, 0.0, 1.0);
    const void *q = CFDictionaryGetValue(properties, kCGDisplayStreamQueueDepth);
    int32_t depth = 0;
    if (q && CFGetTypeID(q) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(q), kCFNumberSInt32Type, &depth))
      core->queueDepth = size_t(std::clamp(depth, 1, kMaxQueueDepth));
  }
  dispatch_retain(queue);
  core->queue = queue;
  core->handler = std::move(handler);
  return toRef<CGDisplayStreamRef>(new DisplayStream(std::move(core)));
}

extern "C" CGError CGDisplayStreamStart(CGDisplayStreamRef displayStream) {
  int32_t status = 0;
  if (injectedFailure("CGDisplayStreamStart", &status)) return status;
  auto core = coreOf(displayStream);
  if (!core) return kCGErrorIllegalArgument;
  return startCore(core);
}

extern "C" CGError CGDisplayStreamStop(CGDisplayStreamRef displayStream) {
  int32_t status = 0;
  if (injectedFailure("CGDisplayStreamStop", &status)) return status;
  auto core = coreOf(displayStream);
  if (!core) return kCGErrorIllegalArgument;
  stopCore(core);
  return kCGErrorSuccess;
}

extern "C" const CGRect *CGDisplayStreamUpdateGetRects(CGDisplayStreamUpdateRef updateRef,
                                                       CGDisplayStreamUpdateRectType rectType, size_t *rectCount) {
  if (!rectCount) return nullptr;
  *rectCount = 0;
  auto *update = as<Update>(updateRef);
  if (!update || rectType == kCGDisplayStreamUpdateMovedRects || rectType < 0 ||
      rectType > kCGDisplayStreamUpdateReducedDirtyRects || update->rects.empty())
    return nullptr;
  *rectCount = update->rects.size();
  return update->rects.data();
}

namespace macplatform::control {

void setFrameMode(FrameMode mode) {
  g_manual = mode == FrameMode::Manual;
  for (auto &core : allCores()) {
    std::lock_guard lock(core->m);
    wake(*core);
  }
}

FrameMode frameMode() { return g_manual ? FrameMode::Manual : FrameMode::RealTime; }

size_t stepFrames() {
  WindowServer::instance().advanceAnimation();
  size_t n = 0;
  for (auto &core : allCores())
    if (produce(core, false)) ++n;
  return n;
}

bool stepStream(CGDisplayStreamRef stream) {
  auto core = coreOf(stream);
  return core && produce(core, false);
}

bool deliverFrame(CGDisplayStreamRef stream, CGDisplayStreamFrameStatus status, IOSurfaceRef surface,
                  const std::vector<CGRect> &dirtyRects, bool withUpdate, uint64_t displayTime) {
  auto core = coreOf(stream);
  if (!core) return false;
  Surface *s = Surface::from(surface);
  if (s) s->retain();
  Update *update = nullptr;
  if (withUpdate) {
    update = new Update;
    update->rects = dirtyRects;
  }
  invoke(core, status, displayTime, s, update, -1);
  return true;
}

namespace {
StreamInfo infoOf(StreamCore &c) {
  std::lock_guard lock(c.m);
  StreamInfo info{};
  info.stream = c.ref;
  info.display = c.display;
  info.outputWidth = c.outW;
  info.outputHeight = c.outH;
  info.running = c.running;
  info.showCursor = c.showCursor;
  for (auto &p : c.pool) info.pool.push_back({p.surface->ref(), p.surface->useCount(), p.frames});
  info.starts = c.starts;
  info.stops = c.stops;
  info.delivered = c.delivered;
  info.idle = c.idle;
  info.dropped = c.dropped;
  std::lock_guard flight(c.flight->m);
  info.invocations = c.flight->done;
  return info;
}
}  // namespace

bool waitForStream(CGDisplayStreamRef stream, int timeoutMs) {
  auto core = coreOf(stream);
  return core && waitFlight(*core->flight,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0)));
}

bool waitForAllStreams(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  // By the counts rather than the cores: a core whose last invocation is
  // tearing it down can no longer be reached, but its counts can.
  std::vector<std::shared_ptr<Flight>> flights;
  {
    auto &r = registry();
    std::lock_guard lock(r.m);
    for (auto &w : r.flights)
      if (auto f = w.lock()) flights.push_back(std::move(f));
  }
  bool ok = true;
  for (auto &f : flights) ok = waitFlight(*f, deadline) && ok;
  return ok;
}

std::vector<StreamInfo> streams(CGDirectDisplayID display) {
  std::vector<StreamInfo> out;
  for (auto &core : allCores()) {
    {
      std::lock_guard lock(core->m);
      if (!core->alive || (display && core->display != display)) continue;
    }
    out.push_back(infoOf(*core));
  }
  return out;
}

bool streamInfo(CGDisplayStreamRef stream, StreamInfo *out) {
  auto core = coreOf(stream);
  if (!core || !out) return false;
  *out = infoOf(*core);
  return true;
}

}  // namespace macplatform::control
