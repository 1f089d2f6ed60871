// Capture parameters: the live bit rate and the cursor change.
#include "CaptureFixture.h"
#include "Sanitizers.h"

#include <CoreGraphics/CGDirectDisplay.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

using namespace capture_test;

namespace {

// EXPECT_EXIT runs the body in a child process that starts with no states, so the call must return
// 1 and print exactly this masked error line; the child reports the outcome through exit code 0 or
// 1 and the parent checks for 0.
TEST(CaptureParametersFreshProcess, NoStatesGivesOne) {
  // The threadsafe death-test style makes the child re-execute the test binary up to this test
  // rather than fork the current process with its running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int result = 0;
        std::string out = printedBy([&] { result = CaptureDisplayStreamSetParameters(0, 0, true); });
        const bool ok = result == 1 &&
                        maskLines(out) == std::string(kSetParamsSig) +
                                              " [Line <n>] ERROR: We haven't states. CaptureDisplayStreamCreate "
                                              "didn't called?.\n";
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

class CaptureParameters : public CaptureTest {
 protected:
  // Handle 0 names the first state created; the handle test below shows other handles are refused
  // with -1.
  int setParameters(int32_t handle, int32_t bitrate, bool cursor) {
    return CaptureDisplayStreamSetParameters(handle, bitrate, cursor);
  }
  // Reads the average bit rate the control layer recorded on the encoder's compression session, so
  // tests can compare what reached the session with the state's record.
  static std::optional<int64_t> sessionRate(CaptureState *state) {
    return control::sessionInfo(state->compressionSession).averageBitRate;
  }
};

TEST_F(CaptureParameters, BitRateAgainstTheRecordedRequest) {
  // created is the rate passed at creation, requested the rate passed to setParameters, and
  // applied the rate the session must then hold; the comparison is against the recorded request,
  // not the session's value, so created 0 with requested 4'000'000 still makes one call even
  // though the 1920x1080 default is also 4'000'000.
  struct Case {
    int32_t w, h, created, requested;
    int64_t applied;  // 0: no session call
  } cases[] = {
      {1920, 1080, 3'000'000, 3'000'000, 0},  // nothing differs
      {1920, 1080, 3'000'000, 0, 4'000'000},  // 0 means the default by pixel count
      {2560, 1440, 3'000'000, 0, 8'000'000}, {1920, 1080, 0, 4'000'000, 4'000'000},  // equal to the default, still set
      {1920, 1080, 0, 2'500'000, 2'500'000},
  };
  const CGDirectDisplayID main = CGMainDisplayID();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.created << " -> " << c.requested);
    CaptureState *state = createEncoded(main, c.w, c.h, c.created);
    ASSERT_NE(state, nullptr);
    CGDisplayStreamRef stream = state->stream;
    // Counting before the call isolates the session calls this one case makes.
    const uint64_t calls = control::callCount("VTSessionSetProperty");
    std::string out = printedBy([&] { EXPECT_EQ(setParameters(0, c.requested, false), 0); });
    EXPECT_EQ(out, "");
    // The record keeps the request as given, 0 included, not the default it resolves to.
    EXPECT_EQ(state->bitrate.load(), c.requested);
    EXPECT_EQ(control::callCount("VTSessionSetProperty"), calls + (c.applied ? 1 : 0));
    if (c.applied) {
      EXPECT_EQ(sessionRate(state), std::optional<int64_t>(c.applied));
    }
    // A bit rate change keeps the same display stream; only the cursor change replaces it.
    EXPECT_EQ(state->stream, stream);
    // Destroying the state lets the next case create its state at handle 0 again.
    CaptureDisplayStreamDestroy(0);
  }
}

