// The platform's Foundation, AppKit and virtual-display classes on their own,
// below the library's exports.
#include "LeakCheck.h"

#include <AppKit/AppKit.h>
#include <CoreGraphics/CoreGraphics.h>
#include <Foundation/Foundation.h>
#include <MacPlatform/Control.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unistd.h>

namespace control = macplatform::control;
using macshim_test::LeakCheckedTest;

namespace {

class FoundationTest : public LeakCheckedTest {};

// Each case either yields a string whose UTF8String gives back the input bytes unchanged, or
// yields null.
TEST_F(FoundationTest, StringsRefuseTextTheEncodingCannotHold) {
  struct Case {
    const char *text;
    NSStringEncoding encoding;
    bool made;
  } cases[] = {
      {"Virtual 1", NSUTF8StringEncoding, true},  {"\xc3\xa9t\xc3\xa9", NSUTF8StringEncoding, true},
      {"\xff\xfe", NSUTF8StringEncoding, false},  {"\xc0\xaf", NSUTF8StringEncoding, false},  // overlong '/'
      {"\xc3\xa9", NSASCIIStringEncoding, false}, {"plain", 30, false},  // an encoding the layer does not have
  };
  for (const Case &c : cases) {
    NSString *s = NSString::stringWithCString(c.text, c.encoding);
    EXPECT_EQ(s != nullptr, c.made) << c.text;
    if (s) {
      EXPECT_STREQ(s->UTF8String(), c.text);
      // Every object these tests make is released by the test itself.
      s->release();
    }
  }
  EXPECT_EQ(NSString::stringWithCString(nullptr, NSUTF8StringEncoding), nullptr);
}

// %u covers the whole unsigned range, including 2147483648 and 4294967295, which a signed
// conversion would show as negative.
TEST_F(FoundationTest, FormatWritesUnsignedDecimal) {
  struct Case {
    unsigned value;
    const char *text;
  } cases[] = {{0u, "0"}, {78u, "78"}, {2147483648u, "2147483648"}, {4294967295u, "4294967295"}};
  for (const Case &c : cases) {
    NSString *s = NSString::stringWithFormat("%u", c.value);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->UTF8String(), c.text);
    s->release();
  }
}

