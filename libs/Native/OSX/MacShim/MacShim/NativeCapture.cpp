// Capture streams: the records, stream creation, the frame handler and the
// teardown. Frame retrieval is in NativeCaptureFrames.cpp, parameter changes
// in NativeCaptureParameters.cpp, the encoder side in CaptureEncoder.cpp.
#include "NativeCaptureInternal.h"

#include "CaptureEncoder.h"

#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreVideo/CoreVideo.h>
#include <darwin/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

const char *const kCaptureCreateSignature =
    "CGDisplayStreamRef CaptureDisplayStreamCreate(CGDirectDisplayID, int32_t, int32_t, int32_t, FrameType, "
    "FrameSubType, int32_t, int32_t, bool)";
const char *const kCaptureUpdateSignature =
    "void CaptureDisplayStreamUpdate(int32_t, CGDisplayStreamFrameStatus, uint64_t, IOSurfaceRef, "
    "CGDisplayStreamUpdateRef)";
const char *const kCaptureReleaseSignature = "void CaptureDisplayStateReleaseCallBack(CFAllocatorRef, const void *)";

namespace {

// The records; a record's position is its stream handle. Absent until the
// first creation that gets a display stream, never released.
CFMutableArrayRef _captureStates = nullptr;

// A lock protecting _captureStates (the pointer and the array's contents)
// across threads: shared for look-ups (the frame handler until it holds its
// record's streamGuard, the exports for the look-up only), exclusive for an
// append or a removal. Nothing is waited for while it is held, so it stands
// outside every record's locks; the exclusive holder runs no teardown.
// Writers are preferred so that a stream of frames cannot hold a
// destruction off.
pthread_rwlock_t gStatesLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

std::atomic<uint64_t> gNextStreamToken{1};

// Set by Destroy around its removal: the release callback hands the record
// over instead of tearing it down under the exclusive lock, and Destroy
// tears it down once the lock is free, so that a handler waiting for the
// lock can never hold up the stop or the release of its own stream.
thread_local const void **tDeferredRelease = nullptr;

const CFArrayCallBacks arrayCaptureStateCallBack = {0, nullptr, CaptureDisplayStateReleaseCallBack, nullptr, nullptr};

constexpr uint64_t kIdleLimitNs = 10'000'000'000ULL;

// The record's mutexes that every stream has, in the order creation makes
// them, with the message a failure prints. EncodeLock comes with the
// encoder.
struct MutexStep {
  pthread_mutex_t CaptureState::*mutex;
  bool CaptureState::*ready;
  bool errorChecking;  // an unlock by a thread that does not hold it fails
  const char *message;
};
constexpr MutexStep kMutexSteps[] = {
    {&CaptureState::stateLock, &CaptureState::stateLockReady, false, "Lock create failed."},
    {&CaptureState::BufferLock, &CaptureState::bufferLockReady, true, "BufferLock create failed."},
    {&CaptureState::FrameLock, &CaptureState::frameLockReady, false, "FrameLock create failed."},
    {&CaptureState::SubmitLock, &CaptureState::submitLockReady, true, "SubmitLock create failed."},
    {&CaptureState::ParametersLock, &CaptureState::parametersLockReady, false, "ParametersLock create failed."},
};

struct SharedStates {
  SharedStates() { pthread_rwlock_rdlock(&gStatesLock); }
  ~SharedStates() { pthread_rwlock_unlock(&gStatesLock); }
  SharedStates(const SharedStates &) = delete;
  SharedStates &operator=(const SharedStates &) = delete;
};

struct ExclusiveStates {
  ExclusiveStates() { pthread_rwlock_wrlock(&gStatesLock); }
  ~ExclusiveStates() { pthread_rwlock_unlock(&gStatesLock); }
  ExclusiveStates(const ExclusiveStates &) = delete;
  ExclusiveStates &operator=(const ExclusiveStates &) = delete;
};

// Under the shared lock.
CaptureState *stateAtLocked(int32_t displayId) {
  if (_captureStates == nullptr || displayId < 0 || displayId >= CFArrayGetCount(_captureStates)) {
    return nullptr;
  }
  return (CaptureState *)CFArrayGetValueAtIndex(_captureStates, displayId);
}

void signalFrameReady(CaptureState *state) {
  kern_return_t kr = semaphore_signal_all(state->FrameReady);
  if (kr != KERN_SUCCESS) {
    MACSHIM_PRINT_ERROR(kCaptureUpdateSignature, "FrameReady semaphore signal failed.", kr);
  }
}

// The part of an invocation that runs while the record is known to be the
// handler's own and its stream cannot be replaced.
CGRect unionOf(const CGRect &a, const CGRect &b) {
  const double x0 = std::min(a.origin.x, b.origin.x), y0 = std::min(a.origin.y, b.origin.y);
  const double x1 = std::max(a.origin.x + a.size.width, b.origin.x + b.size.width);
  const double y1 = std::max(a.origin.y + a.size.height, b.origin.y + b.size.height);
  return CGRect{{x0, y0}, {x1 - x0, y1 - y0}};
}

// With FrameLock held: what the raw copy will lack once `rects` of a frame
// shown at `displayTime` are stored.
void noteRawDirty(CaptureState *state, const CGRect *rects, size_t count, uint64_t displayTime)
    MACSHIM_REQUIRES(state->FrameLock) {
  // A frame older than the one stored last (overlapping invocations) and a
  // frame without rectangles leave no way to tell what the copy lacks.
  if (rects == nullptr || displayTime < state->latestTime) state->rawStaleAll = true;
  if (displayTime > state->latestTime) state->latestTime = displayTime;
  if (state->rawStaleAll) return;
  if (state->rawDirtyCount + count > CaptureState::kRawDirtyMax) {
    // One box around them all.
    CGRect box = rects[0];
    for (size_t i = 1; i < count; ++i) box = unionOf(box, rects[i]);
    for (size_t i = 0; i < state->rawDirtyCount; ++i) box = unionOf(box, state->rawDirty[i]);
    state->rawDirty[0] = box;
    state->rawDirtyCount = 1;
    return;
  }
  for (size_t i = 0; i < count; ++i) state->rawDirty[state->rawDirtyCount++] = rects[i];
}

void updateState(CaptureState *state, CGDisplayStreamFrameStatus status, uint64_t displayTime,
                 IOSurfaceRef frameSurface, CGDisplayStreamUpdateRef updateRef) {
  // Idle watchdog: the clock first, lastGetFrameTime second, so that a
  // retrieval stamping in between counts as not idle.
  const uint64_t now = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  const uint64_t last = state->lastGetFrameTime.load();
  // Of overlapping invocations (the Stopped one that the stop itself sets
  // off among them) only the one holding the claim stops and wakes. Under
  // the claim the test is made again: a read may have restarted the stream,
  // or stamped its time, since the first look.
  if (state->streamRunning.load() && CaptureStreamIdle(now, last) && !state->idleStopping.exchange(true)) {
    if (state->streamRunning.load() && CaptureStreamIdle(now, state->lastGetFrameTime.load())) {
      // The Stopped invocation that this stop sets off is the library's own.
      state->expectedStops.fetch_add(1);
      CGError err = CGDisplayStreamStop(state->stream);
      if (err != kCGErrorSuccess) {
        state->expectedStops.fetch_sub(1);
        state->idleStopping.store(false);
        printf("%s [Line %d] ERROR: failed to stop the display stream: %d.\n", kCaptureUpdateSignature, __LINE__,
               (int)err);
        return;
      }
      // Cleared only once the stop has taken effect: a read during the stop
      // still sees the stream running and restarts nothing that is about to
      // stop; the next read after it restarts the stream.
      state->streamRunning.store(false);
      state->idleStopping.store(false);
      signalFrameReady(state);
    } else {
      state->idleStopping.store(false);
    }
  }

  if (status == kCGDisplayStreamFrameStatusStopped) {
    int32_t expected = state->expectedStops.load(std::memory_order_relaxed);
    while (expected > 0 &&
           !state->expectedStops.compare_exchange_weak(expected, expected - 1, std::memory_order_relaxed)) {
    }
    // Stopped by the system (its display went away): the stream counts as
    // stopped, so that the next read starts it again and fails while the
    // display is gone, instead of handing out the last picture for ever.
    if (expected <= 0 && state->streamRunning.exchange(false, std::memory_order_relaxed)) signalFrameReady(state);
    return;
  }

  if (status != kCGDisplayStreamFrameStatusFrameComplete || frameSurface == nullptr) return;

  size_t rectCount = 0;
  const CGRect *rects = CGDisplayStreamUpdateGetRects(updateRef, kCGDisplayStreamUpdateDirtyRects, &rectCount);
  if (rectCount == 0) {
    signalFrameReady(state);
    return;
  }

  int err = CaptureLock(&state->FrameLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kCaptureUpdateSignature, "FrameAvailable: lock FrameLock failed.", err);
    return;
  }
  // The same surface again keeps its one hold; giving it up first could
  // free it before it is taken again.
  if (state->latestSurface != frameSurface) {
    if (state->latestSurface != nullptr) CaptureGiveSurfaceBack(state->latestSurface);
    state->latestSurface = frameSurface;
    CaptureHoldSurface(frameSurface);
  }
  noteRawDirty(state, rects, rectCount, displayTime);
  err = CaptureUnlock(&state->FrameLock);
  if (err != 0) {
    MACSHIM_PRINT_ERROR(kCaptureUpdateSignature, "FrameAvailable: unlock FrameLock failed.", err);
    return;
  }
  signalFrameReady(state);
}

