// Displays: the active list, geometry, rotation and the reconfiguration
// notice. Every function may be called from any thread.
#pragma once

#include <CoreGraphics/CGBase.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes at most maxDisplays ids of the active displays to activeDisplays,
// main display first, and their number to displayCount. A NULL
// activeDisplays only counts (every active display); a NULL displayCount is
// refused with kCGErrorIllegalArgument. Injectable failure
// "CGGetActiveDisplayList": the injected status is returned and nothing is
// written (see control::setFailedDisplayListWritesCount).
CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID *activeDisplays, uint32_t *displayCount);
// The main display, or kCGNullDirectDisplay when no display is active.
CGDirectDisplayID CGMainDisplayID(void);
// Size in pixels; 0 for an id that names no active display.
size_t CGDisplayPixelsWide(CGDirectDisplayID display);
size_t CGDisplayPixelsHigh(CGDirectDisplayID display);
// Bounds in the global display space (origin at the main display's top-left
// corner, y down; fractional and negative origins are possible). An unknown
// id gives the zero rectangle.
CGRect CGDisplayBounds(CGDirectDisplayID display);
// Rotation in degrees as set (0.0 unrotated); 0.0 for an unknown id.
double CGDisplayRotation(CGDirectDisplayID display);

typedef uint32_t CGDisplayChangeSummaryFlags;
enum {
  kCGDisplayBeginConfigurationFlag = 1,
  kCGDisplayMovedFlag = 2,
  kCGDisplaySetMainFlag = 4,
  kCGDisplaySetModeFlag = 8,
  kCGDisplayAddFlag = 16,
  kCGDisplayRemoveFlag = 32,
  kCGDisplayEnabledFlag = 256,
  kCGDisplayDisabledFlag = 512,
  kCGDisplayMirrorFlag = 1024,
  kCGDisplayUnMirrorFlag = 2048,
  kCGDisplayDesktopShapeChangedFlag = 4096,
};

typedef void (*CGDisplayReconfigurationCallBack)(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags,
                                                 void *userInfo);

// Registers cb with userInfo. For every change of the display set the
// callback first gets one notice per changed display with
// kCGDisplayBeginConfigurationFlag alone, then one per changed display with
// the change flags (kCGDisplayAddFlag, kCGDisplayRemoveFlag,
// kCGDisplayMovedFlag, kCGDisplaySetModeFlag, kCGDisplaySetMainFlag). It is
// called on a notifier thread of the layer, one notice at a time, with
// userInfo as registered. Registering the same pair again is accepted and
// has no further effect. NULL cb: kCGErrorIllegalArgument. Injectable
// failure "CGDisplayRegisterReconfigurationCallback".
CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack cb, void *userInfo);
// Removes the pair; once this returns the callback is not called again for
// it (a call running on another thread is waited for). Unknown pair:
// kCGErrorIllegalArgument.
CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack cb, void *userInfo);

#ifdef __cplusplus
}
#endif
