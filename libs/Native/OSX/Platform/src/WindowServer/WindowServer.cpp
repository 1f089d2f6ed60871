// The window server model: the registry of displays and their pixels.
#include "WindowServer/WindowServer.h"

#include "CoreGraphics/DisplayStreamInternal.h"
#include "WindowServer/Desktop.h"
#include "WindowServer/DisplayRects.h"
#include "WindowServer/Notifier.h"
#include "core/Faults.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

namespace macplatform {
namespace {

constexpr uint32_t kMaxSide = 16384;

bool sizeOk(uint32_t w, uint32_t h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide; }

// The whole desktop picture of a size. The last size made is kept: resets
// and re-modes make the same picture again and again.
std::vector<uint8_t> desktopPicture(uint32_t w, uint32_t h) {
  static std::mutex m;  // guards the cache below; a leaf lock
  static std::vector<uint8_t> cached;
  static uint32_t cachedW = 0, cachedH = 0;
  std::lock_guard lock(m);
  if (cachedW != w || cachedH != h) {
    cached.assign(size_t(w) * h * 4, 0);
    sim::paintDesktop(cached.data(), size_t(w) * 4, w, h, {0, 0, int32_t(w), int32_t(h)});
    cachedW = w;
    cachedH = h;
  }
  return cached;
}

struct SubState {
  bool everything = true;
  std::vector<PixelRect> dirty;
};

struct Display {
  DisplayInfo info;  // guarded by Impl::m
  // Guards everything below. Taken after Impl::m, never before it.
  std::mutex pixelMutex;
  bool removed = false;
  bool modelPixels = false;  // the model keeps the pixels (not a back end's display)
  // Packed BGRA, fbWidth * 4 per row. Made at the first use: until then the
  // display shows the desktop picture, and an untouched display costs no
  // memory.
  std::vector<uint8_t> fb;
  uint32_t fbWidth = 0, fbHeight = 0;
  bool animated = false;
  uint64_t animStep = 0;
  std::chrono::steady_clock::time_point animBase = std::chrono::steady_clock::now();
  double animHz = 60;
  std::map<uint64_t, SubState> subs;

  void markDirty(PixelRect r) {
    r = sim::clip(r, fbWidth ? fbWidth : info.width, fbHeight ? fbHeight : info.height);
    if (r.empty()) return;
    for (auto &[token, s] : subs)
      if (!s.everything) addRect(s.dirty, r);
  }
  void allDirty() {
    for (auto &[token, s] : subs) {
      s.everything = true;
      s.dirty.clear();
    }
  }
  void allocate(uint32_t w, uint32_t h) {
    fbWidth = w;
    fbHeight = h;
    fb.clear();
    fb.shrink_to_fit();
  }
  void ensurePixels() {
    if (!modelPixels || !fb.empty()) return;
    fb = desktopPicture(fbWidth, fbHeight);
    if (animated)
      sim::fill(fb.data(), size_t(fbWidth) * 4, fbWidth, fbHeight, sim::blockRect(fbWidth, fbHeight, animStep),
                sim::blockColour(animStep));
  }
  void stepTo(uint64_t step) {
    if (!animated || step <= animStep) return;
    if (fb.empty()) {
      // Nobody has seen the pixels yet; they are made at the step reached.
      animStep = step;
      return;
    }
    PixelRect old = sim::blockRect(fbWidth, fbHeight, animStep);
    PixelRect now = sim::blockRect(fbWidth, fbHeight, step);
    sim::paintDesktop(fb.data(), size_t(fbWidth) * 4, fbWidth, fbHeight, old);
    sim::fill(fb.data(), size_t(fbWidth) * 4, fbWidth, fbHeight, now, sim::blockColour(step));
    animStep = step;
    markDirty(old);
    markDirty(now);
  }
};

std::atomic<bool> g_failedListWritesCount{false};
std::atomic<CGDirectDisplayID> g_nextId{2};

}  // namespace

struct WindowServer::Impl {
  const Backend *be = nullptr;

  // Guards displays, mainId and subs. Lock order: a stream's lock, then
  // this, then a display's pixelMutex.
  mutable std::mutex m;
  std::vector<std::shared_ptr<Display>> displays;  // order of addition
  CGDirectDisplayID mainId = 0;
  std::map<uint64_t, std::shared_ptr<Display>> subs;
  uint64_t nextSub = 1;
  std::atomic<bool> animationOn{true};

  Notifier notifier;

