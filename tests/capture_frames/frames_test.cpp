// Frame retrieval and unlock: raw and encoded ticks, the hand-out protocol
// and the failures of each step.
#include "Sanitizers.h"
#include "../capture_streams/CaptureFixture.h"

#include "../capture_streams/H264Check.h"

#include <CoreGraphics/CGDirectDisplay.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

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
  } cases[] = {{"one small change", 1, 1}, {"three frames of a few", 3, 4},
               {"more rectangles than kept apart", 20, 2}, {"the whole display", 1, 0}};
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
  int secondUnlock = 99;
  std::thread second([&] {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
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
  waitUntil([&] {
    if (pthread_mutex_trylock(&state->FrameLock) != 0) return true;
    pthread_mutex_unlock(&state->FrameLock);
    return false;
  }, 200);

  drawPattern(1);
  ASSERT_TRUE(control::stepStream(state->stream));
  // Bounded: on failure the buffer is given back below, which frees them all.
  const bool handlerEnded = control::waitForStream(state->stream, 10000);
  EXPECT_TRUE(handlerEnded) << "the frame handler waited for the held buffer";
  std::atomic<int> changed{-1};
  std::thread holderChange([&] { changed = CaptureDisplayStreamSetParameters(0, 0, true); });
  const bool changeEnded = waitUntil([&] { return changed.load() != -1; }, 10000);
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
    EXPECT_TRUE(waitUntil([&] {
      auto s = control::sessionInfo(state->compressionSession);
      return s.framesEmitted + s.framesDropped >= s.framesSubmitted;
    }));
  }
};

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

TEST_F(CaptureEncodedFrames, FrameTypeIsChosenPerRead) {
  CaptureState *raw = createRaw(display_, kW, kH);
  Frame f;
  std::string out;
  std::thread t([&] { out = printedBy([&] { f = readFrame(0, kFrameTypeEncoded); }); });
  ASSERT_TRUE(waitUntil([&] { return control::semaphoreWaiters(raw->FrameReady) > 0; }));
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
  EXPECT_TRUE(waitUntil(pinnedAsExpected));
}

}  // namespace
