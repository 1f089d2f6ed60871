// Object model, numbers, booleans and strings.
#include "LeakCheck.h"

#include <CoreFoundation/CoreFoundation.h>
#include <MacPlatform/control/Core.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace control = macplatform::control;
using macshim_test::LeakCheckedTest;

// Returns a string the caller owns under the Create rule, so each call here is paired with a
// CFRelease; for bytes that are not well-formed UTF-8 the tests below expect NULL instead.
CFStringRef str(const char *s) { return CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingUTF8); }

// The per-type count rises by one when an object is created, stays up through a retain and release
// pair, and falls back only when the last reference goes.
TEST_F(LeakCheckedTest, ObjectsAreCountedPerTypeUntilTheLastRelease) {
  const size_t strings = control::liveObjects("CFString");
  CFStringRef s = str("counted");
  // The number exists only to show that a second type is counted apart from CFString; the value it
  // is made from does not matter.
  CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &strings);
  EXPECT_EQ(control::liveObjects("CFString"), strings + 1);
  // CFNumber is compared against the fixture's baseline_ rather than a local snapshot like
  // `strings`.
  EXPECT_EQ(control::liveObjects("CFNumber"), baseline_.of("CFNumber") + 1);
  EXPECT_EQ(CFRetain(s), s);
  CFRelease(s);
  EXPECT_EQ(control::liveObjects("CFString"), strings + 1);
  CFRelease(s);
  CFRelease(n);
  // Both releases above were needed: only the creation reference dropping to zero removes the
  // string from the count.
  EXPECT_EQ(control::liveObjects("CFString"), strings);
  // Immortal objects are not counted and ignore retain and release.
  const size_t total = control::liveObjectsTotal();
  CFStringRef constant = CFSTR("immortal text");
  CFRelease(constant);
  CFRelease(kCFBooleanTrue);
  CFRelease(kCFBooleanTrue);
  EXPECT_EQ(control::liveObjectsTotal(), total);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_STREQ(CFStringGetCStringPtr(constant, kCFStringEncodingUTF8), "immortal text");
}