  std::shared_ptr<Display> find(CGDirectDisplayID id) const {
    for (const auto &d : displays)
      if (d->info.id == id) return d;
    return nullptr;
  }

  // Adds without notice; returns the display or nullptr.
  std::shared_ptr<Display> insert(const DisplaySpec &spec, DisplayKind kind, std::vector<Notice> *notices) {
    auto d = std::make_shared<Display>();
    d->info.DisplaySpec::operator=(spec);
    if (d->info.refreshHz <= 0) d->info.refreshHz = 60;
    d->info.kind = kind;
    d->animHz = d->info.refreshHz;
    d->modelPixels = kind != DisplayKind::Backend;
    if (d->modelPixels) d->allocate(spec.width, spec.height);
    if (find(spec.id)) return nullptr;
    displays.push_back(d);
    CGDisplayChangeSummaryFlags flags = kCGDisplayAddFlag | kCGDisplayEnabledFlag;
    if (mainId == 0) {
      mainId = spec.id;
      flags |= kCGDisplaySetMainFlag;
    }
    if (notices) notices->push_back({spec.id, flags});
    return d;
  }

  // Removes without notice; the caller stops the display's streams.
  bool erase(CGDirectDisplayID id, std::vector<Notice> *notices) {
    auto it = std::find_if(displays.begin(), displays.end(), [&](const auto &d) { return d->info.id == id; });
    if (it == displays.end()) return false;
    {
      std::lock_guard pl((*it)->pixelMutex);
      (*it)->removed = true;
    }
    displays.erase(it);
    if (notices) notices->push_back({id, kCGDisplayRemoveFlag | kCGDisplayDisabledFlag});
    if (mainId == id) {
      mainId = displays.empty() ? 0 : displays.front()->info.id;
      if (mainId && notices) notices->push_back({mainId, kCGDisplaySetMainFlag});
    }
    return true;
  }

  void populate() {
    std::lock_guard lock(m);
    bool first = true;
    for (const auto &spec : be->displays()) {
      if (!sizeOk(spec.width, spec.height) || spec.id == 0) continue;
      auto d = insert(spec, be->framebuffersInModel ? DisplayKind::Sim : DisplayKind::Backend, nullptr);
      if (d && first && be->framebuffersInModel) {
        // The default desktop's changing part, so that a capture always has
        // something to show.
        std::lock_guard pl(d->pixelMutex);
        d->animated = true;
        d->allocate(d->fbWidth, d->fbHeight);
      }
      first = false;
    }
  }
};

WindowServer::WindowServer() : impl_(std::make_unique<Impl>()) {
  impl_->be = &backend();
  impl_->populate();
}

WindowServer &WindowServer::instance() {
  static WindowServer *server = new WindowServer;
  return *server;
}

std::vector<DisplayInfo> WindowServer::displays() const {
  std::lock_guard lock(impl_->m);
  std::vector<DisplayInfo> out;
  for (const auto &d : impl_->displays) {
    DisplayInfo info = d->info;
    info.main = info.id == impl_->mainId;
    if (info.main)
      out.insert(out.begin(), info);
    else
      out.push_back(info);
  }
  return out;
}

std::optional<DisplayInfo> WindowServer::display(CGDirectDisplayID id) const {
  std::lock_guard lock(impl_->m);
  auto d = impl_->find(id);
  if (!d) return std::nullopt;
  DisplayInfo info = d->info;
  info.main = id == impl_->mainId;
  return info;
}

CGDirectDisplayID WindowServer::mainDisplay() const {
  std::lock_guard lock(impl_->m);
  return impl_->mainId;
}

CGDirectDisplayID WindowServer::addDisplay(const DisplaySpec &spec, DisplayKind kind) {
  if (!sizeOk(spec.width, spec.height)) return 0;
  DisplaySpec s = spec;
  if (s.id == 0) s.id = g_nextId.fetch_add(1);
  std::vector<Notice> notices;
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->insert(s, kind, &notices)) return 0;
  }
  impl_->notifier.notify(std::move(notices));
  return s.id;
}

bool WindowServer::removeDisplay(CGDirectDisplayID id) {
  std::vector<Notice> notices;
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->erase(id, &notices)) return false;
  }
  stopStreamsOfDisplays({id});
  impl_->notifier.notify(std::move(notices));
  return true;
}

bool WindowServer::moveDisplay(CGDirectDisplayID id, double x, double y) {
  {
    std::lock_guard lock(impl_->m);
    auto d = impl_->find(id);
    if (!d) return false;
    d->info.x = x;
    d->info.y = y;
  }
  impl_->notifier.notify({{id, kCGDisplayMovedFlag}});
  return true;
}

