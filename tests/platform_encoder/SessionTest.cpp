// The compression session: creation, properties, failures and lifecycle.
#include "EncoderTestSupport.h"
#include "LeakCheck.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace {

namespace control = macplatform::control;
using enctest::Recorder;

// Fixture for the session tests: it also requires that no session outlives its test, and rec is
// the refcon that sessions built by makeSession pass to the recording callback, so its count and
// outputs show what each session delivered.
class Session : public testing::Test {
 protected:
  void SetUp() override { control::reset(); }
  void TearDown() override {
    // The counts are read before the closing reset, so they cover only this test's objects.
    for (const char *type : {"VTCompressionSession", "CVPixelBuffer", "CMSampleBuffer", "CMBlockBuffer",
                             "CMFormatDescription", "IOSurface"})
      EXPECT_EQ(0u, control::liveObjects(type)) << type;
    control::reset();
  }
  Recorder rec;
  macshim_test::StrayCallCheck strays_;
};

TEST_F(Session, CreationRefusals) {
  struct Case {
    const char *what;
    int32_t w, h;
    CMVideoCodecType codec;
    bool callback, out;
    OSStatus status;
  } cases[] = {
      {"zero width", 0, 240, kCMVideoCodecType_H264, true, true, kVTParameterErr},
      {"negative height", 320, -2, kCMVideoCodecType_H264, true, true, kVTParameterErr},
      {"huge", 100000, 240, kCMVideoCodecType_H264, true, true, kVTParameterErr},
      {"no callback", 320, 240, kCMVideoCodecType_H264, false, true, kVTParameterErr},
      {"no session out", 320, 240, kCMVideoCodecType_H264, true, false, kVTParameterErr},
      {"unknown codec", 320, 240, 0x6a706567 /* 'jpeg' */, true, true, kVTCouldNotFindVideoEncoderErr},
  };
  for (const Case &c : cases) {
    // s is preset to a non-null value so each refusal can be seen to write null into the output.
    VTCompressionSessionRef s = reinterpret_cast<VTCompressionSessionRef>(1);
    OSStatus st = VTCompressionSessionCreate(nullptr, c.w, c.h, c.codec, nullptr, nullptr, nullptr,
                                             c.callback ? &Recorder::callback : nullptr, &rec, c.out ? &s : nullptr);
    EXPECT_EQ(c.status, st) << c.what;
    // With no output pointer given there is nothing to inspect.
    if (c.out) {
      EXPECT_EQ(nullptr, s) << c.what;
    }
  }
  // With the encoder marked unavailable, creation fails with the not-available-now status instead
  // of a parameter error.
  control::setEncoderAvailable(false);
  OSStatus st = 0;
  EXPECT_EQ(nullptr, enctest::makeSession(&rec, 320, 240, kCMVideoCodecType_H264, &st));
  EXPECT_EQ(kVTVideoEncoderNotAvailableNowErr, st);
  control::setEncoderAvailable(true);
  // An injected creation failure returns its own status, and no session object is left alive
  // afterwards.
  control::failCall("VTCompressionSessionCreate", -7, 1);
  EXPECT_EQ(nullptr, enctest::makeSession(&rec, 320, 240, kCMVideoCodecType_H264, &st));
  EXPECT_EQ(-7, st);
  EXPECT_EQ(0u, control::liveObjects("VTCompressionSession"));
}

// Sessions from makeSession carry the hardware requirement and low-latency rate control in their
// recorded specification.
TEST_F(Session, MeetsTheHardwareRequirementAndRecordsTheSpecification) {
  VTCompressionSessionRef s = enctest::makeSession(&rec, 320, 240);
  ASSERT_NE(nullptr, s);
  control::SessionInfo info = control::sessionInfo(s);
  EXPECT_TRUE(info.valid);
  EXPECT_TRUE(info.requireHardware);
  EXPECT_TRUE(info.lowLatencyRateControl);
  EXPECT_EQ(kCMVideoCodecType_H264, info.codec);
  CFRelease(s);
}