// Four threads each run 2000 retain and release pairs on one string; any lost or doubled update
// would leave a count other than 1 after the joins.
TEST_F(LeakCheckedTest, ConcurrentRetainAndReleaseKeepTheCount) {
  CFStringRef s = str("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([s] {
      for (int i = 0; i < 2000; ++i) {
        CFRetain(s);
        CFRelease(s);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);
}

// Calls on what is not a live object are refused, and counted by name
// (NULL is refused without being counted); the first of each name is said.
TEST(ObjectRefusals, NullAndForeignPointersAreRefusedAndCounted) {
  const std::map<std::string, uint64_t> before = control::strayObjectCalls();
  // Zeroed stack memory that was never returned by a create call, standing for a foreign pointer.
  int notAnObject[8] = {};
  testing::internal::CaptureStderr();
  for (CFTypeRef bad : {CFTypeRef(nullptr), CFTypeRef(notAnObject)}) {
    EXPECT_EQ(CFRetain(bad), nullptr);
    CFRelease(bad);
    // Each refused call returns a neutral value: NULL, 0 or false.
    EXPECT_EQ(CFGetRetainCount(bad), 0);
    EXPECT_EQ(CFGetTypeID(bad), 0u);
    EXPECT_FALSE(CFEqual(bad, bad));
    EXPECT_FALSE(CFEqual(bad, kCFBooleanTrue));
    EXPECT_EQ(CFHash(bad), 0u);
  }
  // A released object is no longer an object.
  CFStringRef gone = str("gone");
  // This drops the only reference, so from here on `gone` is a stale pointer.
  CFRelease(gone);
  EXPECT_EQ(CFGetRetainCount(gone), 0);
  CFRelease(gone);
  const std::string said = testing::internal::GetCapturedStderr();

  std::map<std::string, uint64_t> made = control::strayObjectCalls();
  // Names that had no count in the snapshot subtract 0.
  for (auto &[call, n] : made) n -= before.count(call) ? before.at(call) : 0;
  // Worked from the calls above: NULL is not counted, and the foreign pointer adds one of each
  // call, except CFEqual(bad, bad), which adds 2 (one per argument), plus 1 for CFEqual(bad,
  // kCFBooleanTrue), giving 3; the stale `gone` adds 1 each to CFGetRetainCount and CFRelease,
  // giving 2.
  const std::map<std::string, uint64_t> expected = {{"CFEqual", 3}, {"CFGetRetainCount", 2}, {"CFGetTypeID", 1},
                                                    {"CFHash", 1},  {"CFRelease", 2},        {"CFRetain", 1}};
  EXPECT_EQ(made, expected);
  for (const auto &[call, n] : expected) {
    // Only the first refusal of each name per process is printed, so a name already counted before
    // this test has no line to look for.
    if (before.count(call)) continue;  // said already, earlier in this process
    const std::string line = call + " of ";
    const size_t at = said.find(line);
    EXPECT_NE(at, std::string::npos) << call << " was not said: " << said;
    // Searching again from just past the first hit shows that the name was printed once and not
    // repeated.
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << call << " was said more than once: " << said;
  }
}

// An over-release fails the leak check although every count is back.
TEST(ObjectRefusals, AnOverReleaseFailsTheLeakCheck) {
  // control::reset() runs before the baseline is taken, so the baseline and the later check start
  // from the same state.
  control::reset();
  const macshim_test::LiveCounts baseline = macshim_test::liveCounts();
  CFStringRef s = str("released twice");
  CFRetain(s);
  CFRelease(s);
  CFRelease(s);
  EXPECT_EQ(macshim_test::liveCounts().objects, baseline.objects);
  testing::internal::CaptureStderr();
  // A third release, on an object that no longer exists; its refusal line is captured and
  // discarded.
  CFRelease(s);
  testing::internal::GetCapturedStderr();
  // Object counts already matched, yet backToBaseline (waiting up to 20 ms) must report false, so
  // the refused over-release itself has to show in what it compares.
  EXPECT_FALSE(macshim_test::backToBaseline(baseline, std::chrono::milliseconds(20)));
}

// Each of the five kinds answers its own ID, and the five IDs are all distinct.
TEST(TypeIDs, EachKindHasItsOwn) {
  CFStringRef s = str("a");
  int v = 1;
  CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &v);
  CFMutableArrayRef a = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
  EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
  // A CFSTR constant carries the same type ID as a created string.
  EXPECT_EQ(CFGetTypeID(CFSTR("c")), CFStringGetTypeID());
  EXPECT_EQ(CFGetTypeID(n), CFNumberGetTypeID());
  EXPECT_EQ(CFGetTypeID(a), CFArrayGetTypeID());
  EXPECT_EQ(CFGetTypeID(d), CFDictionaryGetTypeID());
  EXPECT_EQ(CFGetTypeID(kCFBooleanFalse), CFBooleanGetTypeID());
  std::vector<CFTypeID> ids = {CFStringGetTypeID(), CFNumberGetTypeID(), CFArrayGetTypeID(), CFDictionaryGetTypeID(),
                               CFBooleanGetTypeID()};
  std::sort(ids.begin(), ids.end());
  // After sorting, any two equal IDs would sit next to each other, and adjacent_find returns end()
  // only when no neighbours are equal.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (CFTypeRef o : {CFTypeRef(s), CFTypeRef(n), CFTypeRef(a), CFTypeRef(d)}) CFRelease(o);
}

// Strings and numbers compare by value, and values that compare equal also hash equal, as hashed
// containers need.
TEST(Equality, ValueTypesCompareByValue) {
  CFStringRef a = str("same"), b = str("same"), c = str("other");
  int32_t i = 7;
  double d = 7.0, half = 7.5;
  CFNumberRef ni = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &i);
  CFNumberRef nd = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &d);
  CFNumberRef nh = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &half);
  EXPECT_TRUE(CFEqual(a, b));
  EXPECT_EQ(CFHash(a), CFHash(b));
  EXPECT_FALSE(CFEqual(a, c));
  EXPECT_TRUE(CFEqual(ni, nd));
  EXPECT_EQ(CFHash(ni), CFHash(nd));
  // 7 and 7.5 differ, so the comparison does not truncate the fraction.
  EXPECT_FALSE(CFEqual(ni, nh));
  EXPECT_FALSE(CFEqual(a, ni));
  EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
  CFMutableArrayRef x = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
  CFMutableArrayRef y = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
  EXPECT_FALSE(CFEqual(x, y));  // identity for other types
  EXPECT_TRUE(CFEqual(x, x));
  for (CFTypeRef o : {CFTypeRef(a), CFTypeRef(b), CFTypeRef(c), CFTypeRef(ni), CFTypeRef(nd), CFTypeRef(nh),
                      CFTypeRef(x), CFTypeRef(y)})
    CFRelease(o);
}

