// Display streams: delivery, dirty rectangles, the surface pool, scaling,
// the cursor, lifetimes and refusals.
#include "StreamHarness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace streams_test {
namespace {

using macshim_test::eventually;

// Gives the smallest rectangle holding every rect, so that a frame's dirty region can be compared
// with one filled box however the stream splits it. For example, {10,10,5,5} and {20,0,2,2} give
// origin 10,0 and size 12 by 15. An empty list gives the zero rect rather than the inverted start
// values.
CGRect bounds(const std::vector<CGRect> &rects) {
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (const auto &r : rects) {
    x0 = std::min(x0, r.origin.x);
    y0 = std::min(y0, r.origin.y);
    x1 = std::max(x1, r.origin.x + r.size.width);
    y1 = std::max(y1, r.origin.y + r.size.height);
  }
  return rects.empty() ? CGRect{} : CGRect{{x0, y0}, {x1 - x0, y1 - y0}};
}

// True when some rect holds the point. Left and top edges count as inside, right and bottom edges
// do not, so x + width lies outside a rect.
bool covers(const std::vector<CGRect> &rects, double x, double y) {
  return std::any_of(rects.begin(), rects.end(), [&](const CGRect &r) {
    return x >= r.origin.x && y >= r.origin.y && x < r.origin.x + r.size.width && y < r.origin.y + r.size.height;
  });
}

// Before start, stepStream refuses and no handler is called, even after frames are stepped and
// waited for. The first frame after start is one rect of the full output size, with pixels equal
// to the display.
TEST_F(StreamTest, DeliversNothingBeforeStartThenAFullFrameThenOnlyChanges) {
  CGDisplayStreamRef s = makeStream();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(control::stepStream(s));
  control::stepFrames();
  ASSERT_TRUE(control::waitForStream(s));
  EXPECT_EQ(recorder_.count(), 0u);

  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  step(s);
  Invocation first = recorder_.last();
  ASSERT_EQ(first.status, kCGDisplayStreamFrameStatusFrameComplete);
  ASSERT_NE(first.surface, nullptr);
  ASSERT_EQ(first.rects.size(), 1u);
  EXPECT_EQ(first.rects[0].size.width, kW);
  EXPECT_EQ(first.rects[0].size.height, kH);
  uint32_t w = 0, h = 0;
  EXPECT_EQ(first.pixels, control::readDisplay(display_, &w, &h));

  // Nothing changed: an idle invocation without surface or update.
  step(s);
  Invocation idle = recorder_.last();
  EXPECT_EQ(idle.status, kCGDisplayStreamFrameStatusFrameIdle);
  EXPECT_EQ(idle.surface, nullptr);
  EXPECT_FALSE(idle.hasUpdate);

  // A 10 by 8 fill at 40, 30. The bounds of the dirty rects must be exactly that box, and the
  // pixel at 45, 33 inside it must be red.
  ASSERT_TRUE(control::fillRect(display_, 40, 30, 10, 8, control::bgra(255, 0, 0)));
  step(s);
  Invocation changed = recorder_.last();
  ASSERT_EQ(changed.status, kCGDisplayStreamFrameStatusFrameComplete);
  CGRect b = bounds(changed.rects);
  EXPECT_EQ(b.origin.x, 40);
  EXPECT_EQ(b.origin.y, 30);
  EXPECT_EQ(b.size.width, 10);
  EXPECT_EQ(b.size.height, 8);
  EXPECT_EQ(changed.pixels, control::readDisplay(display_));
  EXPECT_EQ(pixelAt(changed, 45, 33), control::bgra(255, 0, 0));
}

// Stop is called twice. The second call still succeeds but adds no invocation, so exactly one
// Stopped is recorded, and stepStream refuses once the stream is stopped.
TEST_F(StreamTest, StopIsFollowedByExactlyOneStoppedInvocation) {
  CGDisplayStreamRef s = makeStream();
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  step(s);
  ASSERT_EQ(CGDisplayStreamStop(s), kCGErrorSuccess);
  ASSERT_EQ(CGDisplayStreamStop(s), kCGErrorSuccess);  // already stopped: no second notice
  EXPECT_FALSE(control::stepStream(s));
  ASSERT_TRUE(control::waitForStream(s));
  EXPECT_EQ(recorder_.countOf(kCGDisplayStreamFrameStatusStopped), 1u);
  Invocation stopped = recorder_.last();
  EXPECT_EQ(stopped.status, kCGDisplayStreamFrameStatusStopped);
  EXPECT_EQ(stopped.surface, nullptr);

  // A restart begins again with a complete, fully dirty frame.
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  step(s);
  Invocation again = recorder_.last();
  EXPECT_EQ(again.status, kCGDisplayStreamFrameStatusFrameComplete);
  ASSERT_EQ(again.rects.size(), 1u);
  EXPECT_EQ(again.rects[0].size.width, kW);
  // The stream's own counts: two starts, and one stop although Stop was called twice.
  auto i = info(s);
  EXPECT_EQ(i.starts, 2u);
  EXPECT_EQ(i.stops, 1u);
}

// The pool rotates through three surfaces that each lag behind by different
// changes: every delivered frame must still be the whole display.
TEST_F(StreamTest, EveryFrameEqualsTheDisplayWhileSurfacesRotate) {
  CGDisplayStreamRef s = makeStream();
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  // Three frames held at once make three surfaces; given back, they rotate.
  recorder_.holdSurfaces(true);
  // Each held frame changes a different small square, so every surface misses some of the other
  // frames' changes.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(control::fillRect(display_, 150, 100 + 5 * i, 4, 4, control::bgra(7, uint8_t(90 * i), 7)));
    step(s);
  }
  recorder_.holdSurfaces(false);
  recorder_.releaseAll();
  // Given back, these three surfaces are the whole pool, and the nine frames below must reuse
  // them.
  ASSERT_EQ(info(s).pool.size(), 3u);
  // Nine frames over three surfaces: each surface is used three times and lags by two frames'
  // changes. Those changes must be copied in along with the frame's own, yet the never-changed
  // top-right corner must not be dirty.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(control::fillRect(display_, 13 * i, 7 * i, 20 + i, 15, control::bgra(uint8_t(20 * i), 200, 9)));
    step(s);
    Invocation inv = recorder_.last();
    ASSERT_EQ(inv.status, kCGDisplayStreamFrameStatusFrameComplete) << i;
    ASSERT_EQ(inv.pixels, control::readDisplay(display_)) << "frame " << i;
    EXPECT_TRUE(covers(inv.rects, 13 * i + 1, 7 * i + 1));
    EXPECT_FALSE(covers(inv.rects, kW - 1, 0)) << "only the changed part is dirty";
  }
  // Distinct surfaces across all calls. Three means the pool never made a fourth.
  std::vector<IOSurfaceRef> seen;
  for (const auto &c : recorder_.calls())
    if (c.surface && std::find(seen.begin(), seen.end(), c.surface) == seen.end()) seen.push_back(c.surface);
  EXPECT_EQ(seen.size(), 3u);
}

