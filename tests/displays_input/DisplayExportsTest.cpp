// The display exports: the list with its two sentinels, size, origin,
// rotation, and the registration of the reconfiguration function.
#include "LeakCheck.h"
#include "MacShim.h"

#include <CoreGraphics/CGDirectDisplay.h>
#include <MacPlatform/control/Core.h>
#include <MacPlatform/control/Displays.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

namespace control = macplatform::control;
using macshim_test::LeakCheckedTest;

// Returned for a failed query, including a null array; kListEmpty is returned when there are no
// displays, so the export never returns a count of zero.
constexpr uint32_t kListFailed = 0xFFFFFFFF;
constexpr uint32_t kListEmpty = 0xFFFFFFFE;
// Fill value for slots the export should not write: a slot that still holds it after a call was
// left alone.
constexpr CGDirectDisplayID kUntouched = 0xDEADBEEF;

class DisplayList : public LeakCheckedTest {
 protected:
  // One spare entry past the 30 the export may write, to catch overruns.
  std::vector<CGDirectDisplayID> ids_ = std::vector<CGDirectDisplayID>(31, kUntouched);
};

// All displays are removed first, so exactly one id is expected, and slot 1 still holding
// kUntouched shows nothing was written past the count.
TEST_F(DisplayList, OneDisplayGivesOneAndItsId) {
  control::removeAllDisplays();
  const CGDirectDisplayID only = control::addDisplay(1280, 720);
  ASSERT_NE(only, 0u);
  EXPECT_EQ(NativeGetActiveDisplayList(ids_.data()), 1u);
  EXPECT_EQ(ids_[0], only);
  EXPECT_EQ(ids_[1], kUntouched);
}

// Making the third display main checks that the export keeps the platform's order rather than its
// own. The platform's list is read first and then compared entry by entry with the export's first
// three.
TEST_F(DisplayList, KeepsThePlatformOrderMainFirst) {
  const CGDirectDisplayID second = control::addDisplay(800, 600, 1920, 0);
  const CGDirectDisplayID third = control::addDisplay(800, 600, -800, 0);
  ASSERT_TRUE(control::setMainDisplay(third));
  std::vector<CGDirectDisplayID> platform(30);
  uint32_t platformCount = 0;
  ASSERT_EQ(CGGetActiveDisplayList(30, platform.data(), &platformCount), kCGErrorSuccess);
  ASSERT_EQ(platformCount, 3u);
  ASSERT_EQ(NativeGetActiveDisplayList(ids_.data()), 3u);
  EXPECT_EQ(ids_[0], third);
  EXPECT_TRUE(std::equal(platform.begin(), platform.begin() + 3, ids_.begin()));
  EXPECT_NE(std::find(ids_.begin(), ids_.begin() + 3, second), ids_.begin() + 3);
}

TEST_F(DisplayList, NoDisplayGivesTheEmptySentinelNeverZero) {
  control::removeAllDisplays();
  EXPECT_EQ(NativeGetActiveDisplayList(ids_.data()), kListEmpty);
}

// With writesCount true, the failing platform call still fills ids and a count, so a sentinel here
// shows that the export checks the error and not the count.
TEST_F(DisplayList, FailedQueryGivesTheFailureSentinelWhateverTheCount) {
  for (bool writesCount : {false, true}) {
    SCOPED_TRACE(writesCount ? "platform writes ids and count" : "platform writes nothing");
    control::setFailedDisplayListWritesCount(writesCount);
    control::failCall("CGGetActiveDisplayList", kCGErrorCannotComplete);
    std::fill(ids_.begin(), ids_.end(), kUntouched);
    EXPECT_EQ(NativeGetActiveDisplayList(ids_.data()), kListFailed);
    // Proves the case is the one that matters: the count was there.
    EXPECT_EQ(ids_[0] != kUntouched, writesCount);
  }
  // Restores the default so later tests see a failing platform call that writes nothing.
  control::setFailedDisplayListWritesCount(false);
}