// Numbers: each conversion either is exact or says so.
struct Conversion {
  const char *name;
  bool fromFloat;
  int64_t intValue;
  double floatValue;
  CFNumberType to;
  // What CFNumberGetValue must return: true only when the read-back value is exact.
  bool exact;
  double expected;  // the value read back, as a double
};

class NumberConversion : public ::testing::TestWithParam<Conversion> {};

// Reads the number as `type` and widens the result to double; *exact receives CFNumberGetValue's
// lossless flag.
double readBack(CFNumberRef n, CFNumberType type, bool *exact) {
  // The zero-initialised union is large enough for any of the tested types and makes every byte of
  // a narrower read start at 0.
  union {
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    float f32;
    double f64;
  } u{};
  *exact = CFNumberGetValue(n, type, &u);
  switch (type) {
    case kCFNumberSInt8Type: return u.i8;
    case kCFNumberSInt16Type: return u.i16;
    case kCFNumberSInt32Type:
    // kCFNumberIntType is read through the 32-bit member, the same as SInt32.
    case kCFNumberIntType: return u.i32;
    case kCFNumberSInt64Type: return static_cast<double>(u.i64);
    case kCFNumberFloat32Type: return u.f32;
    // Float64, and any type not listed, is read through the double member.
    default: return u.f64;
  }
}

TEST_P(NumberConversion, ConvertsOrReportsTheLoss) {
  const Conversion &c = GetParam();
  CFNumberRef n = c.fromFloat ? CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &c.floatValue)
                              : CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &c.intValue);
  ASSERT_NE(n, nullptr);
  bool exact;
  double got = readBack(n, c.to, &exact);
  EXPECT_EQ(exact, c.exact);
  EXPECT_EQ(got, c.expected);
  CFRelease(n);
}

// Examples: 2^40 is clamped to INT32_MAX; -300 is clamped to -128; 2^62+1 needs 63 significant
// bits but a double keeps 53, so it rounds to 2^62 = 4611686018427387904; -2.75 truncates toward
// zero to -2; 1e30 clamps to INT64_MAX; NaN reads as 0; 1e300 clamps to the largest float. Every
// one of these reports inexact.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberConversion,
    ::testing::Values(
        Conversion{"Int32Fits", false, -5, 0, kCFNumberSInt32Type, true, -5},
        Conversion{"Int32Saturates", false, INT64_C(1) << 40, 0, kCFNumberSInt32Type, false, INT32_MAX},
        Conversion{"Int8SaturatesLow", false, -300, 0, kCFNumberSInt8Type, false, -128},
        Conversion{"Int16Fits", false, 30000, 0, kCFNumberSInt16Type, true, 30000},
        Conversion{"IntToDouble", false, 1 << 20, 0, kCFNumberFloat64Type, true, 1 << 20},
        Conversion{"BigIntToDoubleLoses", false, (INT64_C(1) << 62) + 1, 0, kCFNumberFloat64Type, false,
                   4611686018427387904.0},
        Conversion{"DoubleWholeToInt", true, 0, 42.0, kCFNumberSInt32Type, true, 42},
        Conversion{"DoubleFractionTruncates", true, 0, -2.75, kCFNumberSInt32Type, false, -2},
        Conversion{"DoubleHugeToInt64", true, 0, 1e30, kCFNumberSInt64Type, false, static_cast<double>(INT64_MAX)},
        Conversion{"NanToInt", true, 0, NAN, kCFNumberSInt32Type, false, 0},
        Conversion{"DoubleToFloatExact", true, 0, 0.5, kCFNumberFloat32Type, true, 0.5},
        Conversion{"DoubleToFloatInexact", true, 0, 0.1, kCFNumberFloat32Type, false, static_cast<double>(0.1f)},
        Conversion{"DoubleTooBigForFloat", true, 0, 1e300, kCFNumberFloat32Type, false,
                   static_cast<double>(3.4028234663852886e38f)}),
    [](const auto &p) { return std::string(p.param.name); });

