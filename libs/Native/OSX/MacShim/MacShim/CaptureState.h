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
//   stateLock, EncodeLock, FrameLock, the surface's own lock, BufferLock.
struct CaptureState {
  CGDirectDisplayID display = 0;
  CGDisplayStreamRef stream = nullptr;  // one reference owned
  dispatch_queue_t queue = nullptr;     // one reference owned
  // The stream was started and not stopped since. Read and written outside
  // the locks by the frame handler.
  std::atomic<bool> streamRunning{false};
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
  // Wake-all event without memory, signalled by the frame handler.
  semaphore_t FrameReady = MACH_PORT_NULL;
  Byte *rawBuffer = nullptr;  // bufferSize bytes, owned
  int32_t bufferSize = 0;     // outputWidth * 4 * outputHeight
  // The last complete frame, held with one retain and one use count.
  IOSurfaceRef latestSurface = nullptr;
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
  int32_t bitrate = 0;  // as last requested; 0 = default by pixel count
  bool showCursor = false;

  // Which of the locks and the semaphore exist, so that a partly built
  // record can be torn down.
  bool stateLockReady = false;
  bool bufferLockReady = false;
  bool encodeLockReady = false;
  bool frameLockReady = false;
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