// A URL needs a non-empty scheme that starts with a letter, and no spaces or newlines. Accepted
// text comes back unchanged from absoluteString.
TEST_F(FoundationTest, UrlsNeedASchemeAndNoBlanks) {
  struct Case {
    const char *text;
    bool made;
  } cases[] = {
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility", true},
      {"https://example.org/a?b=c", true},
      {"", false},
      {"no-scheme-here", false},
      {":empty-scheme", false},
      {"1abc:digit-first", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n", false},
  };
  for (const Case &c : cases) {
    NSString *s = NSString::stringWithCString(c.text, NSUTF8StringEncoding);
    ASSERT_NE(s, nullptr);
    NSURL *url = NSURL::URLWithString(s);
    EXPECT_EQ(url != nullptr, c.made) << c.text;
    if (url) {
      EXPECT_STREQ(url->absoluteString()->UTF8String(), c.text);
      url->release();
    }
    s->release();
  }
  EXPECT_EQ(NSURL::URLWithString(nullptr), nullptr);
}

// openURL: only appends the URL's text to the recorded list. The marker file must not exist
// afterwards, which shows no shell ran the substitution text.
TEST_F(FoundationTest, OpeningAUrlOnlyRecordsIt) {
  // Text that would make a file if any shell saw it.
  std::string marker = "/tmp/macshim-vd-url-" + std::to_string(getpid());
  // ${IFS} stands in for a space, which URLWithString refuses, so the text still parses as a URL
  // with the scheme x-test.
  std::string text = "x-test:$(touch${IFS}" + marker + ")";
  NSString *s = NSString::stringWithCString(text.c_str(), NSUTF8StringEncoding);
  NSURL *url = NSURL::URLWithString(s);
  ASSERT_NE(url, nullptr);
  NSWorkspace *ws = NSWorkspace::sharedWorkspace();
  EXPECT_TRUE(ws->openURL(url));
  // A nil URL is refused and recorded nowhere, so the recorded list ends up holding only the first
  // text.
  EXPECT_FALSE(ws->openURL(nullptr));
  // Not a URL object: refused, not read as one.
  EXPECT_FALSE(ws->openURL(reinterpret_cast<NSURL *>(s)));
  EXPECT_EQ(control::openedURLs(), std::vector<std::string>{text});
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  url->release();
  s->release();
}

// Keys match by text, not by object. setValue takes a reference to the value, replacing a value
// drops the old one, a nil value removes the key, and removal drops the reference.
TEST_F(FoundationTest, DictionaryKeysByTextAndOwnsItsValues) {
  NSMutableDictionary *d = NSMutableDictionary::new_();
  NSString *key1 = NSString::stringWithFormat("%u", 7u);
  NSString *key2 = NSString::stringWithCString("7", NSUTF8StringEncoding);  // same text, other object
  NSString *first = NSString::stringWithCString("first", NSUTF8StringEncoding);
  NSString *second = NSString::stringWithCString("second", NSUTF8StringEncoding);

  d->setValue(first, key1);
  // Count 2 is the test's own reference plus the dictionary's.
  EXPECT_EQ(first->retainCount(), 2);
  EXPECT_EQ(d->valueForKey(key2), first);
  d->setValue(second, key2);  // replaces: the first value loses the dictionary's reference
  EXPECT_EQ(d->count(), 1u);
  EXPECT_EQ(first->retainCount(), 1);
  EXPECT_EQ(d->valueForKey(key1), second);

  d->setValue(nullptr, nullptr);  // nil key: nothing
  EXPECT_EQ(d->count(), 1u);
  d->setValue(nullptr, key1);  // nil value: the key goes
  EXPECT_EQ(d->count(), 0u);
  EXPECT_EQ(second->retainCount(), 1);
  d->setValue(second, key1);
  // key2 removes the entry stored under key1 because both read "7"; second drops back to its
  // single test reference.
  d->removeObjectForKey(key2);
  EXPECT_EQ(d->valueForKey(key1), nullptr);
  EXPECT_EQ(second->retainCount(), 1);

  // A receiver that is not a mutable dictionary is refused.
  auto *notDict = reinterpret_cast<NSMutableDictionary *>(first);
  // Setting on a string cast as a dictionary is ignored: count reads 0 and second gains no
  // reference.
  notDict->setValue(second, key1);
  EXPECT_EQ(notDict->count(), 0u);
  EXPECT_EQ(second->retainCount(), 1);

  // Each object was made with one test reference, so one release apiece ends them.
  for (NSObject *o : std::initializer_list<NSObject *>{d, key1, key2, first, second}) o->release();
}

// arrayWithObjects refuses the whole list if any member is nil or the list pointer is null, and
// objectAtIndex past the end gives null.
TEST_F(FoundationTest, ArraysRefuseNilMembers) {
  // The mode serves only as a non-nil object to put in the array.
  CGVirtualDisplayMode *mode = CGVirtualDisplayMode::initWithWidth(640, 480, 60);
  NSObject *good[] = {mode};
  NSObject *bad[] = {mode, nullptr};
  NSArray *a = NSArray::arrayWithObjects(good, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->count(), 1u);
  EXPECT_EQ(a->objectAtIndex(0), mode);
  EXPECT_EQ(a->objectAtIndex(1), nullptr);
  EXPECT_EQ(NSArray::arrayWithObjects(bad, 2), nullptr);
  EXPECT_EQ(NSArray::arrayWithObjects(nullptr, 1), nullptr);
  a->release();
  mode->release();
}

TEST_F(FoundationTest, VersionComparesPartByPart) {
  struct Case {
    NSOperatingSystemVersion running, wanted;
    bool atLeast;
  } cases[] = {
      {{10, 15, 0}, {10, 15, 0}, true}, {{10, 14, 6}, {10, 15, 0}, false}, {{11, 0, 0}, {10, 15, 0}, true},
      {{10, 16, 0}, {10, 15, 7}, true}, {{11, 2, 9}, {11, 3, 0}, false},   {{11, 3, 1}, {11, 3, 0}, true},
      {{9, 99, 99}, {10, 0, 0}, false},
  };
  for (const Case &c : cases) {
    control::setSystemVersion(c.running.majorVersion, c.running.minorVersion, c.running.patchVersion);
    EXPECT_EQ(NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion(c.wanted), c.atLeast)
        << c.running.majorVersion << "." << c.running.minorVersion << "." << c.running.patchVersion;
  }
}

class AppKitTest : public LeakCheckedTest {};

// NSApp stays null until sharedApplication is called. NSMessage to the null receiver returns false
// without reaching the platform, as the zero activation-policy call count shows.
TEST_F(AppKitTest, MessagesToAnAbsentApplicationAnswerFalse) {
  control::setApplicationPresent(false);
  EXPECT_EQ(NSApp, nullptr);
  EXPECT_FALSE(NSMessage(NSApp, &NSApplication::setActivationPolicy, NSApplicationActivationPolicyAccessory));
  EXPECT_EQ(control::activationPolicyCalls(), 0u);

  ASSERT_NE(NSApplication::sharedApplication(), nullptr);  // makes it present
  EXPECT_EQ(NSApp, NSApplication::sharedApplication());
  EXPECT_TRUE(NSApp->setActivationPolicy(NSApplicationActivationPolicyAccessory));
  EXPECT_EQ(NSApp->activationPolicy(), NSApplicationActivationPolicyAccessory);
  // An out-of-range policy is refused and changes nothing.
  EXPECT_FALSE(NSApp->setActivationPolicy(static_cast<NSApplicationActivationPolicy>(5)));
  EXPECT_EQ(control::activationPolicy(), NSApplicationActivationPolicyAccessory);
  // The refused request is still recorded with its raw value 5, while the stored policy stays
  // Accessory.
  EXPECT_EQ(control::lastActivationPolicyRequest(), 5);
}

// makeDisplay returns a display object the caller must release. apply builds a one-mode settings
// object, applies it, releases everything it made and returns the platform's answer.
class VirtualDisplayObjectTest : public LeakCheckedTest {
 protected:
  // A display object with max 1920 x 1080 and 100 x 50 mm.
  CGVirtualDisplay *makeDisplay() {
    CGVirtualDisplayDescriptor *d = CGVirtualDisplayDescriptor::init();
    d->setMaxPixelsWide(1920);
    d->setMaxPixelsHigh(1080);
    d->setSizeInMillimeters({100, 50});
    CGVirtualDisplay *display = CGVirtualDisplay::initWithDescriptor(d);
    d->release();
    return display;
  }
  // modes is the count passed to arrayWithObjects, so 0 makes the "no mode" case.
  static bool apply(CGVirtualDisplay *display, uint32_t w, uint32_t h, double hz, uint32_t hiDPI, int modes = 1) {
    CGVirtualDisplayMode *mode = CGVirtualDisplayMode::initWithWidth(w, h, hz);
    NSObject *list[] = {mode};
    NSArray *array = NSArray::arrayWithObjects(list, static_cast<NSUInteger>(modes));
    CGVirtualDisplaySettings *s = CGVirtualDisplaySettings::init();
    s->setHiDPI(hiDPI);
    s->setModes(array);
    bool ok = display->applySettings(s);
    s->release();
    array->release();
    mode->release();
    return ok;
  }
};

// Each refused apply leaves the display without an id (0). HiDPI doubles the backing size: 1280 x
// 720 needs 2560 x 1440, above 1920 x 1080, while 960 x 540 needs exactly 1920 x 1080 and is
// accepted.
TEST_F(VirtualDisplayObjectTest, RefusesModesThePlatformCannotShow) {
  struct Case {
    const char *what;
    uint32_t w, h;
    double hz;
    uint32_t hiDPI;
    int modes;
  } cases[] = {
      {"no mode", 640, 480, 60, 0, 0},
      {"zero width", 0, 480, 60, 0, 1},
      {"zero height", 640, 0, 60, 0, 1},
      {"zero refresh", 640, 480, 0, 0, 1},
      {"NaN refresh", 640, 480, std::nan(""), 0, 1},
      {"infinite refresh", 640, 480, std::numeric_limits<double>::infinity(), 0, 1},
      {"wider than the maximum", 1921, 1080, 60, 0, 1},
      {"HiDPI backing above the maximum", 1280, 720, 60, 1, 1},
  };
  CGVirtualDisplay *display = makeDisplay();
  for (const Case &c : cases) {
    EXPECT_FALSE(apply(display, c.w, c.h, c.hz, c.hiDPI, c.modes)) << c.what;
    EXPECT_EQ(display->displayID(), 0u) << c.what;
  }
  // A nil settings object is refused too.
  EXPECT_FALSE(display->applySettings(nullptr));
  EXPECT_TRUE(apply(display, 960, 540, 60, 1));  // HiDPI backing exactly at the maximum
  display->release();
}

// The id appears with the first accepted apply. The display leaves the active list only when its
// last reference is released, not at an earlier release while another owner holds it.
TEST_F(VirtualDisplayObjectTest, DisplayLivesExactlyAsLongAsItsObject) {
  uint32_t before = 0;
  // A null list with count 0 asks only for the number of active displays.
  ASSERT_EQ(CGGetActiveDisplayList(0, nullptr, &before), kCGErrorSuccess);
  CGVirtualDisplay *display = makeDisplay();
  ASSERT_TRUE(apply(display, 800, 600, 30, 0));
  CGDirectDisplayID id = display->displayID();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(CGDisplayPixelsWide(id), 800u);
  EXPECT_EQ(CGDisplayPixelsHigh(id), 600u);

  ASSERT_TRUE(apply(display, 1024, 768, 60, 0));  // a later apply changes the mode, keeps the id
  EXPECT_EQ(display->displayID(), id);
  EXPECT_EQ(CGDisplayPixelsWide(id), 1024u);

  display->retain();  // another owner keeps it alive
  display->release();
  EXPECT_EQ(CGDisplayPixelsWide(id), 1024u);
  display->release();
  // After the last release the id reports zero width and the active count returns to its starting
  // number.
  EXPECT_EQ(CGDisplayPixelsWide(id), 0u);
  uint32_t after = 0;
  ASSERT_EQ(CGGetActiveDisplayList(0, nullptr, &after), kCGErrorSuccess);
  EXPECT_EQ(after, before);
  EXPECT_EQ(control::liveVirtualDisplays(), 0u);
}

// A forced id is refused when it is 0 or already used by the main display. An accepted one goes to
// the next display at its first accepted apply.
TEST_F(VirtualDisplayObjectTest, ForcedIdIsRefusedForZeroAndForIdsInUse) {
  EXPECT_FALSE(control::forceNextVirtualDisplayId(0));
  EXPECT_FALSE(control::forceNextVirtualDisplayId(CGMainDisplayID()));
  ASSERT_TRUE(control::forceNextVirtualDisplayId(90000));
  CGVirtualDisplay *display = makeDisplay();
  ASSERT_TRUE(apply(display, 640, 480, 60, 0));
  EXPECT_EQ(display->displayID(), 90000u);
  display->release();
}

// With no responder after reset, the alert call returns a non-zero error and leaves the response
// at 77, yet still counts the alert.
TEST(AlertPlatformTest, WithoutResponderAnErrorAndNoResponseWritten) {
  control::reset();
  CFOptionFlags response = 77;
  SInt32 error = CFUserNotificationDisplayAlert(0, kCFUserNotificationPlainAlertLevel, nullptr, nullptr, nullptr,
                                                CFSTR("h"), CFSTR("m"), nullptr, nullptr, nullptr, &response);
  EXPECT_NE(error, 0);
  EXPECT_EQ(response, 77u);
  EXPECT_EQ(control::alertCount(), 1u);
}

}  // namespace