TEST_F(Session, PropertiesReachTheEncoder) {
  VTCompressionSessionRef s = enctest::makeSession(&rec, 320, 240);
  // Frame rate 30, bit rate 3000000 and key interval 100, as the checks on the recorded values
  // below show.
  ASSERT_EQ(0, enctest::configure(s, 30, 3000000, 100));
  ASSERT_EQ(0, VTCompressionSessionPrepareToEncodeFrames(s));
  control::SessionInfo info = control::sessionInfo(s);
  EXPECT_EQ("kVTProfileLevel_H264_Main_AutoLevel", info.profileLevel);
  EXPECT_EQ(true, info.realTime);
  EXPECT_EQ(false, info.allowFrameReordering);
  EXPECT_EQ(30, info.expectedFrameRate);
  EXPECT_EQ(3000000, info.averageBitRate);
  // The encoder's own rate and maximum rate both take the average bit rate, and its buffer is
  // given a positive size.
  EXPECT_EQ(3000000, info.encoderBitRate);
  EXPECT_EQ(3000000, info.encoderMaxBitRate);
  EXPECT_GT(info.encoderBufferBits, 0);
  EXPECT_EQ(100, info.encoderKeyInt);
  EXPECT_TRUE(info.prepared);
  // Live: the bit rate only.
  int32_t rate = 5000000;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &rate);
  EXPECT_EQ(0, VTSessionSetProperty(s, kVTCompressionPropertyKey_AverageBitRate, n));
  // A live change shows at once in the session's average bit rate, but the encoder's rate and
  // maximum change only once the next frame has been encoded.
  EXPECT_EQ(5000000, control::sessionInfo(s).averageBitRate);
  IOSurfaceRef surface = control::createSurface(320, 240);
  ASSERT_EQ(0, enctest::encodeSurface(s, surface, 1, false, nullptr));
  CFRelease(surface);
  EXPECT_EQ(5000000, control::sessionInfo(s).encoderBitRate);
  EXPECT_EQ(5000000, control::sessionInfo(s).encoderMaxBitRate);
  // After preparation the key-frame interval is refused as unsupported, while the bit rate was
  // accepted.
  EXPECT_EQ(kVTPropertyNotSupportedErr, VTSessionSetProperty(s, kVTCompressionPropertyKey_MaxKeyFrameInterval, n));
  CFRelease(n);
  CFRelease(s);
}

// Sliced threads by pixel rate, never more than the cores the calling
// thread may run on.
TEST_F(Session, ThreadsFollowThePixelRateAndTheCoresAvailable) {
  // Expected counts are capped by the cores in the calling thread's affinity mask, read here
  // before it is changed.
  cpu_set_t all;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof all, &all));
  const int cores = CPU_COUNT(&all);
  struct Case {
    int w, h, fps, threads;
  } cases[] = {{1920, 1080, 50, 2}, {2560, 1440, 50, 4}, {3840, 2160, 30, 5}, {640, 480, 30, 1}};
  // Returns -1 when creation, configuration or preparation fails, so a failure shows as a count
  // mismatch.
  auto threadsOf = [&](const Case &c) {
    VTCompressionSessionRef s = enctest::makeSession(&rec, c.w, c.h);
    if (s == nullptr) return -1;
    int threads = -1;
    if (enctest::configure(s, c.fps, 4000000) == 0 && VTCompressionSessionPrepareToEncodeFrames(s) == 0)
      threads = control::sessionInfo(s).encoderThreads;
    CFRelease(s);
    return threads;
  };
  for (const Case &c : cases) EXPECT_EQ(std::min(c.threads, cores), threadsOf(c)) << c.w << "x" << c.h << "@" << c.fps;
  // On one core, one thread whatever the rate.
  cpu_set_t one;
  // Builds a mask holding only the first core the thread may currently use.
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &all)) {
      CPU_SET(i, &one);
      break;
    }
  ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  EXPECT_EQ(1, threadsOf(cases[2]));
  // The full mask is restored before going on, or the remaining check would still run on one core.
  ASSERT_EQ(0, sched_setaffinity(0, sizeof all, &all));
  // Set by hand, the count stands (x264 allows a slice per four rows of
  // macroblocks at most).
  control::setEncoderThreads(4);
  EXPECT_EQ(4, threadsOf(cases[3]));
}

