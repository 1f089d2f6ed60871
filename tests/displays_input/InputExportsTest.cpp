// The input exports, judged by what reached the window server's event log:
// one event per call from a source of its own, exactly the fields the call
// must write, in order, and both objects released, event first.
#include "LeakCheck.h"
#include "MacShim.h"

#include <CoreGraphics/CGEvent.h>
#include <MacPlatform/control/Core.h>
#include <MacPlatform/control/Events.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace control = macplatform::control;
using control::EventRecord;
using control::EventRelease;
using control::EventWrite;
using macshim_test::LeakCheckedTest;

class InputExport : public LeakCheckedTest {
 protected:
  // The one event the call posted, after checking what every call owes:
  // a HID-state source of its own, the HID tap, event released before its
  // source.
  EventRecord onlyEvent() {
    const std::vector<EventRecord> log = control::eventLog();
    EXPECT_EQ(log.size(), 1u);
    if (log.size() != 1) return {};
    const EventRecord &r = log[0];
    EXPECT_NE(r.sourceId, 0u);
    EXPECT_EQ(r.sourceState, kCGEventSourceStateHIDSystemState);
    EXPECT_EQ(r.tap, kCGHIDEventTap);
    const std::vector<EventRelease> released = control::eventReleases();
    EXPECT_EQ(released.size(), 2u);
    if (released.size() == 2) {
      EXPECT_EQ(released[0].kind, EventRelease::Kind::Event);
      EXPECT_EQ(released[0].id, r.eventId);
      EXPECT_EQ(released[1].kind, EventRelease::Kind::Source);
      EXPECT_EQ(released[1].id, r.sourceId);
    }
    return r;
  }

  // The four pen fields, written as doubles in this order and nothing else
  // after `before` writes.
  static void expectPenWrites(const EventRecord &r, size_t before, double pressure, double tiltX, double tiltY,
                              double twist) {
    ASSERT_EQ(r.writes.size(), before + 4);
    const CGEventField fields[] = {kCGTabletEventPointPressure, kCGTabletEventTiltX, kCGTabletEventTiltY,
                                   kCGTabletEventRotation};
    const double values[] = {pressure, tiltX, tiltY, twist};
    for (size_t i = 0; i < 4; ++i) {
      const EventWrite &w = r.writes[before + i];
      SCOPED_TRACE(testing::Message() << "pen write " << i);
      EXPECT_EQ(w.kind, EventWrite::Kind::Double);
      EXPECT_EQ(w.field, fields[i]);
      EXPECT_EQ(w.real, values[i]);
    }
  }
};

struct WheelCase {
  int32_t wheel, amount;
  int64_t vertical, horizontal;
};

const WheelCase kWheels[] = {
    {0, -3, -3, 0},   {1, -3, 0, -3},
    {0, 120, 120, 0}, {1, std::numeric_limits<int32_t>::min(), 0, std::numeric_limits<int32_t>::min()},
    {2, 5, 0, 0},  // neither axis
    {-1, 5, 0, 0},    {0, 0, 0, 0},
};

TEST_F(InputExport, WheelScrollsThePixelAxisItSelects) {
  for (const WheelCase &c : kWheels) {
    SCOPED_TRACE(testing::Message() << "wheel " << c.wheel << " amount " << c.amount);
    control::reset();
    NativeMouseWheel(c.wheel, c.amount);
    const EventRecord r = onlyEvent();
    EXPECT_EQ(r.type, kCGEventScrollWheel);
    EXPECT_EQ(r.scrollUnits, kCGScrollEventUnitPixel);
    EXPECT_EQ(r.wheelCount, 2u);
    EXPECT_EQ(r.deltas[0], c.vertical);
    EXPECT_EQ(r.deltas[1], c.horizontal);
    EXPECT_TRUE(r.writes.empty());
  }
}

struct MoveCase {
  int32_t x, y;
  double pressure, tiltX, tiltY, twist;
};

const MoveCase kMoves[] = {
    {100, 200, 0.5, 0.25, -0.25, 0.125},
    {-1920, -1080, 1.0, 0, 0, 0},  // a display above and left of main
    {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -2.5, 90, -90, 720},  // unclamped
    {0, 0, 0, 0, 0, 0},
};

