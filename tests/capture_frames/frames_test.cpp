// Frame retrieval and unlock: raw and encoded ticks, the hand-out protocol
// and the failures of each step.
#include "Sanitizers.h"
#include "CaptureFixture.h"

#include "H264Check.h"
#include "CaptureEncoder.h"

#include <CoreGraphics/CGDirectDisplay.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

using namespace capture_test;

namespace {

TEST(CaptureFramesFreshProcess, ReadsBeforeAnyStream) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = 0;
        Frame f;
        std::string out = printedBy([&] { f = readFrame(0, kFrameTypeRaw); });
        const std::string states = " [Line <n>] ERROR: We haven't states. CaptureDisplayStreamCreate didn't called?.\n";
        // GetFrame's message, then UnlockFrame's (-1 comes before the NULL test).
        if (maskLines(out) != kGetFrameSig + states + kUnlockSig + states) failures |= 1;
        if (f.returned || f.length != 0 || f.presentationTime != 0 || f.inputProcessed) failures |= 2;
        if (f.unlockResult != -1) failures |= 4;
        if (failures) fprintf(stderr, "failures 0x%x\n%s", failures, out.c_str());
        exit(failures);
      },
      testing::ExitedWithCode(0), "");
}

// A small display with a drawn picture and a raw record of it.
class CaptureFrames : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    display_ = control::addDisplay(kW, kH);
    ASSERT_NE(display_, 0u);
    drawPattern(0);
  }
  void drawPattern(int seed) {
    for (int y = 0; y < kH; y += 8) {
      for (int x = 0; x < kW; x += 8) {
        control::fillRect(display_, x, y, 8, 8,
                          control::bgra((uint8_t)(x * 3 + seed), (uint8_t)(y * 5), (uint8_t)((x ^ y) + seed * 7)));
      }
    }
  }
  std::vector<uint8_t> displayPixels() { return control::readDisplay(display_); }
  // Starts stream 0 and returns its raw buffer held by the calling thread.
  Byte *holdRawFrame() {
    if (!readFrameStarting(0, kFrameTypeRaw).returned) return nullptr;
    int32_t length;
    int64_t pts;
    int32_t mx, my;
    bool processed;
    return CaptureDisplayStreamGetFrame(0, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, false);
  }
  control::StreamInfo info(CaptureState *state) {
    control::StreamInfo i{};
    control::streamInfo(state->stream, &i);
    return i;
  }

  static constexpr int kW = 96, kH = 64;
  CGDirectDisplayID display_ = 0;
};