// Holding is on before the stream exists, so each of the three frames keeps its surface and none
// is free afterwards.
TEST_F(StreamTest, HeldSurfacesAreNeverDrawnIntoAndFramesAreDroppedInstead) {
  recorder_.holdSurfaces(true);
  CGDisplayStreamRef s = makeStream();
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(control::fillRect(display_, 10 * i, 0, 5, 5, control::bgra(0, 0, uint8_t(50 + i))));
    step(s);
  }
  auto held = recorder_.held();
  ASSERT_EQ(held.size(), 3u);
  // The pixels each held surface had when it was delivered, compared below by index with held.
  std::vector<std::vector<uint8_t>> before;
  for (const auto &c : recorder_.calls()) before.push_back(c.pixels);

  // Every surface is held: further changes are dropped, not drawn.
  ASSERT_TRUE(control::fillRect(display_, 100, 100, 20, 10, control::bgra(1, 2, 3)));
  // stepStream still returns true for a dropped frame. No handler is called and the drop count
  // rises by one.
  ASSERT_TRUE(control::stepStream(s));
  ASSERT_TRUE(control::fillRect(display_, 0, 100, 8, 8, control::bgra(4, 5, 6)));
  ASSERT_TRUE(control::stepStream(s));
  ASSERT_TRUE(control::waitForStream(s));
  EXPECT_EQ(recorder_.count(), 3u);
  EXPECT_EQ(info(s).dropped, 2u);
  // Each held surface must still hold exactly what it was delivered with. It is compared row by
  // row over kW * 4 bytes, because the surface stride can be wider.
  for (size_t i = 0; i < held.size(); ++i) {
    IOSurfaceLock(held[i], kIOSurfaceLockReadOnly, nullptr);
    auto *base = static_cast<const uint8_t *>(IOSurfaceGetBaseAddress(held[i]));
    size_t stride = IOSurfaceGetBytesPerRow(held[i]);
    for (size_t y = 0; y < kH; ++y)
      ASSERT_EQ(std::memcmp(base + y * stride, before[i].data() + y * kW * 4, kW * 4), 0) << "surface " << i;
    IOSurfaceUnlock(held[i], kIOSurfaceLockReadOnly, nullptr);
  }

  // One surface free again: the next frame goes there and carries the
  // changes of the dropped frames too.
  recorder_.holdSurfaces(false);
  // Giving back the oldest frees held[0], so the next frame is drawn there.
  ASSERT_TRUE(recorder_.releaseOldest());
  step(s);
  Invocation next = recorder_.last();
  ASSERT_EQ(next.status, kCGDisplayStreamFrameStatusFrameComplete);
  EXPECT_EQ(next.surface, held[0]);
  EXPECT_TRUE(covers(next.rects, 105, 105));
  EXPECT_TRUE(covers(next.rects, 2, 102));
  EXPECT_EQ(next.pixels, control::readDisplay(display_));
  // held[0] was delivered with holding off, so its use count is back at 0. The two surfaces still
  // held stay at 1.
  for (const auto &p : info(s).pool) EXPECT_EQ(p.useCount, p.surface == held[0] ? 0 : 1);
}