TEST_F(Session, RefusedPropertyValues) {
  VTCompressionSessionRef s = enctest::makeSession(&rec, 320, 240);
  // 999 is a positive rate that is still refused as too low.
  int32_t negative = -5, small = 999, zero = 0;
  CFNumberRef neg = CFNumberCreate(nullptr, kCFNumberSInt32Type, &negative);
  CFNumberRef low = CFNumberCreate(nullptr, kCFNumberSInt32Type, &small);
  CFNumberRef zer = CFNumberCreate(nullptr, kCFNumberSInt32Type, &zero);
  CFStringRef other = CFSTR("SomethingElse");
  struct Case {
    CFStringRef key;
    CFTypeRef value;
    OSStatus status;
  } cases[] = {
      {kVTCompressionPropertyKey_AverageBitRate, neg, kVTParameterErr},
      {kVTCompressionPropertyKey_AverageBitRate, low, kVTParameterErr},
      {kVTCompressionPropertyKey_AverageBitRate, kCFBooleanTrue, kVTParameterErr},
      {kVTCompressionPropertyKey_AverageBitRate, nullptr, kVTParameterErr},
      {kVTCompressionPropertyKey_MaxKeyFrameInterval, neg, kVTParameterErr},
      {kVTCompressionPropertyKey_RealTime, zer, kVTParameterErr},
      {kVTCompressionPropertyKey_ProfileLevel, other, kVTPropertyNotSupportedErr},
      {kVTCompressionPropertyKey_ProfileLevel, zer, kVTParameterErr},
      {kVTCompressionPropertyKey_YCbCrMatrix, other, kVTPropertyNotSupportedErr},
      {other, kCFBooleanTrue, kVTPropertyNotSupportedErr},
      {kVTCompressionPropertyKey_ExpectedFrameRate, zer, 0},  // "not known"
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.status, VTSessionSetProperty(s, c.key, c.value)) << macplatform::control::sessionInfo(s).width;
  }
  // A null session and an object that is not a session both give the invalid-session status.
  EXPECT_EQ(kVTInvalidSessionErr, VTSessionSetProperty(nullptr, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue));
  EXPECT_EQ(kVTInvalidSessionErr, VTSessionSetProperty(reinterpret_cast<VTSessionRef>(other),
                                                       kVTCompressionPropertyKey_RealTime, kCFBooleanTrue));
  CFRelease(neg);
  CFRelease(low);
  CFRelease(zer);
  CFRelease(s);
}

// An HEVC session refuses the H.264 profile level, and configure returns that same refusal.
TEST_F(Session, HevcSessionRefusesTheH264ProfileLevel) {
  VTCompressionSessionRef s = enctest::makeSession(&rec, 320, 240, kCMVideoCodecType_HEVC);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(kVTPropertyNotSupportedErr,
            VTSessionSetProperty(s, kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_H264_Main_AutoLevel));
  EXPECT_EQ(kVTPropertyNotSupportedErr, enctest::configure(s, 30, 1000000));
  CFRelease(s);
}

TEST_F(Session, InjectedFailuresReturnTheirStatus) {
  VTCompressionSessionRef s = enctest::makeSession(&rec, 64, 64);
  // One key, or every key.
  control::failCall("VTSessionSetProperty:kVTCompressionPropertyKey_AverageBitRate", -101, 1);
  EXPECT_EQ(-101, enctest::configure(s, 30, 1000000));
  // configure stopped at the failed bit rate, so no average bit rate was recorded.
  EXPECT_FALSE(control::sessionInfo(s).averageBitRate.has_value());
  control::failCall("VTSessionSetProperty", -102, 1);
  // The plain injected failure is used up by this direct call, so the configure after it succeeds.
  EXPECT_EQ(-102, VTSessionSetProperty(s, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue));
  ASSERT_EQ(0, enctest::configure(s, 30, 1000000));
  control::failCall("VTCompressionSessionPrepareToEncodeFrames", -103, 1);
  EXPECT_EQ(-103, VTCompressionSessionPrepareToEncodeFrames(s));
  // A failed preparation leaves the session unprepared, and the retry succeeds.
  EXPECT_FALSE(control::sessionInfo(s).prepared);
  ASSERT_EQ(0, VTCompressionSessionPrepareToEncodeFrames(s));

  IOSurfaceRef surface = control::createSurface(64, 64);
  control::failCall("VTCompressionSessionEncodeFrame", -104, 1);
  EXPECT_EQ(-104, enctest::encodeSurface(s, surface, 1, false, nullptr));
  // encodeSurface wraps the surface in a pixel buffer first, so a failure there also returns its
  // status without submitting a frame.
  control::failCall("CVPixelBufferCreateWithIOSurface", -105, 1);
  EXPECT_EQ(-105, enctest::encodeSurface(s, surface, 2, false, nullptr));
  // Failed submissions get no callback; the next one does.
  EXPECT_EQ(0, enctest::encodeSurface(s, surface, 3, false, nullptr));
  ASSERT_EQ(1u, rec.count());
  EXPECT_EQ(3, rec.outputs()[0].pts.value);
  // Only the one accepted submission is counted.
  EXPECT_EQ(1u, control::sessionInfo(s).framesSubmitted);
  CFRelease(surface);
  CFRelease(s);
}

