// Capture records: creation, the frame handler, destroy and teardown.
#include "CaptureFixture.h"

#include <CoreGraphics/CGDirectDisplay.h>

#include <atomic>
#include <climits>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <random>

using namespace capture_test;

namespace {

// In a process of its own: nothing has made a record yet.
TEST(CaptureFreshProcess, NothingBeforeTheFirstStream) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = 0;
        std::string out = printedBy([] { CaptureDisplayStreamDestroy(0); });
        if (!out.empty() || CaptureStatesArray() != nullptr) failures |= 1;
        // A creation whose stream cannot be made prints nothing and makes
        // no array.
        control::failCall("CGDisplayStreamCreateWithDispatchQueue", 0, 1);
        CGDisplayStreamRef s = nullptr;
        out = printedBy([&] { s = CaptureDisplayStreamCreate(CGMainDisplayID(), 0, 64, 36, 0, 0, 50, 0, true); });
        if (s != nullptr || !out.empty() || CaptureStatesArray() != nullptr) failures |= 2;
        // The first creation that gets a stream makes the array, even when a
        // later step fails.
        control::failCall("semaphore_create", KERN_RESOURCE_SHORTAGE, 1);
        out = printedBy([&] { s = CaptureDisplayStreamCreate(CGMainDisplayID(), 0, 64, 36, 0, 0, 50, 0, true); });
        if (s != nullptr || CaptureStatesArray() == nullptr || CaptureStatesCount() != 0) failures |= 4;
        if (out.find("FrameReady semaphore create failed.") == std::string::npos) failures |= 8;
        if (failures) fprintf(stderr, "failures 0x%x\n", failures);
        exit(failures);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CaptureIdle, TenSecondBoundary) {
  struct Case {
    uint64_t now, last;
    bool idle;
  } cases[] = {
      {20'000'000'000ULL, 10'000'000'000ULL, false},  // exactly 10 s
      {20'000'000'001ULL, 10'000'000'000ULL, true},   // 10 s and 1 ns
      {10'000'000'000ULL, 0, false},
      {10'000'000'001ULL, 0, true},
      {5, 7, false},  // a retrieval stamped after the clock was read
      {UINT64_MAX, 0, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CaptureStreamIdle(c.now, c.last), c.idle) << c.now << " " << c.last;
  }
}

class CaptureStreams : public CaptureTest {};

TEST_F(CaptureStreams, SizesThatCannotBeHeldAreRefusedBeforeThePlatform) {
  struct Case {
    int32_t w, h;
  } cases[] = {{0, 1080},
               {1920, 0},
               {-1, 10},
               {10, -1},
               {INT32_MIN, INT32_MIN},
               {23171, 23171},
               {INT32_MAX, 1},
               {INT32_MAX, INT32_MAX},
               {INT32_MAX / 4 + 1, 1},
               {1, INT32_MAX}};
  const int32_t before = CaptureStatesCount();
  for (const Case &c : cases) {
    const uint64_t calls = control::callCount("CGDisplayStreamCreateWithDispatchQueue");
    CGDisplayStreamRef s = nullptr;
    std::string out =
        printedBy([&] { s = CaptureDisplayStreamCreate(CGMainDisplayID(), before, c.w, c.h, 0, 0, 50, 0, false); });
    EXPECT_EQ(s, nullptr) << c.w << "x" << c.h;
    EXPECT_EQ(out, "");
    EXPECT_EQ(control::callCount("CGDisplayStreamCreateWithDispatchQueue"), calls);
    EXPECT_EQ(CaptureStatesCount(), before);
  }
}

TEST_F(CaptureStreams, RecordsTakeTheNextPositionAndLeaveFromTheTop) {
  const CGDirectDisplayID second = control::addDisplay(320, 200, 1920, 0);
  ASSERT_NE(second, 0u);
  // Any frame type but 3 makes a raw stream, with both buffers.
  const FrameType types[] = {kFrameTypeRaw, kFrameTypeJpeg, kFrameTypePng, 7, -1};
  std::vector<CGDisplayStreamRef> streams;
  for (int32_t handle = 0; handle < 5; ++handle) {
    CGDisplayStreamRef s =
        CaptureDisplayStreamCreate(second, handle, 160 + handle, 100, types[handle], 0, 50, handle * 1000, handle % 2);
    ASSERT_NE(s, nullptr);
    streams.push_back(s);
    ASSERT_EQ(CaptureStatesCount(), handle + 1);
  }
  for (int32_t handle = 0; handle < 5; ++handle) {
    CaptureState *state = stateAt(handle);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->stream, streams[handle]);
    EXPECT_EQ(state->display, second);
    EXPECT_EQ(state->outputWidth, 160 + handle);
    EXPECT_EQ(state->bytesPerRow, (160 + handle) * 4);
    EXPECT_EQ(state->bufferSize, (160 + handle) * 4 * 100);
    EXPECT_EQ(state->bitrate.load(), handle * 1000);
    EXPECT_EQ(state->showCursor.load(), handle % 2 == 1);
    EXPECT_FALSE(state->streamRunning.load());
    EXPECT_NE(state->rawBuffer, nullptr);
    EXPECT_NE(state->encodedBuffer, nullptr);
    EXPECT_NE(state->rawBuffer, state->encodedBuffer);
    EXPECT_EQ(state->compressionSession, nullptr);
    EXPECT_EQ(state->frameProperties, nullptr);
    EXPECT_EQ(state->sourceImageBufferAttributes, nullptr);
    EXPECT_FALSE(state->encodeLockReady);
    EXPECT_EQ(state->latestSurface, nullptr);
    // The label names the display, not the handle; same display, same label.
    EXPECT_STREQ(dispatch_queue_get_label(state->queue),
                 ("com.srv.server.screenUpdate_" + std::to_string(second)).c_str());
    control::StreamInfo info;
    ASSERT_TRUE(control::streamInfo(state->stream, &info));
    EXPECT_EQ(info.display, second);
    EXPECT_EQ(info.outputWidth, (size_t)(160 + handle));
    EXPECT_FALSE(info.running);
    // showCursor is passed both ways, never left out.
    EXPECT_EQ(info.showCursor, handle % 2 == 1);
  }
  EXPECT_NE(stateAt(0)->queue, stateAt(1)->queue);
  for (int32_t handle = 4; handle >= 0; --handle) {
    CaptureDisplayStreamDestroy(handle);
    EXPECT_EQ(CaptureStatesCount(), handle);
    for (int32_t below = 0; below < handle; ++below) EXPECT_EQ(stateAt(below)->stream, streams[below]);
  }
  EXPECT_NE(CaptureStatesArray(), nullptr);
  // Handles that name no record: nothing happens, nothing is printed.
  for (int32_t handle : {-1, 0, 1, INT32_MAX}) {
    EXPECT_EQ(printedBy([&] { CaptureDisplayStreamDestroy(handle); }), "");
  }
}

TEST_F(CaptureStreams, FailureAfterTheStreamTearsThePartlyBuiltRecordDown) {
  struct Case {
    const char *call;
    int32_t status;
    FrameType type;
    const char *message;
  } cases[] = {
      {"semaphore_create", KERN_RESOURCE_SHORTAGE, kFrameTypeRaw, "FrameReady semaphore create failed."},
      {"VTCompressionSessionCreate", kVTVideoEncoderNotAvailableNowErr, kFrameTypeEncoded, "encoder create failed."},
      {"VTSessionSetProperty:kVTCompressionPropertyKey_MaxKeyFrameInterval", kVTPropertyNotSupportedErr,
       kFrameTypeEncoded, "encoder set MaxKeyFrameInterval failed."},
      {"VTCompressionSessionPrepareToEncodeFrames", kVTVideoEncoderMalfunctionErr, kFrameTypeEncoded,
       "encoder prepare failed."},
  };
  createRaw(CGMainDisplayID(), 64, 36);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    control::failCall(c.call, c.status, 1);
    CGDisplayStreamRef s = nullptr;
    std::string out =
        printedBy([&] { s = CaptureDisplayStreamCreate(CGMainDisplayID(), 1, 64, 36, c.type, 0, 50, 0, false); });
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(maskLines(out), errorLinePattern(kCreateSig, c.message, c.status));
    EXPECT_EQ(CaptureStatesCount(), 1);
    control::clearFailures();
  }
  CaptureDisplayStreamDestroy(0);
  control::waitForQueues();
  expectNothingLeaked();
}

