// NativeVirtualDisplayCreate, NativeVirtualDisplayUpdate and
// NativeVirtualDisplayRemove against the platform's virtual displays.
#include "LeakCheck.h"
#include "MacShim.h"
#include "NativeCaptureInternal.h"
#include "NativeVD.h"
#include "Wait.h"

#include <CoreGraphics/CoreGraphics.h>
#include <MacPlatform/Control.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <thread>
#include <vector>

namespace control = macplatform::control;

namespace {

// Default arguments for NativeVirtualDisplayCreate; each test changes only the fields it is about.
struct CreateArgs {
  const char *name = "Virtual 1";
  uint32_t width = 1920, height = 1080, maxWidth = 3840, maxHeight = 2160;
  float refreshRate = 60.0f;
  bool hiDPI = false;
  uint32_t ppi = 96;
  uint32_t productID = 0x1234, vendorID = 0x5678, serialNum = 42;
};

// The first call, with no buffer, gets the count, and the second fills that many ids. The list is
// then trimmed to what was written, and any error gives an empty list.
std::vector<CGDirectDisplayID> activeDisplays() {
  uint32_t count = 0;
  if (CGGetActiveDisplayList(0, nullptr, &count) != kCGErrorSuccess) return {};
  std::vector<CGDirectDisplayID> ids(count);
  if (CGGetActiveDisplayList(count, ids.data(), &count) != kCGErrorSuccess) return {};
  ids.resize(count);
  return ids;
}

bool listed(CGDirectDisplayID id) {
  auto ids = activeDisplays();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The library's entry under the key text, or nil.
NSObject *entryFor(const char *key) {
  NSString *k = NSString::stringWithCString(key, NSUTF8StringEncoding);
  // The dictionary is shared with the library's exports, so reads take the same g_display_lock.
  std::lock_guard<std::mutex> lock(g_display_lock);
  NSObject *found = g_display_dict->valueForKey(k);
  k->release();
  return found;
}

// Number of displays the library still keeps in its dictionary.
size_t entries() {
  std::lock_guard<std::mutex> lock(g_display_lock);
  return g_display_dict->count();
}

// create records each nonzero id so TearDown can remove what a test left and then check the
// library's dictionary is empty. Removing an id again only returns 1, so tests that clear made_
// just skip that.
class VirtualDisplayExportsTest : public macshim_test::LeakCheckedTest {
 protected:
  uint32_t create(const CreateArgs &a) {
    uint32_t id = NativeVirtualDisplayCreate(a.name, a.width, a.height, a.maxWidth, a.maxHeight, a.refreshRate, a.hiDPI,
                                             a.ppi, a.productID, a.vendorID, a.serialNum);
    if (id) made_.push_back(id);
    return id;
  }
  void TearDown() override {
    for (uint32_t id : made_) NativeVirtualDisplayRemove(id);
    EXPECT_EQ(entries(), 0u);
    LeakCheckedTest::TearDown();
  }
  std::vector<uint32_t> made_;
};

// Each create adds one active display at the requested mode and passes the descriptor fields
// through. It also stores the display object under its id in decimal text.
TEST_F(VirtualDisplayExportsTest, CreateMakesOneListedDisplayWithItsDescriptorAndMode) {
  struct Case {
    bool hiDPI;
    uint32_t maxWidth, maxHeight;
  } cases[] = {{false, 3840, 2160}, {true, 7680, 4320}};
  for (const Case &c : cases) {
    CreateArgs a;
    a.hiDPI = c.hiDPI;
    a.maxWidth = c.maxWidth;
    a.maxHeight = c.maxHeight;
    uint32_t id = create(a);
    ASSERT_NE(id, 0u) << "hiDPI " << c.hiDPI;
    EXPECT_TRUE(listed(id));
    EXPECT_EQ(CGDisplayPixelsWide(id), 1920u);
    EXPECT_EQ(CGDisplayPixelsHigh(id), 1080u);

    auto info = control::virtualDisplay(id);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "Virtual 1");
    EXPECT_EQ(info->maxPixelsWide, c.maxWidth);
    EXPECT_EQ(info->maxPixelsHigh, c.maxHeight);
    EXPECT_EQ(info->productID, 0x1234u);
    EXPECT_EQ(info->vendorID, 0x5678u);
    EXPECT_EQ(info->serialNum, 42u);
    // From the mode's size, never the maximum.
    EXPECT_EQ(info->widthMillimeters, 508.0);
    // At 96 ppi, 1080 px is 11.25 in, times 25.4 gives 285.75 mm; the 1920 px width likewise gives
    // 508 mm.
    EXPECT_EQ(info->heightMillimeters, 285.75);
    ASSERT_EQ(info->modes.size(), 1u);
    EXPECT_EQ(info->modes[0].width, 1920u);
    EXPECT_EQ(info->modes[0].height, 1080u);
    EXPECT_EQ(info->modes[0].refreshRate, 60.0);
    EXPECT_EQ(info->hiDPI, c.hiDPI ? 1u : 0u);

    // The key is the id in decimal, the same text entryFor looks up.
    std::string key = std::to_string(id);
    EXPECT_NE(entryFor(key.c_str()), nullptr);
  }
  EXPECT_EQ(entries(), 2u);
  // Nothing but the display objects (and their keys) outlives the calls.
  EXPECT_EQ(control::liveObjects("CGVirtualDisplayDescriptor"), 0u);
  EXPECT_EQ(control::liveObjects("CGVirtualDisplayMode"), 0u);
  EXPECT_EQ(control::liveObjects("CGVirtualDisplaySettings"), 0u);
  // Descriptors, modes and settings are released inside create; only the two display objects live
  // on.
  EXPECT_EQ(control::liveObjects("CGVirtualDisplay"), 2u);
}

// The expected doubles fix the order width * 25.4 / ppi. For example 768 * 25.4 =
// 19507.199999999997 over 96 gives 203.19999999999996, while 768 / 96 * 25.4 would give 203.2.
TEST_F(VirtualDisplayExportsTest, PhysicalSizeMultipliesBeforeDividing) {
  struct Case {
    uint32_t width, height, ppi;
    double widthMM, heightMM;
  } cases[] = {
      {1920, 1080, 96, 508.0, 285.75},
      {1024, 768, 96, 270.93333333333334, 203.19999999999996},
  };
  for (const Case &c : cases) {
    CreateArgs a;
    a.width = c.width;
    a.height = c.height;
    a.ppi = c.ppi;
    uint32_t id = create(a);
    ASSERT_NE(id, 0u);
    auto info = control::virtualDisplay(id);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->widthMillimeters, c.widthMM) << c.width;
    EXPECT_EQ(info->heightMillimeters, c.heightMM) << c.height;
  }
}