TEST_F(Session, RefusedSubmissions) {
  VTCompressionSessionRef s = enctest::makeSession(&rec, 64, 64);
  IOSurfaceRef wrongSize = control::createSurface(64, 48);
  // A 64x48 surface does not fit a 64x64 session, and neither a null image buffer nor a surface
  // passed as one is accepted.
  EXPECT_EQ(kVTParameterErr, enctest::encodeSurface(s, wrongSize, 1, false, nullptr));
  EXPECT_EQ(kVTParameterErr,
            VTCompressionSessionEncodeFrame(s, nullptr, CMTimeMake(1, 1), kCMTimeInvalid, nullptr, nullptr, nullptr));
  EXPECT_EQ(kVTParameterErr,
            VTCompressionSessionEncodeFrame(s, reinterpret_cast<CVImageBufferRef>(wrongSize), CMTimeMake(1, 1),
                                            kCMTimeInvalid, nullptr, nullptr, nullptr));
  // Calls on a null session give the invalid-session status, and invalidating null returns without
  // effect.
  EXPECT_EQ(kVTInvalidSessionErr, enctest::encodeSurface(nullptr, wrongSize, 1, false, nullptr));
  EXPECT_EQ(kVTInvalidSessionErr, VTCompressionSessionCompleteFrames(nullptr, kCMTimeInvalid));
  EXPECT_EQ(kVTInvalidSessionErr, VTCompressionSessionPrepareToEncodeFrames(nullptr));
  VTCompressionSessionInvalidate(nullptr);
  // None of the refused calls led to a callback.
  EXPECT_EQ(0u, rec.count());
  CFRelease(wrongSize);
  CFRelease(s);
}

// Submitted from a test thread, without waiting in between.
TEST_F(Session, OneCallbackPerSubmissionOffTheSubmittingThread) {
  VTCompressionSessionRef s = enctest::makeSession(&rec, 96, 64);
  ASSERT_EQ(0, enctest::configure(s, 30, 500000));
  ASSERT_EQ(0, VTCompressionSessionPrepareToEncodeFrames(s));
  // Rows are padded 32 bytes past 96 pixels of 4 bytes.
  IOSurfaceRef surface = control::createSurface(96, 64, 96 * 4 + 32);
  constexpr int kFrames = 24;
  for (int i = 0; i < kFrames; ++i) {
    // Each refcon is the frame index plus one, so none is null and each callback can be matched to
    // its frame; frame 5 is forced to be a key frame.
    ASSERT_EQ(0,
              enctest::encodeSurface(s, surface, 1000 + i, i == 5, reinterpret_cast<void *>(uintptr_t(i + 1)), false));
  }
  EXPECT_EQ(true, control::sessionInfo(s).lastForceKeyFrame.has_value());
  ASSERT_EQ(0, VTCompressionSessionCompleteFrames(s, kCMTimeInvalid));
  // CompleteFrames returned: every frame has called back.
  const auto outs = rec.outputs();
  // Exactly one callback per submission, in submission order.
  ASSERT_EQ(size_t(kFrames), outs.size());
  for (int i = 0; i < kFrames; ++i) {
    const auto &o = outs[size_t(i)];
    EXPECT_EQ(reinterpret_cast<void *>(uintptr_t(i + 1)), o.refcon) << i;
    // No callback runs on the submitting thread.
    EXPECT_NE(std::this_thread::get_id(), o.thread);
    if (o.hasSample) {
      EXPECT_EQ(0, o.status);
      EXPECT_EQ(1000 + i, o.pts.value);
      // Timestamps come back over a nanosecond timescale with the submitted value, and each sample
      // carries one attachment dictionary.
      EXPECT_EQ(1000000000, o.pts.timescale);
      EXPECT_EQ(1, o.attachmentCount);
    } else {
      // Real-time mode may drop a frame that fell behind, never a forced one.
      EXPECT_TRUE(o.flags & kVTEncodeInfo_FrameDropped);
      EXPECT_NE(5, i);
    }
  }
  const auto info = control::sessionInfo(s);
  EXPECT_EQ(uint64_t(kFrames), info.framesSubmitted);
  // Each submitted frame is counted either as emitted or as dropped.
  EXPECT_EQ(uint64_t(kFrames), info.framesEmitted + info.framesDropped);
  CFRelease(surface);
  CFRelease(s);
}

