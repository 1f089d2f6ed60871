// The application's activation policy.
#include "MacShim.h"

#include <AppKit/AppKit.h>

namespace {

NSApplicationActivationPolicy activationPolicyFor(ApplicationActivationPolicy policy) {
  switch (policy) {
    case kActivationPolicyAccessory: return NSApplicationActivationPolicyAccessory;
    case kActivationPolicyProhibited: return NSApplicationActivationPolicyProhibited;
    default: return NSApplicationActivationPolicyRegular;
  }
}

}  // namespace

extern "C" bool NativeSetApplicationActivationPolicy(ApplicationActivationPolicy policy) {
  // Sent to whatever NSApp holds: with no application object yet the message
  // goes to nil and answers false.
  return NSMessage(NSApp, &NSApplication::setActivationPolicy, activationPolicyFor(policy));
}
