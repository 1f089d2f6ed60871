// Foundation as the library uses it. Objective-C classes of the platform are
// C++ classes here, with the same operations; their instances are CF-type
// objects (CFRetain/CFRelease apply, and they are counted).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <Foundation/NSObjects.h>

#ifdef __cplusplus
struct NSOperatingSystemVersion {
  long majorVersion;
  long minorVersion;
  long patchVersion;
};

// The running system's version, tested at run time (set through the control
// API; a current macOS version by default).
class NSProcessInfo {
 public:
  static NSProcessInfo *processInfo();
  NSOperatingSystemVersion operatingSystemVersion() const;
  bool isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const;
};
#endif
