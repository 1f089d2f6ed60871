// AppKit as the library uses it: the shared application object and its
// activation policy.
#pragma once

#include <Foundation/Foundation.h>

#ifdef __cplusplus

enum NSApplicationActivationPolicy : NSInteger {
  NSApplicationActivationPolicyRegular = 0,
  NSApplicationActivationPolicyAccessory = 1,
  NSApplicationActivationPolicyProhibited = 2,
};

class NSApplication : public NSObject {
 public:
  // Makes the application object present (NSApp is then non-nil) and
  // answers it; immortal.
  static NSApplication *sharedApplication();
  // true when the policy was accepted and is now in force. Values other
  // than the three policies are refused, and so is every policy while the
  // control API says the application refuses them.
  bool setActivationPolicy(NSApplicationActivationPolicy policy);
  NSApplicationActivationPolicy activationPolicy() const;
};

// The shared application object, or nil while there is none (send messages
// to it with NSMessage). Present by default; see control::setApplicationPresent.
NSApplication *NSApplicationCurrent();
#define NSApp (NSApplicationCurrent())

#endif  // __cplusplus
