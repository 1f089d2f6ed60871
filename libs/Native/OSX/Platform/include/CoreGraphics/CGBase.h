// Geometry, errors and display ids shared by every CoreGraphics header.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef double CGFloat;
typedef struct CGPoint {
  CGFloat x;
  CGFloat y;
} CGPoint;
typedef struct CGSize {
  CGFloat width;
  CGFloat height;
} CGSize;
// CGDisplayBounds gives a rectangle in the global display space, where the origin can be
// fractional or negative, and the zero rectangle for an unknown id.
typedef struct CGRect {
  CGPoint origin;
  CGSize size;
} CGRect;

typedef uint32_t CGDirectDisplayID;
typedef int32_t CGError;
enum {
  // Success is 0 and every failure code is non-zero.
  kCGErrorSuccess = 0,
  kCGErrorFailure = 1000,
  kCGErrorIllegalArgument = 1001,
  kCGErrorInvalidConnection = 1002,
  kCGErrorInvalidContext = 1003,
  kCGErrorCannotComplete = 1004,
  kCGErrorNotImplemented = 1006,
  kCGErrorRangeCheck = 1007,
  kCGErrorTypeCheck = 1008,
  kCGErrorInvalidOperation = 1010,
  kCGErrorNoneAvailable = 1011,
};

// Id 0 names no display: CGMainDisplayID answers it when no display is active, and a virtual
// display reports it until settings are accepted.
#define kCGNullDirectDisplay ((CGDirectDisplayID)0)

#ifdef __cplusplus
}
#endif