// 59.94f widened to double is 59.939998626708984. The mode holds that exact value, not one rounded
// back to 59.94, and update behaves the same.
TEST_F(VirtualDisplayExportsTest, RefreshRateIsTheSinglePrecisionValueWidened) {
  CreateArgs a;
  a.refreshRate = 59.94f;
  uint32_t id = create(a);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(control::virtualDisplay(id)->modes.at(0).refreshRate, 59.939998626708984);

  // Update returns 0 on success.
  ASSERT_EQ(NativeVirtualDisplayUpdate(id, "Virtual 1", 1280, 720, 29.97f, false), 0u);
  EXPECT_EQ(control::virtualDisplay(id)->modes.at(0).refreshRate, static_cast<double>(29.97f));
}

// Every failure path must leave no active display, no dictionary entry, no live display object and
// the baseline objects unchanged. reachesPlatform tells whether the failure came before
// applySettings: or at it.
TEST_F(VirtualDisplayExportsTest, FailedCreateLeavesNothingBehind) {
  struct Case {
    const char *what;
    CreateArgs args;
    const char *inject;    // platform call made to fail, or null
    bool refuseSettings;   // the platform refuses the settings
    bool reachesPlatform;  // an applySettings: call happens
  };
  CreateArgs noName;
  noName.name = nullptr;
  CreateArgs badText;
  badText.name = "Virtual \xff\xfe";
  CreateArgs noDensity;
  noDensity.ppi = 0;
  CreateArgs tooBig;
  tooBig.width = 4000;  // above maxWidth
  const Case cases[] = {
      {"settings refused", CreateArgs{}, nullptr, true, true},
      {"mode above the maximum", tooBig, nullptr, false, true},
      {"no display object", CreateArgs{}, "-[CGVirtualDisplay initWithDescriptor:]", false, false},
      {"NULL name", noName, nullptr, false, false},
      {"name not UTF-8", badText, nullptr, false, false},
      {"ppi 0", noDensity, nullptr, false, false},
  };
  for (const Case &c : cases) {
    // reset clears the last recorded settings, so has_value shows whether this case's create
    // reached applySettings:.
    control::reset();
    if (c.inject) control::failCall(c.inject, 1);
    if (c.refuseSettings) control::refuseVirtualDisplaySettings(control::SettingsApply::Create, 1);
    auto before = activeDisplays();
    EXPECT_EQ(create(c.args), 0u) << c.what;
    EXPECT_EQ(activeDisplays(), before) << c.what;
    EXPECT_EQ(entries(), 0u) << c.what;
    EXPECT_EQ(control::liveVirtualDisplays(), 0u) << c.what;
    EXPECT_EQ(control::lastVirtualDisplaySettings().has_value(), c.reachesPlatform) << c.what;
    // baseline_ is the fixture's starting state; every object the failed create made must be gone
    // again.
    EXPECT_TRUE(macshim_test::backToBaseline(baseline_)) << c.what;
  }
}

