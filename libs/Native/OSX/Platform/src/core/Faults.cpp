// Failure injection, slowed calls, call counts and the reset of the whole
// layer.
#include "core/Faults.h"

#include <MacPlatform/control/Core.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace macplatform {
namespace {

// Every call that checks for injected failures, by area. A name not listed
// here is refused wherever it is given, so that a misspelt name fails the
// test instead of injecting nothing.
constexpr const char *kInjectableCalls[] = {
    // Core: Mach semaphores, surfaces, dispatch.
    "semaphore_create",
    "semaphore_destroy",
    "semaphore_signal",
    "semaphore_signal_all",
    "semaphore_wait",
    "semaphore_timedwait",
    "IOSurfaceCreate",
    "IOSurfaceLock",
    "IOSurfaceUnlock",
    "dispatch_queue_create",
    // Displays and display streams.
    "CGDisplayStreamCreateWithDispatchQueue",
    "CGDisplayStreamStart",
    "CGDisplayStreamStop",
    "CGGetActiveDisplayList",
    "CGDisplayRegisterReconfigurationCallback",
    // Encoder.
    "VTCompressionSessionCreate",
    "VTCompressionSessionPrepareToEncodeFrames",
    "VTCompressionSessionEncodeFrame",
    "CVPixelBufferCreateWithIOSurface",
    "CMBlockBufferCopyDataBytes",
    "VTSessionSetProperty",
    "VTSessionSetProperty:kVTCompressionPropertyKey_ProfileLevel",
    "VTSessionSetProperty:kVTCompressionPropertyKey_RealTime",
    "VTSessionSetProperty:kVTCompressionPropertyKey_AllowFrameReordering",
    "VTSessionSetProperty:kVTCompressionPropertyKey_TransferFunction",
    "VTSessionSetProperty:kVTCompressionPropertyKey_YCbCrMatrix",
    "VTSessionSetProperty:kVTCompressionPropertyKey_ColorPrimaries",
    "VTSessionSetProperty:kVTCompressionPropertyKey_ExpectedFrameRate",
    "VTSessionSetProperty:kVTCompressionPropertyKey_AverageBitRate",
    "VTSessionSetProperty:kVTCompressionPropertyKey_MaxKeyFrameInterval",
    // Input events.
    "CGEventSourceCreate",
    "CGEventCreateMouseEvent",
    "CGEventCreateKeyboardEvent",
    "CGEventCreateScrollWheelEvent",
    "CGEventPost",
    // System: workspace, virtual displays, alerts.
    "-[NSWorkspace openURL:]",
    "-[CGVirtualDisplay initWithDescriptor:]",
    "-[CGVirtualDisplay applySettings:]",
    "CFUserNotificationDisplayAlert",
    // The X11 back end's monitor query.
    "XRRGetMonitors",
};

struct CallEntry {
  std::atomic<uint64_t> count{0};
  // The fields below are guarded by Faults::injectMutex.
  bool failing = false;
  int remaining = 0;  // < 0: every call
  int32_t status = 0;
  uint32_t delayMs = 0;  // 0: not slowed
  int delaysLeft = 0;    // < 0: every call
};

// One entry per injectable name, made once; the map never changes shape, so
// look-ups need no lock. Never freed (calls may come from static destructors
// at exit).
struct Faults {
  std::map<std::string, CallEntry, std::less<>> calls;
  // Guards the injection fields of every entry. Taken only while at least
  // one failure or delay is injected, so the common path is a look-up and
  // an add.
  std::mutex injectMutex;
  std::atomic<int> injected{0};  // entries that fail or are slowed
  std::mutex hooksMutex;         // guards hooks
  std::vector<std::function<void()>> hooks;

