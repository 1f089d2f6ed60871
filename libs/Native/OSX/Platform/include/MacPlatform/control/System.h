// Control API, system: the running system's version, the permission
// answers, the URL log, the application object, alerts and virtual displays.
// control::reset() puts every setting here back to its default.
//
// Failure injection (control::failCall) names for this area:
//   "-[NSWorkspace openURL:]", "-[CGVirtualDisplay initWithDescriptor:]",
//   "-[CGVirtualDisplay applySettings:]" (any apply; see also
//   refuseVirtualDisplaySettings), "CFUserNotificationDisplayAlert".
// Live-object type names: "NSURL", the four "CGVirtualDisplay..." classes;
// NSString, NSArray and NSMutableDictionary count as "CFString", "CFArray"
// and "CFDictionary".
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CGBase.h>
#include <Foundation/Foundation.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace macplatform::control {

// ---- System version. Reset: 14.5.0.
void setSystemVersion(long major, long minor, long patch = 0);
NSOperatingSystemVersion systemVersion();

// ---- Permissions. nullopt means the back end's answer (sim: true; x11:
// capture allowed once the display is open, trust when XTEST is there);
// a value set here wins. Reset: nullopt for both.
void setScreenCaptureAccess(std::optional<bool> allowed);
void setAccessibilityTrusted(std::optional<bool> trusted);
// Calls since the last reset.
uint64_t screenCapturePreflightCalls();
uint64_t screenCaptureRequestCalls();
uint64_t accessibilityTrustCalls();

// ---- URLs opened through NSWorkspace, oldest first. Reset: empty.
std::vector<std::string> openedURLs();

// ---- The shared application object. Reset: present, accepting policies,
// policy Regular, no call recorded.
void setApplicationPresent(bool present);
bool applicationPresent();
// Whether setActivationPolicy: accepts valid policies.
void setActivationPolicyAnswer(bool accept);
// The policy value the last setActivationPolicy: carried (accepted or
// not), or nullopt when none came since the reset.
std::optional<long> lastActivationPolicyRequest();
uint64_t activationPolicyCalls();
// The policy in force.
long activationPolicy();

// ---- Alerts (CFUserNotificationDisplayAlert).
// What an alert showed. A string that was not given is nullopt.
struct AlertShown {
  double timeout = 0;
  CFOptionFlags flags = 0;
  bool iconURL = false, soundURL = false, localizationURL = false;  // non-NULL given
  std::optional<std::string> header, message;
  std::optional<std::string> defaultButton, alternateButton, otherButton;
};
// The responder's answer: an error (non-zero status, no response written)
// or a response word.
struct AlertAnswer {
  SInt32 error = 0;
  CFOptionFlags response = 0;
  static AlertAnswer respond(CFOptionFlags response) { return {0, response}; }
  static AlertAnswer fail(SInt32 error) { return {error, 0}; }
};
// Called on the alert's calling thread, without any lock of the layer held;
// it may block (the alert then blocks). Empty: the x11 back end's dialog
// answers; on sim every alert reports an error (-1). Reset: empty.
using AlertResponder = std::function<AlertAnswer(const AlertShown &)>;
void setAlertResponder(AlertResponder responder);
// The last alert shown (also one that no responder answered), and how many
// were shown since the reset. Calls refused for bad arguments are not shown.
std::optional<AlertShown> lastAlert();
uint64_t alertCount();

// ---- Virtual displays.
struct VirtualDisplayModeInfo {
  uint32_t width = 0, height = 0;
  double refreshRate = 0;
};
struct VirtualDisplayInfo {
  // From the descriptor.
  std::optional<std::string> name;
  uint32_t maxPixelsWide = 0, maxPixelsHigh = 0;
  uint32_t productID = 0, vendorID = 0, serialNum = 0;
  double widthMillimeters = 0, heightMillimeters = 0;
  // From the settings of the last applySettings: (accepted or not).
  std::vector<VirtualDisplayModeInfo> modes;
  uint32_t hiDPI = 0;
  bool accepted = false;            // that last apply was accepted
  CGDirectDisplayID displayID = 0;  // 0 until settings were accepted
};
// The display object behind a live virtual display.
std::optional<VirtualDisplayInfo> virtualDisplay(CGDirectDisplayID id);
// The last applySettings: call of any display object (also a refused one,
// also of an object since destroyed). nullopt when none since the reset.
std::optional<VirtualDisplayInfo> lastVirtualDisplaySettings();
// Display objects alive now (with or without a display).
size_t liveVirtualDisplays();

// Refuses the next `times` (negative: every) applySettings: calls that would
// add a display (SettingsApply::Create) or change an existing one's mode
// (SettingsApply::Update). Reset: none refused.
enum class SettingsApply { Create, Update };
void refuseVirtualDisplaySettings(SettingsApply which, int times = -1);

// The next virtual display that gets added takes this id instead of a
// fresh one (once). Refused (false) for 0 or an id that names a display.
bool forceNextVirtualDisplayId(CGDirectDisplayID id);

}  // namespace macplatform::control