// A stream that may use more surfaces makes them only while all it has are
// held, and drops once it has made as many as it may.
TEST_F(StreamTest, QueueDepthGrowsThePoolOnDemandThenDrops) {
  // A queue depth of 5 is passed through the properties dictionary. The dictionary retains the
  // number, so the number is released right after.
  recorder_.holdSurfaces(true);
  const int32_t depth = 5;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &depth);
  const void *keys[] = {kCGDisplayStreamQueueDepth};
  const void *values[] = {n};
  CFDictionaryRef props =
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFRelease(n);
  CGDisplayStreamRef s =
      CGDisplayStreamCreateWithDispatchQueue(display_, kW, kH, kBGRA, props, queue_, recorder_.handler());
  CFRelease(props);
  ASSERT_NE(s, nullptr);
  streams_.push_back(s);
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  step(s);
  // Only two surfaces exist at start, although five are allowed.
  EXPECT_EQ(info(s).pool.size(), 2u) << "surfaces made before they were needed";
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(control::fillRect(display_, 10 * i, 0, 5, 5, control::bgra(0, 0, uint8_t(50 + i))));
    step(s);
  }
  // Seven frames held in all. Five fill the pool up to the depth, and the last two find no surface
  // and are dropped.
  EXPECT_EQ(info(s).pool.size(), 5u);
  EXPECT_EQ(recorder_.held().size(), 5u);
  EXPECT_EQ(info(s).dropped, 2u);
  // A surface given back is used again; the pool does not grow further.
  recorder_.holdSurfaces(false);
  ASSERT_TRUE(recorder_.releaseOldest());
  ASSERT_TRUE(control::fillRect(display_, 0, 50, 5, 5, control::bgra(9, 9, 9)));
  step(s);
  Invocation last = recorder_.last();
  EXPECT_EQ(last.status, kCGDisplayStreamFrameStatusFrameComplete);
  EXPECT_EQ(last.pixels, control::readDisplay(display_));
  // The freed surface takes the frame, and the pool stays at five.
  EXPECT_EQ(info(s).pool.size(), 5u);
}

// Past the two made at the start, surfaces are made only as frames find
// none free: as many as the consumer holds, plus the one drawn into. Each
// frame is still the whole display, the surfaces made later included.
struct HoldCase {
  // Names the case and, with spaces replaced, the test.
  const char *what;
  size_t latest;  // surfaces the consumer keeps
  // Expected pool size after the 24 frames.
  size_t pool;
};

class StreamPoolTest : public StreamTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(StreamPoolTest, ThePoolGrowsOnlyPastWhatTheConsumerHolds) {
  const auto &c = GetParam();
  // Holding is on only when latest is above zero. The second argument is how many of the latest
  // surfaces the recorder keeps.
  recorder_.holdSurfaces(c.latest > 0, c.latest);
  CGDisplayStreamRef s = makeStream();
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  EXPECT_EQ(info(s).pool.size(), 2u) << "surfaces made at the start";
  // 24 changes at positions that wrap with % 140 and % 100. No frame may be dropped, and each must
  // equal the display.
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(
        control::fillRect(display_, (11 * i) % 140, (5 * i) % 100, 9, 7, control::bgra(uint8_t(10 * i), 3, 80)));
    step(s);
    Invocation inv = recorder_.last();
    ASSERT_EQ(inv.status, kCGDisplayStreamFrameStatusFrameComplete) << i;
    ASSERT_EQ(inv.pixels, control::readDisplay(display_)) << "frame " << i;
  }
  auto i = info(s);
  // Keeping none or one needs only the two surfaces made at start. Keeping two needs a third: the
  // two held plus the one drawn into.
  EXPECT_EQ(i.pool.size(), c.pool) << c.what;
  EXPECT_EQ(i.dropped, 0u) << c.what;
}

