// NativeHasScreenAccess, NativeRequestScreenAccess, NativeHasAccessibilityAccess
// and NativeRequestAccessibilityAccess.
#include "LeakCheck.h"
#include "MacShim.h"

#include <MacPlatform/Control.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace control = macplatform::control;

namespace {

// Pane texts the requests are expected to open; recorded URLs are compared with these exactly, in
// call order.
const std::string kScreenPane = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
const std::string kAccessibilityPane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

struct Version {
  long major, minor, patch;
};

// Turns a version into the text attached to each failing expectation, e.g. {10, 15, 0} gives
// "10.15.0".
std::string describe(Version v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

class PermissionExportsTest : public macshim_test::LeakCheckedTest {};

// Below 10.15 the screen test answers true without a preflight, and requests open no pane. From
// 10.15 on, including 11.0, whose minor 0 is below 15, the answer is the permission itself.
TEST_F(PermissionExportsTest, ScreenAccessAsksTheSystemOnlyFrom1015) {
  struct Case {
    Version version;
    bool permission;
    bool expected;
    bool asks;  // the preflight is made and the pane opens
  } cases[] = {
      {{10, 14, 6}, false, true, false}, {{10, 9, 5}, false, true, false}, {{10, 15, 0}, false, false, true},
      {{10, 15, 0}, true, true, true},   {{11, 0, 0}, false, false, true},  // minor 0 below 15, major above
      {{14, 5, 0}, true, true, true},
  };
  for (const Case &c : cases) {
    // Clears the counters and recorded URLs left by the previous case, so each case's counts start
    // at zero.
    control::reset();
    control::setSystemVersion(c.version.major, c.version.minor, c.version.patch);
    control::setScreenCaptureAccess(c.permission);
    EXPECT_EQ(NativeHasScreenAccess(), c.expected) << describe(c.version);
    // Asking versions make exactly one preflight per test call; versions before 10.15 make none.
    EXPECT_EQ(control::screenCapturePreflightCalls(), c.asks ? 1u : 0u) << describe(c.version);
    // Requests always say true, whether or not a pane opened.
    EXPECT_TRUE(NativeRequestScreenAccess()) << describe(c.version);
    EXPECT_TRUE(NativeRequestScreenAccess()) << describe(c.version);
    // Two requests were made, so asking versions record the pane twice and the others record
    // nothing.
    std::vector<std::string> panes = c.asks ? std::vector<std::string>{kScreenPane, kScreenPane}
                                            : std::vector<std::string>{};
    EXPECT_EQ(control::openedURLs(), panes) << describe(c.version);
    // Neither test nor request ever prompts.
    EXPECT_EQ(control::screenCaptureRequestCalls(), 0u) << describe(c.version);
  }
}

// Accessibility has no version gate. Each case makes exactly one trust query and answers with the
// trust flag, and both requests open the accessibility pane without touching the screen preflight.
TEST_F(PermissionExportsTest, AccessibilityOnEveryVersion) {
  struct Case {
    Version version;
    bool trusted;
  } cases[] = {
      {{10, 14, 6}, false}, {{10, 14, 6}, true}, {{10, 15, 0}, false}, {{14, 5, 0}, true}, {{14, 5, 0}, false},
  };
  for (const Case &c : cases) {
    control::reset();
    control::setSystemVersion(c.version.major, c.version.minor, c.version.patch);
    control::setAccessibilityTrusted(c.trusted);
    EXPECT_EQ(NativeHasAccessibilityAccess(), c.trusted) << describe(c.version);
    EXPECT_EQ(control::accessibilityTrustCalls(), 1u);
    EXPECT_TRUE(NativeRequestAccessibilityAccess()) << describe(c.version);
    EXPECT_TRUE(NativeRequestAccessibilityAccess()) << describe(c.version);
    EXPECT_EQ(control::openedURLs(), (std::vector<std::string>{kAccessibilityPane, kAccessibilityPane}))
        << describe(c.version);
    EXPECT_EQ(control::screenCapturePreflightCalls(), 0u);
  }
}

// Both requests reach openURL:, so two calls are counted, yet neither URL is recorded, and each
// request still returns true.
TEST_F(PermissionExportsTest, PaneThatDoesNotOpenStillGivesTrue) {
  control::failCall("-[NSWorkspace openURL:]", 0);
  EXPECT_TRUE(NativeRequestScreenAccess());
  EXPECT_TRUE(NativeRequestAccessibilityAccess());
  EXPECT_TRUE(control::openedURLs().empty());
  EXPECT_EQ(control::callCount("-[NSWorkspace openURL:]"), 2u);
}

// Changing the permission between calls changes the answer, so neither test keeps its first
// result.
TEST_F(PermissionExportsTest, TestsAskTheSystemEveryTime) {
  control::setScreenCaptureAccess(false);
  control::setAccessibilityTrusted(false);
  EXPECT_FALSE(NativeHasScreenAccess());
  EXPECT_FALSE(NativeHasAccessibilityAccess());
  control::setScreenCaptureAccess(true);
  control::setAccessibilityTrusted(true);
  EXPECT_TRUE(NativeHasScreenAccess());
  EXPECT_TRUE(NativeHasAccessibilityAccess());
}

}  // namespace
