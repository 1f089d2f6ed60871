// What a stream costs in memory, and that ticks cost nothing lasting: the
// heap a raw stream holds is its two frame buffers plus the surface pool,
// and neither raw nor encoded ticks grow the heap or the live objects.
// The heap is measured by the allocator (the sanitizer's when there is one),
// which is exact where the resident size is noisy.
#include "CaptureFixture.h"
#include "LeakCheck.h"
#include "MacShim.h"
#include "NativeCaptureInternal.h"

#include <MacPlatform/Control.h>
#include <gtest/gtest.h>

#include <CoreVideo/CoreVideo.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "Sanitizers.h"

#ifdef MACSHIM_TEST_SANITIZED
// The sanitizers' allocator statistics (their public interface; GCC ships
// no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

namespace control = macplatform::control;

constexpr bool kSanitized =
#ifdef MACSHIM_TEST_SANITIZED
    true;
#else
    false;
#endif

// Bytes the allocator has handed out and not yet been given back.
int64_t heapInUse() {
#ifdef MACSHIM_TEST_SANITIZED
  return int64_t(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 m = mallinfo2();
  return int64_t(m.uordblks + m.hblkhd);
#endif
}

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

int envInt(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

class StreamMemory : public testing::Test {
 protected:
  void SetUp() override {
    capture_test::enterCaptureWorld();
    display_ = control::addDisplay(kW, kH, 1920, 0);
    ASSERT_NE(display_, 0u);
    ASSERT_TRUE(control::waitForReconfigurationNotices());
    baseline_ = macshim_test::liveCounts();
  }
  void TearDown() override { capture_test::leaveCaptureWorld(baseline_); }

  CaptureState *state() {
    CaptureState *s = nullptr;
    CaptureFindState(0, &s);
    return s;
  }

  // One tick: a small change on the display, its frame, and a read of the
  // stream's kind, copied out and handed back. The first read starts the
  // stream from a thread of its own while the frame is stepped.
  bool tick(uint32_t n, bool encoded) {
    CaptureState *s = state();
    control::fillRect(display_, int32_t(n % (kW - 8)), int32_t(n % (kH - 8)), 8, 8,
                      control::bgra(uint8_t(n), uint8_t(n * 3), uint8_t(n * 7)));
    bool ok = false;
    auto read = [&] {
      int32_t length = 0;
      int64_t pts = 0;
      Byte *p = CaptureDisplayStreamGetFrame(0, encoded ? kFrameTypeEncoded : kFrameTypeRaw, &length, &pts, nullptr,
                                             nullptr, nullptr, false);
      if (p != nullptr) copy_.assign(p, p + length);
      ok = encoded ? (p == nullptr || length > 0) : (p != nullptr && length == kW * 4 * kH);
      if (p != nullptr && CaptureDisplayStreamUnlockFrame(0, p) != 0) ok = false;
    };
    if (!s->streamRunning.load()) {
      std::thread reader(read);
      macshim_test::eventually([&] { return control::semaphoreWaiters(s->FrameReady) > 0; });
      control::stepStream(s->stream);
      reader.join();
    } else {
      control::stepStream(s->stream);
      control::waitForStream(s->stream);
      read();
    }
    return ok;
  }

  // The heap a bare platform stream of the output size holds once it has
  // delivered a frame, and the surfaces it had made by then; nothing of it
  // is left afterwards.
  int64_t platformStreamCost(size_t *surfaces) {
    const int64_t start = heapInUse();
    dispatch_queue_t queue = dispatch_queue_create("memory.platformStream", DISPATCH_QUEUE_CONCURRENT);
    std::atomic<int> frames{0};
    CGDisplayStreamRef stream = CGDisplayStreamCreateWithDispatchQueue(
        display_, kW, kH, int32_t(kCVPixelFormatType_32BGRA), nullptr, queue,
        [&frames](CGDisplayStreamFrameStatus status, uint64_t, IOSurfaceRef, CGDisplayStreamUpdateRef) {
          if (status == kCGDisplayStreamFrameStatusFrameComplete) frames.fetch_add(1);
        });
    int64_t cost = -1;
    if (stream != nullptr && CGDisplayStreamStart(stream) == kCGErrorSuccess) {
      control::stepStream(stream);
      control::waitForStream(stream);
      if (frames.load() == 1) cost = heapInUse() - start;
      control::StreamInfo info{};
      control::streamInfo(stream, &info);
      *surfaces = info.pool.size();
      CGDisplayStreamStop(stream);
      control::waitForStream(stream);
    }
    if (stream != nullptr) CFRelease(stream);
    dispatch_release(queue);
    control::waitForQueues();
    return cost;
  }

  // Surfaces the capture stream's pool has made so far.
  size_t poolSize() {
    control::StreamInfo info{};
    CaptureState *s = state();
    return s != nullptr && control::streamInfo(s->stream, &info) ? info.pool.size() : 0;
  }

  // Every frame handed to the encoder has come back.
  void settle() {
    control::waitForAllStreams();
    control::waitForAllStreams();
    CaptureState *s = state();
    if (s != nullptr && s->compressionSession != nullptr) {
      macshim_test::eventually([&] {
        control::SessionInfo info = control::sessionInfo(s->compressionSession);
        return info.framesSubmitted == info.framesEmitted + info.framesDropped;
      });
    }
  }

  static constexpr int32_t kW = 320, kH = 240;
  CGDirectDisplayID display_ = 0;
  macshim_test::LiveCounts baseline_;
  std::vector<uint8_t> copy_;
};

TEST_F(StreamMemory, RawStreamHoldsTwoBuffersAndThePoolAndTicksAddNothing) {
  const int ticks = envInt("MACSHIM_MEMORY_TICKS", kSanitized ? 600 : 3000);
  copy_.reserve(size_t(kW) * 4 * kH);
  const int64_t frame = int64_t(kW) * 4 * kH;
  const int64_t surface = int64_t((kW * 4 + 63) / 64 * 64) * kH;  // the pool pads its rows
  constexpr int64_t kSlack = 64 * 1024;                           // records, objects, threads' own

  // A first platform stream pays what the process pays once (the window
  // server's caches, the first threads); the second one is what a stream
  // of the platform costs.
  size_t platformSurfaces = 0;
  ASSERT_GT(platformStreamCost(&platformSurfaces), 0);
  const int64_t platform = platformStreamCost(&platformSurfaces);
  settle();
  const int64_t before = heapInUse();
  ASSERT_NE(CaptureDisplayStreamCreate(display_, 0, kW, kH, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, false), nullptr);
  const int64_t created = heapInUse() - before;
  EXPECT_GE(created, 2 * frame);
  EXPECT_LE(created, 2 * frame + kSlack) << "a stopped stream should hold its two buffers and little else";

  for (uint32_t n = 0; n < 20; ++n) ASSERT_TRUE(tick(n, false));
  settle();
  const int64_t warm = heapInUse();
  const macshim_test::LiveCounts warmObjects = macshim_test::liveCounts();
  // What the platform's own stream of that size costs once it has made a
  // frame is the platform's, its surfaces counted as many as this stream's
  // pool has made; the rest is the library's and must be the two frame
  // buffers. The record keeps the latest surface: one more is all the ticks
  // need.
  control::StreamInfo streamInfo{};
  ASSERT_TRUE(control::streamInfo(state()->stream, &streamInfo));
  EXPECT_GE(platformSurfaces, 1u);
  EXPECT_GE(platform, int64_t(platformSurfaces) * surface);
  EXPECT_LE(streamInfo.pool.size(), 2u) << "surfaces made beyond what the ticks needed";
  const int64_t platformCost = platform + (int64_t(streamInfo.pool.size()) - int64_t(platformSurfaces)) * surface;
  EXPECT_GE(warm - before - platformCost, 2 * frame);
  EXPECT_LE(warm - before - platformCost, 2 * frame + kSlack);

  for (uint32_t n = 20; n < uint32_t(20 + ticks); ++n) ASSERT_TRUE(tick(n, false)) << "tick " << n;
  settle();
  const int64_t after = heapInUse();
  std::printf("raw stream %dx%d: %lld bytes on creation, %lld after warm-up, %+lld after %d ticks\n", kW, kH,
              (long long)created, (long long)(warm - before), (long long)(after - warm), ticks);
  // A leak of a few dozen bytes a tick would show over this many ticks.
  EXPECT_LT(after - warm, 32 * 1024 + int64_t(ticks) * 8);
  EXPECT_TRUE(macshim_test::backToBaseline(warmObjects));
}

TEST_F(StreamMemory, EncodedTicksAddNothing) {
  const int ticks = envInt("MACSHIM_MEMORY_TICKS", kSanitized ? 300 : 1500);
  ASSERT_NE(CaptureDisplayStreamCreate(display_, 0, kW, kH, kFrameTypeEncoded, kFrameSubTypeH264, 50, 0, false),
            nullptr);
  for (uint32_t n = 0; n < 100; ++n) {
    ASSERT_TRUE(tick(n, true));
    settle();
  }
  settle();
  const int64_t warm = heapInUse();
  const macshim_test::LiveCounts warmObjects = macshim_test::liveCounts();
  const size_t warmPool = poolSize();
  const uint64_t emitted = control::sessionInfo(state()->compressionSession).framesEmitted;
  // Paced by the encoder, as a live tick rate is: ticks faster than it
  // encodes would only be dropped as late.
  for (uint32_t n = 100; n < uint32_t(100 + ticks); ++n) {
    ASSERT_TRUE(tick(n, true)) << "tick " << n;
    settle();
  }
  settle();
  const int64_t after = heapInUse();
  // Every tick submitted a frame and the encoder gave it back encoded.
  EXPECT_EQ(control::sessionInfo(state()->compressionSession).framesEmitted - emitted, uint64_t(ticks));
  // A surface the pool made meanwhile (a frame still held when the next
  // was drawn) is the stream's, up to its queue depth, and no leak.
  const size_t pool = poolSize();
  ASSERT_GE(pool, warmPool);
  const int64_t grown = int64_t(pool - warmPool) * int64_t((kW * 4 + 63) / 64 * 64) * kH;
  std::printf("encoded stream %dx%d: %+lld bytes after %d ticks, pool %zu then %zu surfaces\n", kW, kH,
              (long long)(after - warm), ticks, warmPool, pool);
  EXPECT_LT(after - warm - grown, 64 * 1024 + int64_t(ticks) * 8);
  EXPECT_TRUE(macshim_test::backToBaseline(warmObjects));
}

// Run by hand, not in CI: the main display in real time at 50 encoded ticks
// a second, a screenshot every second, the figures every minute.
//   MACSHIM_BACKEND=sim MACSHIM_SOAK_SECONDS=600 test_memory
//     --gtest_also_run_disabled_tests --gtest_filter='*Soak*'
TEST(StreamMemorySoak, DISABLED_FiftyTicksASecondOnOneDisplay) {
  capture_test::enterCaptureWorld();
  control::setFrameMode(control::FrameMode::RealTime);
  control::setAnimation(true);
  const int seconds = envInt("MACSHIM_SOAK_SECONDS", 600);
  CGDirectDisplayID ids[30];
  ASSERT_GE(NativeGetActiveDisplayList(ids), 1u);
  const int32_t w = int32_t(NativeDisplayPixelsWide(ids[0])), h = int32_t(NativeDisplayPixelsHigh(ids[0]));
  const int64_t rssStart = residentBytes(), heapStart = heapInUse();
  const macshim_test::LiveCounts countsStart = macshim_test::liveCounts();
  ASSERT_NE(CaptureDisplayStreamCreate(ids[0], 0, w, h, kFrameTypeEncoded, kFrameSubTypeH264, 50, 0, true), nullptr);
  std::vector<uint8_t> copy;
  copy.reserve(size_t(w) * 4 * h);
  uint64_t ticks = 0, bytes = 0, empty = 0;
  auto report = [&](const char *when) {
    std::printf("soak %s: %llu ticks, %llu bytes out, %llu empty, RSS %.1f MiB, heap %.1f MiB, objects %zu\n", when,
                (unsigned long long)ticks, (unsigned long long)bytes, (unsigned long long)empty,
                residentBytes() / 1048576.0, heapInUse() / 1048576.0, control::liveObjectsTotal());
    std::fflush(stdout);
  };
  std::printf("soak %dx%d for %d s; before the stream: RSS %.1f MiB, heap %.1f MiB\n", w, h, seconds,
              rssStart / 1048576.0, heapStart / 1048576.0);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  int64_t heapAfterMinute = 0;
  for (int minute = 1;;) {
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
    const bool screenshot = ticks % 50 == 25;
    int32_t length = 0;
    int64_t pts = 0;
    Byte *p = CaptureDisplayStreamGetFrame(0, screenshot ? kFrameTypeRaw : kFrameTypeEncoded, &length, &pts, nullptr,
                                           nullptr, nullptr, ticks % 250 == 0);
    if (p != nullptr) {
      copy.assign(p, p + length);
      bytes += uint64_t(length);
      ASSERT_EQ(CaptureDisplayStreamUnlockFrame(0, p), 0);
    } else {
      ++empty;
    }
    ++ticks;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= std::chrono::minutes(minute)) {
      report(("minute " + std::to_string(minute)).c_str());
      if (minute == 1) heapAfterMinute = heapInUse();
      ++minute;
    }
    if (elapsed >= std::chrono::seconds(seconds)) break;
  }
  report("end");
  const int64_t heapEnd = heapInUse();
  CaptureDisplayStreamDestroy(0);
  // Exact, not polled: the wait covers the stream's last invocation and the
  // surface pool it frees, and the queues' ends.
  control::waitForAllStreams();
  control::waitForQueues();
  report("after destroy");
  EXPECT_EQ(macshim_test::liveCounts(), countsStart) << "the records' array was made before the start";
  (void)heapStart;
  // Growth after the first minute; what stays after the destroy is the
  // platform's one-time state (the display's picture and its caches).
  if (heapAfterMinute != 0) {
    EXPECT_LT(heapEnd - heapAfterMinute, 1 << 20);
  }
}

}  // namespace