TEST_F(Session, AfterInvalidateNothingCallsBack) {
  VTCompressionSessionRef s = enctest::makeSession(&rec, 64, 64);
  IOSurfaceRef surface = control::createSurface(64, 64);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(0, enctest::encodeSurface(s, surface, i, false, nullptr, false));
  VTCompressionSessionInvalidate(s);
  // Every frame queued before the invalidation has had its one callback.
  EXPECT_EQ(6u, rec.count());
  // After invalidation, submitting, completing and setting a property all give the invalid-session
  // status.
  EXPECT_EQ(kVTInvalidSessionErr, enctest::encodeSurface(s, surface, 7, false, nullptr, false));
  EXPECT_EQ(kVTInvalidSessionErr, VTCompressionSessionCompleteFrames(s, kCMTimeInvalid));
  EXPECT_EQ(kVTInvalidSessionErr, VTSessionSetProperty(s, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue));
  VTCompressionSessionInvalidate(s);  // again: harmless
  // The first invalidation ended the encoder thread: nothing is left to
  // call back later.
  EXPECT_EQ(6u, rec.count());
  // The session object is still alive, and reported invalidated, until the test's release below.
  EXPECT_TRUE(control::sessionInfo(s).invalidated);
  CFRelease(surface);
  CFRelease(s);
}

TEST_F(Session, ReleaseWithFramesQueuedCallsEachBackOnce) {
  VTCompressionSessionRef s = enctest::makeSession(&rec, 64, 64);
  IOSurfaceRef surface = control::createSurface(64, 64);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, enctest::encodeSurface(s, surface, i, false, nullptr, false));
  // Releasing the last reference delivers one callback for each of the five queued frames before
  // the release returns.
  CFRelease(s);
  EXPECT_EQ(5u, rec.count());
  CFRelease(surface);
}

// The session's last reference may go inside its own callback.
TEST_F(Session, LastReleaseInsideTheCallbackIsSafe) {
  // Atomics, because the callback runs on the encoder thread while the test thread reads and
  // writes them.
  struct Ctx {
    std::atomic<VTCompressionSessionRef> session{nullptr};
    std::atomic<int> calls{0};
  } ctx;
  auto cb = [](void *c, void *, OSStatus, VTEncodeInfoFlags, CMSampleBufferRef) {
    auto *x = static_cast<Ctx *>(c);
    // Only the first call releases, and exchange hands over the reference just once, so the
    // session's last release happens on the encoder thread inside its own callback.
    if (x->calls++ == 0) CFRelease(x->session.exchange(nullptr));
  };
  VTCompressionSessionRef s = nullptr;
  ASSERT_EQ(
      0, VTCompressionSessionCreate(nullptr, 64, 64, kCMVideoCodecType_H264, nullptr, nullptr, nullptr, cb, &ctx, &s));
  ctx.session = s;
  IOSurfaceRef surface = control::createSurface(64, 64);
  ASSERT_EQ(0, enctest::encodeSurface(s, surface, 1, false, nullptr, false));
  // Bounded waits, generous for a loaded machine under a sanitizer; they end
  // as soon as the condition holds.
  macshim_test::eventually([] { return control::liveObjects("VTCompressionSession") == 0; }, std::chrono::seconds(10));
  // Exactly one callback for the one submitted frame.
  EXPECT_EQ(1, ctx.calls.load());
  CFRelease(surface);
  // The detached encoder thread finishes on its own and then frees the
  // session's last objects: wait for that here, or the next test would see
  // them as its own leak.
  macshim_test::eventually([] { return control::liveObjects("CMFormatDescription") == 0; }, std::chrono::seconds(10));
  EXPECT_EQ(0u, control::liveObjects("CMFormatDescription"));
}