  Faults() {
    for (const char *name : kInjectableCalls) calls.try_emplace(name);
  }
};

Faults &faults() {
  static Faults *f = new Faults;
  return *f;
}

[[noreturn]] void refuse(std::string_view where, std::string_view call) {
  std::fprintf(stderr, "MacPlatform: %.*s: \"%.*s\" is not an injectable call name (see core/Faults.cpp)\n",
               int(where.size()), where.data(), int(call.size()), call.data());
  std::fflush(stderr);
  std::abort();
}

CallEntry &entry(std::string_view where, std::string_view call) {
  Faults &f = faults();
  auto it = f.calls.find(call);
  if (it == f.calls.end()) refuse(where, call);
  return it->second;
}

// Under injectMutex: whether the entry still fails or is slowed.
bool active(const CallEntry &e) { return e.failing || e.delayMs != 0; }

// Under injectMutex: applies `change` to the entry and keeps the count of
// active entries.
template <class Change>
void changeEntry(Faults &f, CallEntry &e, Change change) {
  const bool before = active(e);
  change(e);
  const bool after = active(e);
  if (before != after) f.injected.fetch_add(after ? 1 : -1, std::memory_order_release);
}

}  // namespace

bool injectableCall(std::string_view call) { return faults().calls.count(call) != 0; }

bool injectedFailure(const char *call, int32_t *status) {
  if (!call) return false;
  Faults &f = faults();
  CallEntry &e = entry("injectedFailure", call);
  e.count.fetch_add(1, std::memory_order_relaxed);
  if (f.injected.load(std::memory_order_acquire) == 0) return false;
  uint32_t delayMs = 0;
  {
    std::lock_guard<std::mutex> lock(f.injectMutex);
    if (e.delayMs != 0) {
      delayMs = e.delayMs;
      if (e.delaysLeft > 0 && --e.delaysLeft == 0) changeEntry(f, e, [](CallEntry &c) { c.delayMs = 0; });
    }
  }
  // Slept without the lock: other calls go on meanwhile.
  if (delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  std::lock_guard<std::mutex> lock(f.injectMutex);
  if (!e.failing) return false;
  if (status) *status = e.status;
  if (e.remaining > 0 && --e.remaining == 0) changeEntry(f, e, [](CallEntry &c) { c.failing = false; });
  return true;
}

void registerResetHook(std::function<void()> hook) {
  if (!hook) return;
  Faults &f = faults();
  std::lock_guard<std::mutex> lock(f.hooksMutex);
  f.hooks.push_back(std::move(hook));
}

namespace control {

void failCall(std::string_view call, int32_t status, int times) {
  Faults &f = faults();
  CallEntry &e = entry("control::failCall", call);
  std::lock_guard<std::mutex> lock(f.injectMutex);
  changeEntry(f, e, [&](CallEntry &c) {
    c.failing = times != 0;
    c.status = status;
    c.remaining = times < 0 ? -1 : times;
  });
}

void delayCall(std::string_view call, uint32_t milliseconds, int times) {
  Faults &f = faults();
  CallEntry &e = entry("control::delayCall", call);
  std::lock_guard<std::mutex> lock(f.injectMutex);
  changeEntry(f, e, [&](CallEntry &c) {
    c.delayMs = times == 0 ? 0 : milliseconds;
    c.delaysLeft = times < 0 ? -1 : times;
  });
}

void clearFailure(std::string_view call) {
  Faults &f = faults();
  CallEntry &e = entry("control::clearFailure", call);
  std::lock_guard<std::mutex> lock(f.injectMutex);
  changeEntry(f, e, [](CallEntry &c) {
    c.failing = false;
    c.delayMs = 0;
  });
}

void clearFailures() {
  Faults &f = faults();
  std::lock_guard<std::mutex> lock(f.injectMutex);
  for (auto &[name, e] : f.calls) {
    e.failing = false;
    e.delayMs = 0;
  }
  f.injected.store(0, std::memory_order_release);
}

uint64_t callCount(std::string_view call) {
  return entry("control::callCount", call).count.load(std::memory_order_relaxed);
}

void reset() {
  clearFailures();
  std::vector<std::function<void()>> hooks;
  {
    Faults &f = faults();
    std::lock_guard<std::mutex> lock(f.hooksMutex);
    hooks = f.hooks;
  }
  // Hooks run without the lock: they may inject, count or register.
  for (auto &hook : hooks) hook();
  for (auto &[name, e] : faults().calls) e.count.store(0, std::memory_order_relaxed);
}

}  // namespace control
}  // namespace macplatform