TEST_F(CaptureParameters, RefusedBitRateEndsTheCallBeforeTheCursor) {
  CaptureState *state = createEncoded(CGMainDisplayID(), 320, 180, 1'000'000, false);
  CGDisplayStreamRef stream = state->stream;
  // Fails one VTSessionSetProperty call for the average bit rate key with kVTParameterErr.
  control::failCall("VTSessionSetProperty:kVTCompressionPropertyKey_AverageBitRate", kVTParameterErr, 1);
  int result = 0;
  std::string out = printedBy([&] { result = setParameters(0, 2'000'000, true); });
  // Result 2 with cursor true requested, yet showCursor stays false: the bit rate error returns
  // before the cursor step is reached.
  EXPECT_EQ(result, 2);
  EXPECT_EQ(maskLines(out), errorLinePattern(kSetParamsSig, "encoder set AverageBitRate failed.", kVTParameterErr));
  EXPECT_EQ(state->stream, stream);
  EXPECT_FALSE(state->showCursor.load());
  // The request stays recorded: the same rate again finds nothing to do.
  EXPECT_EQ(state->bitrate.load(), 2'000'000);
  const uint64_t calls = control::callCount("VTSessionSetProperty");
  EXPECT_EQ(setParameters(0, 2'000'000, false), 0);
  EXPECT_EQ(control::callCount("VTSessionSetProperty"), calls);
}

// Overlapping calls for one stream: once they have returned, the stream
// runs with the settings of the call that returned last, and the record
// holds what was applied, so that a later call with those settings finds
// nothing to do and is right.
TEST_F(CaptureParameters, OverlappingBitRateChangesEndWithTheLastApplied) {
  CaptureState *state = createEncoded(CGMainDisplayID(), 320, 180, 1'000'000);
  ASSERT_NE(state, nullptr);
  const uint64_t calls = control::callCount("VTSessionSetProperty");
  // Holds one VTSessionSetProperty call for 300, so the slow thread's call is still inside the
  // session when the second call arrives.
  control::delayCall("VTSessionSetProperty", 300, 1);
  std::atomic<int> slowResult{-100};
  std::thread slow([&] { slowResult = setParameters(0, 2'000'000, false); });
  // Waiting until the slow call has reached the session ensures the two calls overlap instead of
  // running one after the other.
  ASSERT_TRUE(eventually([&] { return control::callCount("VTSessionSetProperty") > calls; }));
  EXPECT_EQ(setParameters(0, 3'000'000, false), 0);
  slow.join();
  EXPECT_EQ(slowResult.load(), 0);
  // Whichever call finished last, the session and the record must agree.
  EXPECT_EQ(sessionRate(state), std::optional<int64_t>(state->bitrate.load()));
  // If the record holds 3'000'000 this is a no-op; if it holds 2'000'000 it applies 3'000'000;
  // either way the session must end at 3'000'000.
  EXPECT_EQ(setParameters(0, 3'000'000, false), 0);
  EXPECT_EQ(sessionRate(state), std::optional<int64_t>(3'000'000));
}

TEST_F(CaptureParameters, OverlappingCursorFlipsEndWithTheLastApplied) {
  CaptureState *state = createRaw(CGMainDisplayID(), 64, 36, false);
  ASSERT_NE(state, nullptr);
  // Reads the cursor setting of the stream itself, as opposed to the state's showCursor record.
  auto applied = [&] {
    control::StreamInfo info{};
    return control::streamInfo(state->stream, &info) && info.showCursor;
  };
  // Sanitizer builds run fewer rounds.
  const int rounds = macshim_test::kSanitized ? 50 : 200;
  int disagreed = 0;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> failures{0};
    // Thread a requests true, false, true, false and thread b the opposite, so each step of the
    // two threads asks for opposite values.
    auto flipper = [&](bool first) {
      for (int i = 0; i < 4; ++i) {
        if (setParameters(0, 0, (i % 2 == 0) == first) != 0) ++failures;
      }
    };
    std::thread a(flipper, true), b(flipper, false);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // After both threads return, the record must match the stream that is in place.
    if (state->showCursor.load() != applied()) ++disagreed;
    const bool wanted = round % 2 == 0;
    // A single call after the race must still take effect, showing the record does not hide a real
    // change.
    ASSERT_EQ(setParameters(0, 0, wanted), 0);
    if (applied() != wanted) ++disagreed;
  }
  EXPECT_EQ(disagreed, 0) << "of " << rounds << " rounds";
}

