// The window server model: the registry of displays and their pixels.
#include "WindowServer/WindowServer.h"

#include "CoreGraphics/DisplayStreamInternal.h"
#include "WindowServer/Desktop.h"
#include "WindowServer/DisplayRects.h"
#include "WindowServer/Notifier.h"
#include "core/Faults.h"
#include "core/Limits.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

namespace macplatform {
namespace {

// Both sides must be nonzero and at most kMaxSide; this rejects bad specs, modes and grabs.
bool sizeOk(uint32_t w, uint32_t h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide; }

// The whole desktop picture of a size. The last size made is kept: resets
// and re-modes make the same picture again and again.
std::vector<uint8_t> desktopPicture(uint32_t w, uint32_t h) {
  // Only one size is cached, so alternating between two sizes repaints each time. The result is
  // returned by value, so each display owns its own buffer.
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

// With everything set, the next frame counts as wholly changed and dirty stays empty. A new
// subscription starts this way, so its first frame is complete.
struct SubState {
  bool everything = true;
  std::vector<PixelRect> dirty;
};

struct Display {
  DisplayInfo info;  // guarded by Impl::m
  // Guards everything below. Taken after Impl::m, never before it.
  std::mutex pixelMutex;
  // erase sets this under pixelMutex, so code holding a shared_ptr taken before the removal sees
  // it and gives up.
  bool removed = false;
  bool modelPixels = false;  // the model keeps the pixels (not a back end's display)
  // Packed BGRA, fbWidth * 4 per row. Made at the first use: until then the
  // display shows the desktop picture, and an untouched display costs no
  // memory.
  std::vector<uint8_t> fb;
  // These stay 0 for back-end displays, which is why markDirty falls back to the info size.
  uint32_t fbWidth = 0, fbHeight = 0;
  bool animated = false;
  uint64_t animStep = 0;
  // For real-time reads the step is the seconds elapsed since this time multiplied by animHz.
  std::chrono::steady_clock::time_point animBase = std::chrono::steady_clock::now();
  double animHz = 60;
  // Each subscription token of this display, also listed in Impl::subs.
  std::map<uint64_t, SubState> subs;

  // Subscriptions already marked everything need no rectangles. addRect merges and caps each list.
  void markDirty(PixelRect r) {
    r = clip(r, fbWidth ? fbWidth : info.width, fbHeight ? fbHeight : info.height);
    if (r.empty()) return;
    for (auto &[token, s] : subs)
      if (!s.everything) addRect(s.dirty, r);
  }
  // What a back end's grab says changed, for every subscription.
  void markGrabbed(const BackendFrame &grabbed) {
    // A grab that changed everything resets every subscription to a full frame.
    if (grabbed.everything) {
      allDirty();
      return;
    }
    // The grab's rectangles are clipped to the grabbed size, which may differ from info.
    for (auto &[token, s] : subs)
      if (!s.everything)
        for (const auto &r : grabbed.dirty) addRect(s.dirty, clip(r, grabbed.width, grabbed.height));
  }
  void allDirty() {
    for (auto &[token, s] : subs) {
      s.everything = true;
      s.dirty.clear();
    }
  }
  // This drops the buffer and frees its memory, so the next ensurePixels rebuilds it at the new
  // size from the desktop picture.
  void allocate(uint32_t w, uint32_t h) {
    fbWidth = w;
    fbHeight = h;
    fb.clear();
    fb.shrink_to_fit();
  }
  void ensurePixels() {
    // Back-end displays have no model pixels, and a buffer that already exists is kept as it is.
    if (!modelPixels || !fb.empty()) return;
    fb = desktopPicture(fbWidth, fbHeight);
    // An animated display gets its block drawn at the step reached so far.
    if (animated)
      sim::fill(fb.data(), size_t(fbWidth) * 4, fbWidth, fbHeight, sim::blockRect(fbWidth, fbHeight, animStep),
                sim::blockColour(animStep));
  }
  void stepTo(uint64_t step) {
    // The step only moves forward. A real-time read that computes the same step again changes
    // nothing.
    if (!animated || step <= animStep) return;
    if (fb.empty()) {
      // Nobody has seen the pixels yet; they are made at the step reached.
      animStep = step;
      return;
    }
    // The old block area is repainted with the picture and the new block is drawn on top. Both
    // rectangles are marked, so streams receive only those two areas instead of the whole frame.
    PixelRect old = sim::blockRect(fbWidth, fbHeight, animStep);
    PixelRect now = sim::blockRect(fbWidth, fbHeight, step);
    sim::paintDesktop(fb.data(), size_t(fbWidth) * 4, fbWidth, fbHeight, old);
    sim::fill(fb.data(), size_t(fbWidth) * 4, fbWidth, fbHeight, now, sim::blockColour(step));
    animStep = step;
    markDirty(old);
    markDirty(now);
  }
};

// setFailedListWritesCount turns this on and reset turns it off.
std::atomic<bool> g_failedListWritesCount{false};
// Ids for addDisplay specs that arrive with id 0 come from here, starting at 2.
std::atomic<CGDirectDisplayID> g_nextId{2};

}  // namespace

struct WindowServer::Impl {
  const Backend *be = nullptr;

