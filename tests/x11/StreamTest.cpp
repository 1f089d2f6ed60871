// Display streams on the X11 back end, stepped by hand: their surfaces are
// shared memory the server grabs into, made only as frames need them.
// Before any X11 header: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include "Wait.h"
#include "XvfbSession.h"

#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGDisplayStream.h>
#include <IOSurface/IOSurface.h>
#include <MacPlatform/Control.h>
#include <dispatch/dispatch.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

namespace control = macplatform::control;
using macshim_test::eventually;
using x11test::Client;

// Frames of one stream, each surface kept (retained, use count raised)
// once `hold` is set.
struct Frames {
  std::mutex m;
  bool hold = false;
  std::vector<IOSurfaceRef> held;
  std::vector<IOSurfaceRef> surfaces;  // identity only
  std::vector<std::vector<uint8_t>> pixels;
  CGDisplayStreamFrameStatus last = -1;

  void record(CGDisplayStreamFrameStatus status, IOSurfaceRef surface) {
    std::vector<uint8_t> copy;
    if (surface) {
      IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr);
      const size_t w = IOSurfaceGetWidth(surface), h = IOSurfaceGetHeight(surface);
      const size_t stride = IOSurfaceGetBytesPerRow(surface);
      auto *base = static_cast<const uint8_t *>(IOSurfaceGetBaseAddress(surface));
      copy.resize(w * h * 4);
      for (size_t y = 0; y < h; ++y) std::memcpy(copy.data() + y * w * 4, base + y * stride, w * 4);
      IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
    }
    std::lock_guard lock(m);
    last = status;
    if (!surface) return;
    surfaces.push_back(surface);
    pixels.push_back(std::move(copy));
    if (hold) {
      CFRetain(surface);
      IOSurfaceIncrementUseCount(surface);
      held.push_back(surface);
    }
  }
  size_t count() {
    std::lock_guard lock(m);
    return surfaces.size();
  }
  ~Frames() {
    for (IOSurfaceRef s : held) {
      IOSurfaceDecrementUseCount(s);
      CFRelease(s);
    }
  }
};

// Frames stepped by hand, given back to real time (the other tests'
// mode) whatever the test's end.
class X11Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    control::setFrameMode(control::FrameMode::Manual);
    queue = dispatch_queue_create("x11.stream", DISPATCH_QUEUE_CONCURRENT);
  }
  void TearDown() override {
    if (s) {
      CGDisplayStreamStop(s);
      control::waitForStream(s);
      CFRelease(s);
    }
    control::waitForAllStreams();
    dispatch_release(queue);
    control::setFrameMode(control::FrameMode::RealTime);
  }

  Frames frames;
  dispatch_queue_t queue = nullptr;
  CGDisplayStreamRef s = nullptr;
};

// A surface made after frames that refreshed only the damaged part gets
// the whole screen grabbed into it on its first frame.
TEST_F(X11Stream, ASurfaceMadeLateIsGrabbedWhole) {
  const int w = x11test::kScreenWidth, h = x11test::kScreenHeight;
  Client client;
  client.fill(0, 0, w, h, 0x0A0B0C);
  client.fill(10, 20, 300, 100, 0xFF8000);
  const void *keys[] = {kCGDisplayStreamShowCursor};
  const void *values[] = {kCFBooleanFalse};
  CFDictionaryRef props =
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  s = CGDisplayStreamCreateWithDispatchQueue(CGMainDisplayID(), size_t(w), size_t(h), 0x42475241, props, queue,
                                             [this](CGDisplayStreamFrameStatus status, uint64_t, IOSurfaceRef surface,
                                                    CGDisplayStreamUpdateRef) { frames.record(status, surface); });
  CFRelease(props);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
  // Steps until a frame comes, or (`idle`) until one finds nothing new.
  auto stepUntil = [&](bool idle) {
    const size_t before = frames.count();
    return eventually([&] {
      control::stepStream(s);
      control::waitForStream(s);
      std::lock_guard lock(frames.m);
      return idle ? frames.last == kCGDisplayStreamFrameStatusFrameIdle : frames.surfaces.size() > before;
    });
  };
  ASSERT_TRUE(stepUntil(false));
  ASSERT_TRUE(stepUntil(true)) << "the damage of the drawing before the start never ran out";
  control::StreamInfo info{};
  ASSERT_TRUE(control::streamInfo(s, &info));
  EXPECT_EQ(info.pool.size(), 2u) << "frames given back at once need no more than the two made at the start";

  {
    std::lock_guard lock(frames.m);
    frames.hold = true;
  }
  client.fill(500, 500, 8, 8, 0x123456);
  ASSERT_TRUE(stepUntil(false));
  client.fill(900, 700, 8, 8, 0x654321);
  ASSERT_TRUE(stepUntil(false));
  client.fill(1200, 300, 8, 8, 0x2468AC);
  ASSERT_TRUE(stepUntil(false));
  ASSERT_TRUE(control::streamInfo(s, &info));
  EXPECT_EQ(info.pool.size(), 3u) << "both made at the start held: one made for the third frame";

  auto expected = [](int x, int y) -> uint32_t {
    if (x >= 1200 && x < 1208 && y >= 300 && y < 308) return 0xFF2468ACu;
    if (x >= 900 && x < 908 && y >= 700 && y < 708) return 0xFF654321u;
    if (x >= 500 && x < 508 && y >= 500 && y < 508) return 0xFF123456u;
    if (x >= 10 && x < 310 && y >= 20 && y < 120) return 0xFFFF8000u;
    return 0xFF0A0B0C;
  };
  {
    std::lock_guard lock(frames.m);
    ASSERT_GE(frames.surfaces.size(), 2u);
    EXPECT_NE(frames.surfaces.back(), frames.surfaces[frames.surfaces.size() - 2]);
    const auto &late = frames.pixels.back();
    ASSERT_EQ(late.size(), size_t(w) * size_t(h) * 4);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t p;
        std::memcpy(&p, late.data() + (size_t(y) * size_t(w) + size_t(x)) * 4, 4);
        if (p != expected(x, y) && wrong++ < 3) ADD_FAILURE() << "pixel " << x << "," << y << " = " << std::hex << p;
      }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