// The guarded fields of a new record. Not analysed: no other thread can
// reach the record before it is appended.
void setInitialSettings(CaptureState *state, uint64_t token, int32_t bitrate,
                        bool showCursor) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  state->streamToken = token;
  state->bitrate.store(bitrate);
  state->showCursor.store(showCursor);
}

}  // namespace

int CaptureInitErrorCheckingMutex(pthread_mutex_t *mutex) {
  if (mutex == nullptr) return EINVAL;
  pthread_mutexattr_t attr;
  int err = pthread_mutexattr_init(&attr);
  if (err != 0) return err;
  err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  if (err == 0) err = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return err;
}

CaptureLookup CaptureFindState(int32_t displayId, CaptureState **state) {
  SharedStates shared;
  *state = nullptr;
  if (_captureStates == nullptr) return CaptureLookup::NoStates;
  *state = stateAtLocked(displayId);
  return *state != nullptr ? CaptureLookup::Found : CaptureLookup::Refused;
}

bool CaptureStreamIdle(uint64_t now, uint64_t lastGetFrameTime) {
  return now > lastGetFrameTime && now - lastGetFrameTime > kIdleLimitNs;
}

uint64_t CaptureNextStreamToken() { return gNextStreamToken.fetch_add(1, std::memory_order_relaxed); }

