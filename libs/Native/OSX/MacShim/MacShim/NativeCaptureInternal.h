// Internals of the capture unit shared by its source files and by the tests:
// the frame handler, the records' teardown, the guarded look-up of records
// and the making of display streams.
#pragma once

#include "CaptureState.h"

#include <CoreGraphics/CGDisplayStream.h>

#include <cstdint>

extern const char *const kCaptureUpdateSignature;
extern const char *const kCaptureReleaseSignature;

// The frame handler of the stream whose handler carries `streamToken`. It
// acts only when the record at position `displayId` is still the one whose
// current stream carries that token: invocations of a replaced stream, and
// of a record that was removed or moved, do nothing. It never waits for
// stateLock, copies no pixels and allocates nothing. `frameSurface` and
// `updateRef` may be NULL; `displayTime` is not read.
void CaptureDisplayStreamUpdate(int32_t displayId, CGDisplayStreamFrameStatus status, uint64_t displayTime,
                                IOSurfaceRef frameSurface, CGDisplayStreamUpdateRef updateRef, uint64_t streamToken);

// The release callback of the records' array. Removing a record tears it
// down (session, stream, surface, buffers, semaphore, dictionaries, queue,
// locks, the record itself). NULL: nothing happens.
void CaptureDisplayStateReleaseCallBack(CFAllocatorRef allocator, const void *value);

// Tears a record down in the order of the release callback; also used for a
// record that a failed creation built partly.
void CaptureStateTeardown(CaptureState *state);

// The result of looking a handle up.
enum class CaptureLookup { NoStates, Refused, Found };

// The record at position `displayId`, found under the records' shared lock.
// The caller keeps the record alive by never destroying a stream while
// another call for it runs.
CaptureLookup CaptureFindState(int32_t displayId, CaptureState **state);

// The idle watchdog's test: more than 10 s (10,000,000,000 ns) from
// `lastGetFrameTime` to `now`; a `lastGetFrameTime` later than `now` is not
// idle.
bool CaptureStreamIdle(uint64_t now, uint64_t lastGetFrameTime);

// A fresh handler token: never 0, never given twice.
uint64_t CaptureNextStreamToken();

// A stopped display stream of `display` at the output size whose handler
// forwards to CaptureDisplayStreamUpdate with `displayId` and `streamToken`.
// NULL when the platform makes no stream.
CGDisplayStreamRef CaptureMakeDisplayStream(CGDirectDisplayID display, int32_t outputWidth, int32_t outputHeight,
                                            CFDictionaryRef properties, dispatch_queue_t queue, int32_t displayId,
                                            uint64_t streamToken);

// The stream properties: kCGDisplayStreamShowCursor -> true or false.
CFDictionaryRef CaptureMakeStreamProperties(bool showCursor, int32_t fps = 0, bool encoded = false);

// For tests: the records' array (NULL until the first stream was made) and
// the number of records in it (0 when absent).
CFMutableArrayRef CaptureStatesArray();
int32_t CaptureStatesCount();