// A real-time session drops a frame that three newer ones wait behind, never
// a forced key frame, and drops nothing once the control switch says so. The
// first callback holds the encoder thread until the backlog is in place, so
// the outcome does not depend on the machine's speed.
TEST_F(Session, LateFramesAreDroppedUnlessSwitchedOff) {
  // Frame 0's callback is held while frames 1 to 5 queue: frame 1 then has 2, 3 and 4 behind it
  // and frame 2 has 3, 4 and 5, so exactly those two qualify; frame 3 has only two newer. Forcing
  // frame 1 leaves frame 2 alone.
  struct Case {
    const char *what;
    bool drops;
    int forced;                // frame index submitted with ForceKeyFrame, or -1
    std::vector<int> dropped;  // frames expected to come back dropped
  } cases[] = {
      {"default policy", true, -1, {1, 2}},
      {"forced frame kept", true, 1, {2}},
      {"switched off", false, -1, {}},
  };
  for (const Case &c : cases) {
    // The drop policy is set before each session is created.
    control::setEncoderDropsLateFrames(c.drops);
    struct Gate {
      std::mutex m;
      std::condition_variable cv;
      bool entered = false, open = false;
      std::vector<std::pair<int, bool>> calls;  // frame index, had a sample
    } gate;
    // Records each frame index with whether a sample came, checks the dropped flag matches a
    // missing sample, and on the first call signals entry and then blocks, for at most 20 seconds,
    // until the gate is opened.
    auto cb = [](void *g, void *refcon, OSStatus, VTEncodeInfoFlags flags, CMSampleBufferRef sample) {
      auto *x = static_cast<Gate *>(g);
      std::unique_lock<std::mutex> lock(x->m);
      x->calls.emplace_back(int(reinterpret_cast<uintptr_t>(refcon)), sample != nullptr);
      EXPECT_EQ(sample == nullptr, (flags & kVTEncodeInfo_FrameDropped) != 0);
      if (!x->entered) {
        x->entered = true;
        x->cv.notify_all();
        x->cv.wait_for(lock, std::chrono::seconds(20), [&] { return x->open; });
      }
    };
    VTCompressionSessionRef s = nullptr;
    ASSERT_EQ(0, VTCompressionSessionCreate(nullptr, 64, 64, kCMVideoCodecType_H264, nullptr, nullptr, nullptr, cb,
                                            &gate, &s));
    EXPECT_EQ(0, enctest::configure(s, 30, 500000));
    IOSurfaceRef surface = control::createSurface(64, 64);
    // Frame 0 is submitted with a null refcon, which the callback records as index 0.
    EXPECT_EQ(0, enctest::encodeSurface(s, surface, 0, false, nullptr, false));
    {
      std::unique_lock<std::mutex> lock(gate.m);
      // The other frames are submitted only once the encoder thread is inside frame 0's callback,
      // so all of them queue behind it.
      EXPECT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate.entered; })) << c.what;
    }
    constexpr int kFrames = 6;
    for (int i = 1; i < kFrames; ++i)
      EXPECT_EQ(0, enctest::encodeSurface(s, surface, i, i == c.forced, reinterpret_cast<void *>(uintptr_t(i)), false));
    {
      // Opening the gate releases frame 0's callback and lets the encoder work through the
      // backlog.
      std::lock_guard<std::mutex> lock(gate.m);
      gate.open = true;
      gate.cv.notify_all();
    }
    // No ASSERT from here to the release: the session calls into `gate`.
    EXPECT_EQ(0, VTCompressionSessionCompleteFrames(s, kCMTimeInvalid));
    std::vector<int> dropped;
    {
      std::lock_guard<std::mutex> lock(gate.m);
      EXPECT_EQ(size_t(kFrames), gate.calls.size()) << c.what;
      // The loop is bounded by the calls recorded as well, so a short count cannot index past the
      // vector.
      for (int i = 0; i < kFrames && size_t(i) < gate.calls.size(); ++i) {
        EXPECT_EQ(i, gate.calls[size_t(i)].first) << c.what;
        if (!gate.calls[size_t(i)].second) dropped.push_back(i);
      }
    }
    EXPECT_EQ(c.dropped, dropped) << c.what;
    // The session's dropped count matches the frames that came back without a sample.
    EXPECT_EQ(uint64_t(c.dropped.size()), control::sessionInfo(s).framesDropped) << c.what;
    CFRelease(surface);
    CFRelease(s);
  }
}

}  // namespace