// Spaces become underscores because test names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Consumers, StreamPoolTest,
                         ::testing::Values(HoldCase{"gives each back at once", 0, 2},
                                           HoldCase{"keeps the latest", 1, 2}, HoldCase{"keeps the latest two", 2, 3}),
                         [](const auto &param) {
                           std::string n = param.param.what;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

// A surface made after frames that repainted only what changed has none of
// the picture: its first frame paints it whole, while its update still
// names only the change.
TEST_F(StreamTest, ASurfaceMadeLateIsPaintedWhole) {
  // The whole display is filled first, so a late surface with nothing painted would differ from
  // the display almost everywhere.
  ASSERT_TRUE(control::fillRect(display_, 0, 0, kW, kH, control::bgra(30, 60, 90)));
  CGDisplayStreamRef s = makeStream();
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  step(s);
  // Four partial frames alternate between the two surfaces, and the far corner is never dirty.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(control::fillRect(display_, 20 * i, 10, 6, 6, control::bgra(200, uint8_t(40 * i), 0)));
    step(s);
    Invocation inv = recorder_.last();
    ASSERT_EQ(inv.status, kCGDisplayStreamFrameStatusFrameComplete);
    EXPECT_FALSE(covers(inv.rects, kW - 1, kH - 1)) << "frame " << i << " should be partial";
  }
  ASSERT_EQ(info(s).pool.size(), 2u);
  // From here the first two frames are held on the two surfaces. The third finds none free and
  // makes a third surface.
  recorder_.holdSurfaces(true);
  ASSERT_TRUE(control::fillRect(display_, 100, 60, 6, 6, control::bgra(1, 250, 1)));
  step(s);
  ASSERT_TRUE(control::fillRect(display_, 110, 70, 6, 6, control::bgra(1, 1, 250)));
  step(s);
  ASSERT_TRUE(control::fillRect(display_, 120, 80, 6, 6, control::bgra(250, 1, 250)));
  step(s);
  ASSERT_EQ(info(s).pool.size(), 3u);
  auto calls = recorder_.calls();
  ASSERT_GE(calls.size(), 2u);
  // The last call went to the new surface: it differs from the one before and equals the whole
  // display. Its rects still cover only the last 6 by 6 change and not the far corner.
  const Invocation &late = calls.back();
  EXPECT_NE(late.surface, calls[calls.size() - 2].surface);
  EXPECT_EQ(late.pixels, control::readDisplay(display_));
  EXPECT_TRUE(covers(late.rects, 121, 81));
  EXPECT_FALSE(covers(late.rects, kW - 1, kH - 1));
}

// A surface that cannot be made: at the start, the start fails and holds
// nothing; later, it is a drop like any other, and the next frame that has
// a surface carries the changes.
TEST_F(StreamTest, ASurfaceThatCannotBeMadeFailsTheStartOrDropsTheFrame) {
  CGDisplayStreamRef s = makeStream();
  // The first surface creation fails once. The start then fails with none available, keeps no
  // surface and does not run. A second start succeeds with the usual two surfaces.
  control::failCall("IOSurfaceCreate", 0, 1);
  EXPECT_EQ(CGDisplayStreamStart(s), kCGErrorNoneAvailable);
  EXPECT_TRUE(info(s).pool.empty());
  EXPECT_FALSE(info(s).running);
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  EXPECT_EQ(info(s).pool.size(), 2u);

  // With holding on, two frames take both surfaces. The third needs a new surface whose creation
  // is made to fail, so that frame is dropped and only two calls are recorded.
  recorder_.holdSurfaces(true);
  step(s);
  ASSERT_TRUE(control::fillRect(display_, 0, 0, 5, 5, control::bgra(9, 8, 7)));
  step(s);
  control::failCall("IOSurfaceCreate", 0, 1);
  ASSERT_TRUE(control::fillRect(display_, 50, 50, 5, 5, control::bgra(7, 8, 9)));
  ASSERT_TRUE(control::stepStream(s));
  ASSERT_TRUE(control::waitForStream(s));
  EXPECT_EQ(recorder_.count(), 2u);
  EXPECT_EQ(info(s).dropped, 1u);
  recorder_.holdSurfaces(false);
  // Freeing one surface lets the next frame through on the existing pool, which stays at two. Its
  // rects include the dropped change at 50, 50 as well as its own.
  ASSERT_TRUE(recorder_.releaseOldest());
  ASSERT_TRUE(control::fillRect(display_, 100, 90, 5, 5, control::bgra(1, 1, 1)));
  step(s);
  Invocation next = recorder_.last();
  ASSERT_EQ(next.status, kCGDisplayStreamFrameStatusFrameComplete);
  EXPECT_TRUE(covers(next.rects, 52, 52)) << "the dropped frame's change";
  EXPECT_TRUE(covers(next.rects, 102, 92));
  EXPECT_EQ(next.pixels, control::readDisplay(display_));
  EXPECT_EQ(info(s).pool.size(), 2u);
}

struct ScaleCase {
  size_t w, h;
};

class StreamScaleTest : public StreamTest, public ::testing::WithParamInterface<ScaleCase> {};