bool WindowServer::rotateDisplay(CGDirectDisplayID id, double degrees) {
  {
    std::lock_guard lock(impl_->m);
    auto d = impl_->find(id);
    if (!d) return false;
    d->info.rotation = degrees;
  }
  impl_->notifier.notify({{id, kCGDisplaySetModeFlag}});
  return true;
}

bool WindowServer::setDisplayMode(CGDirectDisplayID id, uint32_t width, uint32_t height, double refreshHz) {
  if (!sizeOk(width, height)) return false;
  {
    std::lock_guard lock(impl_->m);
    auto d = impl_->find(id);
    if (!d) return false;
    d->info.width = width;
    d->info.height = height;
    d->info.refreshHz = refreshHz > 0 ? refreshHz : 60;
    std::lock_guard pl(d->pixelMutex);
    d->animHz = d->info.refreshHz;
    if (d->info.kind != DisplayKind::Backend) d->allocate(width, height);
    d->allDirty();
  }
  impl_->notifier.notify({{id, kCGDisplaySetModeFlag}});
  return true;
}

bool WindowServer::setMainDisplay(CGDirectDisplayID id) {
  CGDirectDisplayID old;
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->find(id)) return false;
    old = impl_->mainId;
    if (old == id) return true;
    impl_->mainId = id;
  }
  std::vector<Notice> notices{{id, kCGDisplaySetMainFlag}};
  if (old) notices.push_back({old, kCGDisplaySetMainFlag});
  impl_->notifier.notify(std::move(notices));
  return true;
}

void WindowServer::syncBackendDisplays(const std::vector<DisplaySpec> &now) {
  std::vector<Notice> notices;
  std::vector<CGDirectDisplayID> gone;
  {
    std::lock_guard lock(impl_->m);
    DisplayKind kind = impl_->be->framebuffersInModel ? DisplayKind::Sim : DisplayKind::Backend;
    std::vector<CGDirectDisplayID> current;
    for (const auto &d : impl_->displays)
      if (d->info.kind == kind) current.push_back(d->info.id);
    for (CGDirectDisplayID id : current) {
      bool kept = std::any_of(now.begin(), now.end(), [&](const DisplaySpec &s) { return s.id == id; });
      if (!kept && impl_->erase(id, &notices)) gone.push_back(id);
    }
    for (const auto &spec : now) {
      if (spec.id == 0 || !sizeOk(spec.width, spec.height)) continue;
      auto d = impl_->find(spec.id);
      if (!d) {
        impl_->insert(spec, kind, &notices);
        continue;
      }
      if (d->info.kind != kind) continue;  // an id of the model's own: not the back end's to change
      CGDisplayChangeSummaryFlags flags = 0;
      if (d->info.x != spec.x || d->info.y != spec.y) flags |= kCGDisplayMovedFlag;
      double hz = spec.refreshHz > 0 ? spec.refreshHz : 60;
      if (d->info.width != spec.width || d->info.height != spec.height || d->info.rotation != spec.rotation ||
          d->info.refreshHz != hz)
        flags |= kCGDisplaySetModeFlag;
      if (!flags) continue;
      bool resized = d->info.width != spec.width || d->info.height != spec.height;
      d->info.DisplaySpec::operator=(spec);
      d->info.refreshHz = hz;
      if (resized) {
        std::lock_guard pl(d->pixelMutex);
        if (kind != DisplayKind::Backend) d->allocate(spec.width, spec.height);
        d->allDirty();
      }
      notices.push_back({spec.id, flags});
    }
    if (!now.empty() && impl_->find(now.front().id) && impl_->mainId != now.front().id) {
      auto old = impl_->find(impl_->mainId);
      if (!old || old->info.kind == kind) {
        if (old) notices.push_back({impl_->mainId, kCGDisplaySetMainFlag});
        impl_->mainId = now.front().id;
        notices.push_back({impl_->mainId, kCGDisplaySetMainFlag});
      }
    }
  }
  if (!gone.empty()) stopStreamsOfDisplays(gone);
  impl_->notifier.notify(std::move(notices));
}

CGDirectDisplayID WindowServer::addSoftwareDisplay(uint32_t width, uint32_t height, double refreshHz) {
  DisplaySpec spec;
  spec.width = width;
  spec.height = height;
  spec.refreshHz = refreshHz;
  {
    // To the right of everything there is, as a new monitor is placed.
    std::lock_guard lock(impl_->m);
    for (const auto &d : impl_->displays) spec.x = std::max(spec.x, d->info.x + d->info.width);
  }
  return addDisplay(spec, DisplayKind::Software);
}