// Numbers keep the type they were created with, and calls with a NULL value pointer, an unknown
// type such as 999, or a non-number object are refused.
TEST(Numbers, KeepTheirTypeAndRefuseBadInput) {
  int32_t v = 9;
  CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
  EXPECT_EQ(CFNumberGetType(n), kCFNumberSInt32Type);
  EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, nullptr), nullptr);
  EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, 999, &v), nullptr);
  EXPECT_FALSE(CFNumberGetValue(n, 999, &v));
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, nullptr));
  EXPECT_FALSE(CFNumberGetValue(nullptr, kCFNumberSInt32Type, &v));
  // A boolean cast to a number type is refused rather than read.
  EXPECT_FALSE(CFNumberGetValue(reinterpret_cast<CFNumberRef>(kCFBooleanTrue), kCFNumberSInt32Type, &v));
  EXPECT_EQ(CFNumberGetType(nullptr), 0);
  EXPECT_FALSE(CFBooleanGetValue(nullptr));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  CFRelease(n);
}

// Strings.
struct Utf8Case {
  const char *name;
  const char *bytes;
  bool valid;
  // The expected length in UTF-16 code units, not in bytes.
  CFIndex utf16Length;
};

class StringFromBytes : public ::testing::TestWithParam<Utf8Case> {};

// Text that is not well-formed UTF-8 is refused both by the create call and by the constant-string
// maker.
TEST_P(StringFromBytes, AcceptsOnlyWellFormedUtf8) {
  const Utf8Case &c = GetParam();
  CFStringRef s = str(c.bytes);
  if (!c.valid) {
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(__CFStringMakeConstantString(c.bytes), nullptr);
    return;
  }
  ASSERT_NE(s, nullptr);
  // A string made from UTF-8 hands back its bytes unchanged through the direct pointer.
  EXPECT_STREQ(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), c.bytes);
  EXPECT_EQ(CFStringGetLength(s), c.utf16Length);
  CFRelease(s);
}

// Length examples: "café" is 5 bytes but 4 units; a 3-byte character is 1 unit; a 4-byte character
// lies outside the BMP and becomes a surrogate pair of 2 units.
INSTANTIATE_TEST_SUITE_P(
    Table, StringFromBytes,
    ::testing::Values(Utf8Case{"Empty", "", true, 0}, Utf8Case{"Ascii", "Display 1", true, 9},
                      Utf8Case{"TwoByte", "caf\xc3\xa9", true, 4}, Utf8Case{"ThreeByte", "\xe2\x82\xac", true, 1},
                      Utf8Case{"FourByteIsTwoUnits", "\xf0\x9f\x98\x80", true, 2},
                      Utf8Case{"LoneContinuation", "a\x80", false, 0}, Utf8Case{"Truncated", "\xe2\x82", false, 0},
                      Utf8Case{"Overlong", "\xc0\xaf", false, 0}, Utf8Case{"Surrogate", "\xed\xa0\x80", false, 0},
                      Utf8Case{"BeyondUnicode", "\xf4\x90\x80\x80", false, 0},
                      Utf8Case{"InvalidLead", "\xff", false, 0}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Strings, CopyOutRespectsTheBufferAndEncoding) {
  CFStringRef s = str("caf\xc3\xa9");
  char buf[8];
  // "café" takes 5 bytes, and 8 leaves room for the terminator.
  EXPECT_TRUE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8));
  EXPECT_STREQ(buf, "caf\xc3\xa9");
  char small[5];  // needs 6 with the terminator
  std::memset(small, 'x', sizeof small);
  EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
  // On a buffer that is too small the copy fails but still writes a terminator at the start, so
  // none of the 'x' fill is left readable as a string.
  EXPECT_EQ(small[0], '\0');
  // é has no ASCII form, so both the copy and the direct pointer are refused.
  EXPECT_FALSE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingASCII));
  EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingASCII), nullptr);
  EXPECT_FALSE(CFStringGetCString(s, nullptr, 8, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(nullptr, buf, sizeof buf, kCFStringEncodingUTF8));
  EXPECT_EQ(CFStringGetCStringPtr(nullptr, kCFStringEncodingUTF8), nullptr);
  EXPECT_EQ(CFStringGetLength(nullptr), 0);
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "caf\xc3\xa9", kCFStringEncodingASCII), nullptr);
  // An encoding value the code does not know is refused.
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "x", 0x1234), nullptr);
  CFRelease(s);
}

// CFSTR of the same text returns one pointer even when four threads ask at once, and different
// text returns different pointers.
TEST(Strings, ConstantsAreInternedAcrossThreads) {
  std::vector<CFStringRef> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&seen, t] { seen[t] = CFSTR("interned"); });
  for (auto &t : threads) t.join();
  for (CFStringRef s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_NE(CFSTR("interned"), CFSTR("other"));
  EXPECT_EQ(__CFStringMakeConstantString(nullptr), nullptr);
}

}  // namespace