// Four quadrants of distinct colours: whatever the filter, an output pixel
// whose source lies well inside a quadrant has that quadrant's colour.
TEST_P(StreamScaleTest, OutputIsTheDisplayScaledToTheOutputSize) {
  // Index q is the column plus twice the row, the same formula that is used below to pick the
  // expected colour from the source point.
  const uint32_t colours[4] = {control::bgra(255, 0, 0), control::bgra(0, 255, 0), control::bgra(0, 0, 255),
                               control::bgra(255, 255, 255)};
  for (int q = 0; q < 4; ++q)
    control::fillRect(display_, (q % 2) * int32_t(kW / 2), (q / 2) * int32_t(kH / 2), kW / 2, kH / 2, colours[q]);
  auto [w, h] = GetParam();
  CGDisplayStreamRef s = makeStream(w, h);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  step(s);
  Invocation inv = recorder_.last();
  ASSERT_EQ(inv.width, w);
  ASSERT_EQ(inv.height, h);
  size_t checked = 0;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      // Source point of the output pixel's centre. With an output half the display's width, x 10
      // maps to 10.5 * 2 = 21.
      double sx = (x + 0.5) * kW / w, sy = (y + 0.5) * kH / h;
      // Points within 1.5 of a quadrant border are skipped, since a filter may blend across the
      // border there.
      if (std::abs(sx - kW / 2.0) < 1.5 || std::abs(sy - kH / 2.0) < 1.5) continue;
      int q = (sx > kW / 2.0 ? 1 : 0) + (sy > kH / 2.0 ? 2 : 0);
      ASSERT_EQ(pixelAt(inv, x, y), colours[q]) << x << "," << y;
      ++checked;
    }
  // More than half the pixels must be checked, so the skip band cannot hide a wrong size. At 3 by
  // 2 the middle column falls exactly on the border and is skipped, leaving 4 of 6 pixels checked.
  EXPECT_GT(checked, w * h / 2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamScaleTest,
                         ::testing::Values(ScaleCase{160, 120}, ScaleCase{80, 60}, ScaleCase{320, 240},
                                           ScaleCase{37, 91}, ScaleCase{3, 2}));

// How the show-cursor property is given at creation, and whether the cursor must then appear.
struct CursorCase {
  CursorProperty property;
  bool drawn;
};

class StreamCursorTest : public StreamTest, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(StreamCursorTest, CursorAppearsOnlyWhenAsked) {
  const uint32_t ground = control::bgra(0, 128, 0);
  control::fillRect(display_, 0, 0, kW, kH, ground);
  const uint32_t red = control::bgra(255, 0, 0);
  // A 4 by 4 red cursor image. The checks below expect it to cover 49 to 52 across and 39 to 42
  // down at position 50, 40.
  control::setCursorImage(4, 4, 1, 1, std::vector<uint32_t>(16, red));
  control::setCursorVisible(true);
  control::setCursorPosition(1920 + 50, 40);  // global: the display starts at x 1920
  CGDisplayStreamRef s = makeStream(kW, kH, GetParam().property);
  ASSERT_NE(s, nullptr);
  // Only an explicit false hides the cursor. No properties, an absent key, or true all draw it.
  EXPECT_EQ(info(s).showCursor, GetParam().drawn);
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  step(s);
  Invocation inv = recorder_.last();
  EXPECT_EQ(pixelAt(inv, 49, 39), GetParam().drawn ? red : ground);
  EXPECT_EQ(pixelAt(inv, 52, 42), GetParam().drawn ? red : ground);
  EXPECT_EQ(pixelAt(inv, 53, 43), ground);

