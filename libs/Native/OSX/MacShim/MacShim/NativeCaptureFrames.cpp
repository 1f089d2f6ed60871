// Frame retrieval and unlock: one capture tick, raw or encoded.
#include "NativeCaptureInternal.h"

#include "CaptureCopy.h"
#include "CaptureEncoder.h"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <darwin/time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const char *const kGetFrameSignature =
    "Byte *CaptureDisplayStreamGetFrame(int32_t, FrameType, int32_t *, int64_t *, int32_t *, int32_t *, bool *, "
    "bool)";
const char *const kUnlockFrameSignature = "int CaptureDisplayStreamUnlockFrame(int32_t, Byte *)";

// The first-frame wait ends at the latest after this long; the call then
// goes on with whatever surface is latest.
const mach_timespec_t kFirstFrameWait = {1, 0};

// Gives back what the early take holds and clears its outputs. Not
// analysed: EncodeLock is held exactly when `taken` is set.
void releaseTake(CaptureState *state, Byte *&taken, int32_t *length,
                 int64_t *presentationTime) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  if (taken == nullptr) return;
  // Taken access units are dropped: the stream needs a key frame.
  if (*length > 0) state->keyFrameNeeded.store(true);
  int err = CaptureUnlock(&state->EncodeLock);
  if (err != 0) MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: unlock encoded buffer failed.", err);
  taken = nullptr;
  *length = 0;
  *presentationTime = 0;
}

void unlockState(CaptureState *state) MACSHIM_RELEASE(state->stateLock) {
  int err = CaptureUnlock(&state->stateLock);
  if (err != 0) MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: unlock state failed.", err);
}

// A dirty rectangle in whole output pixels, clipped to the frame; empty
// when nothing of it lies inside.
struct PixelBox {
  size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool contains(const PixelBox &o) const { return x0 <= o.x0 && y0 <= o.y0 && x1 >= o.x1 && y1 >= o.y1; }
};

PixelBox boxOf(const CGRect &r, int32_t width, int32_t height) {
  const double x0 = std::max(0.0, std::floor(r.origin.x)), y0 = std::max(0.0, std::floor(r.origin.y));
  const double x1 = std::min((double)width, std::ceil(r.origin.x + r.size.width));
  const double y1 = std::min((double)height, std::ceil(r.origin.y + r.size.height));
  if (!(x1 > x0 && y1 > y0)) return {};
  return {(size_t)x0, (size_t)y0, (size_t)x1, (size_t)y1};
}

// Copies the latest surface into rawBuffer under FrameLock; false when
// there is none yet or a step failed (printed).
bool copyLatestSurface(CaptureState *state) MACSHIM_REQUIRES(state->BufferLock) {
  int err = CaptureLock(&state->FrameLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: lock FrameLock failed.", err);
    return false;
  }
  IOSurfaceRef surface = state->latestSurface;
  if (surface == nullptr) {
    CaptureUnlock(&state->FrameLock);
    return false;
  }
  IOReturn io = IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr);
  if (io != kIOReturnSuccess) {
    MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: surface lock failed.", io);
    CaptureUnlock(&state->FrameLock);
    return false;
  }
  const Byte *base = (const Byte *)IOSurfaceGetBaseAddress(surface);
  const size_t stride = IOSurfaceGetBytesPerRow(surface);
  // Never hand out stale bytes as a new frame, and never read past a
  // surface that is smaller than the frame.
  const char *refusal = nullptr;
  if (base == nullptr) {
    refusal = "surface without base address";
  } else if (stride < (size_t)state->bytesPerRow || IOSurfaceGetHeight(surface) < (size_t)state->outputHeight) {
    refusal = "surface smaller than the frame";
  }
  if (refusal != nullptr) {
    printf("%s [Line %d] ERROR: GetFrame: %s.\n", kGetFrameSignature, __LINE__, refusal);
    IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
    CaptureUnlock(&state->FrameLock);
    return false;
  }

  const size_t rowBytes = (size_t)state->bytesPerRow;
  if (!state->rawStaleAll) {
    // The buffer holds an earlier frame of this stream: only what changed
    // since is copied, once, where the frames read together changed the
    // same pixels.
    PixelBox boxes[CaptureState::kRawDirtyMax];
    const size_t count = std::min(state->rawDirtyCount, CaptureState::kRawDirtyMax);
    for (size_t i = 0; i < count; ++i) boxes[i] = boxOf(state->rawDirty[i], state->outputWidth, state->outputHeight);
    for (size_t i = 0; i < count; ++i) {
      const PixelBox &b = boxes[i];
      bool covered = b.empty();
      for (size_t j = 0; j < count && !covered; ++j)
        covered = j != i && boxes[j].contains(b) && (j < i || !b.contains(boxes[j]));
      if (covered) continue;
      const size_t offset = b.x0 * 4;
      CaptureCopyRows(state->rawCopyChooser, state->rawBuffer + b.y0 * rowBytes + offset, rowBytes,
                      base + b.y0 * stride + offset, stride, (b.x1 - b.x0) * 4, b.y1 - b.y0);
    }
  } else {
    CaptureCopyRows(state->rawCopyChooser, state->rawBuffer, rowBytes, base, stride, rowBytes,
                    (size_t)state->outputHeight);
  }
  state->rawStaleAll = false;
  state->rawDirtyCount = 0;
  io = IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
  if (io != kIOReturnSuccess) MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: surface unlock failed.", io);
  err = CaptureUnlock(&state->FrameLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: unlock FrameLock failed.", err);
    return false;
  }
  return true;
}