TEST_F(InputExport, MoveIsAMovedEventWithThePenFields) {
  for (const MoveCase &c : kMoves) {
    SCOPED_TRACE(testing::Message() << "move to (" << c.x << ", " << c.y << ")");
    control::reset();
    NativeMouseMove(c.x, c.y, c.pressure, c.tiltX, c.tiltY, c.twist);
    const EventRecord r = onlyEvent();
    EXPECT_EQ(r.type, kCGEventMouseMoved);
    EXPECT_EQ(r.location.x, double(c.x));
    EXPECT_EQ(r.location.y, double(c.y));
    EXPECT_EQ(r.buttonNumber, kCGMouseButtonLeft);
    EXPECT_EQ(r.clickState, 0);
    expectPenWrites(r, 0, c.pressure, c.tiltX, c.tiltY, c.twist);
  }
}

struct ButtonCase {
  int32_t button;
  bool down;
  CGEventType type;
  int64_t number;
};

const ButtonCase kButtons[] = {
    {0, true, kCGEventLeftMouseDown, kCGMouseButtonLeft},
    {0, false, kCGEventLeftMouseUp, kCGMouseButtonLeft},
    {1, true, kCGEventRightMouseDown, kCGMouseButtonRight},
    {1, false, kCGEventRightMouseUp, kCGMouseButtonRight},
    {2, true, kCGEventOtherMouseDown, kCGMouseButtonCenter},
    {2, false, kCGEventOtherMouseUp, kCGMouseButtonCenter},
    {3, true, kCGEventNull, kCGMouseButtonLeft},
    {3, false, kCGEventNull, kCGMouseButtonLeft},
    {-1, true, kCGEventNull, kCGMouseButtonLeft},
    {std::numeric_limits<int32_t>::max(), false, kCGEventNull, kCGMouseButtonLeft},
};

TEST_F(InputExport, ButtonTypeAndNumberFollowTheTable) {
  for (const ButtonCase &c : kButtons) {
    SCOPED_TRACE(testing::Message() << "button " << c.button << (c.down ? " down" : " up"));
    control::reset();
    NativeMouseButton(-5, -7, c.button, c.down, 0, 0.75, 0.5, -0.5, 1.5);
    const EventRecord r = onlyEvent();
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.buttonNumber, c.number);
    EXPECT_EQ(r.location.x, -5.0);
    EXPECT_EQ(r.location.y, -7.0);
    // Click state 0: the field stays as creation set it, unwritten.
    EXPECT_EQ(r.writesOf(kCGMouseEventClickState), 0u);
    EXPECT_EQ(r.clickState, c.type == kCGEventNull ? 0 : 1);
    expectPenWrites(r, 0, 0.75, 0.5, -0.5, 1.5);
  }
}

TEST_F(InputExport, NonZeroClickStateIsWrittenSignExtendedBeforeThePen) {
  for (int32_t clickState : {2, 3, -1, std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(testing::Message() << "click state " << clickState);
    control::reset();
    NativeMouseButton(10, 20, 0, true, clickState, 2.0, -3.0, 4.0, -5.0);
    const EventRecord r = onlyEvent();
    ASSERT_FALSE(r.writes.empty());
    EXPECT_EQ(r.writes[0].kind, EventWrite::Kind::Integer);
    EXPECT_EQ(r.writes[0].field, kCGMouseEventClickState);
    EXPECT_EQ(r.writes[0].integer, int64_t{clickState});
    EXPECT_EQ(r.clickState, int64_t{clickState});
    expectPenWrites(r, 1, 2.0, -3.0, 4.0, -5.0);
  }
}

struct KeyCase {
  uint32_t keyCode;
  bool down;
  CGKeyCode posted;
  CGEventFlags flags;  // as posted
  size_t flagWrites;
};

const KeyCase kKeys[] = {
    // Upper bits dropped; created with fn and numeric pad, fn goes.
    {0x1007B, true, 0x7B, kCGEventFlagMaskNumericPad, 1},
    {0x7E, false, 0x7E, kCGEventFlagMaskNumericPad, 1},  // up arrow
    {0x7A, true, 0x7A, 0, 1},                            // F1: fn alone
    {0x75, false, 0x75, 0, 1},                           // forward delete
    {0x00, true, 0x00, 0, 0},                            // 'a': untouched
    {0xFFFF0024, false, 0x24, 0, 0},                     // return
};

TEST_F(InputExport, KeyCarriesItsLow16BitsAndLosesOnlyTheFnBit) {
  for (const KeyCase &c : kKeys) {
    SCOPED_TRACE(testing::Message() << "key code 0x" << std::hex << c.keyCode);
    control::reset();
    NativeKeyboardButton(c.keyCode, c.down);
    const EventRecord r = onlyEvent();
    EXPECT_EQ(r.type, c.down ? kCGEventKeyDown : kCGEventKeyUp);
    EXPECT_EQ(r.keyCode, c.posted);
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.flags, r.createdFlags & ~CGEventFlags{kCGEventFlagMaskSecondaryFn});
    EXPECT_EQ(r.writesOfFlags(), c.flagWrites);
    EXPECT_EQ(r.writes.size(), c.flagWrites);  // no field written
  }
}

