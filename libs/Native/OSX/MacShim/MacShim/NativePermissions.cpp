// Screen-recording and accessibility permissions: the tests ask the system,
// the requests open the matching privacy pane for the user to decide.
#include "MacShim.h"

#include <ApplicationServices/ApplicationServices.h>
#include <CoreGraphics/CoreGraphics.h>
#include <Foundation/Foundation.h>

namespace {

// The screen-recording permission exists from macOS 10.15 on.
bool screenPermissionExists() { return NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion({10, 15, 0}); }

void openPrivacyPane(NSString *address) {
  NSWorkspace *workspace = NSWorkspace::sharedWorkspace();
  NSURL *url = NSURL::URLWithString(address);
  // Whether the pane opened says nothing the caller could act on.
  (void)NSMessage(workspace, &NSWorkspace::openURL, url);
  if (url) url->release();
  if (workspace) workspace->release();
}

}  // namespace

extern "C" {

bool NativeHasScreenAccess(void) {
  if (!screenPermissionExists()) return true;
  return CGPreflightScreenCaptureAccess();
}

bool NativeRequestScreenAccess(void) {
  if (screenPermissionExists())
    openPrivacyPane(NSSTR("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"));
  return true;
}

bool NativeHasAccessibilityAccess(void) { return AXIsProcessTrusted() != 0; }

bool NativeRequestAccessibilityAccess(void) {
  openPrivacyPane(NSSTR("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
  return true;
}

}  // extern "C"