// The buffer is taken before FrameLock: a caller may hold it for as long as
// it likes, and a reader waiting for it must not hold FrameLock meanwhile,
// or the frame handler would wait for that caller too (and a holder that
// then changes the cursor or destroys the stream would wait for the
// handler, for ever).
// Not analysed: BufferLock leaves with a returned buffer.
Byte *rawFrame(CaptureState *state, int32_t *length, bool *inputProcessed) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  int err = CaptureLock(&state->BufferLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: lock buffer failed.", err);
    return nullptr;
  }
  if (!copyLatestSurface(state)) {
    CaptureUnlock(&state->BufferLock);
    return nullptr;
  }
  *inputProcessed = true;
  *length = state->bufferSize;
  return state->rawBuffer;
}

// Submits the latest surface; true when it was handed to the session.
bool submitFrame(CaptureState *state, bool force) {
  int err = CaptureLock(&state->SubmitLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: lock SubmitLock failed.", err);
    return false;
  }
  const CMTime pts = CMTimeMake((int64_t)clock_gettime_nsec_np(CLOCK_REALTIME), 1000000000);

  err = CaptureLock(&state->FrameLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: lock FrameLock failed.", err);
    CaptureUnlock(&state->SubmitLock);
    return false;
  }
  IOSurfaceRef surface = state->latestSurface;
  if (surface == nullptr) {
    CaptureUnlock(&state->FrameLock);
    CaptureUnlock(&state->SubmitLock);
    return false;
  }
  // The encoder's reference: its output function gives it back.
  CaptureHoldSurface(surface);
  CVPixelBufferRef pixelBuffer = nullptr;
  CVReturn cv = CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, surface, nullptr, &pixelBuffer);
  err = CaptureUnlock(&state->FrameLock);
  if (cv != kCVReturnSuccess || err != 0) {
    if (err != 0) {
      MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: unlock FrameLock failed.", err);
    } else {
      MACSHIM_PRINT_ERROR(kGetFrameSignature, "encoder pixel buffer create failed.", cv);
    }
    CaptureGiveSurfaceBack(surface);
    if (pixelBuffer != nullptr) CFRelease(pixelBuffer);
    CaptureUnlock(&state->SubmitLock);
    return false;
  }

  // After a lost access unit the picture is whole again only from a key
  // frame on.
  const bool lost = state->keyFrameNeeded.exchange(false);
  CFDictionarySetValue(state->frameProperties, kVTEncodeFrameOptionKey_ForceKeyFrame,
                       force || lost ? kCFBooleanTrue : kCFBooleanFalse);
  VTEncodeInfoFlags infoFlags = 0;
  OSStatus status = VTCompressionSessionEncodeFrame(state->compressionSession, pixelBuffer, pts, kCMTimeInvalid,
                                                    state->frameProperties, surface, &infoFlags);
  CFRelease(pixelBuffer);
  if (status != 0 && lost) state->keyFrameNeeded.store(true);
  CaptureUnlock(&state->SubmitLock);
  if (status != 0) {
    MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: EncodeFrame call failed.", status);
    // A refused submission gets no output callback: the reference comes
    // back here, once.
    CaptureGiveSurfaceBack(surface);
    return false;
  }
  return true;
}

}  // namespace