CFDictionaryRef CaptureMakeStreamProperties(bool showCursor, int32_t fps, bool encoded) {
  const void *keys[3] = {kCGDisplayStreamShowCursor};
  const void *values[3] = {showCursor ? kCFBooleanTrue : kCFBooleanFalse};
  CFIndex count = 1;
  // An encoded stream holds one surface per frame until the encoder's
  // output: room for more than the default three, made only when needed.
  const int32_t depth = 5;
  CFNumberRef queueDepth = encoded ? CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &depth) : nullptr;
  if (queueDepth) {
    keys[count] = kCGDisplayStreamQueueDepth;
    values[count++] = queueDepth;
  }
  // The caller reads at `fps`: the stream need not grab more often.
  const double frameTime = fps > 0 ? 1.0 / fps : 0.0;
  CFNumberRef minimum = fps > 0 ? CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &frameTime) : nullptr;
  if (minimum) {
    keys[count] = kCGDisplayStreamMinimumFrameTime;
    values[count++] = minimum;
  }
  CFDictionaryRef d = CFDictionaryCreate(kCFAllocatorDefault, keys, values, count, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
  if (minimum) CFRelease(minimum);
  if (queueDepth) CFRelease(queueDepth);
  return d;
}

CGDisplayStreamRef CaptureMakeDisplayStream(CGDirectDisplayID display, int32_t outputWidth, int32_t outputHeight,
                                            CFDictionaryRef properties, dispatch_queue_t queue, int32_t displayId,
                                            uint64_t streamToken) {
  // Two words of capture: the handler is kept without an allocation of its
  // own and forwards without touching anything else.
  CGDisplayStreamFrameAvailableHandler handler = [displayId, streamToken](
                                                     CGDisplayStreamFrameStatus status, uint64_t displayTime,
                                                     IOSurfaceRef frameSurface, CGDisplayStreamUpdateRef updateRef) {
    CaptureDisplayStreamUpdate(displayId, status, displayTime, frameSurface, updateRef, streamToken);
  };
  return CGDisplayStreamCreateWithDispatchQueue(display, (size_t)outputWidth, (size_t)outputHeight,
                                                (int32_t)kCVPixelFormatType_32BGRA, properties, queue,
                                                std::move(handler));
}

CFMutableArrayRef CaptureStatesArray() {
  SharedStates shared;
  return _captureStates;
}

int32_t CaptureStatesCount() {
  SharedStates shared;
  return _captureStates == nullptr ? 0 : (int32_t)CFArrayGetCount(_captureStates);
}

