// The display list, geometry, reconfiguration notices and software displays.
#include "WindowServer/WindowServer.h"
#include "StreamHarness.h"

#include <algorithm>
#include <mutex>

namespace streams_test {
namespace {

// Fixture that gathers reconfiguration notices. onChange may run on the notifier thread, so it
// appends to notices_ under m_. Each test reads and drains them through notices().
class DisplaysTest : public macshim_test::LeakCheckedTest {
 protected:
  // The onChange/this pair is unregistered before the reset so that no later notice can reach a
  // destroyed fixture. Tests that never registered also get here, and the error status of the
  // removal is ignored.
  void TearDown() override {
    CGDisplayRemoveReconfigurationCallback(&DisplaysTest::onChange, this);
    control::reset();
    LeakCheckedTest::TearDown();
  }

  // Fills one slot past max with the 0xAAAAAAAA sentinel. After the call, slot n must still hold
  // it, or the call wrote past the count it reported. For example, with max 64 and one display, n
  // is 1 and ids[1] must still be the sentinel.
  std::vector<CGDirectDisplayID> list(uint32_t max = 64) {
    std::vector<CGDirectDisplayID> ids(max + 1, 0xAAAAAAAA);
    uint32_t n = 0;
    EXPECT_EQ(CGGetActiveDisplayList(max, ids.data(), &n), kCGErrorSuccess);
    EXPECT_EQ(ids[n], 0xAAAAAAAAu) << "wrote past the count";
    ids.resize(n);
    return ids;
  }

  // Static trampoline. userInfo is the fixture pointer that was registered alongside it.
  static void onChange(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags, void *userInfo) {
    auto *self = static_cast<DisplaysTest *>(userInfo);
    std::lock_guard lock(self->m_);
    self->notices_.push_back({display, flags});
  }
  // Waits until pending notices have been delivered, then copies and clears the list under the
  // lock. Each call therefore returns only the notices that arrived since the previous call.
  std::vector<std::pair<CGDirectDisplayID, CGDisplayChangeSummaryFlags>> notices() {
    EXPECT_TRUE(control::waitForReconfigurationNotices());
    std::lock_guard lock(m_);
    auto out = notices_;
    notices_.clear();
    return out;
  }

  // Guards notices_ between the notifier thread and the test thread.
  std::mutex m_;
  std::vector<std::pair<CGDirectDisplayID, CGDisplayChangeSummaryFlags>> notices_;
};

TEST_F(DisplaysTest, DefaultWorldIsOneFullHdMainDisplayAtTheOrigin) {
  auto ids = list();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], CGMainDisplayID());
  EXPECT_NE(ids[0], 0u);
  EXPECT_EQ(CGDisplayPixelsWide(ids[0]), 1920u);
  EXPECT_EQ(CGDisplayPixelsHigh(ids[0]), 1080u);
  CGRect b = CGDisplayBounds(ids[0]);
  EXPECT_EQ(b.origin.x, 0);
  EXPECT_EQ(b.origin.y, 0);
  EXPECT_EQ(b.size.width, 1920);
  EXPECT_EQ(CGDisplayRotation(ids[0]), 0.0);
  // Where nothing is animated, it shows the desktop picture.
  uint32_t w = 0, h = 0;
  // The buffer is 4 bytes per pixel, row-major, w pixels per row.
  auto pixels = control::readDisplay(ids[0], &w, &h);
  ASSERT_EQ(pixels.size(), size_t(w) * h * 4);
  uint32_t p;
  // Offset of row 10, column 1900. With w 1920 that is (10*1920+1900)*4 = 84400 bytes.
  std::memcpy(&p, pixels.data() + (10 * w + 1900) * 4, 4);
  EXPECT_EQ(p, control::desktopPixel(w, h, 1900, 10));
}

// One display to create: origin, rotation in degrees and pixel size.
struct Geometry {
  double x, y, rotation;
  uint32_t w, h;
};

