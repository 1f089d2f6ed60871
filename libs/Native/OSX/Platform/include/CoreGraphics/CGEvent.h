// Input events: sources, events built for the mouse, the wheel and the
// keyboard, their fields and flags, and posting them into the window server.
//
// Events and sources are CF objects (CFRelease them; live-object type names
// "CGEvent" and "CGEventSource"). One event may be used from one thread at a
// time; distinct events and sources from any threads at once. Every posted
// event is recorded in the layer's event log (MacPlatform/control/Events.h).
#pragma once

#include <CoreGraphics/CGBase.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __CGEvent *CGEventRef;
typedef struct __CGEventSource *CGEventSourceRef;

typedef int32_t CGEventSourceStateID;
enum {
  kCGEventSourceStatePrivate = -1,
  kCGEventSourceStateCombinedSessionState = 0,
  kCGEventSourceStateHIDSystemState = 1,
};

typedef uint32_t CGEventType;
enum {
  kCGEventNull = 0,
  kCGEventLeftMouseDown = 1,
  kCGEventLeftMouseUp = 2,
  kCGEventRightMouseDown = 3,
  kCGEventRightMouseUp = 4,
  kCGEventMouseMoved = 5,
  kCGEventLeftMouseDragged = 6,
  kCGEventRightMouseDragged = 7,
  kCGEventKeyDown = 10,
  kCGEventKeyUp = 11,
  kCGEventFlagsChanged = 12,
  kCGEventScrollWheel = 22,
  kCGEventOtherMouseDown = 25,
  kCGEventOtherMouseUp = 26,
  kCGEventOtherMouseDragged = 27,
};

typedef uint32_t CGMouseButton;
enum {
  kCGMouseButtonLeft = 0,
  kCGMouseButtonRight = 1,
  kCGMouseButtonCenter = 2,
};

typedef uint32_t CGScrollEventUnit;
enum {
  kCGScrollEventUnitPixel = 0,
  kCGScrollEventUnitLine = 1,
};

typedef uint32_t CGEventField;
enum {
  kCGMouseEventNumber = 0,
  kCGMouseEventClickState = 1,
  kCGMouseEventPressure = 2,
  kCGMouseEventButtonNumber = 3,
  kCGMouseEventDeltaX = 4,
  kCGMouseEventDeltaY = 5,
  kCGMouseEventInstantMouser = 6,
  kCGMouseEventSubtype = 7,
  kCGKeyboardEventAutorepeat = 8,
  kCGKeyboardEventKeycode = 9,
  kCGKeyboardEventKeyboardType = 10,
  kCGScrollWheelEventDeltaAxis1 = 11,
  kCGScrollWheelEventDeltaAxis2 = 12,
  kCGScrollWheelEventDeltaAxis3 = 13,
  kCGTabletEventPointX = 15,
  kCGTabletEventPointY = 16,
  kCGTabletEventPointZ = 17,
  kCGTabletEventPointButtons = 18,
  kCGTabletEventPointPressure = 19,
  kCGTabletEventTiltX = 20,
  kCGTabletEventTiltY = 21,
  kCGTabletEventRotation = 22,
  kCGTabletEventTangentialPressure = 23,
  kCGScrollWheelEventIsContinuous = 88,
};

typedef uint64_t CGEventFlags;
// The masks fit an int, so they are plain enumerators (this header is C too).
enum {
  kCGEventFlagMaskAlphaShift = 0x00010000,
  kCGEventFlagMaskShift = 0x00020000,
  kCGEventFlagMaskControl = 0x00040000,
  kCGEventFlagMaskAlternate = 0x00080000,
  kCGEventFlagMaskCommand = 0x00100000,
  kCGEventFlagMaskHelp = 0x00400000,
  kCGEventFlagMaskSecondaryFn = 0x00800000,
  kCGEventFlagMaskNumericPad = 0x00200000,
  kCGEventFlagMaskNonCoalesced = 0x00000100,
};

typedef uint32_t CGEventTapLocation;
enum {
  kCGHIDEventTap = 0,
  kCGSessionEventTap = 1,
  kCGAnnotatedSessionEventTap = 2,
};

typedef uint16_t CGKeyCode;

// A new source (one reference), or NULL for a state id other than the three
// above. Injectable failure "CGEventSourceCreate" (gives NULL).
CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID stateID);

// The creation calls accept a NULL source; the event then has none. Each
// gives a new event with one reference, or NULL. The event does not keep
// its source alive: it remembers which source it came from.

// A kCGEventScrollWheel event with wheelCount (1 to 3) deltas: wheel1 on
// the vertical axis, then the further wheels as int32_t arguments
// (horizontal, then depth). Its location is the cursor's. NULL for another
// unit or wheel count. Injectable failure "CGEventCreateScrollWheelEvent".
CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units, uint32_t wheelCount,
                                         int32_t wheel1, ...);
// A mouse event of mouseType (kCGEventNull or a mouse button, move or drag
// type; NULL for another type) at mouseCursorPosition. The button number is
// the one mouseType implies (0 for left, 1 for right types) and mouseButton
// for the other types; the click state is 1 for button down and up events
// and 0 otherwise. Injectable failure "CGEventCreateMouseEvent".
CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType, CGPoint mouseCursorPosition,
                                   CGMouseButton mouseButton);
// A kCGEventKeyDown or kCGEventKeyUp event for virtualKey at the cursor's
// location. As on macOS the arrow keys, the function keys F1 to F20, Home,
// End, Page Up, Page Down, Forward Delete and Help are created with
// kCGEventFlagMaskSecondaryFn, the arrows also with
// kCGEventFlagMaskNumericPad; other keys with no flags. Injectable failure
// "CGEventCreateKeyboardEvent".
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);

// Field access. A NULL event is refused: setters do nothing, getters give 0.
// A field keeps the kind it was last written with; reading it as the other
// kind converts (a double read as an integer truncates toward zero and
// saturates; NaN reads 0). A field never written reads 0.
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value);
void CGEventSetDoubleValueField(CGEventRef event, CGEventField field, double value);
int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);
double CGEventGetDoubleValueField(CGEventRef event, CGEventField field);

// NULL: 0, kCGEventNull, the zero point; setting on NULL does nothing.
CGEventFlags CGEventGetFlags(CGEventRef event);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
CGEventType CGEventGetType(CGEventRef event);
CGPoint CGEventGetLocation(CGEventRef event);

// Records the event in the event log and hands it to the window server's
// back end (on the simulated one, mouse events move the cursor). The event
// stays the caller's. A NULL event or an unknown tap is refused. Injectable
// failure "CGEventPost": the event is lost (neither logged nor delivered).
void CGEventPost(CGEventTapLocation tap, CGEventRef event);

#ifdef __cplusplus
}
#endif