void CaptureDisplayStreamUpdate(int32_t displayId, CGDisplayStreamFrameStatus status, uint64_t displayTime,
                                IOSurfaceRef frameSurface, CGDisplayStreamUpdateRef updateRef, uint64_t streamToken) {
  CaptureState *state = nullptr;
  {
    // The record's streamGuard is taken before the records' lock is left:
    // Destroy removes the record under the exclusive lock and then waits
    // for streamGuard, so the record stays whole for this invocation.
    // FrameLock is taken without the records' lock, which a caller holding
    // a buffer may be waiting for.
    SharedStates shared;
    state = stateAtLocked(displayId);
    if (state == nullptr || !state->streamGuardReady) return;
    // Only tried: a parameter change holds it while it stops and replaces
    // the stream, and this invocation then belongs to a stream on its way
    // out.
    if (CaptureTryReadLock(&state->streamGuard) != 0) return;
  }
  if (streamToken != 0 && state->streamToken == streamToken) {
    updateState(state, status, displayTime, frameSurface, updateRef);
  }
  CaptureReadUnlock(&state->streamGuard);
}

// Not analysed: no other thread can reach the record any more (Destroy has
// waited for the handler's invocations; a failed creation never published it).
void CaptureStateTeardown(CaptureState *state) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  if (state == nullptr) return;

  // The session first: its pending frames call back while the record is
  // still whole.
  if (state->compressionSession != nullptr) {
    VTCompressionSessionCompleteFrames(state->compressionSession, kCMTimeInvalid);
    VTCompressionSessionInvalidate(state->compressionSession);
    CFRelease(state->compressionSession);
    state->compressionSession = nullptr;
  }

  if (state->stream != nullptr) {
    if (state->streamRunning.load()) {
      CGError err = CGDisplayStreamStop(state->stream);
      if (err != kCGErrorSuccess) {
        printf("%s [Line %d] ERROR: failed to stop the display stream: %d.\n", kCaptureReleaseSignature, __LINE__,
               (int)err);
      }
      state->streamRunning.store(false);
    }
    CFRelease(state->stream);
    state->stream = nullptr;
  }

  if (state->latestSurface != nullptr) {
    CaptureGiveSurfaceBack(state->latestSurface);
    state->latestSurface = nullptr;
  }

  free(state->rawBuffer);
  state->rawBuffer = nullptr;
  free(state->encodedBuffer);
  state->encodedBuffer = nullptr;

  if (state->frameReadyReady) {
    semaphore_destroy(mach_task_self(), state->FrameReady);
    state->frameReadyReady = false;
  }

  if (state->frameProperties != nullptr) CFRelease(state->frameProperties);
  if (state->sourceImageBufferAttributes != nullptr) CFRelease(state->sourceImageBufferAttributes);
  state->frameProperties = nullptr;
  state->sourceImageBufferAttributes = nullptr;

  if (state->queue != nullptr) dispatch_release(state->queue);
  state->queue = nullptr;

  for (const MutexStep &step : kMutexSteps) {
    if (state->*step.ready) pthread_mutex_destroy(&(state->*step.mutex));
  }
  if (state->encodeLockReady) pthread_mutex_destroy(&state->EncodeLock);
  if (state->streamGuardReady) pthread_rwlock_destroy(&state->streamGuard);
  delete state;
}

void CaptureDisplayStateReleaseCallBack(CFAllocatorRef allocator, const void *value) {
  (void)allocator;
  if (value == nullptr) return;
  if (tDeferredRelease != nullptr) {
    *tDeferredRelease = value;
    return;
  }
  CaptureStateTeardown((CaptureState *)value);
}

