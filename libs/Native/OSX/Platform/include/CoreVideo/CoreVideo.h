// CoreVideo as the library uses it: the BGRA pixel format, pixel buffers over
// surfaces, and the pixel-buffer and image-buffer keys.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t OSType;
enum { kCVPixelFormatType_32BGRA = 0x42475241 /* 'BGRA' */ };

typedef int32_t CVReturn;
// Our own codes, in the range the system uses for CoreVideo.
enum {
  kCVReturnSuccess = 0,
  kCVReturnError = -6660,
  kCVReturnInvalidArgument = -6661,
  kCVReturnAllocationFailed = -6662,
  kCVReturnInvalidPixelFormat = -6680,
};

typedef struct __CVBuffer *CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;

// Pixel-buffer attribute keys (values: CFNumber).
extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;
extern const CFStringRef kCVPixelBufferWidthKey;
extern const CFStringRef kCVPixelBufferHeightKey;

// Image-buffer colour keys and their BT.709 values.
extern const CFStringRef kCVImageBufferColorPrimariesKey;
extern const CFStringRef kCVImageBufferTransferFunctionKey;
extern const CFStringRef kCVImageBufferYCbCrMatrixKey;
extern const CFStringRef kCVImageBufferColorPrimaries_ITU_R_709_2;
extern const CFStringRef kCVImageBufferTransferFunction_ITU_R_709_2;
extern const CFStringRef kCVImageBufferYCbCrMatrix_ITU_R_709_2;

// Wraps `surface` in a pixel buffer without copying a pixel; the buffer holds
// a reference on the surface until it is released. `pixelBufferAttributes`
// may be NULL (it is not consulted otherwise). On success *pixelBufferOut
// gets a buffer with one reference (release with CFRelease). Errors:
// kCVReturnInvalidArgument for a NULL or non-surface `surface` or a NULL
// `pixelBufferOut`; an injected status ("CVPixelBufferCreateWithIOSurface").
// *pixelBufferOut is set to NULL on every failure where it is given.
CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef allocator, IOSurfaceRef surface,
                                          CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef *pixelBufferOut);
// The surface behind a pixel buffer (not retained), NULL for anything else.
IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);
void CVPixelBufferRelease(CVPixelBufferRef pixelBuffer);

#ifdef __cplusplus
}
#endif