// A raw record on a small display whose stream has been started.
class CaptureHandler : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    display_ = control::addDisplay(64, 32);
    state_ = createRaw(display_, 64, 32);
    ASSERT_NE(state_, nullptr);
    for (auto &s : surfaces_) s = control::createSurface(64, 32);
  }
  void TearDown() override {
    destroyAllStates();
    for (auto s : surfaces_) {
      EXPECT_EQ(IOSurfaceGetUseCount(s), 0);
      EXPECT_EQ(CFGetRetainCount(s), 1);
      CFRelease(s);
    }
    CaptureTest::TearDown();
  }
  void start() {
    Frame f = readFrameStarting(0, kFrameTypeRaw);
    ASSERT_TRUE(f.returned);
    ASSERT_TRUE(state_->streamRunning.load());
  }
  void makeIdle(uint64_t extraNs) {
    state_->lastGetFrameTime.store(clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - 10'000'000'000ULL - extraNs);
  }
  uint64_t wakes() { return control::callCount("semaphore_signal_all"); }
  uint64_t stops() {
    control::StreamInfo info;
    control::streamInfo(state_->stream, &info);
    return info.stops;
  }

  CGDirectDisplayID display_ = 0;
  CaptureState *state_ = nullptr;
  IOSurfaceRef surfaces_[3] = {};
};

