// The running system's version and the two permission answers.
#include "core/Backend.h"
#include "core/Faults.h"

#include <ApplicationServices/ApplicationServices.h>
#include <CoreGraphics/CGScreenCapture.h>
#include <Foundation/Foundation.h>
#include <MacPlatform/control/System.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace macplatform {
namespace {

// Version reported until setSystemVersion changes it; the reset hook puts it back.
constexpr NSOperatingSystemVersion kDefaultVersion{14, 5, 0};

// Guards the settings below; a leaf lock (no call is made while it is held).
std::mutex g_lock;
NSOperatingSystemVersion g_version = kDefaultVersion;
// Empty means no override, so the answer comes from the backend, or is true when the backend has
// no function for it.
std::optional<bool> g_captureAllowed;
std::optional<bool> g_trusted;

// Each entry point bumps its counter on every call, whether or not an override is set; reads need
// no lock.
std::atomic<uint64_t> g_preflightCalls{0};
std::atomic<uint64_t> g_requestCalls{0};
std::atomic<uint64_t> g_trustCalls{0};

// The override is read under the lock, and the lock is dropped before the backend is called, which
// keeps g_lock a leaf lock: a backend function that called a setter here would otherwise block on
// the non-recursive mutex.
bool captureAnswer() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_captureAllowed) return *g_captureAllowed;
  }
  const Backend &b = backend();
  return b.screenCaptureAllowed ? b.screenCaptureAllowed() : true;
}

bool trustAnswer() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_trusted) return *g_trusted;
  }
  const Backend &b = backend();
  return b.accessibilityTrusted ? b.accessibilityTrusted() : true;
}

// Runs once during static initialisation only to register the hook; the bool gives the lambda a
// place to run.
[[maybe_unused]] const bool g_registered = [] {
  // Puts every setting and counter back to its starting state: default version, no overrides, zero
  // counts.
  registerResetHook([] {
    std::lock_guard<std::mutex> lock(g_lock);
    g_version = kDefaultVersion;
    g_captureAllowed.reset();
    g_trusted.reset();
    g_preflightCalls = 0;
    g_requestCalls = 0;
    g_trustCalls = 0;
  });
  return true;
}();

}  // namespace

namespace control {

// Stores the triple as given, with no range check.
void setSystemVersion(long major, long minor, long patch) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_version = {major, minor, patch};
}

NSOperatingSystemVersion systemVersion() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_version;
}

// Passing std::nullopt removes the override so the backend answers again.
void setScreenCaptureAccess(std::optional<bool> allowed) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_captureAllowed = allowed;
}

void setAccessibilityTrusted(std::optional<bool> trusted) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_trusted = trusted;
}

// Counts since start-up or since the reset hook last ran.
uint64_t screenCapturePreflightCalls() { return g_preflightCalls.load(); }
uint64_t screenCaptureRequestCalls() { return g_requestCalls.load(); }
uint64_t accessibilityTrustCalls() { return g_trustCalls.load(); }

}  // namespace control
}  // namespace macplatform

// One function-local instance, built on first call; every caller gets the same pointer.
NSProcessInfo *NSProcessInfo::processInfo() {
  static NSProcessInfo info;
  return &info;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const { return macplatform::control::systemVersion(); }

// The first field that differs decides. With the default 14.5.0, asking for 14.6.0 stops at the
// minor step (5 < 6) and gives false, 13.9.9 gives true at the major step, and 14.5.0 itself
// reaches the patch step and gives true through >=.
bool NSProcessInfo::isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const {
  NSOperatingSystemVersion running = operatingSystemVersion();
  if (running.majorVersion != version.majorVersion) return running.majorVersion > version.majorVersion;
  if (running.minorVersion != version.minorVersion) return running.minorVersion > version.minorVersion;
  return running.patchVersion >= version.patchVersion;
}

extern "C" {

// Preflight and request return the same answer; only the counter they bump differs.
bool CGPreflightScreenCaptureAccess(void) {
  ++macplatform::g_preflightCalls;
  return macplatform::captureAnswer();
}

bool CGRequestScreenCaptureAccess(void) {
  ++macplatform::g_requestCalls;
  return macplatform::captureAnswer();
}

Boolean AXIsProcessTrusted(void) {
  ++macplatform::g_trustCalls;
  // Maps the bool to the 0/1 Boolean.
  return macplatform::trustAnswer() ? 1 : 0;
}

}  // extern "C"