bool WindowServer::setSoftwareDisplayMode(CGDirectDisplayID id, uint32_t width, uint32_t height, double refreshHz) {
  auto info = display(id);
  if (!info || info->kind != DisplayKind::Software) return false;
  return setDisplayMode(id, width, height, refreshHz);
}

bool WindowServer::removeSoftwareDisplay(CGDirectDisplayID id) {
  auto info = display(id);
  if (!info || info->kind != DisplayKind::Software) return false;
  return removeDisplay(id);
}

namespace {

template <class Fn>
bool withPixels(WindowServer::Impl &impl, CGDirectDisplayID id, Fn fn) {
  std::shared_ptr<Display> d;
  {
    std::lock_guard lock(impl.m);
    d = impl.find(id);
  }
  if (!d) return false;
  std::lock_guard pl(d->pixelMutex);
  if (d->removed || !d->modelPixels) return false;
  d->ensurePixels();
  fn(*d);
  return true;
}

}  // namespace

bool WindowServer::fillRect(CGDirectDisplayID id, PixelRect rect, uint32_t bgra) {
  return withPixels(*impl_, id, [&](Display &d) {
    sim::fill(d.fb.data(), size_t(d.fbWidth) * 4, d.fbWidth, d.fbHeight, rect, bgra);
    d.markDirty(rect);
  });
}

bool WindowServer::writePixels(CGDirectDisplayID id, PixelRect rect, const uint8_t *src, size_t srcBytesPerRow) {
  if (!src || rect.empty() || srcBytesPerRow < size_t(rect.width) * 4) return false;
  return withPixels(*impl_, id, [&](Display &d) {
    PixelRect c = sim::clip(rect, d.fbWidth, d.fbHeight);
    for (int32_t y = c.y; y < c.y + c.height; ++y) {
      const uint8_t *from = src + size_t(y - rect.y) * srcBytesPerRow + size_t(c.x - rect.x) * 4;
      std::memcpy(d.fb.data() + (size_t(y) * d.fbWidth + size_t(c.x)) * 4, from, size_t(c.width) * 4);
    }
    d.markDirty(c);
  });
}

bool WindowServer::readPixels(CGDirectDisplayID id, std::vector<uint8_t> *out, uint32_t *width, uint32_t *height) {
  return withPixels(*impl_, id, [&](Display &d) {
    if (out) *out = d.fb;
    if (width) *width = d.fbWidth;
    if (height) *height = d.fbHeight;
  });
}

void WindowServer::setAnimation(bool on) { impl_->animationOn = on; }
bool WindowServer::animation() const { return impl_->animationOn; }

void WindowServer::advanceAnimation() {
  if (!impl_->animationOn) return;
  std::vector<std::shared_ptr<Display>> all;
  {
    std::lock_guard lock(impl_->m);
    all = impl_->displays;
  }
  for (auto &d : all) {
    std::lock_guard pl(d->pixelMutex);
    d->stepTo(d->animStep + 1);
  }
}

uint64_t WindowServer::subscribe(CGDirectDisplayID id) {
  std::lock_guard lock(impl_->m);
  auto d = impl_->find(id);
  if (!d) return 0;
  uint64_t token = impl_->nextSub++;
  impl_->subs[token] = d;
  std::lock_guard pl(d->pixelMutex);
  d->subs[token] = SubState{};
  return token;
}

void WindowServer::unsubscribe(uint64_t subscription) {
  std::lock_guard lock(impl_->m);
  auto it = impl_->subs.find(subscription);
  if (it == impl_->subs.end()) return;
  {
    std::lock_guard pl(it->second->pixelMutex);
    it->second->subs.erase(subscription);
  }
  impl_->subs.erase(it);
}

bool WindowServer::readFrame(uint64_t subscription, bool realTime, const std::function<void(const FrameView &)> &use) {
  return read(subscription, realTime, false, use);
}

bool WindowServer::readFrameDirect(uint64_t subscription, bool realTime,
                                   const std::function<void(const FrameView &)> &use) {
  return read(subscription, realTime, true, use);
}

bool WindowServer::directGrabs(CGDirectDisplayID id) const {
  auto info = display(id);
  return info && info->kind == DisplayKind::Backend && impl_->be->damage && impl_->be->grabInto;
}