  // A move is a change only where the cursor was and is.
  control::setCursorPosition(1920 + 100, 80);
  step(s);
  Invocation moved = recorder_.last();
  // Without a drawn cursor a move changes nothing, so the frame is idle and the test stops here.
  if (!GetParam().drawn) {
    EXPECT_EQ(moved.status, kCGDisplayStreamFrameStatusFrameIdle);
    return;
  }
  ASSERT_EQ(moved.status, kCGDisplayStreamFrameStatusFrameComplete);
  EXPECT_TRUE(covers(moved.rects, 50, 40));
  EXPECT_TRUE(covers(moved.rects, 100, 80));
  EXPECT_FALSE(covers(moved.rects, 75, 10));
  EXPECT_EQ(pixelAt(moved, 50, 40), ground);
  EXPECT_EQ(pixelAt(moved, 100, 80), red);
  // The surfaces drawn before still have the old cursor: each must lose it
  // when its turn comes.
  for (int i = 0; i < 3; ++i) {
    // A one-pixel change forces a complete frame each time, so each surface in the pool is
    // delivered in turn.
    control::fillRect(display_, 0, 0, 1, 1, control::bgra(uint8_t(i), 0, 0));
    step(s);
    Invocation later = recorder_.last();
    EXPECT_EQ(pixelAt(later, 50, 40), ground) << i;
    EXPECT_EQ(pixelAt(later, 100, 80), red) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Properties, StreamCursorTest,
                         ::testing::Values(CursorCase{CursorProperty::NoProperties, true},
                                           CursorCase{CursorProperty::Absent, true},
                                           CursorCase{CursorProperty::True, true},
                                           CursorCase{CursorProperty::False, false}));

// The handler holds its recorder through a shared_ptr, so the recorder outlives the stream. The
// one Stopped invocation must still arrive after the stream is released right after Stop.
TEST_F(StreamTest, ReleasingRightAfterStopStillDeliversTheStoppedInvocationSafely) {
  auto rec = std::make_shared<Recorder>();
  CFDictionaryRef props = makeProperties(CursorProperty::False);
  CGDisplayStreamRef s = CGDisplayStreamCreateWithDispatchQueue(
      display_, kW, kH, kBGRA, props, queue_,
      [rec, h = rec->handler()](CGDisplayStreamFrameStatus st, uint64_t t, IOSurfaceRef sf,
                                CGDisplayStreamUpdateRef u) { h(st, t, sf, u); });
  CFRelease(props);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  for (int i = 0; i < 5; ++i) {
    control::fillRect(display_, i, i, 3, 3, control::bgra(9, 9, uint8_t(i)));
    ASSERT_TRUE(control::stepStream(s));
  }
  ASSERT_EQ(CGDisplayStreamStop(s), kCGErrorSuccess);
  // The stream is gone from the live count at once, although its Stopped invocation may still be
  // pending.
  CFRelease(s);
  EXPECT_EQ(control::liveObjects("CGDisplayStream"), 0u);
  ASSERT_TRUE(control::waitForAllStreams());
  EXPECT_EQ(rec->countOf(kCGDisplayStreamFrameStatusStopped), 1u);
  EXPECT_GE(rec->countOf(kCGDisplayStreamFrameStatusFrameComplete), 1u);
  // Every recorded call but the Stopped one is a complete frame.
  EXPECT_EQ(rec->count(), rec->countOf(kCGDisplayStreamFrameStatusFrameComplete) + 1);
}

// The last invocation of a released stream holds the stream's state (its
// surface pool, its handler) until it ends: waiting for all streams covers
// that release, so that counts read right afterwards are exact.
TEST_F(StreamTest, WaitingForAllStreamsCoversTheReleaseOfTheirLastInvocation) {
  struct SlowToFree {
    explicit SlowToFree(std::atomic<bool> *f) : freed(f) {}
    std::atomic<bool> *freed;
    ~SlowToFree() {
      // A teardown that takes a while: the window the wait must cover.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      freed->store(true);
    }
  };
  std::atomic<bool> freed{false}, released{false};
  // The handler captures the guard and the test drops its own reference, so the handler's copy is
  // the last one. freed becomes true only when the stream's handler is destroyed.
  auto guard = std::make_shared<SlowToFree>(&freed);
  CGDisplayStreamRef s = CGDisplayStreamCreateWithDispatchQueue(
      display_, kW, kH, kBGRA, nullptr, queue_,
      [guard, &released](CGDisplayStreamFrameStatus st, uint64_t, IOSurfaceRef, CGDisplayStreamUpdateRef) {
        // The Stopped invocation waits until the test marks the stream released, so it is still
        // running after CFRelease.
        if (st == kCGDisplayStreamFrameStatusStopped) eventually([&] { return released.load(); });
      });
  guard.reset();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  step(s);
  ASSERT_EQ(CGDisplayStreamStop(s), kCGErrorSuccess);
  CFRelease(s);
  EXPECT_GT(control::liveObjects("IOSurface"), 0u) << "the Stopped invocation still holds the pool";
  released = true;
  // The wait must also cover destroying the handler, including the 50 ms destructor. So freed is
  // true and no surface is live right after it returns.
  ASSERT_TRUE(control::waitForAllStreams());
  EXPECT_TRUE(freed.load());
  EXPECT_EQ(control::liveObjects("IOSurface"), 0u);
}

// Releasing without Stop must still deliver exactly one Stopped and leave the display with no
// streams.
TEST_F(StreamTest, ReleasingARunningStreamStopsIt) {
  CGDisplayStreamRef s = makeStream();
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  step(s);
  streams_.clear();
  CFRelease(s);
  ASSERT_TRUE(control::waitForAllStreams());
  EXPECT_EQ(recorder_.countOf(kCGDisplayStreamFrameStatusStopped), 1u);
  EXPECT_TRUE(control::streams(display_).empty());
}

TEST_F(StreamTest, RemovingTheDisplayStopsItsStreams) {
  CGDisplayStreamRef s = makeStream();
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  step(s);
  ASSERT_TRUE(control::removeDisplay(display_));
  ASSERT_TRUE(control::waitForStream(s));
  EXPECT_EQ(recorder_.last().status, kCGDisplayStreamFrameStatusStopped);
  EXPECT_FALSE(info(s).running);
  // Once its display is gone the stream cannot start again.
  EXPECT_EQ(CGDisplayStreamStart(s), kCGErrorInvalidConnection);
}

// Whoever hears that a display went finds its streams' handlers told: a
// reader woken by the notice must not be handed the last picture again.
TEST_F(StreamTest, TheRemoveNoticeFollowsTheStoppedInvocation) {
  // State shared by the stream's handler and the reconfiguration callback. The handler sets
  // stopped at the end of its Stopped invocation, and the callback counts the removals it heard
  // before that.
  struct Seen {
    std::atomic<bool> stopped{false};
    std::atomic<int> removals{0}, removalsBeforeStop{0};
    CGDirectDisplayID display = 0;
  } seen;
  seen.display = display_;
  CGDisplayStreamRef s = CGDisplayStreamCreateWithDispatchQueue(
      display_, kW, kH, kBGRA, nullptr, queue_,
      [&seen](CGDisplayStreamFrameStatus st, uint64_t, IOSurfaceRef, CGDisplayStreamUpdateRef) {
        if (st != kCGDisplayStreamFrameStatusStopped) return;
        // A handler slow on purpose: the window in which the notice came first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen.stopped = true;
      });
  ASSERT_NE(s, nullptr);
  // The lambda captures nothing, so it converts to the plain function pointer that registration
  // takes. Its state comes through info.
  auto heard = [](CGDirectDisplayID id, CGDisplayChangeSummaryFlags flags, void *info) {
    auto *x = static_cast<Seen *>(info);
    // Only the removal of this display counts; other ids and flags are ignored.
    if (id != x->display || !(flags & kCGDisplayRemoveFlag)) return;
    if (!x->stopped) ++x->removalsBeforeStop;
    ++x->removals;
  };
  ASSERT_EQ(CGDisplayRegisterReconfigurationCallback(heard, &seen), kCGErrorSuccess);
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  step(s);
  ASSERT_TRUE(control::removeDisplay(display_));
  EXPECT_TRUE(eventually([&] { return seen.removals.load() == 1; }));
  EXPECT_EQ(seen.removalsBeforeStop.load(), 0) << "the notice came before the handler saw the stop";
  ASSERT_TRUE(control::waitForStream(s));
  CGDisplayRemoveReconfigurationCallback(heard, &seen);
  CFRelease(s);
}

// Real-time mode with animation on, so frames come on their own without step.
TEST_F(StreamTest, RealTimeStreamsRunAtTheirRateAndInvocationsMayOverlap) {
  control::setFrameMode(control::FrameMode::RealTime);
  control::setAnimation(true);
  std::atomic<int> inside{0}, most{0}, complete{0};
  CGDisplayStreamRef s = CGDisplayStreamCreateWithDispatchQueue(
      1, 64, 36, kBGRA, nullptr, queue_,
      [&](CGDisplayStreamFrameStatus st, uint64_t, IOSurfaceRef, CGDisplayStreamUpdateRef) {
        // Counts handlers running at once and keeps the highest count in most by compare-exchange,
        // so a lower value never overwrites a higher one set concurrently.
        int now = ++inside;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        if (st == kCGDisplayStreamFrameStatusFrameComplete) ++complete;
        // Until an invocation has started while another ran (bounded: a
        // stream whose invocations never overlap fails below).
        eventually([&] { return most.load() >= 2; }, std::chrono::seconds(2));
        --inside;
      });
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  // Needs at least four complete frames and one overlap within ten seconds.
  EXPECT_TRUE(eventually([&] { return complete >= 4 && most >= 2; }, std::chrono::seconds(10)));
  ASSERT_EQ(CGDisplayStreamStop(s), kCGErrorSuccess);
  // A larger bound than usual, since each invocation may block for up to two seconds.
  ASSERT_TRUE(control::waitForStream(s, 10000));
  CFRelease(s);
}

TEST_F(StreamTest, DeliverFrameHandsTheHandlerExactlyWhatWasGiven) {
  CGDisplayStreamRef s = makeStream();
  IOSurfaceRef surface = control::createSurface(8, 8);
  std::vector<CGRect> rects = {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}};
  // deliverFrame hands the status, surface and rects straight to the handler, and the rects come
  // back unchanged and in order.
  EXPECT_TRUE(control::deliverFrame(s, kCGDisplayStreamFrameStatusFrameComplete, surface, rects));
  // Invocations on a concurrent queue may run in any order: one at a time.
  EXPECT_TRUE(control::waitForStream(s));
  // With the last argument false the handler gets no update, which shows as hasUpdate false.
  EXPECT_TRUE(control::deliverFrame(s, kCGDisplayStreamFrameStatusFrameBlank, nullptr, {}, false));
  EXPECT_TRUE(control::waitForStream(s));
  CFRelease(surface);
  auto calls = recorder_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].surface, surface);
  ASSERT_EQ(calls[0].rects.size(), 2u);
  EXPECT_EQ(calls[0].rects[1].size.height, 8);
  EXPECT_EQ(calls[1].status, kCGDisplayStreamFrameStatusFrameBlank);
  EXPECT_FALSE(calls[1].hasUpdate);
  // A null stream is refused.
  EXPECT_FALSE(control::deliverFrame(nullptr, 0, nullptr, {}));
}