// Update and Remove return 1 for ids the library doesn't hold, 0 and the largest uint32 included.
// Neither makes a mode object nor applies settings, as the unchanged last settings show.
TEST_F(VirtualDisplayExportsTest, UnknownIdsAreRefusedWithoutMakingAnything) {
  uint32_t existing = create(CreateArgs{});
  ASSERT_NE(existing, 0u);
  auto before = control::lastVirtualDisplaySettings();
  for (uint32_t id : {0u, existing + 1000u, 4294967295u}) {
    EXPECT_EQ(NativeVirtualDisplayUpdate(id, "x", 800, 600, 60.0f, false), 1u) << id;
    EXPECT_EQ(NativeVirtualDisplayRemove(id), 1u) << id;
  }
  EXPECT_EQ(control::lastVirtualDisplaySettings()->modes.at(0).width, before->modes.at(0).width);
  EXPECT_EQ(control::liveObjects("CGVirtualDisplayMode"), 0u);
  EXPECT_EQ(entries(), 1u);
}

// After a successful remove, a second Remove and a later Update both return 1.
TEST_F(VirtualDisplayExportsTest, RemoveTakesTheDisplayAwayOnce) {
  uint32_t id = create(CreateArgs{});
  ASSERT_NE(id, 0u);
  EXPECT_EQ(NativeVirtualDisplayRemove(id), 0u);
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(CGDisplayPixelsWide(id), 0u);
  EXPECT_EQ(control::liveVirtualDisplays(), 0u);
  EXPECT_EQ(NativeVirtualDisplayRemove(id), 1u);
  EXPECT_EQ(NativeVirtualDisplayUpdate(id, "Virtual 1", 800, 600, 60.0f, false), 1u);
}

// Update applies the new mode and HiDPI flag to the existing display but keeps the name given at
// create.
TEST_F(VirtualDisplayExportsTest, UpdateChangesTheModeAndKeepsTheName) {
  uint32_t id = create(CreateArgs{});
  ASSERT_NE(id, 0u);
  ASSERT_EQ(NativeVirtualDisplayUpdate(id, "Another name", 1280, 720, 30.0f, true), 0u);
  EXPECT_EQ(CGDisplayPixelsWide(id), 1280u);
  EXPECT_EQ(CGDisplayPixelsHigh(id), 720u);
  auto info = control::virtualDisplay(id);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->name, "Virtual 1");
  ASSERT_EQ(info->modes.size(), 1u);
  EXPECT_EQ(info->modes[0].width, 1280u);
  EXPECT_EQ(info->hiDPI, 1u);
  // The name is not even read.
  EXPECT_EQ(NativeVirtualDisplayUpdate(id, nullptr, 1920, 1080, 60.0f, false), 0u);
}

// Update returns 2 when the display exists but its new settings are refused, by the platform or
// for exceeding the maximum. The display then keeps its 1920 x 1080 mode and its entry.
TEST_F(VirtualDisplayExportsTest, RefusedUpdateKeepsTheDisplay) {
  uint32_t id = create(CreateArgs{});
  ASSERT_NE(id, 0u);
  struct Case {
    const char *what;
    bool refuse;
    uint32_t width, height;
  } cases[] = {{"refused by the platform", true, 1280, 720}, {"above the maximum", false, 4000, 2000}};
  for (const Case &c : cases) {
    if (c.refuse) control::refuseVirtualDisplaySettings(control::SettingsApply::Update, 1);
    EXPECT_EQ(NativeVirtualDisplayUpdate(id, "Virtual 1", c.width, c.height, 60.0f, false), 2u) << c.what;
    EXPECT_EQ(CGDisplayPixelsWide(id), 1920u) << c.what;
    EXPECT_TRUE(listed(id)) << c.what;
    EXPECT_EQ(entries(), 1u) << c.what;
  }
  EXPECT_EQ(control::liveObjects("CGVirtualDisplaySettings"), 0u);
  EXPECT_EQ(NativeVirtualDisplayRemove(id), 0u);
  // Already removed above, so TearDown has nothing left to remove.
  made_.clear();
}

