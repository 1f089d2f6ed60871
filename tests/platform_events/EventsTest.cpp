// The layer's input events: what creation gives each kind of event, field
// access and its refusals, posting (log, cursor, lost events) and the
// source bookkeeping.
#include "LeakCheck.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CGEvent.h>
#include <MacPlatform/control/Core.h>
#include <MacPlatform/control/Displays.h>
#include <MacPlatform/control/Events.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

namespace control = macplatform::control;
using control::EventRecord;
using macshim_test::LeakCheckedTest;

using PlatformEvents = LeakCheckedTest;

struct KeyFlagsCase {
  CGKeyCode key;
  CGEventFlags created;
};

constexpr CGEventFlags kFn = kCGEventFlagMaskSecondaryFn;
constexpr CGEventFlags kArrow = kCGEventFlagMaskSecondaryFn | kCGEventFlagMaskNumericPad;

// macOS's own marking of these keys; a key missing here would keep the fn
// bit the library has to clear out of sight.
const KeyFlagsCase kKeyFlags[] = {
    {0x7B, kArrow}, {0x7C, kArrow}, {0x7D, kArrow}, {0x7E, kArrow}, {0x7A, kFn}, {0x78, kFn}, {0x63, kFn}, {0x76, kFn},
    {0x60, kFn},                                                                               // F1-F5
    {0x61, kFn},    {0x62, kFn},    {0x64, kFn},    {0x65, kFn},    {0x6D, kFn},               // F6-F10
    {0x67, kFn},    {0x6F, kFn},    {0x69, kFn},    {0x6B, kFn},    {0x71, kFn},               // F11-F15
    {0x6A, kFn},    {0x40, kFn},    {0x4F, kFn},    {0x50, kFn},    {0x5A, kFn},               // F16-F20
    {0x73, kFn},    {0x77, kFn},    {0x74, kFn},    {0x79, kFn},    {0x75, kFn}, {0x72, kFn},  // navigation, help
    {0x00, 0},      {0x24, 0},      {0x33, 0},      {0x35, 0},      {0x38, 0},   {0x52, 0},   {0x7F, 0},   {0xFFFF, 0},
};

// Creates each key both down and up. The type must follow the down argument, while the flags and
// the key code must not depend on it. The comparison with the table's flags is exact, so any extra
// bit set at creation fails the row.
TEST_F(PlatformEvents, KeyboardCreationSetsTheFlagsMacOSSets) {
  for (const KeyFlagsCase &c : kKeyFlags) {
    for (bool down : {true, false}) {
      SCOPED_TRACE(testing::Message() << "key 0x" << std::hex << c.key << (down ? " down" : " up"));
      CGEventRef e = CGEventCreateKeyboardEvent(nullptr, c.key, down);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(CGEventGetType(e), down ? kCGEventKeyDown : kCGEventKeyUp);
      EXPECT_EQ(CGEventGetFlags(e), c.created);
      // The key code comes back through the generic integer field, so keyboard creation and the
      // field store must agree on where it lives.
      EXPECT_EQ(CGEventGetIntegerValueField(e, kCGKeyboardEventKeycode), c.key);
      CFRelease(e);
    }
  }
}

// One mouse creation: the type and the button passed in, then the button number and click state
// that the created event must report.
struct MouseCase {
  CGEventType type;
  CGMouseButton asked;
  int64_t number;
  int64_t clickState;
};

// The type decides the left and right buttons; only the other-button types
// and the rest take the button asked for. Button events start at click 1.
const MouseCase kMice[] = {
    {kCGEventLeftMouseDown, kCGMouseButtonRight, 0, 1},      {kCGEventLeftMouseUp, kCGMouseButtonLeft, 0, 1},
    {kCGEventRightMouseDown, kCGMouseButtonLeft, 1, 1},      {kCGEventRightMouseUp, kCGMouseButtonRight, 1, 1},
    {kCGEventOtherMouseDown, kCGMouseButtonCenter, 2, 1},    {kCGEventOtherMouseUp, 5, 5, 1},
    {kCGEventMouseMoved, kCGMouseButtonLeft, 0, 0},          {kCGEventLeftMouseDragged, kCGMouseButtonCenter, 0, 0},
    {kCGEventOtherMouseDragged, kCGMouseButtonCenter, 2, 0}, {kCGEventNull, kCGMouseButtonLeft, 0, 0},
};