void WindowServer::forgetMemory(CGDirectDisplayID id, int shmId) {
  if (shmId >= 0 && impl_->be->forgetMemory) impl_->be->forgetMemory(id, shmId);
}

bool WindowServer::read(uint64_t subscription, bool realTime, bool direct,
                        const std::function<void(const FrameView &)> &use) {
  std::shared_ptr<Display> d;
  {
    std::lock_guard lock(impl_->m);
    auto it = impl_->subs.find(subscription);
    if (it == impl_->subs.end()) return false;
    d = it->second;
  }
  std::lock_guard pl(d->pixelMutex);
  if (d->removed) return false;
  auto sub = d->subs.find(subscription);
  if (sub == d->subs.end()) return false;
  FrameView view;
  BackendFrame grabbed;
  if (d->modelPixels) {
    d->ensurePixels();
    if (realTime && d->animated && impl_->animationOn) {
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - d->animBase).count();
      d->stepTo(uint64_t(elapsed * d->animHz));
    }
    view.pixels = d->fb.data();
    view.bytesPerRow = size_t(d->fbWidth) * 4;
    view.width = d->fbWidth;
    view.height = d->fbHeight;
  } else if (direct && impl_->be->damage && impl_->be->grabInto) {
    if (!impl_->be->damage(d->info.id, &grabbed) || !sizeOk(grabbed.width, grabbed.height)) return false;
    if (grabbed.everything) {
      d->allDirty();
    } else {
      for (auto &[token, s] : d->subs)
        if (!s.everything)
          for (const auto &r : grabbed.dirty) addRect(s.dirty, sim::clip(r, grabbed.width, grabbed.height));
    }
    const CGDirectDisplayID id = d->info.id;
    auto *be = impl_->be;
    const uint32_t w = grabbed.width, h = grabbed.height;
    view.fill = [be, id, w, h](uint8_t *dst, size_t stride, int shmId, const std::vector<PixelRect> &region) {
      return be->grabInto(id, dst, w, h, stride, shmId, region);
    };
    view.width = grabbed.width;
    view.height = grabbed.height;
  } else {
    if (!impl_->be->grab(d->info.id, &grabbed) || !grabbed.pixels || !sizeOk(grabbed.width, grabbed.height) ||
        grabbed.bytesPerRow < size_t(grabbed.width) * 4)
      return false;
    if (grabbed.everything) {
      d->allDirty();
    } else {
      for (auto &[token, s] : d->subs)
        if (!s.everything)
          for (const auto &r : grabbed.dirty) addRect(s.dirty, sim::clip(r, grabbed.width, grabbed.height));
    }
    view.pixels = grabbed.pixels;
    view.bytesPerRow = grabbed.bytesPerRow;
    view.width = grabbed.width;
    view.height = grabbed.height;
  }
  view.everything = sub->second.everything;
  view.dirty = &sub->second.dirty;
  use(view);
  sub->second.everything = false;
  sub->second.dirty.clear();
  return true;
}

BackendCursor WindowServer::cursor() const {
  BackendCursor c;
  if (!impl_->be->cursor(&c)) c.visible = false;
  return c;
}

CGError WindowServer::registerCallback(CGDisplayReconfigurationCallBack cb, void *userInfo) {
  return impl_->notifier.registerCallback(cb, userInfo);
}

CGError WindowServer::removeCallback(CGDisplayReconfigurationCallBack cb, void *userInfo) {
  return impl_->notifier.removeCallback(cb, userInfo);
}

bool WindowServer::drainNotices(int timeoutMs) { return impl_->notifier.drain(timeoutMs); }

void WindowServer::setFailedListWritesCount(bool on) { g_failedListWritesCount = on; }
bool WindowServer::failedListWritesCount() const { return g_failedListWritesCount; }

void WindowServer::reset() {
  impl_->notifier.clear();
  std::vector<CGDirectDisplayID> ids;
  {
    std::lock_guard lock(impl_->m);
    for (const auto &d : impl_->displays) ids.push_back(d->info.id);
    for (CGDirectDisplayID id : ids) impl_->erase(id, nullptr);
    impl_->mainId = 0;
  }
  stopStreamsOfDisplays(ids);
  impl_->animationOn = true;
  impl_->populate();
  g_failedListWritesCount = false;
}

namespace {
const bool g_resetRegistered = [] {
  registerResetHook([] { WindowServer::instance().reset(); });
  return true;
}();
}  // namespace

}  // namespace macplatform