TEST_F(CaptureFrames, UnlockFrameResultsOnceAStreamExists) {
  CaptureState *state = createRaw(display_, kW, kH);
  Frame first = readFrameStarting(0, kFrameTypeRaw);
  ASSERT_TRUE(first.returned);
  int32_t length = 0, mx, my;
  int64_t pts;
  bool processed;
  Byte *held = CaptureDisplayStreamGetFrame(0, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, false);
  ASSERT_EQ(held, state->rawBuffer);
  Byte foreign[4];
  std::string out = printedBy([&] {
    EXPECT_EQ(CaptureDisplayStreamUnlockFrame(0, nullptr), -2);
    EXPECT_EQ(CaptureDisplayStreamUnlockFrame(0, foreign), 0);
    // Handles that name no record.
    EXPECT_EQ(CaptureDisplayStreamUnlockFrame(1, held), -1);
    EXPECT_EQ(CaptureDisplayStreamUnlockFrame(-1, held), -1);
    EXPECT_EQ(CaptureDisplayStreamGetFrame(1, kFrameTypeRaw, &length, &pts, &mx, &my, &processed, false), nullptr);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(length, 0);
  EXPECT_FALSE(processed);
  // Still held: the foreign pointer released nothing.
  EXPECT_EQ(pthread_mutex_trylock(&state->BufferLock), EBUSY);
  EXPECT_EQ(CaptureDisplayStreamUnlockFrame(0, held), 0);
  // An encoded stream's buffer of a raw record was never handed out.
  out = printedBy([&] { EXPECT_EQ(CaptureDisplayStreamUnlockFrame(0, state->encodedBuffer), -1); });
  EXPECT_EQ(maskLines(out), errorLinePattern(kUnlockSig, "unlock encoded buffer failed.", EPERM));
}

TEST_F(CaptureFrames, FirstRawReadStartsWaitsAndCopiesTheDisplay) {
  CaptureState *state = createRaw(display_, kW, kH);
  Frame f = readFrameStarting(0, kFrameTypeRaw);
  ASSERT_TRUE(f.returned);
  EXPECT_EQ(f.length, kW * 4 * kH);
  EXPECT_EQ(f.bytes, displayPixels());
  EXPECT_EQ(f.presentationTime, 0);
  EXPECT_TRUE(f.inputProcessed);
  EXPECT_EQ(f.mouseX, 0);
  EXPECT_EQ(f.mouseY, 0);
  EXPECT_EQ(f.unlockResult, 0);
  EXPECT_EQ(info(state).starts, 1u);

  // Later reads neither start nor wait, and see what was drawn since.
  drawPattern(3);
  control::stepStream(state->stream);
  control::waitForStream(state->stream);
  const uint64_t waits = control::callCount("semaphore_timedwait");
  for (int i = 0; i < 3; ++i) {
    Frame later = readFrame(0, kFrameTypeRaw);
    ASSERT_TRUE(later.returned);
    EXPECT_EQ(later.bytes, displayPixels());
  }
  EXPECT_EQ(control::callCount("semaphore_timedwait"), waits);
  EXPECT_EQ(info(state).starts, 1u);

  // Idle for more than 10 s: the next frame stops the stream, the next read
  // starts it once and waits again.
  control::advanceUptime(10'000'000'001ULL);
  drawPattern(5);
  control::stepStream(state->stream);
  control::waitForStream(state->stream);
  control::waitForStream(state->stream);
  ASSERT_FALSE(state->streamRunning.load());
  Frame restarted = readFrameStarting(0, kFrameTypeRaw);
  EXPECT_TRUE(restarted.returned);
  EXPECT_EQ(restarted.bytes, displayPixels());
  EXPECT_EQ(info(state).starts, 2u);
  EXPECT_EQ(control::callCount("semaphore_timedwait"), waits + 1);
}

// A raw read copies only what changed since the previous one: whatever
// the frames in between changed (a few rectangles, more than the record
// keeps apart, frames the stream delivered without a read, a frame drawn
// over the whole display), each read equals the display.
TEST_F(CaptureFrames, RawReadsAfterChangesEqualTheDisplay) {
  CaptureState *state = createRaw(display_, kW, kH);
  ASSERT_TRUE(readFrameStarting(0, kFrameTypeRaw).returned);
  struct Case {
    const char *what;
    int frames, rectsPerFrame;
  } cases[] = {{"one small change", 1, 1},
               {"three frames of a few", 3, 4},
               {"more rectangles than kept apart", 20, 2},
               {"the whole display", 1, 0}};
  uint8_t shade = 1;
  for (const auto &c : cases) {
    for (int f = 0; f < c.frames; ++f) {
      if (c.rectsPerFrame == 0) drawPattern(shade);
      for (int r = 0; r < c.rectsPerFrame; ++r, shade = uint8_t(shade + 13))
        control::fillRect(display_, (r * 29 + f * 7) % (kW - 3), (r * 17 + f * 5) % (kH - 3), 3, 2,
                          control::bgra(shade, uint8_t(255 - shade), 7));
      control::stepStream(state->stream);
      control::waitForStream(state->stream);
    }
    Frame got = readFrame(0, kFrameTypeRaw);
    ASSERT_TRUE(got.returned) << c.what;
    EXPECT_EQ(got.bytes, displayPixels()) << c.what;
  }
}

// The rectangles of the frames one read takes together may repeat, nest
// or overlap, in any order: the read has the latest frame in each of them
// and the earlier picture everywhere else.
TEST_F(CaptureFrames, RepeatedAndNestedRectanglesAreEachCopied) {
  CaptureState *state = createRaw(display_, kW, kH);
  ASSERT_TRUE(readFrameStarting(0, kFrameTypeRaw).returned);
  auto surfaceOf = [](uint8_t shade) {
    IOSurfaceRef s = control::createSurface(kW, kH);
    IOSurfaceLock(s, 0, nullptr);
    auto *base = (uint8_t *)IOSurfaceGetBaseAddress(s);
    for (size_t y = 0; y < kH; ++y)
      for (size_t x = 0; x < kW * 4; ++x) base[y * IOSurfaceGetBytesPerRow(s) + x] = (uint8_t)(x + y * 3 + shade * 41);
    IOSurfaceUnlock(s, 0, nullptr);
    return s;
  };
  const CGRect big{{10, 8}, {40, 30}}, inner{{20, 12}, {8, 6}}, beside{{40, 30}, {30, 20}};
  struct Case {
    const char *what;
    std::vector<std::vector<CGRect>> frames;  // the dirty rectangles of each
  } cases[] = {{"a rectangle inside an earlier one", {{big}, {inner}}},
               {"a rectangle around an earlier one", {{inner}, {big}}},
               {"the same rectangle twice", {{big}, {big}}},
               {"overlapping rectangles", {{big, beside}}},
               {"nested in one frame", {{inner, big, inner}}}};
  // Later than the frame the start delivered, so that each adds its
  // rectangles to what the copy lacks.
  uint64_t shown = clock_gettime_nsec_np(CLOCK_UPTIME_RAW) + 1000000000;
  IOSurfaceRef first = surfaceOf(0);
  deliver(state, kCGDisplayStreamFrameStatusFrameComplete, first, wholeFrame(state), true, ++shown);
  CFRelease(first);
  std::vector<uint8_t> before = readFrame(0, kFrameTypeRaw).bytes;
  ASSERT_EQ(before.size(), size_t(kW * kH * 4));
  uint8_t shade = 1;
  for (const auto &c : cases) {
    std::vector<uint8_t> latest;
    std::vector<CGRect> all;
    for (const auto &rects : c.frames) {
      IOSurfaceRef s = surfaceOf(shade++);
      IOSurfaceLock(s, kIOSurfaceLockReadOnly, nullptr);
      latest.assign((uint8_t *)IOSurfaceGetBaseAddress(s),
                    (uint8_t *)IOSurfaceGetBaseAddress(s) + IOSurfaceGetBytesPerRow(s) * kH);
      IOSurfaceUnlock(s, kIOSurfaceLockReadOnly, nullptr);
      deliver(state, kCGDisplayStreamFrameStatusFrameComplete, s, rects, true, ++shown);
      CFRelease(s);
      all.insert(all.end(), rects.begin(), rects.end());
    }
    const size_t stride = latest.size() / kH;
    std::vector<uint8_t> want = before;
    for (const CGRect &r : all)
      for (size_t y = size_t(r.origin.y); y < size_t(r.origin.y + r.size.height); ++y)
        memcpy(&want[y * kW * 4 + size_t(r.origin.x) * 4], &latest[y * stride + size_t(r.origin.x) * 4],
               size_t(r.size.width) * 4);
    Frame got = readFrame(0, kFrameTypeRaw);
    ASSERT_TRUE(got.returned) << c.what;
    EXPECT_EQ(got.bytes, want) << c.what;
    before = got.bytes;
  }
}

TEST_F(CaptureFrames, PaddedRowsArePacked) {
  CaptureState *state = createRaw(display_, kW, kH);
  ASSERT_TRUE(readFrameStarting(0, kFrameTypeRaw).returned);
  for (size_t stride : {size_t(kW * 4), size_t(kW * 4 + 4), size_t(kW * 4 + 64)}) {
    SCOPED_TRACE(stride);
    IOSurfaceRef surface = control::createSurface(kW, kH, stride);
    ASSERT_EQ(IOSurfaceGetBytesPerRow(surface), stride);
    IOSurfaceLock(surface, 0, nullptr);
    auto *base = (uint8_t *)IOSurfaceGetBaseAddress(surface);
    std::vector<uint8_t> packed;
    for (size_t y = 0; y < kH; ++y) {
      for (size_t x = 0; x < stride; ++x) {
        base[y * stride + x] = (uint8_t)(x < kW * 4 ? x * 7 + y : 0xEE);
        if (x < kW * 4) packed.push_back(base[y * stride + x]);
      }
    }
    IOSurfaceUnlock(surface, 0, nullptr);
    deliver(state, kCGDisplayStreamFrameStatusFrameComplete, surface, wholeFrame(state));
    Frame f = readFrame(0, kFrameTypeRaw);
    EXPECT_EQ(f.bytes, packed);
    CFRelease(surface);
  }
  // A surface too small for the frame is refused, with nothing held.
  IOSurfaceRef small = control::createSurface(kW / 2, kH / 2);
  deliver(state, kCGDisplayStreamFrameStatusFrameComplete, small, wholeFrame(state));
  Frame refused;
  std::string out = printedBy([&] { refused = readFrame(0, kFrameTypeRaw); });
  EXPECT_FALSE(refused.returned);
  EXPECT_NE(out.find("surface smaller than the frame"), std::string::npos);
  EXPECT_EQ(pthread_mutex_trylock(&state->BufferLock), 0);
  pthread_mutex_unlock(&state->BufferLock);
  CaptureDisplayStreamDestroy(0);
  CFRelease(small);
}

TEST_F(CaptureFrames, HeldRawBufferExcludesOtherReadersAndOtherUnlockers) {
  CaptureState *state = createRaw(display_, kW, kH);
  Byte *held = holdRawFrame();
  ASSERT_NE(held, nullptr);

  std::atomic<bool> secondReturned{false};
  std::atomic<pid_t> secondThread{0};
  int secondUnlock = 99;
  std::thread second([&] {
    secondThread = gettid();
    Frame f = readFrame(0, kFrameTypeRaw);
    secondReturned = f.returned;
    secondUnlock = f.unlockResult;
  });
  // A thread that does not hold the buffer cannot release it. (ThreadSanitizer
  // reports such an unlock as a fault of the caller, which it is, before
  // the mutex refuses it: the refusal is shown in the other builds.)
#if !defined(__SANITIZE_THREAD__)
  int foreignUnlock = 0;
  std::string out;
  std::thread other([&] { out = printedBy([&] { foreignUnlock = CaptureDisplayStreamUnlockFrame(0, held); }); });
  other.join();
  EXPECT_EQ(foreignUnlock, -1);
  EXPECT_EQ(maskLines(out), errorLinePattern(kUnlockSig, "unlock buffer failed.", EPERM));
#endif
  // Until the second read waits for the buffer (or, wrongly, returns).
  eventually([&] { return secondReturned.load() || (secondThread != 0 && macshim_test::threadSleeps(secondThread)); });
  EXPECT_FALSE(secondReturned.load());

  EXPECT_EQ(CaptureDisplayStreamUnlockFrame(0, held), 0);
  second.join();
  EXPECT_TRUE(secondReturned.load());
  EXPECT_EQ(secondUnlock, 0);
  // A second unlock fails and leaves the lock working.
#if !defined(__SANITIZE_THREAD__)
  std::string twice = printedBy([&] { EXPECT_EQ(CaptureDisplayStreamUnlockFrame(0, held), -1); });
  EXPECT_EQ(maskLines(twice), errorLinePattern(kUnlockSig, "unlock buffer failed.", EPERM));
#endif
  Frame again = readFrame(0, kFrameTypeRaw);
  EXPECT_TRUE(again.returned);
  EXPECT_EQ(again.unlockResult, 0);
  (void)state;
}

// A stream that delivers nothing holds a starting read for 1 s, then the
// read goes on with what there is (here: no frame at all).
TEST_F(CaptureFrames, FirstFrameWaitEndsAfterOneSecond) {
  CaptureState *state = createRaw(display_, kW, kH);
  ASSERT_NE(state, nullptr);
  std::atomic<bool> done{false};
  Frame f;
  std::thread reader([&] {
    f = readFrame(0, kFrameTypeRaw);
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return control::semaphoreWaiters(state->FrameReady) > 0; }));
  const bool ended = eventually([&] { return done.load(); }, std::chrono::milliseconds(4000));
  EXPECT_TRUE(ended) << "the first-frame wait is not bounded at 1 s";
  if (!ended) control::stepStream(state->stream);
  reader.join();
  EXPECT_FALSE(f.returned);
  EXPECT_TRUE(state->streamRunning.load());
}

// A surface that cannot be unlocked after the copy is reported, and the
// copy is handed out all the same.
TEST_F(CaptureFrames, SurfaceUnlockFailureStillHandsOutTheCopy) {
  CaptureState *state = createRaw(display_, kW, kH);
  ASSERT_TRUE(readFrameStarting(0, kFrameTypeRaw).returned);
  drawPattern(9);
  control::stepStream(state->stream);
  control::waitForStream(state->stream);
  control::failCall("IOSurfaceUnlock", kIOReturnNotLocked, 1);
  Frame f;
  std::string out = printedBy([&] { f = readFrame(0, kFrameTypeRaw); });
  EXPECT_EQ(maskLines(out), errorLinePattern(kGetFrameSig, "GetFrame: surface unlock failed.", kIOReturnNotLocked));
  ASSERT_TRUE(f.returned);
  EXPECT_TRUE(f.inputProcessed);
  EXPECT_TRUE(f.bytes == displayPixels());
  EXPECT_EQ(f.unlockResult, 0);
}

// A reader waiting for a held buffer holds up neither the frame handler nor
// a cursor change by the holder: the holder's change would otherwise wait
// for the handler, the handler for the reader, the reader for the holder.
TEST_F(CaptureFrames, ReaderWaitingForAHeldBufferHoldsUpNeitherHandlerNorHolder) {
  CaptureState *state = createRaw(display_, kW, kH);
  Byte *held = holdRawFrame();
  ASSERT_NE(held, nullptr);

  std::atomic<bool> readerReturned{false};
  std::thread reader([&] {
    Frame f = readFrame(0, kFrameTypeRaw);
    readerReturned = f.returned && f.unlockResult == 0;
  });
  // Gives the reader the chance to reach its wait (a lock it would hold
  // while waiting shows as busy); not a condition of the test.
  eventually(
      [&] {
        if (pthread_mutex_trylock(&state->FrameLock) != 0) return true;
        pthread_mutex_unlock(&state->FrameLock);
        return false;
      },
      std::chrono::milliseconds(200));

  drawPattern(1);
  ASSERT_TRUE(control::stepStream(state->stream));
  // Bounded: on failure the buffer is given back below, which frees them all.
  const bool handlerEnded = control::waitForStream(state->stream, 10000);
  EXPECT_TRUE(handlerEnded) << "the frame handler waited for the held buffer";
  std::atomic<int> changed{-1};
  std::thread holderChange([&] { changed = CaptureDisplayStreamSetParameters(0, 0, true); });
  const bool changeEnded = eventually([&] { return changed.load() != -1; }, std::chrono::seconds(10));
  EXPECT_TRUE(changeEnded) << "a cursor change by the holder waited for the reader";
  EXPECT_FALSE(readerReturned.load());

  EXPECT_EQ(CaptureDisplayStreamUnlockFrame(0, held), 0);
  holderChange.join();
  reader.join();
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(readerReturned.load());
}

TEST_F(CaptureFrames, InjectedFailuresPrintAndHoldNothing) {
  struct Case {
    const char *call;
    int32_t status;
    FrameType type;
    std::string expected;  // with the line masked
  } cases[] = {
      {"CGDisplayStreamStart", kCGErrorCannotComplete, kFrameTypeRaw,
       std::string(kGetFrameSig) + " [Line <n>] ERROR: failed to start the display stream: 1004.\n"},
      {"semaphore_timedwait", KERN_ABORTED, kFrameTypeRaw,
       errorLinePattern(kGetFrameSig, "GetFrame: FrameReady semaphore wait failed.", KERN_ABORTED)},
      {"IOSurfaceLock", kIOReturnError, kFrameTypeRaw,
       errorLinePattern(kGetFrameSig, "GetFrame: surface lock failed.", kIOReturnError)},
      {"CVPixelBufferCreateWithIOSurface", kCVReturnAllocationFailed, kFrameTypeEncoded,
       errorLinePattern(kGetFrameSig, "encoder pixel buffer create failed.", kCVReturnAllocationFailed)},
      {"VTCompressionSessionEncodeFrame", kVTVideoEncoderMalfunctionErr, kFrameTypeEncoded,
       errorLinePattern(kGetFrameSig, "GetFrame: EncodeFrame call failed.", kVTVideoEncoderMalfunctionErr)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    CaptureState *state = c.type == kFrameTypeEncoded ? createEncoded(display_, kW, kH) : createRaw(display_, kW, kH);
    ASSERT_NE(state, nullptr);
    const bool startStep = std::string(c.call) == "CGDisplayStreamStart";
    const bool waitStep = std::string(c.call) == "semaphore_timedwait";
    if (!startStep && !waitStep) {
      ASSERT_TRUE(readFrameStarting(0, kFrameTypeRaw).returned);
    }
    control::failCall(c.call, c.status, 1);
    Frame f;
    std::string out = printedBy([&] { f = readFrame(0, c.type); });
    EXPECT_EQ(maskLines(out), c.expected);
    EXPECT_FALSE(f.returned);
    EXPECT_EQ(f.length, 0);
    EXPECT_FALSE(f.inputProcessed);
    EXPECT_EQ(state->streamRunning.load(), !startStep);
    // Nothing is held: every lock of the call is free, and the surface is
    // pinned by the record alone.
    EXPECT_EQ(pthread_mutex_trylock(&state->stateLock), 0);
    pthread_mutex_unlock(&state->stateLock);
    EXPECT_EQ(pthread_mutex_trylock(&state->FrameLock), 0);
    pthread_mutex_unlock(&state->FrameLock);
    EXPECT_EQ(pthread_mutex_trylock(&state->BufferLock), 0);
    pthread_mutex_unlock(&state->BufferLock);
    if (state->latestSurface != nullptr) {
      EXPECT_EQ(IOSurfaceGetUseCount(state->latestSurface), 1);
    }
    // The following call works.
    if (waitStep) {
      control::stepStream(state->stream);
      control::waitForStream(state->stream);
    }
    Frame next = startStep ? readFrameStarting(0, kFrameTypeRaw) : readFrame(0, kFrameTypeRaw);
    EXPECT_TRUE(next.returned);
    CaptureDisplayStreamDestroy(0);
  }
}

// An encoded record of the small display.
class CaptureEncodedFrames : public CaptureFrames {
 protected:
  // Waits until the session has called back for every accepted frame.
  static void settle(CaptureState *state) {
    EXPECT_TRUE(eventually([&] {
      auto s = control::sessionInfo(state->compressionSession);
      return s.framesEmitted + s.framesDropped >= s.framesSubmitted;
    }));
  }
  // One more submission whose output is left pending: the output function
  // waits for EncodeLock, held here, until the read's final take has found
  // nothing. Needs nothing pending beforehand.
  static void leaveOutputPending(CaptureState *state, bool starting = false) {
    ASSERT_EQ(state->encodedLength.load(), 0);
    ASSERT_EQ(pthread_mutex_lock(&state->EncodeLock), 0);
    Frame f = starting ? readFrameStarting(0, kFrameTypeEncoded) : readFrame(0, kFrameTypeEncoded);
    EXPECT_FALSE(f.returned);
    EXPECT_TRUE(f.inputProcessed);
    ASSERT_EQ(pthread_mutex_unlock(&state->EncodeLock), 0);
    ASSERT_TRUE(eventually([&] { return state->encodedLength.load() > 0; }));
  }
  // Waits until every submission has called back and drops what is pending:
  // nothing pending and nothing in the encoder.
  static void drain(CaptureState *state) {
    settle(state);
    EXPECT_TRUE(eventually([&] {
      auto s = control::sessionInfo(state->compressionSession);
      return control::liveObjects("CMSampleBuffer") == 0 &&
             control::callCount("CMBlockBufferCopyDataBytes") >= s.framesEmitted;
    }));
    int32_t length = 0;
    int64_t pts = 0;
    EXPECT_EQ(CheckEncoderOutput(state, &length, &pts, true), nullptr);
    ASSERT_EQ(state->encodedLength.load(), 0);
  }
  // EncodeLock is free: another thread can take it.
  static bool encodeLockFree(CaptureState *state) {
    int rc = -1;
    std::thread([&] {
      rc = pthread_mutex_trylock(&state->EncodeLock);
      if (rc == 0) pthread_mutex_unlock(&state->EncodeLock);
    }).join();
    return rc == 0;
  }
};

// The header's promise: an encoded read without `length` submits its frame
// and hands nothing out, so nothing is left locked for a caller that was
// never told of a buffer, and the pending output goes to the next read.
TEST_F(CaptureEncodedFrames, ReadWithoutLengthSubmitsAndHandsNothingOut) {
  CaptureState *state = createEncoded(display_, kW, kH);
  ASSERT_NE(state, nullptr);
  leaveOutputPending(state, true);
  const int32_t pending = state->encodedLength.load();
  const uint64_t submitted = control::sessionInfo(state->compressionSession).framesSubmitted;
  bool processed = false;
  int64_t pts = -1;
  Byte *p = CaptureDisplayStreamGetFrame(0, kFrameTypeEncoded, nullptr, &pts, nullptr, nullptr, &processed, false);
  EXPECT_EQ(p, nullptr);
  // A buffer handed out after all is given back, or the rest would hang.
  if (p != nullptr) CaptureDisplayStreamUnlockFrame(0, p);
  EXPECT_TRUE(processed);
  EXPECT_EQ(pts, 0);
  EXPECT_EQ(control::sessionInfo(state->compressionSession).framesSubmitted, submitted + 1);
  EXPECT_TRUE(encodeLockFree(state));
  // The output function goes on delivering, and the next read gets it all.
  settle(state);
  EXPECT_TRUE(eventually([&] { return state->encodedLength.load() > pending; }));
  Frame next = readFrame(0, kFrameTypeEncoded);
  ASSERT_TRUE(next.returned);
  EXPECT_GT(next.length, pending);
  h264check::Decoder decoder;
  EXPECT_TRUE(decoder.decode(next.bytes));
}

// Every NULL return after the early take gives back what it took: the
// lock is free, the taken bytes are gone and the outputs read 0.
TEST_F(CaptureEncodedFrames, FailuresAfterTheEarlyTakeGiveItBack) {
  struct Case {
    const char *call;
    int32_t status;
    bool restart;  // the failing step is the first-frame wait of a restart
    std::string expected;
  } cases[] = {
      {"VTCompressionSessionEncodeFrame", kVTVideoEncoderMalfunctionErr, false,
       errorLinePattern(kGetFrameSig, "GetFrame: EncodeFrame call failed.", kVTVideoEncoderMalfunctionErr)},
      {"CVPixelBufferCreateWithIOSurface", kCVReturnAllocationFailed, false,
       errorLinePattern(kGetFrameSig, "encoder pixel buffer create failed.", kCVReturnAllocationFailed)},
      {"semaphore_timedwait", KERN_ABORTED, true,
       errorLinePattern(kGetFrameSig, "GetFrame: FrameReady semaphore wait failed.", KERN_ABORTED)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    CaptureState *state = createEncoded(display_, kW, kH);
    ASSERT_NE(state, nullptr);
    leaveOutputPending(state, true);
    if (c.restart) {
      control::advanceUptime(10'000'000'001ULL);
      ASSERT_TRUE(control::stepStream(state->stream));
      control::waitForStream(state->stream);
      control::waitForStream(state->stream);
      ASSERT_FALSE(state->streamRunning.load());
    }
    ASSERT_GT(state->encodedLength.load(), 0);
    control::failCall(c.call, c.status, 1);
    int32_t length = -1;
    int64_t pts = -1;
    bool processed = true;
    Byte *p = nullptr;
    std::string out = printedBy([&] {
      p = CaptureDisplayStreamGetFrame(0, kFrameTypeEncoded, &length, &pts, nullptr, nullptr, &processed, false);
    });
    EXPECT_EQ(maskLines(out), c.expected);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(pts, 0);
    EXPECT_FALSE(processed);
    EXPECT_EQ(state->encodedLength.load(), 0);
    if (!encodeLockFree(state)) {
      ADD_FAILURE() << "EncodeLock is still held by the failed read";
      pthread_mutex_unlock(&state->EncodeLock);
    }
    if (c.restart) control::stepStream(state->stream);
    settle(state);
    CaptureDisplayStreamDestroy(0);
  }
}

// The final take hands out output that arrived while the call submitted.
TEST_F(CaptureEncodedFrames, FinalTakeReturnsOutputThatArrivedDuringTheCall) {
  CaptureState *state = createEncoded(display_, kW, kH);
  ASSERT_NE(state, nullptr);
  readFrameStarting(0, kFrameTypeEncoded);
  drain(state);
  // The output of this read's frame is held back by EncodeLock...
  ASSERT_EQ(pthread_mutex_lock(&state->EncodeLock), 0);
  EXPECT_FALSE(readFrame(0, kFrameTypeEncoded).returned);
  // ... until the next read is past its early take and slowed in its
  // submission.
  const uint64_t submissions = control::callCount("VTCompressionSessionEncodeFrame");
  control::delayCall("VTCompressionSessionEncodeFrame", 500, 1);
  Frame f;
  std::thread reader([&] { f = readFrame(0, kFrameTypeEncoded); });
  const bool submitting =
      eventually([&] { return control::callCount("VTCompressionSessionEncodeFrame") > submissions; });
  ASSERT_EQ(pthread_mutex_unlock(&state->EncodeLock), 0);
  EXPECT_TRUE(submitting);
  EXPECT_TRUE(eventually([&] { return state->encodedLength.load() > 0; }));
  reader.join();
  EXPECT_TRUE(f.returned);
  EXPECT_GT(f.length, 0);
  EXPECT_GT(f.presentationTime, 0);
  EXPECT_TRUE(f.inputProcessed);
}

// Destroy has the session emit the frames still in it before the buffers
// go: the output function runs once for every submission.
TEST_F(CaptureEncodedFrames, DestroyCompletesTheFramesStillInTheEncoder) {
  const int w = 320, h = 180;
  const CGDirectDisplayID display = control::addDisplay(w, h, 2000, 0);
  control::setEncoderDropsLateFrames(false);
  bool pendingAtDestroy = false;
  for (int attempt = 0; attempt < 5 && !pendingAtDestroy; ++attempt) {
    CaptureState *state = createEncoded(display, w, h);
    ASSERT_NE(state, nullptr);
    const uint64_t copies = control::callCount("CMBlockBufferCopyDataBytes");
    readFrameStarting(0, kFrameTypeEncoded);
    for (int i = 0; i < 6; ++i) {
      control::fillRect(display, i * 20, 0, 20, h, control::bgra(200, (uint8_t)(i * 40), 30));
      control::stepStream(state->stream);
      control::waitForStream(state->stream);
      readFrame(0, kFrameTypeEncoded);
    }
    const uint64_t submitted = control::sessionInfo(state->compressionSession).framesSubmitted;
    pendingAtDestroy = control::callCount("CMBlockBufferCopyDataBytes") - copies < submitted;
    CaptureDisplayStreamDestroy(0);
    EXPECT_EQ(control::callCount("CMBlockBufferCopyDataBytes") - copies, submitted);
  }
  EXPECT_TRUE(pendingAtDestroy) << "the encoder was never behind at a destroy";
}

// SubmitLock is error-checking and its result is checked like every other
// lock's: a lock that fails ends the read with its message and releases
// nobody else's hold.
TEST_F(CaptureEncodedFrames, SubmitLockThatCannotBeTakenEndsTheRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = 0;
        CaptureState *state = createEncoded(display_, kW, kH);
        if (state == nullptr || !readFrameStarting(0, kFrameTypeEncoded).inputProcessed) exit(1);
        // A lock that would never be granted ends the process instead of the test.
        alarm(5);
        if (pthread_mutex_lock(&state->SubmitLock) != 0) exit(2);
        Frame f;
        std::string out = printedBy([&] { f = readFrame(0, kFrameTypeEncoded); });
        if (maskLines(out) != errorLinePattern(kGetFrameSig, "GetFrame: lock SubmitLock failed.", EDEADLK)) {
          failures |= 4;
        }
        if (f.returned || f.inputProcessed || f.length != 0) failures |= 8;
        // Still held by this thread: the failed read released nothing.
        if (pthread_mutex_unlock(&state->SubmitLock) != 0) failures |= 16;
        if (failures) fprintf(stderr, "failures 0x%x\n%s", failures, out.c_str());
        exit(failures);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(CaptureEncodedFrames, OutputComesOneReadLaterStampedWithTheSubmission) {
  CaptureState *state = createEncoded(display_, kW, kH);
  ASSERT_NE(state, nullptr);
  const uint64_t before = clock_gettime_nsec_np(CLOCK_REALTIME);
  Frame first = readFrameStarting(0, kFrameTypeEncoded);
  const uint64_t after = clock_gettime_nsec_np(CLOCK_REALTIME);
  EXPECT_TRUE(first.inputProcessed);
  if (!first.returned) {
    EXPECT_EQ(first.length, 0);
  }
  settle(state);
  Frame second = first.returned ? first : readFrame(0, kFrameTypeEncoded);
  ASSERT_TRUE(second.returned);
  EXPECT_TRUE(second.inputProcessed);
  EXPECT_GE(second.presentationTime, (int64_t)(before / 100));
  EXPECT_LE(second.presentationTime, (int64_t)(after / 100));
  // The first frame is a key frame with its parameter sets.
  auto nals = h264check::nalTypes(second.bytes);
  ASSERT_GE(nals.size(), 3u);
  EXPECT_EQ(nals[0], 7);
  EXPECT_EQ(nals[1], 8);
  EXPECT_EQ(control::sessionInfo(state->compressionSession).lastForceKeyFrame, std::optional<bool>(false));

  // force: what is pending is dropped, the frame submitted is a key frame.
  settle(state);
  const uint64_t emitted = control::sessionInfo(state->compressionSession).framesEmitted;
  Frame forced = readFrame(0, kFrameTypeEncoded, true);
  EXPECT_TRUE(forced.inputProcessed);
  EXPECT_EQ(control::sessionInfo(state->compressionSession).lastForceKeyFrame, std::optional<bool>(true));
  // Only the forced frame's own output can come back (when the encoder was
  // quick enough for the final take): the pending one was dropped.
  settle(state);
  EXPECT_EQ(control::sessionInfo(state->compressionSession).framesEmitted, emitted + 1);
  Frame key = forced.returned ? forced : readFrame(0, kFrameTypeEncoded);
  ASSERT_TRUE(key.returned);
  auto keyNals = h264check::nalTypes(key.bytes);
  ASSERT_GE(keyNals.size(), 3u);
  EXPECT_EQ(keyNals[0], 7);
  EXPECT_EQ(keyNals[1], 8);
  EXPECT_NE(std::find(keyNals.begin(), keyNals.end(), 5), keyNals.end());
  // The hand-out is valid H.264 from the start.
  h264check::Decoder decoder;
  EXPECT_TRUE(decoder.decode(second.bytes));
  EXPECT_TRUE(decoder.decode(key.bytes));
}

// Encoded ticks of a display filled with one grey after another, decoded
// as a receiver would decode them.
class CaptureEncodedGreys : public CaptureEncodedFrames {
 protected:
  struct HandOut {
    std::vector<uint8_t> bytes;
    bool keyFrame = false;
  };
  static constexpr uint8_t kGreys[] = {40, 80, 120, 160, 200, 240};
  static double luma(uint8_t grey) { return 16.0 + grey * 219.0 / 255.0; }
  // One tick: the display gets grey `tick`, the read submits it.
  HandOut tick(CGDirectDisplayID display, CaptureState *state, int tick) {
    const uint8_t g = kGreys[tick % 6];
    int32_t w = state->outputWidth, h = state->outputHeight;
    control::fillRect(display, 0, 0, w, h, control::bgra(g, g, g));
    Frame f;
    if (tick == 0) {
      f = readFrameStarting(0, kFrameTypeEncoded, true);
    } else {
      control::stepStream(state->stream);
      control::waitForStream(state->stream);
      f = readFrame(0, kFrameTypeEncoded);
    }
    EXPECT_TRUE(f.inputProcessed) << tick;
    // The next tick's early take finds this tick's output.
    settle(state);
    HandOut out;
    out.bytes = f.bytes;
    for (int type : h264check::nalTypes(f.bytes)) out.keyFrame = out.keyFrame || type == 5;
    return out;
  }
  // Decodes one hand-out; false when the decoder refuses it or a picture
  // shows a colour the display never had.
  static bool decodesToGreys(h264check::Decoder &decoder, const HandOut &h, int *pictures) {
    if (!decoder.decode(h.bytes)) return false;
    bool ok = true;
    while (auto picture = decoder.next()) {
      ++*pictures;
      double lo = 255, hi = 0;
      for (int y = 0; y < picture->height; ++y) {
        for (int x = 0; x < picture->width; ++x) {
          const double v = picture->data[0][(size_t)y * picture->linesize[0] + x];
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      }
      bool known = false;
      for (uint8_t g : kGreys) known = known || (std::abs(lo - luma(g)) <= 8 && std::abs(hi - luma(g)) <= 8);
      ok = ok && known;
    }
    return ok;
  }
};

TEST_F(CaptureEncodedGreys, LostAccessUnitIsFollowedByAKeyFrame) {
  const int w = 64, h = 64;
  const CGDirectDisplayID display = control::addDisplay(w, h, 2000, 0);
  CaptureState *state = createEncoded(display, w, h);
  ASSERT_NE(state, nullptr);
  control::setEncoderDropsLateFrames(false);
  std::vector<HandOut> handOuts;
  size_t lostAfter = 0;
  std::string printed = printedBy([&] {
    for (int t = 0; t < 30; ++t) {
      // The output of the frame submitted next is lost.
      if (t == 10) {
        control::failCall("CMBlockBufferCopyDataBytes", kCMBlockBufferBadPointerParameterErr, 1);
        lostAfter = handOuts.size();
      }
      HandOut out = tick(display, state, t);
      if (!out.bytes.empty()) handOuts.push_back(std::move(out));
    }
  });
  EXPECT_NE(printed.find("CMBlockBufferCopyDataBytes failed."), std::string::npos);
  ASSERT_GT(handOuts.size(), lostAfter + 5);
  // The first hand-outs after the loss bring a key frame, and from it on
  // every picture shows what the display showed.
  size_t key = lostAfter;
  while (key < handOuts.size() && !handOuts[key].keyFrame) ++key;
  EXPECT_LE(key, lostAfter + 2) << "no key frame soon after the lost access unit";
  h264check::Decoder decoder;
  int pictures = 0;
  for (size_t i = 0; i < handOuts.size(); ++i) {
    const bool whole = decodesToGreys(decoder, handOuts[i], &pictures);
    if (i < lostAfter || i >= key) {
      EXPECT_TRUE(whole) << "hand-out " << i << " of " << handOuts.size() << ", loss before " << lostAfter;
    }
  }
  EXPECT_GE(pictures, 20);
}

// At the smallest sizes the first key frame, with its parameter sets and the
// encoder's information message, is larger than a raw frame: the encoded
// buffer still holds it, and every hand-out decodes.
TEST_F(CaptureEncodedGreys, TinyPicturesDecodeFromTheFirstKeyFrame) {
  for (int size : {2, 3}) {
    SCOPED_TRACE(size);
    const CGDirectDisplayID display = control::addDisplay(size, size, 2000 + 100 * size, 0);
    CaptureState *state = createEncoded(display, size, size);
    ASSERT_NE(state, nullptr);
    std::vector<HandOut> handOuts;
    std::string out = printedBy([&] {
      for (int t = 0; t < 12; ++t) {
        HandOut h = tick(display, state, t);
        if (!h.bytes.empty()) handOuts.push_back(std::move(h));
      }
    });
    EXPECT_EQ(out.find("Size of buffer too small"), std::string::npos) << out;
    ASSERT_GE(handOuts.size(), 10u);
    EXPECT_TRUE(handOuts[0].keyFrame);
    h264check::Decoder decoder;
    int pictures = 0;
    for (size_t i = 0; i < handOuts.size(); ++i) EXPECT_TRUE(decodesToGreys(decoder, handOuts[i], &pictures)) << i;
    EXPECT_GE(pictures, 10);
    CaptureDisplayStreamDestroy(0);
  }
}

TEST_F(CaptureEncodedFrames, FrameTypeIsChosenPerRead) {
  CaptureState *raw = createRaw(display_, kW, kH);
  Frame f;
  std::string out;
  std::thread t([&] { out = printedBy([&] { f = readFrame(0, kFrameTypeEncoded); }); });
  ASSERT_TRUE(eventually([&] { return control::semaphoreWaiters(raw->FrameReady) > 0; }));
  control::stepStream(raw->stream);
  t.join();
  EXPECT_EQ(maskLines(out), std::string(kGetFrameSig) + " [Line <n>] ERROR: We haven't encode session.\n");
  EXPECT_FALSE(f.returned);
  EXPECT_FALSE(f.inputProcessed);
  EXPECT_TRUE(raw->streamRunning.load());

  createEncoded(display_, kW, kH);
  Frame rawOfEncoded = readFrameStarting(1, kFrameTypeRaw);
  ASSERT_TRUE(rawOfEncoded.returned);
  EXPECT_EQ(rawOfEncoded.bytes, displayPixels());
}

TEST_F(CaptureEncodedFrames, DestroyWithFramesInTheEncoderGivesEverySurfaceBack) {
  CaptureState *state = createEncoded(display_, kW, kH);
  readFrameStarting(0, kFrameTypeEncoded);
  for (int i = 0; i < 5; ++i) {
    drawPattern(i);
    control::stepStream(state->stream);
    control::waitForStream(state->stream);
    Frame f = readFrame(0, kFrameTypeEncoded);
    EXPECT_TRUE(f.inputProcessed);
  }
  // Frames still in the encoder reach the record before it is freed (the
  // sanitizer builds see any late write); every pinned surface comes back.
  CaptureDisplayStreamDestroy(0);
}

// 250 ticks at 50 per second of an animated display, decoded and compared
// with what was submitted.
TEST_F(CaptureEncodedFrames, CaptureLoopDecodesToTheDisplay) {
#ifdef MACSHIM_TEST_SANITIZED
  const int w = 320, h = 180;
#else
  const int w = 640, h = 360;
#endif
  const CGDirectDisplayID display = control::addDisplay(w, h, 2000, 0);
  CaptureState *state = createEncoded(display, w, h);
  ASSERT_NE(state, nullptr);
  h264check::Decoder decoder;
  // What each tick submitted, and the window of its presentation time.
  struct Tick {
    int64_t from, to;
    std::vector<uint8_t> source;
  };
  std::vector<Tick> ticks;
  std::vector<double> psnr;
  size_t lastMatched = 0, unmatched = 0;
  auto check = [&](const AVFrame &picture) {
    // A hand-out is stamped with its newest access unit; the decoder gives
    // each picture the stamp of the hand-out it came in.
    // A picture without a stamp shared its hand-out with a later one, and
    // is the next submission after the picture before it.
    if (picture.pts == AV_NOPTS_VALUE && lastMatched + 1 < ticks.size()) {
      psnr.push_back(h264check::lumaPsnr(picture, ticks[++lastMatched].source, w, h));
      return;
    }
    for (size_t i = 0; i < ticks.size(); ++i) {
      if (picture.pts >= ticks[i].from && picture.pts <= ticks[i].to) {
        psnr.push_back(h264check::lumaPsnr(picture, ticks[i].source, w, h));
        lastMatched = i;
        return;
      }
    }
    // Two access units in one hand-out share one stamp, which the parser
    // may put on either; such a picture is left out of the comparison.
    ++unmatched;
  };
  auto take = [&](const Frame &f) {
    if (!f.returned) return;
    ASSERT_TRUE(decoder.decode(f.bytes, f.presentationTime));
    while (auto picture = decoder.next()) check(*picture);
  };
  auto next = std::chrono::steady_clock::now();
  for (int tick = 0; tick < 250; ++tick) {
    // A moving block and a changing stripe.
    control::fillRect(display, (tick * 4) % (w - 40), 40, 40, 40, control::bgra(250, (uint8_t)(tick * 3), 20));
    control::fillRect(display, 0, h - 16, w, 16, control::bgra((uint8_t)tick, 128, (uint8_t)(255 - tick)));
    Tick t{(int64_t)(clock_gettime_nsec_np(CLOCK_REALTIME) / 100), 0, control::readDisplay(display)};
    Frame f;
    if (tick == 0) {
      f = readFrameStarting(0, kFrameTypeEncoded, true);
    } else {
      control::stepStream(state->stream);
      control::waitForStream(state->stream);
      f = readFrame(0, kFrameTypeEncoded, false);
    }
    t.to = (int64_t)(clock_gettime_nsec_np(CLOCK_REALTIME) / 100);
    EXPECT_TRUE(f.inputProcessed) << tick;
    ticks.push_back(std::move(t));
    take(f);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  settle(state);
  take(readFrame(0, kFrameTypeEncoded));
  decoder.flush();
  while (auto picture = decoder.next()) check(*picture);
  auto session = control::sessionInfo(state->compressionSession);
  // Every tick submitted (the final take too); every frame the encoder did
  // not drop for lateness was handed out, decoded and matched.
  EXPECT_EQ(session.framesSubmitted, 251u);
  EXPECT_GE(session.framesEmitted + session.framesDropped, 250u);
  EXPECT_GE(psnr.size() + unmatched + 2, session.framesEmitted);
  EXPECT_LE(unmatched, 12u);
  EXPECT_GE(psnr.size(), 200u);
  double sum = 0, worst = 1e9;
  for (double p : psnr) {
    sum += p;
    worst = std::min(worst, p);
  }
  ASSERT_FALSE(psnr.empty());
  EXPECT_GE(sum / psnr.size(), 35.0);
  EXPECT_GE(worst, 25.0);
  // Once the last submission is back, the latest surface is pinned by the
  // record alone and the others by nobody.
  settle(state);
  auto pinnedAsExpected = [&] {
    control::StreamInfo i{};
    control::streamInfo(state->stream, &i);
    for (const auto &s : i.pool) {
      if (s.useCount != (s.surface == state->latestSurface ? 1 : 0)) return false;
    }
    return !i.pool.empty();
  };
  // The session's counters move just before the output function runs.
  EXPECT_TRUE(eventually(pinnedAsExpected));
}

}  // namespace