extern "C" CGDisplayStreamRef CaptureDisplayStreamCreate(CGDirectDisplayID display, int32_t displayId,
                                                         int32_t outputWidth, int32_t outputHeight, FrameType frameType,
                                                         FrameSubType videoSubType, int32_t fps, int32_t bitrate,
                                                         bool showCursor) {
  // Sizes the record cannot hold are refused before the platform is asked.
  // The row is checked first: width * 4 * height of two large sizes does not
  // fit in 64 bits either.
  if (outputWidth <= 0 || outputHeight <= 0 || outputWidth > INT32_MAX / 4) return nullptr;
  const int64_t bufferSize = (int64_t)outputWidth * 4 * (int64_t)outputHeight;
  if (bufferSize > INT32_MAX) return nullptr;

  CFDictionaryRef properties = CaptureMakeStreamProperties(showCursor, fps, frameType == kFrameTypeEncoded);

  char label[64];
  snprintf(label, sizeof label, "com.srv.server.screenUpdate_%u", (unsigned)display);
  dispatch_queue_t queue = dispatch_queue_create(label, DISPATCH_QUEUE_CONCURRENT);

  const uint64_t token = CaptureNextStreamToken();
  CGDisplayStreamRef stream =
      CaptureMakeDisplayStream(display, outputWidth, outputHeight, properties, queue, displayId, token);
  if (properties != nullptr) CFRelease(properties);
  if (stream == nullptr) {
    if (queue != nullptr) dispatch_release(queue);
    return nullptr;
  }

  {
    ExclusiveStates exclusive;
    if (_captureStates == nullptr) {
      _captureStates = CFArrayCreateMutable(kCFAllocatorDefault, 0, &arrayCaptureStateCallBack);
    }
  }

  CaptureState *state = new CaptureState();
  state->display = display;
  state->stream = stream;
  dispatch_retain(queue);
  state->queue = queue;
  state->bufferSize = (int32_t)bufferSize;
  state->outputWidth = outputWidth;
  state->outputHeight = outputHeight;
  state->bytesPerRow = outputWidth * 4;
  setInitialSettings(state, token, bitrate, showCursor);
  state->frameRate = fps;

  bool ok = true;
  state->encodedCapacity = CaptureEncodedCapacity(outputWidth, outputHeight);
  state->rawBuffer = (Byte *)malloc((size_t)bufferSize);
  state->encodedBuffer = (Byte *)malloc((size_t)state->encodedCapacity);
  if (state->rawBuffer == nullptr || state->encodedBuffer == nullptr) {
    MACSHIM_PRINT_ERROR(kCaptureCreateSignature, "frame buffers allocation failed.", ENOMEM);
    ok = false;
  }

  if (ok) {
    kern_return_t kr = semaphore_create(mach_task_self(), &state->FrameReady, SYNC_POLICY_FIFO, 0);
    if (kr != KERN_SUCCESS) {
      MACSHIM_PRINT_ERROR(kCaptureCreateSignature, "FrameReady semaphore create failed.", kr);
      ok = false;
    } else {
      state->frameReadyReady = true;
    }
  }

  for (const MutexStep &step : kMutexSteps) {
    if (!ok) break;
    pthread_mutex_t *mutex = &(state->*step.mutex);
    const int err = step.errorChecking ? CaptureInitErrorCheckingMutex(mutex) : pthread_mutex_init(mutex, nullptr);
    if (err != 0) {
      MACSHIM_PRINT_ERROR(kCaptureCreateSignature, step.message, err);
      ok = false;
    } else {
      state->*step.ready = true;
    }
  }
  if (ok) {
    int err = pthread_rwlock_init(&state->streamGuard, nullptr);
    if (err != 0) {
      MACSHIM_PRINT_ERROR(kCaptureCreateSignature, "streamGuard create failed.", err);
      ok = false;
    } else {
      state->streamGuardReady = true;
    }
  }

  if (ok && frameType == kFrameTypeEncoded) {
    ok = CaptureEncoderCreate(state, videoSubType, fps, bitrate);
  }

  if (!ok) {
    // The stream was never started, so no handler can reach the record.
    CaptureStateTeardown(state);
    dispatch_release(queue);
    return nullptr;
  }

  {
    ExclusiveStates exclusive;
    CFArrayAppendValue(_captureStates, state);
  }
  dispatch_release(queue);
  return stream;
}

extern "C" void CaptureDisplayStreamDestroy(int32_t displayId) {
  const void *removed = nullptr;
  {
    ExclusiveStates exclusive;
    if (_captureStates == nullptr || displayId < 0 || displayId >= CFArrayGetCount(_captureStates)) return;
    tDeferredRelease = &removed;
    CFArrayRemoveValueAtIndex(_captureStates, displayId);
    tDeferredRelease = nullptr;
  }
  // No invocation can find the record any more; the ones that found it
  // before the removal hold its streamGuard, and are waited for.
  auto *state = (CaptureState *)removed;
  if (state != nullptr && state->streamGuardReady && CaptureWriteLock(&state->streamGuard) == 0) {
    CaptureWriteUnlock(&state->streamGuard);
  }
  CaptureStateTeardown(state);
}

extern "C" int32_t CaptureDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack cb) {
  if (cb == nullptr) return -1;
  return CGDisplayRegisterReconfigurationCallback(cb, nullptr);
}