// The largest id must be keyed as unsigned decimal text, ten digits, not as a signed value such as
// "-1".
TEST_F(VirtualDisplayExportsTest, LargestIdIsKeyedByItsTenDigits) {
  ASSERT_TRUE(control::forceNextVirtualDisplayId(4294967295u));
  uint32_t id = create(CreateArgs{});
  ASSERT_EQ(id, 4294967295u);
  EXPECT_TRUE(listed(id));
  EXPECT_NE(entryFor("4294967295"), nullptr);
  EXPECT_EQ(entryFor("-1"), nullptr);
  EXPECT_EQ(NativeVirtualDisplayUpdate(id, "Virtual 1", 1280, 720, 60.0f, false), 0u);
  EXPECT_EQ(NativeVirtualDisplayRemove(id), 0u);
  EXPECT_FALSE(listed(id));
  made_.clear();
}

// The whole surface is filled with one colour. The first and last pixels of a full 320 x 200 BGRA
// frame must both carry it.
TEST_F(VirtualDisplayExportsTest, CanBeCapturedLikeAnyDisplay) {
  CreateArgs a;
  a.width = 320;
  a.height = 200;
  uint32_t id = create(a);
  ASSERT_NE(id, 0u);
  // The capture unit's process-wide list of stream records appears with its
  // first stream and stays: it is not something this test made.
  const bool firstStreamOfProcess = CaptureStatesArray() == nullptr;
  const uint32_t colour = control::bgra(10, 200, 30);
  ASSERT_TRUE(control::fillRect(id, 0, 0, 320, 200, colour));

  // Stream 0 is the index the frame, unlock and destroy calls below use.
  ASSERT_NE(CaptureDisplayStreamCreate(id, 0, 320, 200, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, false), nullptr);
  int32_t length = 0;
  Byte *frame = nullptr;
  // Wait for a frame of exactly 320 * 200 * 4 = 256000 bytes, unlocking any other frame before
  // trying again.
  EXPECT_TRUE(macshim_test::eventually([&] {
    int64_t pts = 0;
    int32_t mx = 0, my = 0;
    bool processed = false;
    frame = CaptureDisplayStreamGetFrame(0, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, false);
    if (frame && length == 320 * 200 * 4) return true;
    if (frame) CaptureDisplayStreamUnlockFrame(0, frame);
    frame = nullptr;
    return false;
  }));
  if (frame) {
    uint32_t first = 0, last = 0;
    std::memcpy(&first, frame, 4);
    std::memcpy(&last, frame + length - 4, 4);
    EXPECT_EQ(first, colour);
    EXPECT_EQ(last, colour);
    EXPECT_EQ(CaptureDisplayStreamUnlockFrame(0, frame), 0);
  }
  CaptureDisplayStreamDestroy(0);
  // The process-wide list made with this first stream is added to the baseline, so it isn't
  // counted as left over.
  if (firstStreamOfProcess) ++baseline_.objects["CFArray"];
}

// Four threads run ten create-update-remove rounds each. Every id must work for its own thread,
// and a second remove must return 1. An empty name is fine for update, which doesn't read it.
TEST_F(VirtualDisplayExportsTest, ConcurrentCallersEachGetTheirOwnDisplay) {
  constexpr int kThreads = 4, kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      for (int r = 0; r < kRounds; ++r) {
        uint32_t id = NativeVirtualDisplayCreate("Concurrent", 640 + t, 480, 3840, 2160, 60.0f, false, 96, 1, 2, 3);
        if (id == 0 || NativeVirtualDisplayUpdate(id, "", 800, 600, 60.0f, false) != 0 ||
            NativeVirtualDisplayRemove(id) != 0 || NativeVirtualDisplayRemove(id) != 1)
          ++failures;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(control::liveVirtualDisplays(), 0u);
}

}  // namespace