TEST_F(DisplaysTest, GeometryIsReportedAsSetFractionsAndSignsIncluded) {
  // The cases cover fractional and negative origins, a rotation that is not a right angle and a
  // 1x1 display. All of them must be read back exactly as set.
  const Geometry cases[] = {{-1919.7, 0, 0, 1920, 1080},
                            {1439.6, -1080.25, 90.0, 1080, 1920},
                            {0.5, 2160, 270.5, 640, 480},
                            {-3.0, -4.0, 180.0, 1, 1}};
  std::vector<CGDirectDisplayID> added;
  for (const auto &c : cases) {
    CGDirectDisplayID id = control::addDisplay(c.w, c.h, c.x, c.y);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(control::rotateDisplay(id, c.rotation));
    added.push_back(id);
  }
  // Checked only after every display exists, so a later addition that disturbed an earlier one
  // would show up.
  for (size_t i = 0; i < added.size(); ++i) {
    CGRect b = CGDisplayBounds(added[i]);
    EXPECT_EQ(b.origin.x, cases[i].x);
    EXPECT_EQ(b.origin.y, cases[i].y);
    EXPECT_EQ(CGDisplayPixelsWide(added[i]), cases[i].w);
    EXPECT_EQ(CGDisplayPixelsHigh(added[i]), cases[i].h);
    EXPECT_EQ(CGDisplayRotation(added[i]), cases[i].rotation);
  }
  // Unknown ids: zeros, never a crash.
  for (CGDirectDisplayID bad : {0u, 0xFFFFFFFFu, added.back() + 1000}) {
    EXPECT_EQ(CGDisplayPixelsWide(bad), 0u);
    EXPECT_EQ(CGDisplayPixelsHigh(bad), 0u);
    CGRect b = CGDisplayBounds(bad);
    EXPECT_EQ(b.size.width, 0);
    EXPECT_EQ(CGDisplayRotation(bad), 0.0);
  }
}

TEST_F(DisplaysTest, ListHonoursItsMaximumWithTheMainDisplayFirst) {
  CGDirectDisplayID main = CGMainDisplayID();
  // 31 displays, each 8x8, side by side from x 1920. Together with the main display that makes 32.
  for (int i = 0; i < 31; ++i) ASSERT_NE(control::addDisplay(8, 8, 1920 + 8 * i, 0), 0u);
  EXPECT_EQ(list().size(), 32u);
  // A maximum below the count truncates the list. The main display stays first and no id is
  // repeated.
  auto thirty = list(30);
  ASSERT_EQ(thirty.size(), 30u);
  EXPECT_EQ(thirty[0], main);
  EXPECT_EQ(std::set<CGDirectDisplayID>(thirty.begin(), thirty.end()).size(), 30u);
  uint32_t n = 0;
  // With a null array and max 0, the count is the full number of displays.
  EXPECT_EQ(CGGetActiveDisplayList(0, nullptr, &n), kCGErrorSuccess);
  EXPECT_EQ(n, 32u) << "a NULL array counts every display";
  // A null count pointer is refused even when the array is valid.
  EXPECT_EQ(CGGetActiveDisplayList(30, thirty.data(), nullptr), kCGErrorIllegalArgument);

  // A new main display comes first.
  ASSERT_TRUE(control::setMainDisplay(thirty[5]));
  // After thirty[5] is made main, it moves to the front of the list.
  EXPECT_EQ(list(30)[0], thirty[5]);
  control::removeAllDisplays();
  EXPECT_TRUE(list().empty());
  // With no displays left, the main display id is 0.
  EXPECT_EQ(CGMainDisplayID(), 0u);
}

TEST_F(DisplaysTest, AFailedListQueryReturnsItsStatus) {
  CGDirectDisplayID ids[30] = {};
  uint32_t n = 99;
  // Injects kCGErrorCannotComplete into CGGetActiveDisplayList. The following call succeeds again.
  control::failCall("CGGetActiveDisplayList", kCGErrorCannotComplete, 1);
  EXPECT_EQ(CGGetActiveDisplayList(30, ids, &n), kCGErrorCannotComplete);
  // On failure neither the count nor the array is touched.
  EXPECT_EQ(n, 99u);
  EXPECT_EQ(ids[0], 0u);
  // The field defect: a failure that still wrote a count.
  control::setFailedDisplayListWritesCount(true);
  control::failCall("CGGetActiveDisplayList", kCGErrorFailure, 1);
  // With the defect switched on, the failing call still writes a count, here 1.
  EXPECT_EQ(CGGetActiveDisplayList(30, ids, &n), kCGErrorFailure);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(CGGetActiveDisplayList(30, ids, &n), kCGErrorSuccess);
}

