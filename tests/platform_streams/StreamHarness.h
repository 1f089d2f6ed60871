// A recording handler and a stream fixture for the display-stream tests.
#pragma once

#include "LeakCheck.h"

#include <CoreGraphics/CoreGraphics.h>
#include <IOSurface/IOSurface.h>
#include <MacPlatform/Control.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <set>
#include <memory>
#include <mutex>
#include <vector>

namespace streams_test {

namespace control = macplatform::control;

// Builds test scaffolding for display streams by recording each frame callback and providing a
// fixture that owns one small display, a concurrent queue and the streams it creates. Streams made
// by StreamTest::makeStream deliver to a Recorder, which copies each surface's pixels into an
// Invocation and can keep surfaces retained to act as a consumer that holds frames. Tests step
// frames by hand with step(), then read calls() or last(), and may use pixelAt to sample one
// pixel.
constexpr int32_t kBGRA = 0x42475241;  // kCVPixelFormatType_32BGRA

struct Invocation {
  // The -1 default lets a test tell the empty Invocation that last() returns when nothing was
  // recorded apart from a real status.
  CGDisplayStreamFrameStatus status = -1;
  IOSurfaceRef surface = nullptr;  // identity only
  bool hasUpdate = false;
  std::vector<CGRect> rects;
  std::vector<uint8_t> pixels;  // packed copy of the surface, if any
  size_t width = 0, height = 0;
};

// Records every invocation; optionally keeps each surface it gets (retain
// and use count), or only the latest few, as a consumer that holds frames
// does.
class Recorder {
 public:
  // The block captures this, so the Recorder must outlive every call from any stream using it;
  // TearDown waits for all streams before the fixture's recorder is destroyed.
  CGDisplayStreamFrameAvailableHandler handler() {
    return [this](CGDisplayStreamFrameStatus status, uint64_t, IOSurfaceRef surface, CGDisplayStreamUpdateRef update) {
      Invocation inv;
      inv.status = status;
      inv.surface = surface;
      size_t n = 0;
      // With no update the rects pointer is null, so rects stays empty and hasUpdate is false.
      const CGRect *rects = CGDisplayStreamUpdateGetRects(update, kCGDisplayStreamUpdateDirtyRects, &n);
      inv.hasUpdate = update != nullptr;
      if (rects) inv.rects.assign(rects, rects + n);
      if (surface) {
        IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr);
        inv.width = IOSurfaceGetWidth(surface);
        inv.height = IOSurfaceGetHeight(surface);
        auto *base = static_cast<const uint8_t *>(IOSurfaceGetBaseAddress(surface));
        size_t stride = IOSurfaceGetBytesPerRow(surface);
        // Rows are copied one by one because the surface stride may exceed width*4; the copy is
        // packed with no row padding.
        inv.pixels.resize(inv.width * inv.height * 4);
        for (size_t y = 0; y < inv.height; ++y)
          std::memcpy(inv.pixels.data() + y * inv.width * 4, base + y * stride, inv.width * 4);
        IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
      }
      // The pixel copy above runs without m_, so the lock covers only the bookkeeping.
      std::lock_guard lock(m_);
      if (surface && hold_) {
        CFRetain(surface);
        IOSurfaceIncrementUseCount(surface);
        held_.push_back(surface);
        // Example: with latest 2, a third held surface makes the size 3, which is over 2, so the
        // oldest is given back and two remain.
        if (held_.size() > latest_) giveBack();
      }
      calls_.push_back(std::move(inv));
    };
  }

  // With `latest`, a surface beyond the latest that many is given back as
  // the next one arrives.
  void holdSurfaces(bool on, size_t latest = SIZE_MAX) {
    std::lock_guard lock(m_);
    hold_ = on;
    latest_ = latest;
  }
  // Gives back the oldest held surface (use count down, release).
  bool releaseOldest() {
    std::lock_guard lock(m_);
    if (held_.empty()) return false;
    giveBack();
    return true;
  }
  void releaseAll() {
    // Each call takes m_ separately, because giveBack expects the lock to be held already.
    while (releaseOldest()) {
    }
  }
  std::vector<IOSurfaceRef> held() {
    std::lock_guard lock(m_);
    return held_;
  }
  std::vector<Invocation> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  size_t count() {
    std::lock_guard lock(m_);
    return calls_.size();
  }
  size_t countOf(CGDisplayStreamFrameStatus status) {
    std::lock_guard lock(m_);
    size_t n = 0;
    for (const auto &c : calls_) n += c.status == status;
    return n;
  }
  Invocation last() {
    std::lock_guard lock(m_);
    return calls_.empty() ? Invocation{} : calls_.back();
  }
  void clear() {
    std::lock_guard lock(m_);
    calls_.clear();
  }
  ~Recorder() { releaseAll(); }