extern "C" Byte *CaptureDisplayStreamGetFrame(int32_t displayId, FrameType frameType, int32_t *length,
                                              int64_t *presentationTime, int32_t *mouseX, int32_t *mouseY,
                                              bool *inputProcessed, bool force) {
  // An encoded read without `length` submits its frame but takes no output:
  // nothing it could hand out is taken from the next read.
  const bool handOut = length != nullptr;
  int32_t lengthSink = 0, mouseSink = 0;
  int64_t timeSink = 0;
  bool processedSink = false;
  if (length == nullptr) length = &lengthSink;
  if (presentationTime == nullptr) presentationTime = &timeSink;
  if (mouseX == nullptr) mouseX = &mouseSink;
  if (mouseY == nullptr) mouseY = &mouseSink;
  if (inputProcessed == nullptr) inputProcessed = &processedSink;
  // Callers pass a 4-byte boolean: only its lowest byte counts.
  unsigned char forceByte = 0;
  memcpy(&forceByte, &force, 1);
  const bool forceKeyFrame = forceByte != 0;

  *length = 0;
  *presentationTime = 0;
  *inputProcessed = false;

  CaptureState *state = nullptr;
  switch (CaptureFindState(displayId, &state)) {
    case CaptureLookup::NoStates:
      printf("%s [Line %d] ERROR: We haven't states. CaptureDisplayStreamCreate didn't called?.\n", kGetFrameSignature,
             __LINE__);
      return nullptr;
    case CaptureLookup::Refused: return nullptr;
    case CaptureLookup::Found: break;
  }

  int err = CaptureLock(&state->stateLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: lock state failed.", err);
    return nullptr;
  }
  if (state->stream == nullptr) {
    printf("%s [Line %d] ERROR: We haven't stream created. CaptureDisplayStreamCreate didn't called?.\n",
           kGetFrameSignature, __LINE__);
    unlockState(state);
    return nullptr;
  }

  state->lastGetFrameTime.store(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
  *mouseX = 0;
  *mouseY = 0;
  const bool wasRunning = state->streamRunning.load();
  if (!wasRunning) {
    CGError cg = CGDisplayStreamStart(state->stream);
    if (cg != kCGErrorSuccess) {
      printf("%s [Line %d] ERROR: failed to start the display stream: %d.\n", kGetFrameSignature, __LINE__, (int)cg);
      unlockState(state);
      return nullptr;
    }
    state->streamRunning.store(true);
  }

  const bool encoded = frameType == kFrameTypeEncoded;
  Byte *taken = nullptr;
  // A stream made for raw frames has no pending output and no EncodeLock.
  if (encoded && state->compressionSession != nullptr && (handOut || forceKeyFrame)) {
    taken = CheckEncoderOutput(state, length, presentationTime, forceKeyFrame);
    if (taken != nullptr && *length == 0) releaseTake(state, taken, length, presentationTime);
  }

  if (!wasRunning) {
    kern_return_t kr = semaphore_timedwait(state->FrameReady, kFirstFrameWait);
    if (kr != KERN_SUCCESS && kr != KERN_OPERATION_TIMED_OUT) {
      MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: FrameReady semaphore wait failed.", kr);
      releaseTake(state, taken, length, presentationTime);
      unlockState(state);
      return nullptr;
    }
  }

  err = CaptureUnlock(&state->stateLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kGetFrameSignature, "GetFrame: unlock state failed.", err);
    releaseTake(state, taken, length, presentationTime);
    return nullptr;
  }

  if (!encoded) return rawFrame(state, length, inputProcessed);

  if (state->compressionSession == nullptr) {
    printf("%s [Line %d] ERROR: We haven't encode session.\n", kGetFrameSignature, __LINE__);
    return nullptr;
  }
  if (!submitFrame(state, forceKeyFrame)) {
    releaseTake(state, taken, length, presentationTime);
    return nullptr;
  }
  *inputProcessed = true;
  if (taken != nullptr) return taken;
  if (!handOut) return nullptr;
  return CheckEncoderOutput(state, length, presentationTime, false);
}

// Not analysed: it gives back the lock that a hand-out left held.
extern "C" int CaptureDisplayStreamUnlockFrame(int32_t displayId, Byte *buffer) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  CaptureState *state = nullptr;
  CaptureLookup found = CaptureFindState(displayId, &state);
  if (found == CaptureLookup::NoStates) {
    printf("%s [Line %d] ERROR: We haven't states. CaptureDisplayStreamCreate didn't called?.\n", kUnlockFrameSignature,
           __LINE__);
    return -1;
  }
  if (buffer == nullptr) return -2;
  if (found == CaptureLookup::Refused) return -1;

  if (buffer == state->rawBuffer) {
    int err = CaptureUnlock(&state->BufferLock);
    if (err != 0) {
      MACSHIM_PRINT_ERROR(kUnlockFrameSignature, "unlock buffer failed.", err);
      return -1;
    }
  }
  if (buffer == state->encodedBuffer) {
    // A raw stream's EncodeLock was never made: nothing can be held.
    int err = state->encodeLockReady ? CaptureUnlock(&state->EncodeLock) : EPERM;
    if (err != 0) {
      MACSHIM_PRINT_ERROR(kUnlockFrameSignature, "unlock encoded buffer failed.", err);
      return -1;
    }
  }
  return 0;
}