TEST_F(DisplaysTest, CallbacksHearTheBeginNoticeThenTheChangeWithTheirUserInfo) {
  // The pair is registered twice, yet every change below must produce exactly two notices.
  ASSERT_EQ(CGDisplayRegisterReconfigurationCallback(&DisplaysTest::onChange, this), kCGErrorSuccess);
  // Registering the same pair again does not double the notices.
  ASSERT_EQ(CGDisplayRegisterReconfigurationCallback(&DisplaysTest::onChange, this), kCGErrorSuccess);
  CGDirectDisplayID id = control::addDisplay(64, 48, -64, 0);
  ASSERT_NE(id, 0u);

  // One change to a display, with the summary flag its second notice must carry.
  struct Step {
    const char *what;
    std::function<bool()> change;
    CGDisplayChangeSummaryFlags flag;
  };
  // Rotating and resizing both report kCGDisplaySetModeFlag, not a flag of their own.
  const Step steps[] = {
      {"move", [&] { return control::moveDisplay(id, -64, -48.5); }, kCGDisplayMovedFlag},
      {"rotate", [&] { return control::rotateDisplay(id, 90); }, kCGDisplaySetModeFlag},
      {"resize", [&] { return control::resizeDisplay(id, 32, 24); }, kCGDisplaySetModeFlag},
      {"remove", [&] { return control::removeDisplay(id); }, kCGDisplayRemoveFlag},
  };
  // The add that created id gives a pure Begin notice, then one with the Add flag and without the
  // Begin flag.
  auto added = notices();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0], std::make_pair(id, CGDisplayChangeSummaryFlags(kCGDisplayBeginConfigurationFlag)));
  EXPECT_EQ(added[1].first, id);
  EXPECT_TRUE(added[1].second & kCGDisplayAddFlag);
  EXPECT_FALSE(added[1].second & kCGDisplayBeginConfigurationFlag);
  for (const auto &s : steps) {
    ASSERT_TRUE(s.change()) << s.what;
    auto got = notices();
    ASSERT_EQ(got.size(), 2u) << s.what;
    EXPECT_EQ(got[0], std::make_pair(id, CGDisplayChangeSummaryFlags(kCGDisplayBeginConfigurationFlag))) << s.what;
    EXPECT_EQ(got[1].first, id) << s.what;
    EXPECT_TRUE(got[1].second & s.flag) << s.what;
  }
  // Once removed, the display refuses further changes.
  EXPECT_FALSE(control::moveDisplay(id, 0, 0)) << "gone";

  // Removing the main display names the next one main.
  CGDirectDisplayID other = control::addDisplay(16, 16, 1920, 0);
  // Drains the notices from adding other, so the next batch is only the removal.
  notices();
  CGDirectDisplayID main = CGMainDisplayID();
  // The only displays left are the default main and other, so other must become main and be
  // announced with kCGDisplaySetMainFlag.
  ASSERT_TRUE(control::removeDisplay(main));
  auto got = notices();
  EXPECT_EQ(CGMainDisplayID(), other);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                          [&](auto &n) { return n.first == other && (n.second & kCGDisplaySetMainFlag); }));

  ASSERT_EQ(CGDisplayRemoveReconfigurationCallback(&DisplaysTest::onChange, this), kCGErrorSuccess);
  // After removal, adding a display yields no notices to this fixture.
  control::addDisplay(16, 16);
  EXPECT_TRUE(notices().empty());
}

// What a callback reads on the Begin notice is the list before the change.
std::vector<std::vector<CGDirectDisplayID>> g_listsOnBegin;  // written on the notifier thread only
// Only Begin notices are recorded. The list read inside the callback is the model as it was before
// the change.
void listOnBegin(CGDirectDisplayID, CGDisplayChangeSummaryFlags flags, void *) {
  if (!(flags & kCGDisplayBeginConfigurationFlag)) return;
  CGDirectDisplayID ids[64];
  uint32_t n = 0;
  CGGetActiveDisplayList(64, ids, &n);
  g_listsOnBegin.emplace_back(ids, ids + n);
}

TEST_F(DisplaysTest, BeginNoticeComesBeforeTheModelChanges) {
  ASSERT_EQ(CGDisplayRegisterReconfigurationCallback(listOnBegin, nullptr), kCGErrorSuccess);
  CGDirectDisplayID id = control::addDisplay(64, 48, 1920, 0);
  ASSERT_NE(id, 0u);
  // Waiting makes sure the callback has run before g_listsOnBegin is read on this thread.
  ASSERT_TRUE(control::waitForReconfigurationNotices());
  ASSERT_TRUE(control::removeDisplay(id));
  ASSERT_TRUE(control::waitForReconfigurationNotices());
  ASSERT_EQ(CGDisplayRemoveReconfigurationCallback(listOnBegin, nullptr), kCGErrorSuccess);
  // Entry 0 comes from the add and entry 1 from the removal.
  ASSERT_EQ(g_listsOnBegin.size(), 2u);
  auto has = [&](const std::vector<CGDirectDisplayID> &l) { return std::find(l.begin(), l.end(), id) != l.end(); };
  EXPECT_FALSE(has(g_listsOnBegin[0])) << "the added display was listed on its Begin notice";
  EXPECT_TRUE(has(g_listsOnBegin[1])) << "the removed display was gone on its Begin notice";
}

