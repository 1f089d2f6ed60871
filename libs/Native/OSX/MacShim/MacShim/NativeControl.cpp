// Input injection: each call builds one event from a source of its own,
// posts it where hardware input enters the window server, and frees both.
// Nothing is kept between calls and no lock is taken, so every export is
// safe from any number of threads.
#include "MacShim.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CGEvent.h>

namespace {

struct ButtonEvent {
  CGEventType down;
  CGEventType up;
  CGMouseButton number;
};

// Indexed by the protocol's MouseButton (Left, Right, Middle).
constexpr ButtonEvent kButtons[] = {
    {kCGEventLeftMouseDown, kCGEventLeftMouseUp, kCGMouseButtonLeft},
    {kCGEventRightMouseDown, kCGEventRightMouseUp, kCGMouseButtonRight},
    {kCGEventOtherMouseDown, kCGEventOtherMouseUp, kCGMouseButtonCenter},
};
// Any other button still posts one event, which the window server ignores.
constexpr ButtonEvent kUnknownButton = {kCGEventNull, kCGEventNull, kCGMouseButtonLeft};

// Posts the event and releases it, then the source. A missing event (the
// platform refused it) is neither posted nor released.
void postAndRelease(CGEventSourceRef source, CGEventRef event) {
  if (event) {
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
  }
  CFRelease(source);
}

void writePen(CGEventRef event, double pressure, double tiltX, double tiltY, double twist) {
  CGEventSetDoubleValueField(event, kCGTabletEventPointPressure, pressure);
  CGEventSetDoubleValueField(event, kCGTabletEventTiltX, tiltX);
  CGEventSetDoubleValueField(event, kCGTabletEventTiltY, tiltY);
  CGEventSetDoubleValueField(event, kCGTabletEventRotation, twist);
}

}  // namespace

extern "C" {

void NativeMouseWheel(int32_t wheel, int32_t amount) {
  CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  if (!source) return;
  CGEventRef event = CGEventCreateScrollWheelEvent(source, kCGScrollEventUnitPixel, 2, wheel == 0 ? amount : 0,
                                                   wheel == 1 ? amount : 0);
  postAndRelease(source, event);
}

void NativeMouseMove(int32_t x, int32_t y, double penPressure, double penTiltX, double penTiltY, double penTwist) {
  CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  if (!source) return;
  CGEventRef event =
      CGEventCreateMouseEvent(source, kCGEventMouseMoved, CGPoint{double(x), double(y)}, kCGMouseButtonLeft);
  if (event) writePen(event, penPressure, penTiltX, penTiltY, penTwist);
  postAndRelease(source, event);
}

void NativeMouseButton(int32_t x, int32_t y, int32_t button, bool down, int32_t clickState, double penPressure,
                       double penTiltX, double penTiltY, double penTwist) {
  const ButtonEvent &b = (button >= 0 && button < 3) ? kButtons[button] : kUnknownButton;
  CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  if (!source) return;
  CGEventRef event = CGEventCreateMouseEvent(source, down ? b.down : b.up, CGPoint{double(x), double(y)}, b.number);
  if (event) {
    if (clickState != 0) CGEventSetIntegerValueField(event, kCGMouseEventClickState, int64_t{clickState});
    writePen(event, penPressure, penTiltX, penTiltY, penTwist);
  }
  postAndRelease(source, event);
}

void NativeKeyboardButton(uint32_t keyCode, bool down) {
  CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  if (!source) return;
  CGEventRef event = CGEventCreateKeyboardEvent(source, static_cast<CGKeyCode>(keyCode & 0xFFFF), down);
  if (event) {
    // Only the fn bit that creation adds for arrow, function and navigation
    // keys goes; the flags are written only when it was there.
    const CGEventFlags flags = CGEventGetFlags(event);
    if (flags & kCGEventFlagMaskSecondaryFn) CGEventSetFlags(event, flags & ~CGEventFlags{kCGEventFlagMaskSecondaryFn});
  }
  postAndRelease(source, event);
}

}  // extern "C"