  // Guards displays, mainId and subs. Lock order: a stream's lock, then
  // this, then a display's pixelMutex.
  mutable std::mutex m;
  // Main is tracked separately in mainId; 0 means there is no main display.
  std::vector<std::shared_ptr<Display>> displays;  // order of addition
  CGDirectDisplayID mainId = 0;
  // A subscription token maps to its display, so read reaches the display without scanning.
  std::map<uint64_t, std::shared_ptr<Display>> subs;
  // Counting starts at 1, so a 0 from subscribe can mean failure.
  uint64_t nextSub = 1;
  std::atomic<bool> animationOn{true};

  Notifier notifier;

  // The caller must hold m.
  std::shared_ptr<Display> find(CGDirectDisplayID id) const {
    for (const auto &d : displays)
      if (d->info.id == id) return d;
    return nullptr;
  }

  // Adds without notice; returns the display or nullptr.
  std::shared_ptr<Display> insert(const DisplaySpec &spec, DisplayKind kind, std::vector<Notice> *notices) {
    // A refresh rate of 0 or less becomes 60. Only model-kind displays get a framebuffer size. The
    // first display added while mainId is 0 becomes main, and its notice carries SetMain as well.
    auto d = std::make_shared<Display>();
    d->info.DisplaySpec::operator=(spec);
    if (d->info.refreshHz <= 0) d->info.refreshHz = 60;
    d->info.kind = kind;
    d->animHz = d->info.refreshHz;
    d->modelPixels = kind != DisplayKind::Backend;
    if (d->modelPixels) d->allocate(spec.width, spec.height);
    // A duplicate id adds nothing and returns nullptr.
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

  // Removes without notice; the caller stops the display's streams. With
  // `promote`, a removed main display hands the part on to the first
  // remaining one; without, the caller chooses the main display.
  bool erase(CGDirectDisplayID id, std::vector<Notice> *notices, bool promote = true) {
    // removed is set under pixelMutex before the entry leaves the list, while the caller holds m,
    // which matches the lock order.
    auto it = std::find_if(displays.begin(), displays.end(), [&](const auto &d) { return d->info.id == id; });
    if (it == displays.end()) return false;
    {
      std::lock_guard pl((*it)->pixelMutex);
      (*it)->removed = true;
    }
    displays.erase(it);
    if (notices) notices->push_back({id, kCGDisplayRemoveFlag | kCGDisplayDisabledFlag});
    // For example, with displays [3, 5, 7] and main display 3 removed, 5 becomes main and gets a
    // SetMain notice.
    if (mainId == id && promote) {
      mainId = displays.empty() ? 0 : displays.front()->info.id;
      if (mainId && notices) notices->push_back({mainId, kCGDisplaySetMainFlag});
    }
    return true;
  }

  // The main display after removing `id`: the first other one.
  CGDirectDisplayID successorOf(CGDirectDisplayID id) const {
    // A non-main display returns 0, so removeDisplay then gives no Begin notice to any other
    // display.
    if (mainId != id) return 0;
    for (const auto &d : displays)
      if (d->info.id != id) return d->info.id;
    return 0;
  }

  // One change of the model. `plan` (under m) names the displays the change
  // touches, or refuses it; they hear the Begin notice before `apply`
  // (under m again) makes the change and lists its notices and the
  // displays it removed, whose streams are then stopped.
  template <class Plan, class Apply>
  bool change(Plan plan, Apply apply) {
    // m is released between plan and apply while begin waits, because callbacks may call back into
    // the model, which takes m. apply must therefore check the state again, since it may have
    // changed in between.
    std::vector<CGDirectDisplayID> touched;
    {
      std::lock_guard lock(m);
      if (!plan(&touched)) return false;
    }
    notifier.begin(touched);
    std::vector<Notice> notices;
    std::vector<CGDirectDisplayID> gone;
    bool ok;
    {
      std::lock_guard lock(m);
      ok = apply(&notices, &gone);
    }
    // Streams are stopped outside m, because a stream's lock comes before m in the lock order.
    if (!gone.empty()) stopStreamsOfDisplays(gone);
    // The after-change notices are queued only once the model holds the new state.
    notifier.notify(std::move(notices));
    return ok;
  }

  // The back end's displays become `now`: removals, additions and changes,
  // then the main display. With `apply` false only lists the notices.
  void sync(const std::vector<DisplaySpec> &now, bool apply, std::vector<Notice> *notices,
            std::vector<CGDirectDisplayID> *gone);

  // Specs with an invalid size or id 0 are skipped. Only the first valid spec can be animated, and
  // only when framebuffers are in the model and its insert succeeded.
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
  // be must be set before populate reads the back end's displays.
  impl_->be = &backend();
  impl_->populate();
}

WindowServer &WindowServer::instance() {
  // This is never freed, so the reset hook and late callers can still reach it.
  static WindowServer *server = new WindowServer;
  return *server;
}

std::vector<DisplayInfo> WindowServer::displays() const {
  std::lock_guard lock(impl_->m);
  std::vector<DisplayInfo> out;
  for (const auto &d : impl_->displays) {
    DisplayInfo info = d->info;
    info.main = info.id == impl_->mainId;
    // The main display is placed first in the returned list.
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
  // A counter id is not checked here for clashes; plan refuses an id that is already present.
  if (s.id == 0) s.id = g_nextId.fetch_add(1);
  Impl &impl = *impl_;
  bool ok = impl.change(
      [&](std::vector<CGDirectDisplayID> *touched) {
        if (impl.find(s.id)) return false;
        touched->push_back(s.id);
        return true;
      },
      [&](std::vector<Notice> *notices, std::vector<CGDirectDisplayID> *) {
        // insert checks for a duplicate id again, since another change may have added it while m
        // was released.
        return impl.insert(s, kind, notices) != nullptr;
      });
  return ok ? s.id : 0;
}

bool WindowServer::removeDisplay(CGDirectDisplayID id) {
  Impl &impl = *impl_;
  return impl.change(
      [&](std::vector<CGDirectDisplayID> *touched) {
        if (!impl.find(id)) return false;
        touched->push_back(id);
        // Removing the main display also sends the Begin notice to the display that will take over
        // as main.
        if (CGDirectDisplayID next = impl.successorOf(id)) touched->push_back(next);
        return true;
      },
      [&](std::vector<Notice> *notices, std::vector<CGDirectDisplayID> *gone) {
        // If the display disappeared during begin, the change reports failure and stops no
        // streams.
        if (!impl.erase(id, notices)) return false;
        gone->push_back(id);
        return true;
      });
}

namespace {

// A change of one display that has no other effect.
template <class Fn>
bool changeOne(WindowServer::Impl &impl, CGDirectDisplayID id, CGDisplayChangeSummaryFlags flags, Fn fn) {
  // fn runs under m, on the display found again inside apply.
  return impl.change(
      [&](std::vector<CGDirectDisplayID> *touched) {
        if (!impl.find(id)) return false;
        touched->push_back(id);
        return true;
      },
      [&](std::vector<Notice> *notices, std::vector<CGDirectDisplayID> *) {
        auto d = impl.find(id);
        if (!d) return false;
        fn(*d);
        notices->push_back({id, flags});
        return true;
      });
}

}  // namespace

bool WindowServer::moveDisplay(CGDirectDisplayID id, double x, double y) {
  return changeOne(*impl_, id, kCGDisplayMovedFlag, [&](Display &d) {
    d.info.x = x;
    d.info.y = y;
  });
}

bool WindowServer::rotateDisplay(CGDirectDisplayID id, double degrees) {
  return changeOne(*impl_, id, kCGDisplaySetModeFlag, [&](Display &d) { d.info.rotation = degrees; });
}

// An invalid size is refused before any notice is sent.
bool WindowServer::setDisplayMode(CGDirectDisplayID id, uint32_t width, uint32_t height, double refreshHz) {
  if (!sizeOk(width, height)) return false;
  return changeOne(*impl_, id, kCGDisplaySetModeFlag, [&](Display &d) {
    d.info.width = width;
    d.info.height = height;
    d.info.refreshHz = refreshHz > 0 ? refreshHz : 60;
    // pixelMutex is taken inside apply, which holds m, in the stated lock order.
    std::lock_guard pl(d.pixelMutex);
    d.animHz = d.info.refreshHz;
    if (d.info.kind != DisplayKind::Backend) d.allocate(width, height);
    // Every stream's next frame is complete, since the size may have changed.
    d.allDirty();
  });
}

bool WindowServer::setMainDisplay(CGDirectDisplayID id) {
  Impl &impl = *impl_;
  bool same = false;
  bool ok = impl.change(
      [&](std::vector<CGDirectDisplayID> *touched) {
        if (!impl.find(id)) return false;
        // Setting the display that is already main sends no notices, yet the call reports success
        // through same.
        same = impl.mainId == id;
        if (same) return false;
        touched->push_back(id);
        if (impl.mainId) touched->push_back(impl.mainId);
        return true;
      },
      [&](std::vector<Notice> *notices, std::vector<CGDirectDisplayID> *) {
        if (!impl.find(id)) return false;
        CGDirectDisplayID old = impl.mainId;
        // If the display became main while m was released, this succeeds without notices.
        if (old == id) return true;
        impl.mainId = id;
        notices->push_back({id, kCGDisplaySetMainFlag});
        // The new main and the old main both get SetMain notices.
        if (old) notices->push_back({old, kCGDisplaySetMainFlag});
        return true;
      });
  return ok || same;
}

// The plan calls this with apply false, only to list the notices and ids. Only displays of the
// back end's kind are removed or changed; the model's own displays keep their ids and modes.
void WindowServer::Impl::sync(const std::vector<DisplaySpec> &now, bool apply, std::vector<Notice> *notices,
                              std::vector<CGDirectDisplayID> *gone) {
  DisplayKind kind = be->framebuffersInModel ? DisplayKind::Sim : DisplayKind::Backend;
  auto listed = [&](CGDirectDisplayID id) {
    return std::any_of(now.begin(), now.end(), [&](const DisplaySpec &s) { return s.id == id; });
  };
  // The ids after the change, in the model's order.
  std::vector<CGDirectDisplayID> after;
  for (const auto &d : displays) {
    // A back-end-kind display that is missing from now is removed.
    if (d->info.kind == kind && !listed(d->info.id)) {
      notices->push_back({d->info.id, kCGDisplayRemoveFlag | kCGDisplayDisabledFlag});
      gone->push_back(d->info.id);
    } else {
      after.push_back(d->info.id);
    }
  }
  if (apply)
    for (CGDirectDisplayID id : *gone) erase(id, nullptr, false);
  for (const auto &spec : now) {
    if (spec.id == 0 || !sizeOk(spec.width, spec.height)) continue;
    auto d = find(spec.id);
    if (!d) {
      // When apply is false nothing is inserted, so a repeated id is caught through after.
      if (std::find(after.begin(), after.end(), spec.id) != after.end()) continue;  // listed twice
      after.push_back(spec.id);
      notices->push_back({spec.id, kCGDisplayAddFlag | kCGDisplayEnabledFlag});
      if (apply) {
        // The main display is chosen below, once every display is in.
        CGDirectDisplayID keep = mainId;
        // insert makes the new display main when mainId is 0. Setting mainId to a nonzero value
        // for the call and restoring it afterwards prevents that. For example, 0 becomes spec.id
        // during the call and 0 again after it.
        mainId = keep ? keep : spec.id;
        insert(spec, kind, nullptr);
        mainId = keep;
      }
      continue;
    }
    // If the id belongs to a model display, the back end's spec is ignored.
    if (d->info.kind != kind) continue;  // an id of the model's own: not the back end's to change
    CGDisplayChangeSummaryFlags flags = 0;
    if (d->info.x != spec.x || d->info.y != spec.y) flags |= kCGDisplayMovedFlag;
    // A spec rate of 0 compares as 60, which is the value stored for it, so it does not look like
    // a mode change.
    double hz = spec.refreshHz > 0 ? spec.refreshHz : 60;
    if (d->info.width != spec.width || d->info.height != spec.height || d->info.rotation != spec.rotation ||
        d->info.refreshHz != hz)
      flags |= kCGDisplaySetModeFlag;
    if (!flags) continue;
    notices->push_back({spec.id, flags});
    if (!apply) continue;
    // Only a size change rebuilds the pixels. A move or a rotation keeps them.
    bool resized = d->info.width != spec.width || d->info.height != spec.height;
    d->info.DisplaySpec::operator=(spec);
    d->info.refreshHz = hz;
    if (resized) {
      std::lock_guard pl(d->pixelMutex);
      if (kind != DisplayKind::Backend) d->allocate(spec.width, spec.height);
      d->allDirty();
    }
  }
  // The back end's primary is main, unless the main display is one of the
  // model's own; a main display that goes hands the part on to one that
  // stays, never to one that goes too.
  CGDirectDisplayID main = mainId;
  // mainStays is true when the current main display is neither removed nor absent.
  bool mainStays = main && std::find(after.begin(), after.end(), main) != after.end();
  CGDirectDisplayID primary = 0;
  // The primary is the first spec in now that ends up in the model.
  for (const auto &spec : now)
    if (std::find(after.begin(), after.end(), spec.id) != after.end()) {
      primary = spec.id;
      break;
    }
  if (!mainStays) {
    // When the main display goes, the primary takes over. Without a primary, the first remaining
    // display takes over, or none at all.
    main = primary ? primary : (after.empty() ? 0 : after.front());
  } else if (primary && primary != main) {
    auto old = find(main);
    // A back-end main display yields to the primary, but a model display that is main keeps the
    // part. For example, Software display 9 as main stays main while the primary is 2.
    if (!old || old->info.kind == kind) main = primary;
  }
  if (main != mainId) {
    // An old main display that was removed already has its Remove notice, so it gets no SetMain
    // notice.
    if (mainStays) notices->push_back({mainId, kCGDisplaySetMainFlag});
    if (main) notices->push_back({main, kCGDisplaySetMainFlag});
    if (apply) mainId = main;
  }
}

void WindowServer::syncBackendDisplays(const std::vector<DisplaySpec> &now) {
  Impl &impl = *impl_;
  impl.change(
      [&](std::vector<CGDirectDisplayID> *touched) {
        std::vector<Notice> notices;
        std::vector<CGDirectDisplayID> gone;
        // With no notices there is no change, so no Begin notice is sent and apply is skipped.
        impl.sync(now, false, &notices, &gone);
        for (const auto &n : notices) touched->push_back(n.first);
        return !notices.empty();
      },
      [&](std::vector<Notice> *notices, std::vector<CGDirectDisplayID> *gone) {
        // The change is computed again against the current state, which may differ from what plan
        // saw.
        impl.sync(now, true, notices, gone);
        return true;
      });
}

CGDirectDisplayID WindowServer::addSoftwareDisplay(uint32_t width, uint32_t height, double refreshHz) {
  DisplaySpec spec;
  spec.width = width;
  spec.height = height;
  spec.refreshHz = refreshHz;
  {
    // To the right of everything there is, as a new monitor is placed.
    std::lock_guard lock(impl_->m);
    // The new display starts at the largest x + width. For example, displays at x 0 with width
    // 1920 and at x 1920 with width 1280 give x 3200.
    for (const auto &d : impl_->displays) spec.x = std::max(spec.x, d->info.x + d->info.width);
  }
  return addDisplay(spec, DisplayKind::Software);
}

bool WindowServer::setSoftwareDisplayMode(CGDirectDisplayID id, uint32_t width, uint32_t height, double refreshHz) {
  auto info = display(id);
  // Only Software displays can be changed or removed through these calls.
  if (!info || info->kind != DisplayKind::Software) return false;
  return setDisplayMode(id, width, height, refreshHz);
}

bool WindowServer::removeSoftwareDisplay(CGDirectDisplayID id) {
  auto info = display(id);
  if (!info || info->kind != DisplayKind::Software) return false;
  return removeDisplay(id);
}

namespace {

// m is held only while finding the display, then pixelMutex alone. This fails on a removed display
// or a back-end display. ensurePixels runs first, so fn always sees a full buffer.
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
    // fill clips the rectangle and markDirty clips it again, so a rectangle partly outside the
    // display is allowed.
    sim::fill(d.fb.data(), size_t(d.fbWidth) * 4, d.fbWidth, d.fbHeight, rect, bgra);
    d.markDirty(rect);
  });
}

bool WindowServer::writePixels(CGDirectDisplayID id, PixelRect rect, const uint8_t *src, size_t srcBytesPerRow) {
  // src must hold one row of the unclipped rect at each stride.
  if (!src || rect.empty() || srcBytesPerRow < size_t(rect.width) * 4) return false;
  return withPixels(*impl_, id, [&](Display &d) {
    PixelRect c = clip(rect, d.fbWidth, d.fbHeight);
    for (int32_t y = c.y; y < c.y + c.height; ++y) {
      // Source offsets are relative to the origin of rect. For example, with rect.x -10, c.x is 0
      // and the first 40 bytes of each source row are skipped.
      const uint8_t *from = src + size_t(y - rect.y) * srcBytesPerRow + size_t(c.x - rect.x) * 4;
      std::memcpy(d.fb.data() + (size_t(y) * d.fbWidth + size_t(c.x)) * 4, from, size_t(c.width) * 4);
    }
    d.markDirty(c);
  });
}

bool WindowServer::readPixels(CGDirectDisplayID id, std::vector<uint8_t> *out, uint32_t *width, uint32_t *height) {
  return withPixels(*impl_, id, [&](Display &d) {
    // The buffer is copied, so the caller keeps the pixels after pixelMutex is released.
    if (out) *out = d.fb;
    if (width) *width = d.fbWidth;
    if (height) *height = d.fbHeight;
  });
}

// This is atomic, so it is set and read without m.
void WindowServer::setAnimation(bool on) { impl_->animationOn = on; }
bool WindowServer::animation() const { return impl_->animationOn; }

void WindowServer::advanceAnimation() {
  if (!impl_->animationOn) return;
  std::vector<std::shared_ptr<Display>> all;
  {
    std::lock_guard lock(impl_->m);
    // The list is copied under m, and each display is then stepped under its own pixelMutex only.
    all = impl_->displays;
  }
  for (auto &d : all) {
    std::lock_guard pl(d->pixelMutex);
    // stepTo ignores displays that are not animated.
    d->stepTo(d->animStep + 1);
  }
}

// Returns 0 when the display is missing. m is taken, then pixelMutex.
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
    // The display's entry is dropped under its pixelMutex, and then the token's entry in subs.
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
  // Direct reads need a back-end display and both damage and grabInto.
  return info && info->kind == DisplayKind::Backend && impl_->be->damage && impl_->be->grabInto;
}

int WindowServer::waitChange(CGDirectDisplayID id, int wakeFd, uint64_t timeoutNs) const {
  auto info = display(id);
  // Returns -1 when unavailable; otherwise it returns the back end's own result.
  if (!info || info->kind != DisplayKind::Backend || !impl_->be->waitChange) return -1;
  return impl_->be->waitChange(id, wakeFd, timeoutNs);
}

void WindowServer::forgetMemory(CGDirectDisplayID id, int shmId) {
  if (shmId >= 0 && impl_->be->forgetMemory) impl_->be->forgetMemory(id, shmId);
}

// pixelMutex is held through use, so use must not take m. The subscription's changes are consumed
// only when the read succeeds.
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
    // Only real-time reads follow the clock. For example, 2.5 s at 60 Hz reaches step 150, while
    // other reads show the step reached so far.
    if (realTime && d->animated && impl_->animationOn) {
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - d->animBase).count();
      d->stepTo(uint64_t(elapsed * d->animHz));
    }
    view.pixels = d->fb.data();
    view.bytesPerRow = size_t(d->fbWidth) * 4;
    view.width = d->fbWidth;
    view.height = d->fbHeight;
  } else if (direct && impl_->be->damage && impl_->be->grabInto) {
    // On a failed or malformed grab, false is returned and the subscription keeps its pending
    // changes.
    if (!impl_->be->damage(d->info.id, &grabbed) || !sizeOk(grabbed.width, grabbed.height) ||
        (grabbed.pixels && grabbed.bytesPerRow < size_t(grabbed.width) * 4))
      return false;
    d->markGrabbed(grabbed);
    const CGDirectDisplayID id = d->info.id;
    auto *be = impl_->be;
    const uint32_t w = grabbed.width, h = grabbed.height;
    if (grabbed.pixels) {
      // The back end grabbed itself this time: read as any other frame.
      view.pixels = grabbed.pixels;
      view.bytesPerRow = grabbed.bytesPerRow;
    } else {
      // The lambda holds copies of the id and of the size damage reported, and grabInto fills the
      // region into the caller's buffer.
      view.fill = [be, id, w, h](uint8_t *dst, size_t stride, int shmId, const std::vector<PixelRect> &region) {
        return be->grabInto(id, dst, w, h, stride, shmId, region);
      };
    }
    view.width = grabbed.width;
    view.height = grabbed.height;
  } else {
    // A plain grab must return pixels of a valid size with a large enough stride.
    if (!impl_->be->grab(d->info.id, &grabbed) || !grabbed.pixels || !sizeOk(grabbed.width, grabbed.height) ||
        grabbed.bytesPerRow < size_t(grabbed.width) * 4)
      return false;
    d->markGrabbed(grabbed);
    view.pixels = grabbed.pixels;
    view.bytesPerRow = grabbed.bytesPerRow;
    view.width = grabbed.width;
    view.height = grabbed.height;
  }
  view.everything = sub->second.everything;
  // This points into the subscription and is valid only during use.
  view.dirty = &sub->second.dirty;
  use(view);
  // Once use has run, the next read reports only changes made after this frame.
  sub->second.everything = false;
  sub->second.dirty.clear();
  return true;
}

BackendCursor WindowServer::cursor() const {
  BackendCursor c;
  // When the back end cannot report the cursor, it is shown as hidden.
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
  // Callbacks are dropped first, so the displays erased and added below reach none of them.
  impl_->notifier.clear();
  std::vector<CGDirectDisplayID> ids;
  {
    std::lock_guard lock(impl_->m);
    for (const auto &d : impl_->displays) ids.push_back(d->info.id);
    for (CGDirectDisplayID id : ids) impl_->erase(id, nullptr);
    impl_->mainId = 0;
  }
  // Streams are stopped outside m, following the lock order, before populate adds the back end's
  // displays again.
  stopStreamsOfDisplays(ids);
  impl_->animationOn = true;
  impl_->populate();
  g_failedListWritesCount = false;
}

namespace {
// Registers at static initialisation; the hook resets the shared instance.
const bool g_resetRegistered = [] {
  registerResetHook([] { WindowServer::instance().reset(); });
  return true;
}();
}  // namespace

}  // namespace macplatform
