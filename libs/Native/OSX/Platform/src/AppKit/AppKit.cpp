// The shared application object and its activation policy.
#include "core/Faults.h"
#include "core/Object.h"

#include <AppKit/AppKit.h>
#include <MacPlatform/control/System.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace macplatform {
namespace {

// Only one instance ever exists, the one application() makes.
class Application final : public Object {
 public:
  Application() : Object("NSApplication", false) {}
};

// The object is made on the first call, and static initialisation makes that thread-safe. Both
// sharedApplication and NSApplicationCurrent return this same object.
Application *application() {
  // Never freed: immortal, and calls may come from static destructors.
  static Application *app = new Application;
  return app;
}

// Guards the fields below; a leaf lock.
std::mutex g_lock;
// When false, NSApplicationCurrent gives NULL. The object itself stays, and sharedApplication sets
// this back to true.
bool g_present = true;
bool g_accept = true;
// This changes only through an accepted setActivationPolicy or a reset.
long g_policy = NSApplicationActivationPolicyRegular;
std::optional<long> g_lastRequest;
uint64_t g_calls = 0;

[[maybe_unused]] const bool g_registered = [] {
  registerResetHook([] {
    std::lock_guard<std::mutex> lock(g_lock);
    g_present = true;
    g_accept = true;
    g_policy = NSApplicationActivationPolicyRegular;
    g_lastRequest.reset();
    g_calls = 0;
  });
  return true;
}();

}  // namespace

namespace control {

void setApplicationPresent(bool present) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_present = present;
}

bool applicationPresent() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_present;
}

void setActivationPolicyAnswer(bool accept) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_accept = accept;
}

std::optional<long> lastActivationPolicyRequest() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_lastRequest;
}

uint64_t activationPolicyCalls() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_calls;
}

long activationPolicy() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_policy;
}

}  // namespace control
}  // namespace macplatform

using macplatform::Application;

// Asking for the shared application makes it present again, even after
// setApplicationPresent(false).
NSApplication *NSApplication::sharedApplication() {
  std::lock_guard<std::mutex> lock(macplatform::g_lock);
  macplatform::g_present = true;
  // NS pointers here are the Object pointers themselves. The cast goes through the Object base so
  // the address is the base's.
  return reinterpret_cast<NSApplication *>(static_cast<macplatform::Object *>(macplatform::application()));
}

NSApplication *NSApplicationCurrent() {
  std::lock_guard<std::mutex> lock(macplatform::g_lock);
  if (!macplatform::g_present) return nullptr;
  return reinterpret_cast<NSApplication *>(static_cast<macplatform::Object *>(macplatform::application()));
}

bool NSApplication::setActivationPolicy(NSApplicationActivationPolicy policy) {
  // A receiver that is not the application object returns false before anything is counted or
  // recorded.
  if (!macplatform::as<Application>(NSObjectToCF(this))) return false;
  long value = static_cast<long>(policy);
  std::lock_guard<std::mutex> lock(macplatform::g_lock);
  // The call count and the last request are recorded before validation, so rejected requests are
  // logged as well.
  ++macplatform::g_calls;
  macplatform::g_lastRequest = value;
  // A value outside Regular..Prohibited is recorded but returns false, and the policy in force
  // does not change.
  bool valid = value >= NSApplicationActivationPolicyRegular && value <= NSApplicationActivationPolicyProhibited;
  if (!valid || !macplatform::g_accept) return false;
  macplatform::g_policy = value;
  return true;
}

NSApplicationActivationPolicy NSApplication::activationPolicy() const {
  std::lock_guard<std::mutex> lock(macplatform::g_lock);
  return static_cast<NSApplicationActivationPolicy>(macplatform::g_policy);
}