TEST_F(DisplaysTest, RegistrationRefusals) {
  // A null callback is refused outright.
  EXPECT_EQ(CGDisplayRegisterReconfigurationCallback(nullptr, this), kCGErrorIllegalArgument);
  // The injected failure makes the next registration fail with the given status.
  control::failCall("CGDisplayRegisterReconfigurationCallback", kCGErrorRangeCheck, 1);
  EXPECT_EQ(CGDisplayRegisterReconfigurationCallback(&DisplaysTest::onChange, this), kCGErrorRangeCheck);
  control::addDisplay(16, 16);
  EXPECT_TRUE(notices().empty()) << "a refused registration registers nothing";
  // Removing a pair that was never registered is an error, as is a null pair.
  EXPECT_EQ(CGDisplayRemoveReconfigurationCallback(&DisplaysTest::onChange, this), kCGErrorIllegalArgument);
  EXPECT_EQ(CGDisplayRemoveReconfigurationCallback(nullptr, nullptr), kCGErrorIllegalArgument);
  // Zero in either dimension, a width of 16385 and the all-ones height are all refused with id 0.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 10}, {10, 0}, {16385, 10}, {10, 0xFFFFFFFFu}})
    EXPECT_EQ(control::addDisplay(w, h), 0u) << w << "x" << h;
}

// Software displays (the model's side of virtual displays): listed, sized,
// re-moded, removed and capturable on either back end.
TEST_F(DisplaysTest, SoftwareDisplaysAreListedAndCapturable) {
  // In manual mode frames are produced only on stepStream. With the cursor hidden, sampled pixels
  // show the desktop picture alone.
  control::setFrameMode(control::FrameMode::Manual);
  control::setCursorVisible(false);
  auto &ws = macplatform::WindowServer::instance();
  CGDirectDisplayID id = ws.addSoftwareDisplay(96, 64, 30);
  ASSERT_NE(id, 0u);
  // A zero width is refused here too.
  EXPECT_EQ(ws.addSoftwareDisplay(0, 64, 30), 0u);
  auto ids = list();
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
  // The new display is placed to the right of the 1920-wide main display.
  EXPECT_GE(CGDisplayBounds(id).origin.x, 1920) << "placed beside the others";

  Recorder rec;
  dispatch_queue_t q = dispatch_queue_create("streams.vd", DISPATCH_QUEUE_CONCURRENT);
  CGDisplayStreamRef s = CGDisplayStreamCreateWithDispatchQueue(id, 96, 64, kBGRA, nullptr, q, rec.handler());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  ASSERT_TRUE(control::stepStream(s));
  ASSERT_TRUE(control::waitForStream(s));
  Invocation inv = rec.last();
  ASSERT_EQ(inv.status, kCGDisplayStreamFrameStatusFrameComplete);
  // The frame is 96x64, so the desktop pattern is computed for that size at (50, 20).
  EXPECT_EQ(pixelAt(inv, 50, 20), control::desktopPixel(96, 64, 50, 20));

  // Only software displays can be re-moded or removed through these calls.
  EXPECT_FALSE(ws.setSoftwareDisplayMode(CGMainDisplayID(), 10, 10, 60)) << "not a software display";
  ASSERT_TRUE(ws.setSoftwareDisplayMode(id, 128, 72, 60));
  EXPECT_EQ(CGDisplayPixelsWide(id), 128u);
  // The stream keeps its output size; the new mode is a full change.
  ASSERT_TRUE(control::stepStream(s));
  ASSERT_TRUE(control::waitForStream(s));
  inv = rec.last();
  // The mode change is one full-frame rect at the stream's original 96-pixel width, not the
  // display's new 128.
  ASSERT_EQ(inv.rects.size(), 1u);
  EXPECT_EQ(inv.rects[0].size.width, 96);

  EXPECT_FALSE(ws.removeSoftwareDisplay(CGMainDisplayID()));
  ASSERT_TRUE(ws.removeSoftwareDisplay(id));
  // A removed software display reads as zero like any unknown id.
  EXPECT_EQ(CGDisplayPixelsWide(id), 0u);
  ASSERT_TRUE(control::waitForStream(s));
  // Removing the display ends its stream with a Stopped frame.
  EXPECT_EQ(rec.last().status, kCGDisplayStreamFrameStatusStopped);
  CFRelease(s);
  dispatch_release(q);
  // Waits until every stream has been torn down before the leak check in TearDown.
  ASSERT_TRUE(control::waitForAllStreams());
}

}  // namespace
}  // namespace streams_test