TEST_F(CaptureParameters, RawRecordKeepsTheRateAndGoesOnToTheCursor) {
  // A raw state created with a rate of 1'000'000 has no compression session to update.
  CaptureState *state = createRaw(CGMainDisplayID(), 64, 36, false, 1'000'000);
  const uint64_t token = state->streamToken;
  const uint64_t calls = control::callCount("VTSessionSetProperty");
  // Rate 0 against a recorded 1'000'000 makes no session call, yet the record becomes 0 and the
  // call goes on to the cursor change.
  EXPECT_EQ(setParameters(0, 0, true), 0);
  EXPECT_EQ(control::callCount("VTSessionSetProperty"), calls);
  EXPECT_EQ(state->bitrate.load(), 0);
  EXPECT_TRUE(state->showCursor.load());
  // The cursor change replaces the stream, which gives it a new token; the replacement is not
  // started because the old one never ran.
  EXPECT_NE(state->streamToken, token);
  control::StreamInfo info;
  ASSERT_TRUE(control::streamInfo(state->stream, &info));
  EXPECT_TRUE(info.showCursor);
  EXPECT_FALSE(info.running);
}

TEST_F(CaptureParameters, HandleThatNamesNoStateIsRefused) {
  createRaw(CGMainDisplayID(), 64, 36);
  // With one state, handles -1, 1 and INT32_MAX return -1 without printing, and state 0 keeps its
  // bit rate and cursor settings.
  for (int32_t handle : {-1, 1, INT32_MAX}) {
    std::string out = printedBy([&] { EXPECT_EQ(setParameters(handle, 5, true), -1); });
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(stateAt(0)->bitrate.load(), 0);
  EXPECT_FALSE(stateAt(0)->showCursor.load());
}

// A display of one colour with the cursor over it.
class CaptureCursor : public CaptureParameters {
 protected:
  // Builds a 64x48 display at x origin 3000 filled with one colour and places the visible cursor
  // on it.
  void SetUp() override {
    CaptureParameters::SetUp();
    display_ = control::addDisplay(kW, kH, 3000, 0);
    control::fillRect(display_, 0, 0, kW, kH, control::bgra(10, 200, 30));
    control::setCursorVisible(true);
    // The cursor position is global: 3000 + 20 puts it 20 across and 10 down on this display.
    control::setCursorPosition(3000 + 20, 10);
    state_ = createRaw(display_, kW, kH, false);
  }
  // Since the display is one colour, a frame that differs from the display's own pixels can only
  // differ by the drawn cursor.
  bool cursorShows(const Frame &f) { return f.returned && f.bytes != control::readDisplay(display_); }
  uint64_t stopCalls() { return control::callCount("CGDisplayStreamStop"); }

  static constexpr int kW = 64, kH = 48;
  CGDirectDisplayID display_ = 0;
  CaptureState *state_ = nullptr;
};

TEST_F(CaptureCursor, ChangeOnAStoppedStreamMakesNoStopCall) {
  // Never started.
  uint64_t stops = stopCalls();
  EXPECT_EQ(setParameters(0, 0, true), 0);
  EXPECT_EQ(stopCalls(), stops);
  // Stopped by the watchdog.
  ASSERT_TRUE(readFrameStarting(0, kFrameTypeRaw).returned);
  // Moves uptime forward by just over 10'000'000'000 so the idle delivery that follows finds the
  // watchdog expired and the stream stops.
  control::advanceUptime(10'000'000'001ULL);
  control::deliverFrame(state_->stream, kCGDisplayStreamFrameStatusFrameIdle, nullptr, {}, false);
  control::waitForStream(state_->stream);
  control::waitForStream(state_->stream);
  ASSERT_FALSE(state_->streamRunning.load());
  stops = stopCalls();
  // The stream is already stopped, so the cursor change must not call CGDisplayStreamStop.
  EXPECT_EQ(setParameters(0, 0, false), 0);
  EXPECT_EQ(stopCalls(), stops);
}

TEST_F(CaptureCursor, ChangeOnARunningStreamReplacesItAndFramesFollow) {
  Frame plain = readFrameStarting(0, kFrameTypeRaw);
  ASSERT_TRUE(plain.returned);
  EXPECT_FALSE(cursorShows(plain));
  const uint64_t token = state_->streamToken;
  const uint64_t stops = stopCalls();
  EXPECT_EQ(setParameters(0, 0, true), 0);
  // A running stream is stopped exactly once before it is replaced.
  EXPECT_EQ(stopCalls(), stops + 1);
  EXPECT_NE(state_->streamToken, token);
  // The replacement is not running until the next read starts it, which accounts for the single
  // start checked below.
  EXPECT_FALSE(state_->streamRunning.load());
  Frame withCursor = readFrameStarting(0, kFrameTypeRaw);
  EXPECT_TRUE(cursorShows(withCursor));
  control::StreamInfo info;
  ASSERT_TRUE(control::streamInfo(state_->stream, &info));
  EXPECT_EQ(info.starts, 1u);
  EXPECT_TRUE(info.running);
  // And back.
  EXPECT_EQ(setParameters(0, 0, false), 0);
  EXPECT_FALSE(cursorShows(readFrameStarting(0, kFrameTypeRaw)));
}

TEST_F(CaptureCursor, FailedStopLeavesTheOldStreamRunning) {
  ASSERT_TRUE(readFrameStarting(0, kFrameTypeRaw).returned);
  CGDisplayStreamRef old = state_->stream;
  // Fails one CGDisplayStreamStop with kCGErrorCannotComplete, which the error line prints as
  // 1004.
  control::failCall("CGDisplayStreamStop", kCGErrorCannotComplete, 1);
  int result = 0;
  std::string out = printedBy([&] { result = setParameters(0, 0, true); });
  EXPECT_EQ(result, 10);
  EXPECT_EQ(maskLines(out),
            std::string(kSetParamsSig) + " [Line <n>] ERROR: failed to stop the display stream: 1004.\n");
  EXPECT_EQ(state_->stream, old);
  EXPECT_TRUE(state_->streamRunning.load());
  control::StreamInfo info;
  ASSERT_TRUE(control::streamInfo(old, &info));
  EXPECT_TRUE(info.running);
  // A successful trylock shows the error path released the state lock.
  EXPECT_EQ(pthread_mutex_trylock(&state_->stateLock), 0);
  pthread_mutex_unlock(&state_->stateLock);
  // The record holds the requested cursor even though the old stream keeps running with its
  // earlier setting.
  EXPECT_TRUE(state_->showCursor.load());
}

TEST_F(CaptureCursor, FailedRecreationLeavesNoStream) {
  ASSERT_TRUE(readFrameStarting(0, kFrameTypeRaw).returned);
  // Makes one stream creation return no stream.
  control::failCall("CGDisplayStreamCreateWithDispatchQueue", 0, 1);
  int result = 0;
  std::string out = printedBy([&] { result = setParameters(0, 0, true); });
  // Result 20 with no output, the old stream already stopped and released, so the state has no
  // stream.
  EXPECT_EQ(result, 20);
  EXPECT_EQ(out, "");
  EXPECT_EQ(state_->stream, nullptr);
  EXPECT_FALSE(state_->streamRunning.load());
  EXPECT_EQ(pthread_mutex_trylock(&state_->stateLock), 0);
  pthread_mutex_unlock(&state_->stateLock);

  Frame f;
  out = printedBy([&] { f = readFrame(0, kFrameTypeRaw); });
  EXPECT_FALSE(f.returned);
  EXPECT_EQ(maskLines(out), std::string(kGetFrameSig) +
                                " [Line <n>] ERROR: We haven't stream created. CaptureDisplayStreamCreate didn't "
                                "called?.\n");
  // Without a stream the next change fails with 5 and a message carrying the display ID.
  out = printedBy([&] { result = setParameters(0, 0, false); });
  EXPECT_EQ(result, 5);
  char hex[16];
  // Formats the display ID as eight upper-case hex digits in parentheses, matching the message.
  snprintf(hex, sizeof hex, "(0x%.8X)", (unsigned)display_);
  EXPECT_EQ(maskLines(out), std::string(kSetParamsSig) + " [Line <n>] ERROR: " + hex +
                                " We haven't stream created. CaptureDisplayStreamCreate didn't called?.\n");
  // The failed parameters again: nothing differs.
  EXPECT_EQ(setParameters(0, 0, false), 0);
}

// Cursor flips while the stream delivers in real time, the watchdog fires
// on every invocation and a reader ticks: late invocations of replaced
// streams must neither stop nor use them (the sanitizer builds watch).
TEST_F(CaptureCursor, FlipsWhileFramesFlow) {
  control::setFrameMode(control::FrameMode::RealTime);
  ASSERT_TRUE(control::setRefreshRate(display_, 240));
  std::atomic<bool> done{false};
  // The reader polls every millisecond so reads overlap the stream replacements.
  std::thread reader([&] {
    while (!done.load()) {
      Frame f = readFrame(0, kFrameTypeRaw);
      (void)f;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Frames keep coming and are current: after each flip a read shows the
  // display's new colour (in the corner away from the cursor).
  auto showsCurrent = [&](uint32_t colour) {
    return eventually(
        [&] {
          Frame f = readFrame(0, kFrameTypeRaw);
          // 64 x 48 x 4 = 12288 bytes; the last four bytes are the bottom-right pixel, far from
          // the cursor at 20,10.
          return f.returned && f.bytes.size() == (size_t)kW * kH * 4 &&
                 std::memcmp(f.bytes.data() + f.bytes.size() - 4, &colour, 4) == 0;
        },
        std::chrono::milliseconds(3000));
  };
  for (int i = 0; i < 40; ++i) {
    // Advancing uptime by 11'000'000'000 each round lets the watchdog fire on the next invocation.
    control::advanceUptime(11'000'000'000ULL);
    EXPECT_TRUE(waitForNextInvocation({0}));
    const int result = setParameters(0, 0, i % 2 == 0);
    EXPECT_TRUE(result == 0) << result;
    // Round i gives colour (6i, 200, 250 - 6i), from (0, 200, 250) to (234, 200, 16) at i = 39, so
    // no two rounds share a colour and a stale frame cannot pass.
    const uint32_t colour = control::bgra((uint8_t)(6 * i), 200, (uint8_t)(250 - 6 * i));
    control::fillRect(display_, 0, 0, kW, kH, colour);
    EXPECT_TRUE(showsCurrent(colour)) << "flip " << i;
  }
  done.store(true);
  reader.join();
  // Restores manual frame mode for later tests.
  control::setFrameMode(control::FrameMode::Manual);
}

// The live rate shows in the output: bytes per second of a changing display
// fall toward the new rate without a key frame or a break.
TEST_F(CaptureParameters, LiveBitRateChangeShowsInTheOutput) {
  const int w = 320, h = 180;
  const CGDirectDisplayID display = control::addDisplay(w, h, 4000, 0);
  CaptureState *state = createEncoded(display, w, h, 1'500'000);
  ASSERT_NE(state, nullptr);
  std::vector<uint8_t> noise((size_t)w * h * 4);
  // A fixed seed makes the noise, and so the encoded sizes, repeat from run to run.
  std::mt19937 rng(3);
  auto phase = [&](int ticks, int firstTick) {
    size_t bytes = 0;
    auto next = std::chrono::steady_clock::now();
    for (int t = firstTick; t < firstTick + ticks; ++t) {
      // Noise: it costs bits at any rate.
      for (auto &b : noise) b = (uint8_t)rng();
      control::writePixels(display, 0, 0, w, h, noise.data(), (size_t)w * 4);
      Frame f;
      // Only the first tick starts the stream; later ticks step it by hand and wait for the
      // delivery before reading.
      if (t == 0) {
        f = readFrameStarting(0, kFrameTypeEncoded, true);
      } else {
        control::stepStream(state->stream);
        control::waitForStream(state->stream);
        f = readFrame(0, kFrameTypeEncoded);
      }
      bytes += f.bytes.size();
      // Pacing of 20 ms gives 50 ticks a second, so byte counts track bytes per second.
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    return bytes;
  };
  // Fewer ticks in all than the key-frame interval of 100.
  const size_t high = phase(40, 0);
  const uint64_t keyFrames = control::sessionInfo(state->compressionSession).keyFrames;
  // Drops the rate to 150'000, a tenth of the 1'500'000 set at creation.
  ASSERT_EQ(setParameters(0, 150'000, false), 0);
  // The 15 ticks between are discarded; 40 + 15 + 40 = 95 ticks in all.
  phase(15, 40);  // the rate control settles
  const size_t low = phase(40, 55);
  // Requires low to be under a third of high, a loose bound for a tenfold rate cut.
  EXPECT_LT(low * 3, high) << "high " << high << " low " << low;
  // An unchanged key-frame count shows the new rate took effect without a forced key frame.
  EXPECT_EQ(control::sessionInfo(state->compressionSession).keyFrames, keyFrames);
}

}  // namespace
