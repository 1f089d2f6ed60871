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

#include "CaptureCopy.h"
#include "ThreadSafety.h"

#include <atomic>
#include <cstdint>

// The record's locks as capabilities the compiler tracks. The same types as
// pthread's, so that tests and pthread calls take them as they are.
typedef pthread_mutex_t MACSHIM_CAPABILITY("mutex") CaptureMutex;
typedef pthread_rwlock_t MACSHIM_CAPABILITY("mutex") CaptureRwLock;

// The lock calls the library makes on them: the results of pthread, 0 when
// the lock was taken or given up.
inline int CaptureLock(CaptureMutex *m) MACSHIM_TRY_ACQUIRE(0, *m) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_mutex_lock(m);
}
inline int CaptureUnlock(CaptureMutex *m) MACSHIM_RELEASE(*m) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_mutex_unlock(m);
}
inline int CaptureTryReadLock(CaptureRwLock *l) MACSHIM_TRY_ACQUIRE_SHARED(0, *l) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_rwlock_tryrdlock(l);
}
inline int CaptureReadUnlock(CaptureRwLock *l) MACSHIM_RELEASE_SHARED(*l) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_rwlock_unlock(l);
}
inline int CaptureWriteLock(CaptureRwLock *l) MACSHIM_TRY_ACQUIRE(0, *l) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_rwlock_wrlock(l);
}
inline int CaptureWriteUnlock(CaptureRwLock *l) MACSHIM_RELEASE(*l) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_rwlock_unlock(l);
}

// Lock order within a stream, never reversed:
//   ParametersLock, stateLock, EncodeLock, SubmitLock, FrameLock, the
//   surface's own lock.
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
  // Claimed by the frame handler invocation that makes the idle stop.
  std::atomic<bool> idleStopping{false};
  // Serialises frame retrieval (start and first-frame wait) with parameter
  // changes. Never taken by the frame handler.
  CaptureMutex stateLock;
  // Held by the caller from a raw hand-out until unlock. Error-checking, so
  // that an unlock by a thread that does not hold it fails.
  CaptureMutex BufferLock;
  // Also guards encodedLength, which the quick emptiness test reads without
  // it. Held by the caller from an encoded hand-out until unlock.
  // Error-checking; encoded streams only.
  CaptureMutex EncodeLock;
  // Serialises the parameter changes of this stream; taken before
  // stateLock, and by nothing else.
  CaptureMutex ParametersLock;
  // Held only for the exchange of latestSurface, a copy or a wrap.
  CaptureMutex FrameLock;
  // Also keeps the order of submissions to the session, so that two encoded
  // reads of one stream submit one after the other with rising presentation
  // times. Taken after EncodeLock, before FrameLock. Error-checking.
  CaptureMutex SubmitLock;
  // Also keeps stream from the frame handler while a parameter change
  // (which holds stateLock too) replaces it, and the record whole until a
  // teardown: the handler holds it shared for one invocation and only tries
  // it, so it never waits; Destroy takes it exclusively once the record is
  // out of the array, to let the invocations that found it end.
  CaptureRwLock streamGuard;
  // The token that the handler of the current stream carries; 0 while there
  // is no stream. Invocations carrying another token (a replaced stream, or
  // a state that has since moved or gone) are refused. Never reused.
  uint64_t streamToken MACSHIM_GUARDED_BY(streamGuard) = 0;
  // Wake-all event without memory, signalled by the frame handler.
  semaphore_t FrameReady = MACH_PORT_NULL;
  Byte *rawBuffer MACSHIM_PT_GUARDED_BY(BufferLock) = nullptr;  // bufferSize bytes, owned
  CaptureCopyChooser rawCopyChooser MACSHIM_GUARDED_BY(BufferLock);
  int32_t bufferSize = 0;  // outputWidth * 4 * outputHeight
  // The last complete frame, held with one retain and one use count.
  IOSurfaceRef latestSurface MACSHIM_GUARDED_BY(FrameLock) = nullptr;
  // What rawBuffer lacks of latestSurface, in output pixels: the dirty
  // rectangles of every frame stored since the last raw copy, or all of it,
  // with latestTime (display time of the newest frame stored).
  static constexpr size_t kRawDirtyMax = 16;
  CGRect rawDirty[kRawDirtyMax] MACSHIM_GUARDED_BY(FrameLock) = {};
  size_t rawDirtyCount MACSHIM_GUARDED_BY(FrameLock) = 0;
  bool rawStaleAll MACSHIM_GUARDED_BY(FrameLock) = true;
  uint64_t latestTime MACSHIM_GUARDED_BY(FrameLock) = 0;
  // encodedCapacity bytes, owned: pending Annex-B output.
  Byte *encodedBuffer MACSHIM_PT_GUARDED_BY(EncodeLock) = nullptr;
  // bufferSize, raised for tiny pictures so that one key frame with its
  // parameter sets always fits.
  int32_t encodedCapacity = 0;
  // An access unit was lost: the next submission is a key frame, so that
  // the picture is whole again as soon as possible.
  std::atomic<bool> keyFrameNeeded{false};
  std::atomic<int32_t> encodedLength{0};
  std::atomic<uint64_t> lastGetFrameTime{0};  // ns of CLOCK_UPTIME_RAW
  std::atomic<int64_t> lastEncodedTime{0};    // 100-ns units since 1970
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
  int32_t bytesPerRow = 0;                                                          // outputWidth * 4
  VTCompressionSessionRef compressionSession = nullptr;                             // owned
  CFMutableDictionaryRef frameProperties MACSHIM_GUARDED_BY(SubmitLock) = nullptr;  // owned
  CFMutableDictionaryRef sourceImageBufferAttributes = nullptr;                     // owned
  // As last requested and applied; 0 = default by pixel count. Written
  // under ParametersLock; atomic, as tests read them without it.
  std::atomic<int32_t> bitrate MACSHIM_GUARDED_BY(ParametersLock){0};
  std::atomic<bool> showCursor MACSHIM_GUARDED_BY(ParametersLock){false};
  // The rate the caller reads at, as given at creation (0: unknown).
  int32_t frameRate = 0;

  // Which of the locks and the semaphore exist, so that a partly built
  // record can be torn down.
  bool stateLockReady = false;
  bool bufferLockReady = false;
  bool encodeLockReady = false;
  bool frameLockReady = false;
  bool submitLockReady = false;
  bool parametersLockReady = false;
  bool streamGuardReady = false;
  bool frameReadyReady = false;
};

// Prints the library's error format to standard output.
#define MACSHIM_PRINT_ERROR(signature, message, status)                                                  \
  do {                                                                                                   \
    int macshim_status_ = (int)(status);                                                                 \
    printf("%s [Line %d] Error: %s Error <%d, %s>\n", (signature), __LINE__, (message), macshim_status_, \
           mach_error_string(macshim_status_));                                                          \
  } while (0)

// An error-checking mutex: an unlock by a thread that does not hold it, or a
// second unlock, fails instead of silently breaking the exclusion.
int CaptureInitErrorCheckingMutex(pthread_mutex_t *mutex);

// One hold on a surface, as the record's latest surface or a frame in the
// encoder: a reference and a use count, so that the display stream does not
// draw into it meanwhile. Given back in the reverse order.
inline void CaptureHoldSurface(IOSurfaceRef surface) {
  CFRetain(surface);
  IOSurfaceIncrementUseCount(surface);
}
inline void CaptureGiveSurfaceBack(IOSurfaceRef surface) {
  IOSurfaceDecrementUseCount(surface);
  CFRelease(surface);
}
