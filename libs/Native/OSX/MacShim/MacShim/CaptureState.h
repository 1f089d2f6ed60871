// The record of one capture stream, shared by every capture export, the
// stream's frame handler and the encoder's output function. Private to the
// library.
#pragma once

#include "MacShim.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOSurface/IOSurface.h>
#include <VideoToolbox/VideoToolbox.h>
#include <dispatch/dispatch.h>
#include <mach/mach.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

// Lock order within a stream, never reversed:
//   stateLock, EncodeLock, SubmitLock, FrameLock, the surface's own lock.
// BufferLock, which a caller holds from a raw hand-out until unlock, comes
// before FrameLock and is never waited for while stateLock or FrameLock is
// held, so that no lock the frame handler or a parameter change needs waits
// for that caller.
// The frame handler takes the records' shared lock (NativeCapture.cpp) for
// its look-up, tries streamGuard (never waits for it) and, having left the
// records' lock, takes FrameLock.
struct CaptureState {
  CGDirectDisplayID display = 0;
  CGDisplayStreamRef stream = nullptr;  // one reference owned
  dispatch_queue_t queue = nullptr;     // one reference owned
  // The stream was started and not stopped since. Read and written outside
  // the locks by the frame handler.
  std::atomic<bool> streamRunning{false};
  // Stopped invocations still due for stops that the idle watchdog made.
  // Any other Stopped invocation of the current stream is a stop the
  // library did not ask for (its display went away). Frame handler only.
  std::atomic<int32_t> expectedStops{0};
  // Serialises frame retrieval (start and first-frame wait) with parameter
  // changes. Never taken by the frame handler.
  pthread_mutex_t stateLock;
  // Guards rawBuffer; held by the caller from a raw hand-out until unlock.
  // Error-checking, so that an unlock by a thread that does not hold it fails.
  pthread_mutex_t BufferLock;
  // Guards encodedBuffer and encodedLength; held by the caller from an
  // encoded hand-out until unlock. Error-checking; encoded streams only.
  pthread_mutex_t EncodeLock;
  // Guards latestSurface; held only for the exchange, a copy or a wrap.
  pthread_mutex_t FrameLock;
  // Guards frameProperties and the order of submissions to the session, so
  // that two encoded reads of one stream submit one after the other with
  // rising presentation times. Taken after EncodeLock, before FrameLock.
  pthread_mutex_t SubmitLock;
  // Guards stream and streamToken against the frame handler while a
  // parameter change replaces the stream, and the record against a
  // teardown: the handler holds it shared for one invocation and only tries
  // it, so it never waits; Destroy takes it exclusively once the record is
  // out of the array, to let the invocations that found it end.
  pthread_rwlock_t streamGuard;
  // The token that the handler of the current stream carries; 0 while there
  // is no stream. Invocations carrying another token (a replaced stream, or
  // a state that has since moved or gone) are refused. Never reused.
  uint64_t streamToken = 0;
  // Wake-all event without memory, signalled by the frame handler.
  semaphore_t FrameReady = MACH_PORT_NULL;
  Byte *rawBuffer = nullptr;  // bufferSize bytes, owned
  int32_t bufferSize = 0;     // outputWidth * 4 * outputHeight
  // The last complete frame, held with one retain and one use count.
  IOSurfaceRef latestSurface = nullptr;
  // What rawBuffer lacks of latestSurface, in output pixels: the dirty
  // rectangles of every frame stored since the last raw copy, or all of it.
  // Guarded by FrameLock, with latestTime (display time of the newest
  // frame stored).
  static constexpr size_t kRawDirtyMax = 16;
  CGRect rawDirty[kRawDirtyMax] = {};
  size_t rawDirtyCount = 0;
  bool rawStaleAll = true;
  uint64_t latestTime = 0;
  Byte *encodedBuffer = nullptr;  // bufferSize bytes, owned: pending Annex-B output
  std::atomic<int32_t> encodedLength{0};
  std::atomic<uint64_t> lastGetFrameTime{0};  // ns of CLOCK_UPTIME_RAW
  std::atomic<int64_t> lastEncodedTime{0};    // 100-ns units since 1970
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
  int32_t bytesPerRow = 0;  // outputWidth * 4
  VTCompressionSessionRef compressionSession = nullptr;  // owned
  CFMutableDictionaryRef frameProperties = nullptr;      // owned
  CFMutableDictionaryRef sourceImageBufferAttributes = nullptr;  // owned
  // As last requested; 0 = default by pixel count. Atomic: parameter
  // changes write them without a lock.
  std::atomic<int32_t> bitrate{0};
  std::atomic<bool> showCursor{false};
  // The rate the caller reads at, as given at creation (0: unknown).
  int32_t frameRate = 0;

  // Which of the locks and the semaphore exist, so that a partly built
  // record can be torn down.
  bool stateLockReady = false;
  bool bufferLockReady = false;
  bool encodeLockReady = false;
  bool frameLockReady = false;
  bool submitLockReady = false;
  bool streamGuardReady = false;
  bool frameReadyReady = false;
};

// Prints the library's error format to standard output.
#define MACSHIM_PRINT_ERROR(signature, message, status)                                                    \
  do {                                                                                                     \
    int macshim_status_ = (int)(status);                                                                   \
    printf("%s [Line %d] Error: %s Error <%d, %s>\n", (signature), __LINE__, (message), macshim_status_,  \
           mach_error_string(macshim_status_));                                                            \
  } while (0)

// An error-checking mutex: an unlock by a thread that does not hold it, or a
// second unlock, fails instead of silently breaking the exclusion.
int CaptureInitErrorCheckingMutex(pthread_mutex_t *mutex);