// Every event is made at a negative, fractional point, so a location that is rounded or clamped to
// whole or non-negative values fails. No mouse creation may set any flag.
TEST_F(PlatformEvents, MouseCreationSetsButtonNumberAndClickState) {
  for (const MouseCase &c : kMice) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    CGEventRef e = CGEventCreateMouseEvent(nullptr, c.type, CGPoint{-10.5, 20.25}, c.asked);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(CGEventGetType(e), c.type);
    EXPECT_EQ(CGEventGetIntegerValueField(e, kCGMouseEventButtonNumber), c.number);
    EXPECT_EQ(CGEventGetIntegerValueField(e, kCGMouseEventClickState), c.clickState);
    EXPECT_EQ(CGEventGetLocation(e).x, -10.5);
    EXPECT_EQ(CGEventGetLocation(e).y, 20.25);
    EXPECT_EQ(CGEventGetFlags(e), 0u);
    CFRelease(e);
  }
}

// Each call here must give null instead of an event. The cases are a key type and a scroll type
// passed to mouse creation, wheel counts of 0 and 4 (the valid counts used below are 1 to 3), a
// scroll unit value of 2, and source states of 2 and -2.
TEST_F(PlatformEvents, CreationRefusesWhatItCannotMake) {
  EXPECT_EQ(CGEventCreateMouseEvent(nullptr, kCGEventKeyDown, CGPoint{0, 0}, 0), nullptr);
  EXPECT_EQ(CGEventCreateMouseEvent(nullptr, kCGEventScrollWheel, CGPoint{0, 0}, 0), nullptr);
  EXPECT_EQ(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitPixel, 0, 1), nullptr);
  EXPECT_EQ(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitPixel, 4, 1, 2, 3, 4), nullptr);
  EXPECT_EQ(CGEventCreateScrollWheelEvent(nullptr, 2, 1, 1), nullptr);
  EXPECT_EQ(CGEventSourceCreate(2), nullptr);
  EXPECT_EQ(CGEventSourceCreate(-2), nullptr);
}

// All three deltas are passed every time and the count decides how many are read. With a count of
// 1, the 7 and 9 that were supplied must still read back as 0 on axes 2 and 3.
TEST_F(PlatformEvents, ScrollWheelReadsExactlyItsWheelCount) {
  struct Case {
    uint32_t count;
    int64_t axes[3];
  };
  const Case cases[] = {{1, {-4, 0, 0}}, {2, {-4, 7, 0}}, {3, {-4, 7, 9}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    CGEventRef e = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, c.count, -4, 7, 9);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(CGEventGetType(e), kCGEventScrollWheel);
    EXPECT_EQ(CGEventGetIntegerValueField(e, kCGScrollWheelEventDeltaAxis1), c.axes[0]);
    EXPECT_EQ(CGEventGetIntegerValueField(e, kCGScrollWheelEventDeltaAxis2), c.axes[1]);
    EXPECT_EQ(CGEventGetIntegerValueField(e, kCGScrollWheelEventDeltaAxis3), c.axes[2]);
    CFRelease(e);
  }
}

// Writes doubles into a tablet field of a mouse event and reads them back as integers. The cases
// expect truncation toward zero (1.9 gives 1, -1.9 gives -1), NaN as 0, and saturation at the
// int64 limits for magnitudes out of range and for infinity.
TEST_F(PlatformEvents, FieldsConvertSafelyBetweenKinds) {
  CGEventRef e = CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, CGPoint{0, 0}, 0);
  ASSERT_NE(e, nullptr);
  struct Case {
    double written;
    int64_t asInteger;
  };
  const Case cases[] = {
      {1.9, 1},
      {-1.9, -1},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    CGEventSetDoubleValueField(e, kCGTabletEventPointPressure, c.written);
    EXPECT_EQ(CGEventGetIntegerValueField(e, kCGTabletEventPointPressure), c.asInteger);
  }
  // The other direction: an integer reads back exactly as a double.
  CGEventSetIntegerValueField(e, kCGMouseEventClickState, -3);
  EXPECT_EQ(CGEventGetDoubleValueField(e, kCGMouseEventClickState), -3.0);
  EXPECT_EQ(CGEventGetIntegerValueField(e, kCGTabletEventTiltY), 0);  // never written
  CFRelease(e);
}

