// Shared by the capture suites: a world with frames stepped by hand, records
// looked up by handle, frame reads that start a stream, and a leak check.
#pragma once

#include <gtest/gtest.h>

#include <MacPlatform/Control.h>
#include <darwin/time.h>

#include "MacShim.h"
#include "NativeCaptureInternal.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace capture_test {

namespace control = macplatform::control;

inline CaptureState *stateAt(int32_t handle) {
  CaptureState *state = nullptr;
  CaptureFindState(handle, &state);
  return state;
}

// Polls `done` for up to `timeoutMs`; true once it holds.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline void destroyAllStates() {
  for (int32_t i = CaptureStatesCount() - 1; i >= 0; --i) CaptureDisplayStreamDestroy(i);
  control::waitForAllStreams();
  control::waitForQueues();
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
  const bool waiting = waitUntil([&] { return control::semaphoreWaiters(state->FrameReady) > 0; });
  EXPECT_TRUE(waiting) << "the read did not wait for the first frame";
  if (waiting) control::stepStream(state->stream);
  reader.join();
  control::waitForStream(state->stream);
  return f;
}

// Live objects with a count above zero.
inline std::map<std::string, size_t> liveCounts() {
  std::map<std::string, size_t> counts;
  for (const auto &[name, n] : control::liveObjectCounts()) {
    if (n > 0) counts[name] = n;
  }
  // The records' array lives on once made.
  if (CaptureStatesArray() != nullptr && --counts["CFArray"] == 0) counts.erase("CFArray");
  return counts;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    destroyAllStates();
    control::reset();
    control::setFrameMode(control::FrameMode::Manual);
    control::setAnimation(false);
    control::setCursorVisible(false);
    baseline_ = liveCounts();
    semaphores_ = control::liveSemaphores();
    queues_ = control::liveQueues();
  }

  void TearDown() override {
    destroyAllStates();
    expectNothingLeaked();
    control::reset();
  }

  void expectNothingLeaked() {
    // Streams and queues end asynchronously once their last work has run.
    waitUntil([&] {
      control::waitForAllStreams();
      control::waitForQueues();
      return liveCounts() == baseline_ && control::liveQueues() == queues_;
    }, 3000);
    EXPECT_EQ(liveCounts(), baseline_);
    EXPECT_EQ(control::liveSemaphores(), semaphores_);
    EXPECT_EQ(control::liveQueues(), queues_);
  }

  // A raw record at the next handle; fails the test when none is made.
  CaptureState *createRaw(CGDirectDisplayID display, int32_t width, int32_t height, bool showCursor = false,
                          int32_t bitrate = 0) {
    const int32_t handle = CaptureStatesCount();
    CGDisplayStreamRef stream =
        CaptureDisplayStreamCreate(display, handle, width, height, kFrameTypeRaw, kFrameSubTypeH264, 50, bitrate,
                                   showCursor);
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
                      const std::vector<CGRect> &dirty, bool withUpdate = true) {
    ASSERT_TRUE(control::deliverFrame(state->stream, status, surface, dirty, withUpdate));
    // Twice: a stop inside the invocation queues a Stopped one, which can
    // end first and satisfy the first wait.
    ASSERT_TRUE(control::waitForStream(state->stream));
    ASSERT_TRUE(control::waitForStream(state->stream));
  }

  static std::vector<CGRect> wholeFrame(CaptureState *state) {
    return {CGRect{{0, 0}, {(double)state->outputWidth, (double)state->outputHeight}}};
  }

  std::map<std::string, size_t> baseline_;
  size_t semaphores_ = 0;
  size_t queues_ = 0;
};

// Runs `body` with standard output captured and returns what it printed.
inline std::string printedBy(const std::function<void()> &body) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The library's error line for `signature`, `message` and `status`, with
// the line number left as a pattern.
inline std::string errorLinePattern(const std::string &signature, const std::string &message, int status) {
  return signature + " [Line <n>] Error: " + message + " Error <" + std::to_string(status) + ", " +
         mach_error_string(status) + ">\n";
}

// Replaces the digits after "[Line " with <n>, so that output can be
// compared with errorLinePattern.
inline std::string maskLines(std::string text) {
  const std::string tag = "[Line ";
  for (size_t pos = text.find(tag); pos != std::string::npos; pos = text.find(tag, pos + 1)) {
    size_t start = pos + tag.size(), end = start;
    while (end < text.size() && isdigit((unsigned char)text[end])) ++end;
    if (end > start) text.replace(start, end - start, "<n>");
  }
  return text;
}

inline const char *kCreateSig =
    "CGDisplayStreamRef CaptureDisplayStreamCreate(CGDirectDisplayID, int32_t, int32_t, int32_t, FrameType, "
    "FrameSubType, int32_t, int32_t, bool)";
inline const char *kUpdateSig =
    "void CaptureDisplayStreamUpdate(int32_t, CGDisplayStreamFrameStatus, uint64_t, IOSurfaceRef, "
    "CGDisplayStreamUpdateRef)";
inline const char *kReleaseSig = "void CaptureDisplayStateReleaseCallBack(CFAllocatorRef, const void *)";
inline const char *kGetFrameSig =
    "Byte *CaptureDisplayStreamGetFrame(int32_t, FrameType, int32_t *, int64_t *, int32_t *, int32_t *, bool *, "
    "bool)";
inline const char *kUnlockSig = "int CaptureDisplayStreamUnlockFrame(int32_t, Byte *)";
inline const char *kSetParamsSig = "int CaptureDisplayStreamSetParameters(int32_t, int32_t, bool)";

}  // namespace capture_test