 private:
  // With m_ held.
  void giveBack() {
    IOSurfaceDecrementUseCount(held_.front());
    CFRelease(held_.front());
    held_.erase(held_.begin());
  }

  std::mutex m_;
  std::vector<Invocation> calls_;
  bool hold_ = false;
  size_t latest_ = SIZE_MAX;
  std::vector<IOSurfaceRef> held_;
};

enum class CursorProperty { Absent, True, False, NoProperties };

inline CFDictionaryRef makeProperties(CursorProperty p) {
  // NoProperties passes no dictionary at all, while Absent passes an empty one, so both cases are
  // tested; the caller owns and releases any dictionary returned.
  if (p == CursorProperty::NoProperties) return nullptr;
  if (p == CursorProperty::Absent)
    return CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
  const void *keys[] = {kCGDisplayStreamShowCursor};
  const void *values[] = {p == CursorProperty::True ? kCFBooleanTrue : kCFBooleanFalse};
  return CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

// Manual frames, no animation, one small display of our own.
class StreamTest : public macshim_test::LeakCheckedTest {
 protected:
  static constexpr uint32_t kW = 160, kH = 120;

  void SetUp() override {
    LeakCheckedTest::SetUp();
    control::setFrameMode(control::FrameMode::Manual);
    control::setAnimation(false);
    control::setCursorVisible(false);
    display_ = control::addDisplay(kW, kH, 1920, 0);
    ASSERT_NE(display_, 0u);
    queue_ = dispatch_queue_create("streams.test", DISPATCH_QUEUE_CONCURRENT);
  }
  void TearDown() override {
    // Each stream is waited for before its release, so that no handler still runs into recorder_
    // or the queue.
    for (auto s : streams_) {
      control::waitForStream(s);
      CFRelease(s);
    }
    streams_.clear();
    control::waitForAllStreams();
    // Held surfaces are given back only once no stream can add more.
    recorder_.releaseAll();
    dispatch_release(queue_);
    control::reset();
    LeakCheckedTest::TearDown();
  }

  CGDisplayStreamRef makeStream(size_t w = kW, size_t h = kH, CursorProperty cursor = CursorProperty::False,
                                Recorder *rec = nullptr) {
    CFDictionaryRef props = makeProperties(cursor);
    CGDisplayStreamRef s = CGDisplayStreamCreateWithDispatchQueue(display_, w, h, kBGRA, props, queue_,
                                                                  (rec ? rec : &recorder_)->handler());
    if (props) CFRelease(props);
    if (s) streams_.push_back(s);
    return s;
  }
  // One manual frame of `s`, waited for.
  void step(CGDisplayStreamRef s) {
    // ASSERT in a void helper ends only this helper, so callers continue after a failure unless
    // they check HasFatalFailure.
    ASSERT_TRUE(control::stepStream(s));
    ASSERT_TRUE(control::waitForStream(s));
  }
  control::StreamInfo info(CGDisplayStreamRef s) {
    // Zero-initialised, so a failed query returns an all-zero StreamInfo along with the EXPECT
    // failure.
    control::StreamInfo i{};
    EXPECT_TRUE(control::streamInfo(s, &i));
    return i;
  }

  CGDirectDisplayID display_ = 0;
  dispatch_queue_t queue_ = nullptr;
  Recorder recorder_;
  std::vector<CGDisplayStreamRef> streams_;
};

inline uint32_t pixelAt(const Invocation &inv, size_t x, size_t y) {
  uint32_t p;
  // The offset assumes the packed layout of Invocation::pixels and requires x < width and y <
  // height. Example: x=2, y=1 and width 160 give (160+2)*4 = 648.
  std::memcpy(&p, inv.pixels.data() + (y * inv.width + x) * 4, 4);
  return p;
}

}  // namespace streams_test