// Thirty added beside the display already present make 31. They start at x = 1920, 64 apart, so
// none overlap. Slot 30 staying kUntouched shows the result is cut to 30 without overrunning the
// array.
TEST_F(DisplayList, MoreThanThirtyDisplaysGiveAtMostThirty) {
  for (int i = 0; i < 30; ++i) ASSERT_NE(control::addDisplay(64, 64, 1920 + 64.0 * i, 0), 0u);  // 31 in all
  EXPECT_EQ(NativeGetActiveDisplayList(ids_.data()), 30u);
  EXPECT_EQ(ids_[30], kUntouched);
  EXPECT_EQ(std::count(ids_.begin(), ids_.begin() + 30, kUntouched), 0);
}

// The call count staying the same shows that the null check comes before any platform call.
TEST_F(DisplayList, NullArrayIsAFailedQueryWithoutAPlatformCall) {
  const uint64_t before = control::callCount("CGGetActiveDisplayList");
  EXPECT_EQ(NativeGetActiveDisplayList(nullptr), kListFailed);
  EXPECT_EQ(control::callCount("CGGetActiveDisplayList"), before);
}

TEST_F(DisplayList, OnePlatformCallPerQuery) {
  const uint64_t before = control::callCount("CGGetActiveDisplayList");
  NativeGetActiveDisplayList(ids_.data());
  EXPECT_EQ(control::callCount("CGGetActiveDisplayList"), before + 1);
}

using DisplayGeometry = LeakCheckedTest;

// 0x7777 is not an added display; its size must still match what the platform itself returns.
TEST_F(DisplayGeometry, SizeIsThePlatformsPixelSize) {
  const CGDirectDisplayID d = control::addDisplay(1366, 768, 1920, 0);
  EXPECT_EQ(NativeDisplayPixelsWide(d), 1366u);
  EXPECT_EQ(NativeDisplayPixelsHigh(d), 768u);
  // An id naming no display is not checked: the platform's answer comes back.
  EXPECT_EQ(NativeDisplayPixelsWide(0x7777), CGDisplayPixelsWide(0x7777));
  EXPECT_EQ(NativeDisplayPixelsHigh(0x7777), CGDisplayPixelsHigh(0x7777));
}

// One case: an origin given to moveDisplay, and the left and top values expected back.
struct OriginCase {
  double x, y;
  int32_t left, top;
};

// Truncation toward zero, neither rounding nor flooring; displays left of
// or above the main one lie at negative origins.
const OriginCase kOrigins[] = {
    {-1919.7, 1439.6, -1919, 1439},
    {1439.6, -1919.7, 1439, -1919},
    {-1920, 0, -1920, 0},  // left of main
    {0, -1080, 0, -1080},  // above main
    {-0.9, 0.9, 0, 0},
    {2559.999, -1.5, 2559, -1},
    {3e9, -3e9, INT32_MAX, INT32_MIN},  // beyond int32: saturated, not undefined
};

// For example, -1919.7 must give -1919, where flooring would give -1920. 3e9 must saturate to
// INT32_MAX instead of overflowing the int32 conversion.
TEST_F(DisplayGeometry, OriginsAreTruncatedTowardZero) {
  const CGDirectDisplayID d = control::addDisplay(640, 480);
  ASSERT_NE(d, 0u);
  for (const OriginCase &c : kOrigins) {
    SCOPED_TRACE(testing::Message() << "origin (" << c.x << ", " << c.y << ")");
    ASSERT_TRUE(control::moveDisplay(d, c.x, c.y));
    EXPECT_EQ(NativeDisplayBoundsLeft(d), c.left);
    EXPECT_EQ(NativeDisplayBoundsTop(d), c.top);
  }
}

TEST_F(DisplayGeometry, RotationComesBackUnchanged) {
  const CGDirectDisplayID d = control::addDisplay(640, 480);
  // An exact double comparison works here because the export must hand back the platform's value
  // unchanged, 33.75 included.
  for (double degrees : {90.0, 270.0, 33.75, 0.0}) {
    ASSERT_TRUE(control::rotateDisplay(d, degrees));
    EXPECT_EQ(NativeDisplayRotation(d), degrees);
  }
  EXPECT_EQ(NativeDisplayRotation(0x7777), CGDisplayRotation(0x7777));
}

