// Shared by the capture suites: the world they start from (frames stepped
// by hand), records looked up by handle, frame reads that start a stream,
// and a leak check.
#pragma once

#include <gtest/gtest.h>

#include <MacPlatform/Control.h>
#include <darwin/time.h>

#include "ErrorLines.h"
#include "LeakCheck.h"
#include "MacShim.h"
#include "NativeCaptureInternal.h"
#include "Wait.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace capture_test {

namespace control = macplatform::control;
using macshim_test::eventually;

inline CaptureState *stateAt(int32_t handle) {
  CaptureState *state = nullptr;
  CaptureFindState(handle, &state);
  return state;
}

inline void destroyAllStates() {
  for (int32_t i = CaptureStatesCount() - 1; i >= 0; --i) CaptureDisplayStreamDestroy(i);
  control::waitForAllStreams();
  control::waitForQueues();
}

// The world every capture test starts from: no records, the records' array
// made (it lives on once made, so a baseline taken afterwards holds it), the
// platform reset, frames stepped by hand, no animation, the cursor hidden.
inline void enterCaptureWorld() {
  destroyAllStates();
  if (CaptureStatesArray() == nullptr) {
    control::reset();
    EXPECT_NE(CaptureDisplayStreamCreate(CGMainDisplayID(), 0, 16, 16, kFrameTypeRaw, kFrameSubTypeH264, 30, 0, false),
              nullptr);
    destroyAllStates();
  }
  control::reset();
  control::setFrameMode(control::FrameMode::Manual);
  control::setAnimation(false);
  control::setCursorVisible(false);
}

// The end of a test in that world: every record destroyed, everything back
// at `baseline`, the platform reset.
inline void leaveCaptureWorld(const macshim_test::LiveCounts &baseline) {
  destroyAllStates();
  control::waitForReconfigurationNotices();
  EXPECT_TRUE(macshim_test::backToBaseline(baseline));
  control::reset();
}

// Waits (bounded) until the stream of each record of `handles` has had one
// invocation more than it had on entry: frames have flowed (or the idle
// limit has stopped it) while the records existed.
inline bool waitForNextInvocation(std::initializer_list<int32_t> handles,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::vector<std::pair<CGDisplayStreamRef, uint64_t>> seen;
  for (int32_t handle : handles) {
    CaptureState *state = stateAt(handle);
    control::StreamInfo info{};
    if (state != nullptr && control::streamInfo(state->stream, &info))
      seen.emplace_back(state->stream, info.invocations);
  }
  return eventually(
      [&] {
        for (const auto &[stream, invocations] : seen) {
          control::StreamInfo info{};
          if (control::streamInfo(stream, &info) && info.invocations <= invocations) return false;
        }
        return true;
      },
      timeout);
}

// What one GetFrame gave, copied out before the buffer was handed back.
struct Frame {
  bool returned = false;  // a non-NULL pointer came back
  std::vector<uint8_t> bytes;
  int32_t length = -1;
  int64_t presentationTime = -1;
  int32_t mouseX = -1, mouseY = -1;
  bool inputProcessed = false;
  int unlockResult = 0;
};

// GetFrame, copy, UnlockFrame on the calling thread.
inline Frame readFrame(int32_t handle, FrameType type, bool force = false) {
  Frame f;
  Byte *p = CaptureDisplayStreamGetFrame(handle, type, &f.length, &f.presentationTime, &f.mouseX, &f.mouseY,
                                         &f.inputProcessed, force);
  f.returned = p != nullptr;
  if (p != nullptr && f.length > 0) f.bytes.assign(p, p + f.length);
  f.unlockResult = CaptureDisplayStreamUnlockFrame(handle, p);
  return f;
}

// A read that starts the stream: runs on a thread of its own and, once it
// waits for the first frame, steps one frame of the stream.
inline Frame readFrameStarting(int32_t handle, FrameType type, bool force = false) {
  CaptureState *state = stateAt(handle);
  Frame f;
  std::thread reader([&] { f = readFrame(handle, type, force); });
  const bool waiting = eventually([&] { return control::semaphoreWaiters(state->FrameReady) > 0; });
  EXPECT_TRUE(waiting) << "the read did not wait for the first frame";
  if (waiting) control::stepStream(state->stream);
  reader.join();
  control::waitForStream(state->stream);
  return f;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enterCaptureWorld();
    baseline_ = macshim_test::liveCounts();
  }

  void TearDown() override { leaveCaptureWorld(baseline_); }

  void expectNothingLeaked() {
    destroyAllStates();
    EXPECT_TRUE(macshim_test::backToBaseline(baseline_, std::chrono::milliseconds(3000)));
  }

  // A raw record at the next handle; fails the test when none is made.
  CaptureState *createRaw(CGDirectDisplayID display, int32_t width, int32_t height, bool showCursor = false,
                          int32_t bitrate = 0) {
    const int32_t handle = CaptureStatesCount();
    CGDisplayStreamRef stream = CaptureDisplayStreamCreate(display, handle, width, height, kFrameTypeRaw,
                                                           kFrameSubTypeH264, 50, bitrate, showCursor);
    EXPECT_NE(stream, nullptr);
    return stream ? stateAt(handle) : nullptr;
  }

  CaptureState *createEncoded(CGDirectDisplayID display, int32_t width, int32_t height, int32_t bitrate = 0,
                              bool showCursor = false, int32_t fps = 50) {
    const int32_t handle = CaptureStatesCount();
    CGDisplayStreamRef stream = CaptureDisplayStreamCreate(display, handle, width, height, kFrameTypeEncoded,
                                                           kFrameSubTypeH264, fps, bitrate, showCursor);
    EXPECT_NE(stream, nullptr);
    return stream ? stateAt(handle) : nullptr;
  }

  // Hands the record's stream exactly this invocation and waits until it
  // has run.
  static void deliver(CaptureState *state, CGDisplayStreamFrameStatus status, IOSurfaceRef surface,
                      const std::vector<CGRect> &dirty, bool withUpdate = true, uint64_t displayTime = 0) {
    ASSERT_TRUE(control::deliverFrame(state->stream, status, surface, dirty, withUpdate, displayTime));
    // Twice: a stop inside the invocation queues a Stopped one, which can
    // end first and satisfy the first wait.
    ASSERT_TRUE(control::waitForStream(state->stream));
    ASSERT_TRUE(control::waitForStream(state->stream));
  }

  static std::vector<CGRect> wholeFrame(CaptureState *state) {
    return {CGRect{{0, 0}, {(double)state->outputWidth, (double)state->outputHeight}}};
  }

  macshim_test::LiveCounts baseline_;
};

}  // namespace capture_test
