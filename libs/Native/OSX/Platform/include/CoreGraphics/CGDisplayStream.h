// Display streams: a display's frames delivered to a handler on a queue.
#pragma once

#include <CoreGraphics/CGBase.h>
#include <IOSurface/IOSurface.h>
#include <dispatch/dispatch.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CGDisplayStream *CGDisplayStreamRef;
typedef const struct CGDisplayStreamUpdate *CGDisplayStreamUpdateRef;

typedef int32_t CGDisplayStreamFrameStatus;
enum {
  kCGDisplayStreamFrameStatusFrameComplete = 0,
  kCGDisplayStreamFrameStatusFrameIdle = 1,
  kCGDisplayStreamFrameStatusFrameBlank = 2,
  kCGDisplayStreamFrameStatusStopped = 3,
};

typedef int32_t CGDisplayStreamUpdateRectType;
enum {
  kCGDisplayStreamUpdateRefreshedRects = 0,
  kCGDisplayStreamUpdateMovedRects = 1,
  kCGDisplayStreamUpdateDirtyRects = 2,
  kCGDisplayStreamUpdateReducedDirtyRects = 3,
};

// Property key: a CFBoolean. True (and absent) draws the cursor into the
// frames; false leaves it out.
extern const CFStringRef kCGDisplayStreamShowCursor;
// CFNumber, seconds: the stream delivers no more often than this.
extern const CFStringRef kCGDisplayStreamMinimumFrameTime;
// CFNumber: how many surfaces the stream may use (1 to 8; 3 by default).
extern const CFStringRef kCGDisplayStreamQueueDepth;

// Begins delivery: the first frame is complete with its whole area dirty;
// later ones carry the rectangles changed since the previous delivered
// frame. Starting a running stream changes nothing. NULL stream:
// kCGErrorIllegalArgument; a stream whose display is gone:
// kCGErrorInvalidConnection. Injectable failure "CGDisplayStreamStart".
CGError CGDisplayStreamStart(CGDisplayStreamRef displayStream);
// Ends delivery. Each stop of a running stream is followed, asynchronously
// on the stream's queue, by exactly one invocation with status Stopped, a
// NULL surface and a NULL update; it may run after the stream was released.
// Stopping a stopped stream changes nothing and succeeds. NULL stream:
// kCGErrorIllegalArgument. Injectable failure "CGDisplayStreamStop".
CGError CGDisplayStreamStop(CGDisplayStreamRef displayStream);

// The rectangles of an update, in output pixels (the surface's space),
// valid while the update is (during the handler's invocation). A NULL
// update gives NULL and a count of 0. RefreshedRects, DirtyRects and
// ReducedDirtyRects all give the dirty rectangles; MovedRects gives none.
// A NULL rectCount is refused with NULL.
const CGRect *CGDisplayStreamUpdateGetRects(CGDisplayStreamUpdateRef updateRef, CGDisplayStreamUpdateRectType rectType,
                                            size_t *rectCount);

#ifdef __cplusplus
}

#include <functional>
// C++ stand-in for the handler block: the platform has no block syntax.
// The surface and the update are valid during the invocation; to keep the
// surface, retain it and raise its use count. Idle invocations (status 1:
// nothing changed since the previous frame) pass a NULL surface and a NULL
// update; so do Stopped ones.
using CGDisplayStreamFrameAvailableHandler =
    std::function<void(CGDisplayStreamFrameStatus status, uint64_t displayTime, IOSurfaceRef frameSurface,
                       CGDisplayStreamUpdateRef updateRef)>;

// A stopped stream of `display` that delivers outputWidth x outputHeight
// BGRA frames (the display scaled, nearest pixel) to `handler` on `queue`
// (concurrent queues may overlap invocations). The stream retains the queue
// and keeps the handler until its last invocation has returned. Frames go
// into a pool of surfaces (two made at the first start, more as frames find
// none free, up to the queue depth: 3 by default), kept until the stream
// goes; a surface whose use
// count is above zero is never drawn into, and a frame with no free surface
// and no room (or memory) for one more is dropped (its changes move to the
// next frame). `properties` may be NULL. Returns NULL (with nothing
// retained) for an unknown display, a size of 0 or above 16384, a pixel
// format other than 'BGRA', a NULL queue or an empty handler.
// Injectable failure "CGDisplayStreamCreateWithDispatchQueue". Released
// with CFRelease; releasing a running stream stops it. Live-object type
// "CGDisplayStream".
CGDisplayStreamRef CGDisplayStreamCreateWithDispatchQueue(CGDirectDisplayID display, size_t outputWidth,
                                                          size_t outputHeight, int32_t pixelFormat,
                                                          CFDictionaryRef properties, dispatch_queue_t queue,
                                                          CGDisplayStreamFrameAvailableHandler handler);
#endif