// What the registered function heard, across the notifier thread.
struct Notice {
  // Display, flags and userInfo exactly as passed to the registered function.
  CGDirectDisplayID display;
  CGDisplayChangeSummaryFlags flags;
  void *userInfo;
};
std::mutex gNoticesLock;  // guards gNotices
std::vector<Notice> gNotices;

// Runs on the notifier thread, so it appends under gNoticesLock.
void recordNotice(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags, void *userInfo) {
  std::lock_guard lock(gNoticesLock);
  gNotices.push_back({display, flags, userInfo});
}

// Returns a copy taken under the lock, so the test reads a snapshot while more notices may still
// arrive.
std::vector<Notice> notices() {
  std::lock_guard lock(gNoticesLock);
  return gNotices;
}

class Reconfiguration : public LeakCheckedTest {
 protected:
  // Clears notices left by earlier tests so each test counts only its own.
  void SetUp() override {
    LeakCheckedTest::SetUp();
    std::lock_guard lock(gNoticesLock);
    gNotices.clear();
  }
  void TearDown() override {
    // Dropping the registration here keeps recordNotice from being called after the test ends.
    control::reset();  // drops the registration
    LeakCheckedTest::TearDown();
  }
};

TEST_F(Reconfiguration, NullFunctionGivesMinusOneAndRegistersNothing) {
  const uint64_t before = control::callCount("CGDisplayRegisterReconfigurationCallback");
  EXPECT_EQ(CaptureDisplayRegisterReconfigurationCallback(nullptr), -1);
  EXPECT_EQ(control::callCount("CGDisplayRegisterReconfigurationCallback"), before);
}

TEST_F(Reconfiguration, AcceptedFunctionHearsBeginThenChangeWithNullUserInfo) {
  ASSERT_EQ(CaptureDisplayRegisterReconfigurationCallback(recordNotice), 0);
  const CGDirectDisplayID added = control::addDisplay(800, 600, 1920, 0);
  ASSERT_TRUE(control::waitForReconfigurationNotices());
  ASSERT_TRUE(control::removeDisplay(added));
  ASSERT_TRUE(control::waitForReconfigurationNotices());

  const std::vector<Notice> heard = notices();
  // Four notices: a begin and an add for the added display, then a begin and a remove when it
  // goes.
  ASSERT_EQ(heard.size(), 4u);
  const CGDisplayChangeSummaryFlags expected[] = {kCGDisplayBeginConfigurationFlag, kCGDisplayAddFlag,
                                                  kCGDisplayBeginConfigurationFlag, kCGDisplayRemoveFlag};
  for (size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard[i].display, added);
    // Masked to the three flags under test, because the platform may set other bits alongside
    // them.
    EXPECT_EQ(heard[i].flags & (kCGDisplayBeginConfigurationFlag | kCGDisplayAddFlag | kCGDisplayRemoveFlag),
              expected[i]);
    EXPECT_EQ(heard[i].userInfo, nullptr);
  }
}

TEST_F(Reconfiguration, RefusalPassesThePlatformsErrorThrough) {
  // -7 is not a named platform error; the export must return it unchanged all the same.
  for (CGError refusal : {CGError(kCGErrorIllegalArgument), CGError(kCGErrorCannotComplete), CGError(-7)}) {
    control::failCall("CGDisplayRegisterReconfigurationCallback", refusal, 1);
    EXPECT_EQ(CaptureDisplayRegisterReconfigurationCallback(recordNotice), refusal);
  }
  // None of the refused registrations took hold.
  control::addDisplay(800, 600, 1920, 0);
  // Adding a display after the refusals must produce no notices, which shows that no refused call
  // left a function registered.
  ASSERT_TRUE(control::waitForReconfigurationNotices());
  EXPECT_TRUE(notices().empty());
}

}  // namespace