// Every failure point of every export: nothing posted, nothing that does
// not exist released, the source released when only the event failed.
struct InjectionCase {
  const char *name;
  std::function<void()> call;
  const char *eventCall;
};

const InjectionCase kInjections[] = {
    {"wheel", [] { NativeMouseWheel(0, 1); }, "CGEventCreateScrollWheelEvent"},
    {"move", [] { NativeMouseMove(1, 2, 0.5, 0, 0, 0); }, "CGEventCreateMouseEvent"},
    {"button", [] { NativeMouseButton(1, 2, 0, true, 2, 0.5, 0, 0, 0); }, "CGEventCreateMouseEvent"},
    {"key", [] { NativeKeyboardButton(0x7B, true); }, "CGEventCreateKeyboardEvent"},
};

TEST_F(InputExport, FailedCreationPostsNothingAndReleasesOnlyWhatExists) {
  for (const InjectionCase &c : kInjections) {
    SCOPED_TRACE(c.name);
    control::reset();
    control::failCall("CGEventSourceCreate", 0, 1);
    c.call();
    EXPECT_EQ(control::eventLogSize(), 0u);
    EXPECT_TRUE(control::eventReleases().empty());
    EXPECT_EQ(control::callCount(c.eventCall), 0u);

    control::reset();
    control::failCall(c.eventCall, 0, 1);
    c.call();
    EXPECT_EQ(control::eventLogSize(), 0u);
    const std::vector<EventRelease> released = control::eventReleases();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].kind, EventRelease::Kind::Source);
  }
  EXPECT_EQ(control::liveObjects("CGEvent"), 0u);
  EXPECT_EQ(control::liveObjects("CGEventSource"), 0u);
}

TEST_F(InputExport, NoTwoCallsShareASource) {
  NativeMouseWheel(0, 1);
  NativeMouseWheel(1, 1);
  NativeMouseMove(1, 1, 0, 0, 0, 0);
  NativeMouseButton(1, 1, 0, true, 1, 0, 0, 0, 0);
  NativeMouseButton(1, 1, 0, false, 1, 0, 0, 0, 0);
  NativeKeyboardButton(0x7B, true);
  NativeKeyboardButton(0x7B, false);
  const std::vector<EventRecord> log = control::eventLog();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_TRUE(control::eventsSharingSource().empty());
  std::set<uint64_t> sources;
  for (const EventRecord &r : log) sources.insert(r.sourceId);
  EXPECT_EQ(sources.size(), log.size());
  EXPECT_EQ(sources.count(0), 0u);
  EXPECT_EQ(control::liveObjects("CGEvent"), 0u);
  EXPECT_EQ(control::liveObjects("CGEventSource"), 0u);
}

// Many threads at once: every call posts its one event, none shares a
// source, and each thread's events arrive in its call order.
TEST_F(InputExport, ManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 150;  // per thread; each call posts 1 event
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        switch (i % 4) {
          case 0: NativeMouseMove(t, i, 0.5, 0, 0, 0); break;
          case 1: NativeMouseButton(t, i, i % 3, (i & 1) != 0, 1, 0.5, 0, 0, 0); break;
          case 2: NativeMouseWheel(t % 2, i); break;
          default: NativeKeyboardButton(uint32_t(0x7B + t % 4), true); break;
        }
      }
    });
  }
  for (auto &th : threads) th.join();

  const std::vector<EventRecord> log = control::eventLog();
  ASSERT_EQ(log.size(), size_t(kThreads) * kCalls);
  EXPECT_TRUE(control::eventsSharingSource().empty());
  std::vector<double> lastY(kThreads, -1);
  for (const EventRecord &r : log) {
    if (r.type == kCGEventScrollWheel || r.type == kCGEventKeyDown) continue;
    const int t = int(r.location.x);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_GT(r.location.y, lastY[t]) << "thread " << t;
    lastY[t] = r.location.y;
  }
}

}  // namespace
