// Capture parameters: the live bit rate and the cursor change.
#include "NativeCaptureInternal.h"

#include "CaptureEncoder.h"

#include <cstdio>

namespace {

const char *const kSetParametersSignature = "int CaptureDisplayStreamSetParameters(int32_t, int32_t, bool)";

// Stops (when running), releases and re-creates the stream under stateLock.
// The result of the step before stateLock is released: 0, 5, 10 or 20.
int replaceStream(CaptureState *state, int32_t displayId, CFDictionaryRef properties)
    MACSHIM_REQUIRES(state->stateLock) {
  if (state->stream == nullptr) {
    printf("%s [Line %d] ERROR: (0x%.8X) We haven't stream created. CaptureDisplayStreamCreate didn't called?.\n",
           kSetParametersSignature, __LINE__, (unsigned)state->display);
    return 5;
  }
  // Held across stop, release and re-creation: invocations of the old
  // stream only try it, so they end at once instead of stopping or using a
  // stream on its way out, and none of them can hold the stop up.
  int locked = CaptureWriteLock(&state->streamGuard);
  if (locked != 0) {
    MACSHIM_PRINT_ERROR(kSetParametersSignature, "lock stream guard failed.", locked);
    return 3;
  }
  if (state->streamRunning.load()) {
    CGError err = CGDisplayStreamStop(state->stream);
    if (err != kCGErrorSuccess) {
      printf("%s [Line %d] ERROR: failed to stop the display stream: %d.\n", kSetParametersSignature, __LINE__,
             (int)err);
      CaptureWriteUnlock(&state->streamGuard);
      return 10;
    }
    state->streamRunning.store(false);
  }
  CFRelease(state->stream);
  state->stream = nullptr;
  state->streamToken = 0;

  const uint64_t token = CaptureNextStreamToken();
  CGDisplayStreamRef stream = CaptureMakeDisplayStream(state->display, state->outputWidth, state->outputHeight,
                                                       properties, state->queue, displayId, token);
  int result = 20;
  if (stream != nullptr) {
    state->stream = stream;
    state->streamToken = token;
    result = 0;
  }
  CaptureWriteUnlock(&state->streamGuard);
  return result;
}

// The bit-rate step, then the cursor step; under ParametersLock, so that
// what the record holds is what was applied last.
int applyParameters(CaptureState *state, int32_t displayId, int32_t bitrate, bool showCursor)
    MACSHIM_REQUIRES(state->ParametersLock) {
  if (bitrate != state->bitrate.load()) {
    state->bitrate.store(bitrate);
    // A raw stream has no session: the request is recorded only.
    if (state->compressionSession != nullptr) {
      const int32_t effective = bitrate != 0 ? bitrate : CaptureDefaultBitrate(state->outputWidth, state->outputHeight);
      CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &effective);
      OSStatus status =
          VTSessionSetProperty(state->compressionSession, kVTCompressionPropertyKey_AverageBitRate, number);
      if (number != nullptr) CFRelease(number);
      if (status != 0) {
        MACSHIM_PRINT_ERROR(kSetParametersSignature, "encoder set AverageBitRate failed.", status);
        return 2;
      }
    }
  }

  if (showCursor == state->showCursor.load()) return 0;
  state->showCursor.store(showCursor);
  CFDictionaryRef properties =
      CaptureMakeStreamProperties(showCursor, state->frameRate, state->compressionSession != nullptr);

  int err = CaptureLock(&state->stateLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kSetParametersSignature, "lock state failed.", err);
    if (properties != nullptr) CFRelease(properties);
    return 3;
  }
  int result = replaceStream(state, displayId, properties);
  err = CaptureUnlock(&state->stateLock);
  if (properties != nullptr) CFRelease(properties);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kSetParametersSignature, "unlock state failed.", err);
    return 4;
  }
  return result;
}

}  // namespace

extern "C" int CaptureDisplayStreamSetParameters(int32_t displayId, int32_t bitrate, bool showCursor) {
  CaptureState *state = nullptr;
  switch (CaptureFindState(displayId, &state)) {
    case CaptureLookup::NoStates:
      printf("%s [Line %d] ERROR: We haven't states. CaptureDisplayStreamCreate didn't called?.\n",
             kSetParametersSignature, __LINE__);
      return 1;
    case CaptureLookup::Refused: return -1;
    case CaptureLookup::Found: break;
  }

  // Calls for one stream one after the other: each compares, records and
  // applies as a whole. Neither the frame handler nor a read takes this lock.
  int err = CaptureLock(&state->ParametersLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kSetParametersSignature, "lock parameters failed.", err);
    return 3;
  }
  const int result = applyParameters(state, displayId, bitrate, showCursor);
  err = CaptureUnlock(&state->ParametersLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kSetParametersSignature, "unlock parameters failed.", err);
    return 4;
  }
  return result;
}