// Every setter is called on each bad reference and must change nothing. Every getter must give
// zero or kCGEventNull, and posting must leave the log empty.
TEST_F(PlatformEvents, NullAndForeignEventsAreRefused) {
  int notAnEvent = 0;
  // A source where an event belongs is as foreign as a stray pointer.
  CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  ASSERT_NE(source, nullptr);
  // The three bad references are null, a pointer to a plain int, and a live event source cast to
  // an event.
  for (CGEventRef bad :
       {CGEventRef(nullptr), reinterpret_cast<CGEventRef>(&notAnEvent), reinterpret_cast<CGEventRef>(source)}) {
    CGEventSetIntegerValueField(bad, kCGMouseEventClickState, 2);
    CGEventSetDoubleValueField(bad, kCGTabletEventPointPressure, 0.5);
    CGEventSetFlags(bad, kFn);
    EXPECT_EQ(CGEventGetIntegerValueField(bad, kCGMouseEventClickState), 0);
    EXPECT_EQ(CGEventGetDoubleValueField(bad, kCGTabletEventPointPressure), 0.0);
    EXPECT_EQ(CGEventGetFlags(bad), 0u);
    EXPECT_EQ(CGEventGetType(bad), kCGEventNull);
    CGEventPost(kCGHIDEventTap, bad);
  }
  // The int was handed to every setter as if it were an event. Still being 0 shows that none of
  // them wrote through the pointer.
  EXPECT_EQ(notAnEvent, 0);
  EXPECT_EQ(control::eventLogSize(), 0u);
  CFRelease(source);
}

// Posting takes a snapshot. The record keeps each field as it stood at that post and lists the
// writes in the order they were made. It keeps the flags set at creation (0 here) apart from the
// flags written later.
TEST_F(PlatformEvents, PostRecordsTheEventAsItStandsInWriteOrder) {
  CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  CGEventRef e = CGEventCreateMouseEvent(source, kCGEventLeftMouseDown, CGPoint{3, 4}, kCGMouseButtonLeft);
  ASSERT_NE(e, nullptr);
  CGEventSetDoubleValueField(e, kCGTabletEventTiltX, 0.25);
  CGEventSetIntegerValueField(e, kCGMouseEventClickState, 2);
  CGEventSetFlags(e, kCGEventFlagMaskShift);
  CGEventPost(kCGHIDEventTap, e);
  CGEventSetIntegerValueField(e, kCGMouseEventClickState, 9);  // after posting: not in the record
  CGEventPost(kCGSessionEventTap, e);
  CGEventPost(7, e);  // no such tap: refused

  // Two records only, because the post to tap 7 left none.
  const std::vector<EventRecord> log = control::eventLog();
  ASSERT_EQ(log.size(), 2u);
  const EventRecord &r = log[0];
  EXPECT_EQ(r.type, kCGEventLeftMouseDown);
  EXPECT_EQ(r.tap, kCGHIDEventTap);
  EXPECT_EQ(r.clickState, 2);
  EXPECT_EQ(r.createdFlags, 0u);
  EXPECT_EQ(r.flags, kCGEventFlagMaskShift);
  EXPECT_EQ(r.doubleField(kCGTabletEventTiltX), 0.25);
  // Three writes in order: the tilt as a double, the click state as an integer, then the flags.
  // The write of 9 came after the first post, so only the second record shows it.
  ASSERT_EQ(r.writes.size(), 3u);
  EXPECT_EQ(r.writes[0].kind, control::EventWrite::Kind::Double);
  EXPECT_EQ(r.writes[1].kind, control::EventWrite::Kind::Integer);
  EXPECT_EQ(r.writes[2].kind, control::EventWrite::Kind::Flags);
  EXPECT_EQ(log[1].clickState, 9);
  EXPECT_EQ(log[1].tap, kCGSessionEventTap);
  // One event posted twice is one event from one source.
  EXPECT_EQ(log[0].eventId, log[1].eventId);
  // Each inner list holds the log indexes of records whose event came from one source. The two
  // posts of the one event form the single group {0, 1}.
  EXPECT_EQ(control::eventsSharingSource(), (std::vector<std::vector<size_t>>{{0, 1}}));
  CFRelease(e);
  CFRelease(source);
}

// Five posts: source a at indexes 0 and 3, b at 1, and no source at 2 and 4. Only a was posted
// more than once, so {0, 3} is the only group. The two sourceless posts are not grouped with each
// other.
TEST_F(PlatformEvents, LogTellsWhichEventsSharedASource) {
  CGEventSourceRef a = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  CGEventSourceRef b = CGEventSourceCreate(kCGEventSourceStateCombinedSessionState);
  auto post = [](CGEventSourceRef s) {
    CGEventRef e = CGEventCreateKeyboardEvent(s, 0, true);
    CGEventPost(kCGHIDEventTap, e);
    CFRelease(e);
  };
  post(a);
  post(b);
  post(nullptr);
  post(a);
  post(nullptr);  // no source is no shared source
  EXPECT_EQ(control::eventsSharingSource(), (std::vector<std::vector<size_t>>{{0, 3}}));
  // Each record also keeps the state its source was created with.
  EXPECT_EQ(control::eventLog()[1].sourceState, kCGEventSourceStateCombinedSessionState);
  CFRelease(a);
  CFRelease(b);
}