// One invalid creation. queue and handler say whether the fixture's queue and handler are passed
// or null ones.
struct BadCreate {
  const char *what;
  CGDirectDisplayID display;  // 0: the test's display
  size_t w, h;
  int32_t format;
  bool queue, handler;
};

class StreamCreateRefusalTest : public StreamTest, public ::testing::WithParamInterface<BadCreate> {};

TEST_P(StreamCreateRefusalTest, BadArgumentsGiveNullAndRetainNothing) {
  const auto &c = GetParam();
  // Live counts before and after must match: a refused creation keeps a reference to nothing.
  auto before = macshim_test::liveCounts();
  CGDisplayStreamFrameAvailableHandler handler;
  if (c.handler) handler = recorder_.handler();
  CGDisplayStreamRef s = CGDisplayStreamCreateWithDispatchQueue(c.display ? c.display : display_, c.w, c.h, c.format,
                                                                nullptr, c.queue ? queue_ : nullptr, handler);
  EXPECT_EQ(s, nullptr) << c.what;
  EXPECT_EQ(macshim_test::liveCounts(), before) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamCreateRefusalTest,
                         ::testing::Values(BadCreate{"unknown display", 0xDEAD, 16, 16, kBGRA, true, true},
                                           BadCreate{"zero width", 0, 0, 16, kBGRA, true, true},
                                           BadCreate{"zero height", 0, 16, 0, kBGRA, true, true},
                                           BadCreate{"negative width", 0, size_t(-1), 16, kBGRA, true, true},
                                           BadCreate{"huge height", 0, 16, size_t(1) << 40, kBGRA, true, true},
                                           BadCreate{"pixel format", 0, 16, 16, 0x34323076, true, true},
                                           BadCreate{"no queue", 0, 16, 16, kBGRA, false, true},
                                           BadCreate{"no handler", 0, 16, 16, kBGRA, true, false}),
                         [](const auto &param) {
                           std::string n = param.param.what;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

TEST_F(StreamTest, NullObjectsAndInjectedFailuresAreRefused) {
  EXPECT_EQ(CGDisplayStreamStart(nullptr), kCGErrorIllegalArgument);
  EXPECT_EQ(CGDisplayStreamStop(nullptr), kCGErrorIllegalArgument);
  // n starts at 7 so that a call which does not reset the count shows up.
  size_t n = 7;
  EXPECT_EQ(CGDisplayStreamUpdateGetRects(nullptr, kCGDisplayStreamUpdateDirtyRects, &n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(CGDisplayStreamUpdateGetRects(nullptr, kCGDisplayStreamUpdateDirtyRects, nullptr), nullptr);
  // A CF object that is not an update is no update.
  CFStringRef str = CFStringCreateWithCString(nullptr, "x", 0x08000100);
  n = 7;
  EXPECT_EQ(CGDisplayStreamUpdateGetRects(reinterpret_cast<CGDisplayStreamUpdateRef>(str),
                                          kCGDisplayStreamUpdateDirtyRects, &n),
            nullptr);
  EXPECT_EQ(n, 0u);
  CFRelease(str);

  // Each injected failure hits one call. The first creation gives null and the next succeeds. A
  // failed start leaves the stream stopped, a failed stop leaves it running, and only the real
  // stop gives the single Stopped invocation.
  control::failCall("CGDisplayStreamCreateWithDispatchQueue", kCGErrorFailure, 1);
  EXPECT_EQ(makeStream(), nullptr);
  CGDisplayStreamRef s = makeStream();
  ASSERT_NE(s, nullptr);
  control::failCall("CGDisplayStreamStart", kCGErrorCannotComplete, 1);
  EXPECT_EQ(CGDisplayStreamStart(s), kCGErrorCannotComplete);
  EXPECT_FALSE(info(s).running);
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  control::failCall("CGDisplayStreamStop", kCGErrorFailure, 1);
  EXPECT_EQ(CGDisplayStreamStop(s), kCGErrorFailure);
  EXPECT_TRUE(info(s).running);
  ASSERT_EQ(CGDisplayStreamStop(s), kCGErrorSuccess);
  ASSERT_TRUE(control::waitForStream(s));
  EXPECT_EQ(recorder_.countOf(kCGDisplayStreamFrameStatusStopped), 1u);
}

}  // namespace
}  // namespace streams_test
