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

#ifdef __cplusplus
}

#include <functional>
// C++ stand-in for the handler block: the platform has no block syntax.
using CGDisplayStreamFrameAvailableHandler =
    std::function<void(CGDisplayStreamFrameStatus status, uint64_t displayTime, IOSurfaceRef frameSurface,
                       CGDisplayStreamUpdateRef updateRef)>;
#endif