// The source is released before the event is posted. The event must still post, and its record
// must still carry the id of the released source.
TEST_F(PlatformEvents, EventOutlivingItsSourceStillPostsWithItsIdentity) {
  CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  CGEventRef e = CGEventCreateScrollWheelEvent(source, kCGScrollEventUnitPixel, 2, 1, 2);
  CFRelease(source);
  ASSERT_EQ(control::liveObjects("CGEventSource"), 0u);
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
  const std::vector<EventRecord> log = control::eventLog();
  ASSERT_EQ(log.size(), 1u);
  const std::vector<control::EventRelease> released = control::eventReleases();
  // Two releases, in this order: the source when the test released it (the live count of 0 shows
  // the event did not keep it alive), then the event itself.
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].kind, control::EventRelease::Kind::Source);
  EXPECT_EQ(released[0].id, log[0].sourceId);
  EXPECT_EQ(released[1].id, log[0].eventId);
}

// Mouse moves and other-button downs move the cursor. A key event and a null-type mouse event do
// not, so the cursor is still at 12, 13 after both of them.
TEST_F(PlatformEvents, MouseEventsMoveTheSimulatedCursorOthersDoNot) {
  // Keyboard events are created where the cursor is.
  auto cursorAt = [] {
    CGEventRef probe = CGEventCreateKeyboardEvent(nullptr, 0, true);
    const CGPoint at = CGEventGetLocation(probe);
    CFRelease(probe);
    return at;
  };
  auto post = [](CGEventRef e) {
    CGEventPost(kCGHIDEventTap, e);
    CFRelease(e);
  };
  post(CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, CGPoint{-300.5, 40}, 0));
  EXPECT_EQ(cursorAt().x, -300.5);
  EXPECT_EQ(cursorAt().y, 40);
  post(CGEventCreateMouseEvent(nullptr, kCGEventOtherMouseDown, CGPoint{12, 13}, 2));
  EXPECT_EQ(cursorAt().x, 12);
  post(CGEventCreateKeyboardEvent(nullptr, 0x7B, true));
  post(CGEventCreateMouseEvent(nullptr, kCGEventNull, CGPoint{900, 900}, 0));
  EXPECT_EQ(cursorAt().x, 12);
  EXPECT_EQ(cursorAt().y, 13);
  // Log index 2 is the key event. It was created after the other-button down, so it carries that
  // cursor position.
  EXPECT_EQ(control::eventLog()[2].location.x, 12);
}

// Each creation is set to fail once, so each call must give null.
TEST_F(PlatformEvents, InjectedFailuresGiveNullOrLoseThePost) {
  const char *creations[] = {"CGEventSourceCreate", "CGEventCreateMouseEvent", "CGEventCreateKeyboardEvent",
                             "CGEventCreateScrollWheelEvent"};
  for (const char *name : creations) control::failCall(name, kCGErrorFailure, 1);
  EXPECT_EQ(CGEventSourceCreate(kCGEventSourceStateHIDSystemState), nullptr);
  EXPECT_EQ(CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, CGPoint{0, 0}, 0), nullptr);
  EXPECT_EQ(CGEventCreateKeyboardEvent(nullptr, 0, true), nullptr);
  EXPECT_EQ(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitPixel, 1, 1), nullptr);

  CGEventRef e = CGEventCreateKeyboardEvent(nullptr, 0, true);  // failures were for one call each
  ASSERT_NE(e, nullptr);
  // A post made to fail is lost without a record. Because the failure is for one call, the next
  // post is logged.
  control::failCall("CGEventPost", 0, 1);
  CGEventPost(kCGHIDEventTap, e);
  EXPECT_EQ(control::eventLogSize(), 0u);
  CGEventPost(kCGHIDEventTap, e);
  EXPECT_EQ(control::eventLogSize(), 1u);
  CFRelease(e);
}

// The event's release was logged by CFRelease, so reset must empty both the post log and the
// release log.
TEST_F(PlatformEvents, ResetEmptiesTheLogs) {
  CGEventRef e = CGEventCreateKeyboardEvent(nullptr, 0, true);
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
  ASSERT_EQ(control::eventLogSize(), 1u);
  control::reset();
  EXPECT_EQ(control::eventLogSize(), 0u);
  EXPECT_TRUE(control::eventReleases().empty());
}

}  // namespace