TEST_F(CaptureHandler, IdleWatchdogStopsOnlyPastTenSeconds) {
  start();
  // Just inside the limit (the handler reads the clock a little later).
  state_->lastGetFrameTime.store(clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - 9'500'000'000ULL);
  uint64_t w = wakes();
  deliver(state_, kCGDisplayStreamFrameStatusFrameIdle, nullptr, {}, false);
  EXPECT_TRUE(state_->streamRunning.load());
  EXPECT_EQ(stops(), 0u);
  EXPECT_EQ(wakes(), w);
  // A retrieval stamped after the clock was read is not idle either.
  state_->lastGetFrameTime.store(clock_gettime_nsec_np(CLOCK_UPTIME_RAW) + 1'000'000'000ULL);
  deliver(state_, kCGDisplayStreamFrameStatusFrameIdle, nullptr, {}, false);
  EXPECT_TRUE(state_->streamRunning.load());

  makeIdle(1);
  deliver(state_, kCGDisplayStreamFrameStatusFrameIdle, nullptr, {}, false);
  EXPECT_FALSE(state_->streamRunning.load());
  EXPECT_EQ(stops(), 1u);
  EXPECT_EQ(wakes(), w + 1);
  // A stream that is not running is never stopped again.
  makeIdle(100'000'000'000ULL);
  deliver(state_, kCGDisplayStreamFrameStatusFrameIdle, nullptr, {}, false);
  EXPECT_EQ(stops(), 1u);
  EXPECT_EQ(wakes(), w + 1);
}

TEST_F(CaptureHandler, IdleStopWithACompleteFrameWakesTwiceAndStoresIt) {
  start();
  makeIdle(1);
  const uint64_t w = wakes();
  deliver(state_, kCGDisplayStreamFrameStatusFrameComplete, surfaces_[0], wholeFrame(state_));

  EXPECT_FALSE(state_->streamRunning.load());
  EXPECT_EQ(wakes(), w + 2);
  EXPECT_EQ(state_->latestSurface, surfaces_[0]);
}

TEST_F(CaptureHandler, FailedIdleStopDropsTheFrameAndIsTriedAgain) {
  start();
  IOSurfaceRef before = state_->latestSurface;
  makeIdle(1);
  control::failCall("CGDisplayStreamStop", kCGErrorCannotComplete, 1);
  const uint64_t w = wakes();
  std::string out =
      printedBy([&] { deliver(state_, kCGDisplayStreamFrameStatusFrameComplete, surfaces_[0], wholeFrame(state_)); });
  EXPECT_EQ(maskLines(out), std::string(kUpdateSig) + " [Line <n>] ERROR: failed to stop the display stream: " +
                                std::to_string(kCGErrorCannotComplete) + ".\n");
  EXPECT_TRUE(state_->streamRunning.load());
  EXPECT_EQ(state_->latestSurface, before);
  EXPECT_EQ(wakes(), w);
  deliver(state_, kCGDisplayStreamFrameStatusFrameIdle, nullptr, {}, false);
  EXPECT_FALSE(state_->streamRunning.load());
  EXPECT_EQ(stops(), 1u);
}

// A wake-up that fails is printed; the frame is stored all the same, and
// after an idle stop the invocation goes on to its frame.
TEST_F(CaptureHandler, FailedWakeUpsArePrintedAndTheFrameIsStored) {
  const std::string message =
      errorLinePattern(kUpdateSig, "FrameReady semaphore signal failed.", KERN_INVALID_ARGUMENT);
  // A starting read is not woken by the stored frame: it waits out its bound.
  Frame f;
  std::thread reader([&] { f = readFrame(0, kFrameTypeRaw); });
  ASSERT_TRUE(eventually([&] { return control::semaphoreWaiters(state_->FrameReady) > 0; }));
  control::failCall("semaphore_signal_all", KERN_INVALID_ARGUMENT, 1);
  std::string out =
      printedBy([&] { deliver(state_, kCGDisplayStreamFrameStatusFrameComplete, surfaces_[0], wholeFrame(state_)); });
  EXPECT_EQ(maskLines(out), message);
  EXPECT_EQ(state_->latestSurface, surfaces_[0]);
  reader.join();
  EXPECT_TRUE(f.returned);

  makeIdle(1);
  const uint64_t w = wakes();
  control::failCall("semaphore_signal_all", KERN_INVALID_ARGUMENT, 1);
  out = printedBy([&] { deliver(state_, kCGDisplayStreamFrameStatusFrameComplete, surfaces_[1], wholeFrame(state_)); });
  EXPECT_EQ(maskLines(out), message);
  EXPECT_FALSE(state_->streamRunning.load());
  EXPECT_EQ(stops(), 1u);
  EXPECT_EQ(state_->latestSurface, surfaces_[1]);
  EXPECT_EQ(wakes(), w + 2);
}

TEST_F(CaptureHandler, OnlyCompleteFramesWithChangesAreStored) {
  deliver(state_, kCGDisplayStreamFrameStatusFrameComplete, surfaces_[0], wholeFrame(state_));
  ASSERT_EQ(state_->latestSurface, surfaces_[0]);
  struct Case {
    const char *what;
    CGDisplayStreamFrameStatus status;
    bool surface, withUpdate, dirty;
    int wakes;
  } cases[] = {
      {"idle", kCGDisplayStreamFrameStatusFrameIdle, true, true, true, 0},
      {"blank", kCGDisplayStreamFrameStatusFrameBlank, true, true, true, 0},
      {"stopped", kCGDisplayStreamFrameStatusStopped, true, true, true, 0},
      {"complete without surface", kCGDisplayStreamFrameStatusFrameComplete, false, true, true, 0},
      {"complete without dirty rectangle", kCGDisplayStreamFrameStatusFrameComplete, true, true, false, 1},
      {"complete without update", kCGDisplayStreamFrameStatusFrameComplete, true, false, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t w = wakes();
    deliver(state_, c.status, c.surface ? surfaces_[1] : nullptr, c.dirty ? wholeFrame(state_) : std::vector<CGRect>{},
            c.withUpdate);
    EXPECT_EQ(state_->latestSurface, surfaces_[0]);
    EXPECT_EQ(wakes(), w + c.wakes);
    EXPECT_EQ(IOSurfaceGetUseCount(surfaces_[1]), 0);
  }
}

// The display goes while its stream runs: the stream stops with it, and
// reads fail from then on instead of handing out its last picture.
TEST_F(CaptureHandler, ReadsFailOnceTheDisplayIsGone) {
  start();
  ASSERT_TRUE(control::removeDisplay(display_));
  control::waitForStream(state_->stream);
  EXPECT_FALSE(state_->streamRunning.load());
  for (int i = 0; i < 3; ++i) {
    Frame f;
    std::string out = printedBy([&] { f = readFrame(0, kFrameTypeRaw); });
    EXPECT_FALSE(f.returned) << "read " << i;
    EXPECT_NE(out.find("ERROR: failed to start the display stream"), std::string::npos) << out;
  }
}

TEST_F(CaptureHandler, HoldsExactlyTheLatestSurface) {
  for (int i = 0; i < 10; ++i) {
    deliver(state_, kCGDisplayStreamFrameStatusFrameComplete, surfaces_[i % 3], wholeFrame(state_));
  }
  // The same surface twice keeps its single hold.
  deliver(state_, kCGDisplayStreamFrameStatusFrameComplete, surfaces_[0], wholeFrame(state_));
  deliver(state_, kCGDisplayStreamFrameStatusFrameComplete, surfaces_[0], wholeFrame(state_));
  for (int i = 0; i < 3; ++i) {
    const bool latest = i == 0;
    EXPECT_EQ(IOSurfaceGetUseCount(surfaces_[i]), latest ? 1 : 0) << i;
    EXPECT_EQ(CFGetRetainCount(surfaces_[i]), latest ? 2 : 1) << i;
  }
  // Destroy gives it back (checked in TearDown).
}

TEST_F(CaptureHandler, InvocationsOfAnotherRecordOrAnOldStreamAreRefused) {
  CaptureState *second = createRaw(display_, 64, 32);
  CaptureState *third = createRaw(display_, 64, 32);
  const uint64_t secondToken = second->streamToken, thirdToken = third->streamToken;
  // Handle 1 removed out of order: the third record now sits at 1.
  CaptureDisplayStreamDestroy(1);
  ASSERT_EQ(stateAt(1), third);
  const uint64_t w = wakes();
  struct Case {
    int32_t handle;
    uint64_t token;
  } refused[] = {{1, secondToken}, {2, thirdToken}, {0, thirdToken}, {-1, thirdToken}, {1, 0}};
  for (const Case &c : refused) {
    CaptureDisplayStreamUpdate(c.handle, kCGDisplayStreamFrameStatusFrameComplete, 0, surfaces_[1], nullptr, c.token);
  }
  EXPECT_EQ(wakes(), w);
  // The record's own token at its own position is served.
  CaptureDisplayStreamUpdate(1, kCGDisplayStreamFrameStatusFrameComplete, 0, surfaces_[1], nullptr, thirdToken);
  EXPECT_EQ(wakes(), w + 1);
}

TEST_F(CaptureHandler, DestroyStopsOnlyARunningStream) {
  // Never started: no stop.
  uint64_t s = control::callCount("CGDisplayStreamStop");
  CaptureDisplayStreamDestroy(0);
  EXPECT_EQ(control::callCount("CGDisplayStreamStop"), s);

  // Stopped by the watchdog: the watchdog's stop only.
  state_ = createRaw(display_, 64, 32);
  start();
  makeIdle(1);
  deliver(state_, kCGDisplayStreamFrameStatusFrameIdle, nullptr, {}, false);
  s = control::callCount("CGDisplayStreamStop");
  CaptureDisplayStreamDestroy(0);
  EXPECT_EQ(control::callCount("CGDisplayStreamStop"), s);

  // Running, and its stop fails: printed, torn down all the same.
  state_ = createRaw(display_, 64, 32);
  start();
  control::failCall("CGDisplayStreamStop", kCGErrorFailure, 1);
  std::string out = printedBy([] { CaptureDisplayStreamDestroy(0); });
  EXPECT_EQ(maskLines(out), std::string(kReleaseSig) + " [Line <n>] ERROR: failed to stop the display stream: " +
                                std::to_string(kCGErrorFailure) + ".\n");
  EXPECT_EQ(CaptureStatesCount(), 0);
}

// A slow call of the idle stop, of a restart or of a submission, overlapped
// by the other calls of the stream: once all are done the record and the
// platform agree on whether the stream runs, and every later read returns
// what the display shows.
class CaptureIdleRaces : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    display_ = control::addDisplay(kW, kH);
    ASSERT_NE(display_, 0u);
    draw();
  }

 public:  // for the race table's steps
  void draw() {
    ++seed_;
    for (int x = 0; x < kW; x += 8) {
      control::fillRect(display_, x, 0, 8, kH, control::bgra((uint8_t)(seed_ * 40 + x), (uint8_t)(seed_ * 13), 90));
    }
  }
  CaptureState *state() { return stateAt(0); }
  bool platformRunning() {
    control::StreamInfo info{};
    return control::streamInfo(state()->stream, &info) && info.running;
  }
  // Reads on a thread of its own and steps the stream whenever the read
  // waits for its first frame.
  Frame readStepping(FrameType type) {
    std::atomic<bool> done{false};
    Frame f;
    std::thread reader([&] {
      f = readFrame(0, type);
      done = true;
    });
    EXPECT_TRUE(eventually([&] {
      CaptureState *s = state();
      if (control::semaphoreWaiters(s->FrameReady) > 0) control::stepStream(s->stream);
      return done.load();
    })) << "the read did not return";
    reader.join();
    return f;
  }
  // An idle invocation, queued on the stream's queue.
  void idleInvocation() {
    state()->lastGetFrameTime.store(clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - 10'000'000'001ULL);
    ASSERT_TRUE(control::deliverFrame(state()->stream, kCGDisplayStreamFrameStatusFrameIdle, nullptr, {}, false));
  }
  void settle() {
    control::waitForAllStreams();
    control::waitForAllStreams();
  }
  void expectAgreedAndCurrent(const char *what) {
    SCOPED_TRACE(what);
    settle();
    ASSERT_NE(state(), nullptr);
    EXPECT_EQ(state()->streamRunning.load(), platformRunning());
    for (int i = 0; i < 3; ++i) {
      draw();
      if (platformRunning()) {
        control::stepStream(state()->stream);
        settle();
      }
      Frame f = readStepping(kFrameTypeRaw);
      ASSERT_TRUE(f.returned) << i;
      EXPECT_TRUE(f.bytes == control::readDisplay(display_)) << "read " << i << " returned an old picture";
    }
    EXPECT_EQ(state()->streamRunning.load(), platformRunning());
  }

  static constexpr int kW = 64, kH = 32;
  CGDirectDisplayID display_ = 0;
  int seed_ = 0;
};

TEST_F(CaptureIdleRaces, EveryInterleavingEndsAgreedAndCurrent) {
  struct Race {
    const char *what;
    FrameType type;
    const char *slowCall;
    bool startStopped;  // the idle stop has happened before the slow call
    std::function<void(CaptureIdleRaces &)> slow, overlap;
  };
  const Race races[] = {
      {"a restart during a slow idle stop", kFrameTypeRaw, "CGDisplayStreamStop", false,
       [](CaptureIdleRaces &t) { t.idleInvocation(); },
       [](CaptureIdleRaces &t) { EXPECT_TRUE(t.readStepping(kFrameTypeRaw).returned); }},
      {"an idle invocation during a slow restart", kFrameTypeRaw, "CGDisplayStreamStart", true,
       [](CaptureIdleRaces &t) { t.readStepping(kFrameTypeRaw); }, [](CaptureIdleRaces &t) { t.idleInvocation(); }},
      {"a cursor change during a slow idle stop", kFrameTypeRaw, "CGDisplayStreamStop", false,
       [](CaptureIdleRaces &t) { t.idleInvocation(); },
       [](CaptureIdleRaces &) { EXPECT_EQ(CaptureDisplayStreamSetParameters(0, 0, true), 0); }},
      {"an idle stop and a restart during a slow submission", kFrameTypeEncoded, "VTCompressionSessionEncodeFrame",
       false, [](CaptureIdleRaces &t) { t.readStepping(kFrameTypeEncoded); },
       [](CaptureIdleRaces &t) {
         t.idleInvocation();
         t.settle();
         EXPECT_TRUE(t.readStepping(kFrameTypeRaw).returned);
       }},
  };
  for (const Race &race : races) {
    SCOPED_TRACE(race.what);
    ASSERT_NE(race.type == kFrameTypeEncoded ? createEncoded(display_, kW, kH) : createRaw(display_, kW, kH), nullptr);
    ASSERT_TRUE(readStepping(kFrameTypeRaw).returned);
    if (race.startStopped) {
      idleInvocation();
      settle();
      ASSERT_FALSE(state()->streamRunning.load());
    }
    const uint64_t calls = control::callCount(race.slowCall);
    control::delayCall(race.slowCall, 300, 1);
    std::thread slow([&] { race.slow(*this); });
    ASSERT_TRUE(eventually([&] { return control::callCount(race.slowCall) > calls; }));
    race.overlap(*this);
    slow.join();
    expectAgreedAndCurrent(race.what);
    CaptureDisplayStreamDestroy(0);
  }
  // A destroy during a slow idle stop waits for the invocation.
  ASSERT_NE(createRaw(display_, kW, kH), nullptr);
  ASSERT_TRUE(readStepping(kFrameTypeRaw).returned);
  const uint64_t stops = control::callCount("CGDisplayStreamStop");
  control::delayCall("CGDisplayStreamStop", 300, 1);
  idleInvocation();
  ASSERT_TRUE(eventually([&] { return control::callCount("CGDisplayStreamStop") > stops; }));
  CaptureDisplayStreamDestroy(0);
  EXPECT_EQ(CaptureStatesCount(), 0);
}

// Streams delivering on their concurrent queues while records come and go,
// from the highest handle down, with the watchdog firing now and then.
TEST_F(CaptureStreams, StressCreateAndDestroyWhileFramesFlow) {
  control::setFrameMode(control::FrameMode::RealTime);
  control::setAnimation(true);
  const CGDirectDisplayID main = CGMainDisplayID();
  ASSERT_TRUE(control::setRefreshRate(main, 240));
  const CGDirectDisplayID other = control::addDisplay(96, 64, 1920, 0, 240);
  std::atomic<bool> done{false};
  // Stray invocations with handles and tokens of every kind.
  std::thread stray([&] {
    std::mt19937 rng(7);
    IOSurfaceRef surface = control::createSurface(8, 8);
    while (!done.load()) {
      int32_t handle = (int32_t)(rng() % 5) - 1;
      // Tokens that no stream carries: 0, or far beyond any given out.
      uint64_t token = rng() % 2 ? 0 : (1ULL << 62) + rng();
      CaptureDisplayStreamUpdate(handle, kCGDisplayStreamFrameStatusFrameComplete, 0, surface, nullptr, token);
    }
    CFRelease(surface);
  });
  // Every display in one colour of the round; the moving block of the main
  // display stays off its top-left corner, which each read must show.
  auto paint = [&](uint32_t colour) {
    for (CGDirectDisplayID d : {main, other}) control::fillRect(d, 0, 0, 1920, 1080, colour);
  };
  auto showsCurrent = [&](int32_t handle, uint32_t colour) {
    return eventually(
        [&] {
          Frame f = readFrame(handle, kFrameTypeRaw);
          return f.returned && f.bytes.size() >= 4 && std::memcmp(f.bytes.data(), &colour, 4) == 0;
        },
        std::chrono::milliseconds(3000));
  };
  const int rounds = 12;
  for (int round = 0; round < rounds; ++round) {
    const uint32_t colour = control::bgra((uint8_t)(20 * round), 100, (uint8_t)(250 - 20 * round));
    paint(colour);
    for (int32_t handle = 0; handle < 3; ++handle) {
      const int32_t w = 32 + 8 * handle + 2 * (round % 3);
      ASSERT_NE(CaptureDisplayStreamCreate(handle == 1 ? other : main, handle, w, 24, 0, 0, 50, 0, round % 2), nullptr);
    }
    for (int32_t handle = 0; handle < 3; ++handle) {
      EXPECT_TRUE(showsCurrent(handle, colour)) << "round " << round << ", handle " << handle;
    }
    if (round % 4 == 3) {
      // Idle stops on the next frames, and reads restarting the streams.
      control::advanceUptime(11'000'000'000ULL);
      const uint32_t after = control::bgra(30, (uint8_t)(20 * round), 200);
      paint(after);
      for (int32_t handle = 0; handle < 3; ++handle) {
        EXPECT_TRUE(showsCurrent(handle, after)) << "after the idle stop of round " << round << ", handle " << handle;
      }
    }
    EXPECT_TRUE(waitForNextInvocation({0, 1, 2}));
    for (int32_t handle = 0; handle < 3; ++handle) {
      CaptureState *state = stateAt(handle);
      // Whatever surface a record holds came from its own stream.
      pthread_mutex_lock(&state->FrameLock);
      if (state->latestSurface != nullptr) {
        EXPECT_EQ(IOSurfaceGetWidth(state->latestSurface), (size_t)state->outputWidth);
      }
      pthread_mutex_unlock(&state->FrameLock);
    }
    for (int32_t handle = 2; handle >= 0; --handle) CaptureDisplayStreamDestroy(handle);
  }
  done.store(true);
  stray.join();
  control::setFrameMode(control::FrameMode::Manual);
}

}  // namespace
