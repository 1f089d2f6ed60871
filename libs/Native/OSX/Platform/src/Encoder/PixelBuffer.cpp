// CoreVideo: pixel buffers that wrap surfaces, and the pixel-buffer and
// image-buffer keys.
#include "Encoder/EncoderObjects.h"
#include "core/Faults.h"

namespace macplatform {

// The pixel buffer retains its surface for as long as it lives, and the destructor below releases
// it, so the surface outlives every buffer that wraps it.
PixelBuffer::PixelBuffer(Surface *surface) : Object("CVPixelBuffer"), surface_(surface) { surface_->retain(); }
PixelBuffer::~PixelBuffer() { surface_->release(); }

}  // namespace macplatform

using macplatform::PixelBuffer;
using macplatform::Surface;

extern "C" {

// Each key is a constant CFString whose text is its own name.
const CFStringRef kCVPixelBufferPixelFormatTypeKey = CFSTR("kCVPixelBufferPixelFormatTypeKey");
const CFStringRef kCVPixelBufferWidthKey = CFSTR("kCVPixelBufferWidthKey");
const CFStringRef kCVPixelBufferHeightKey = CFSTR("kCVPixelBufferHeightKey");
const CFStringRef kCVImageBufferColorPrimariesKey = CFSTR("kCVImageBufferColorPrimariesKey");
const CFStringRef kCVImageBufferTransferFunctionKey = CFSTR("kCVImageBufferTransferFunctionKey");
const CFStringRef kCVImageBufferYCbCrMatrixKey = CFSTR("kCVImageBufferYCbCrMatrixKey");
const CFStringRef kCVImageBufferColorPrimaries_ITU_R_709_2 = CFSTR("kCVImageBufferColorPrimaries_ITU_R_709_2");
const CFStringRef kCVImageBufferTransferFunction_ITU_R_709_2 = CFSTR("kCVImageBufferTransferFunction_ITU_R_709_2");
const CFStringRef kCVImageBufferYCbCrMatrix_ITU_R_709_2 = CFSTR("kCVImageBufferYCbCrMatrix_ITU_R_709_2");

CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef, IOSurfaceRef surface, CFDictionaryRef,
                                          CVPixelBufferRef *pixelBufferOut) {
  // The output is cleared first, so every failing path below leaves null in it.
  if (pixelBufferOut) *pixelBufferOut = nullptr;
  int32_t status = 0;
  // An injected failure for this call's name returns its status before any argument is looked at.
  if (macplatform::injectedFailure("CVPixelBufferCreateWithIOSurface", &status)) return status;
  Surface *s = Surface::from(surface);
  // A handle that is not a surface, or no output pointer, fails here with nothing created.
  if (!s || !pixelBufferOut) return kCVReturnInvalidArgument;
  *pixelBufferOut = (new PixelBuffer(s))->ref();
  return kCVReturnSuccess;
}

IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef pixelBuffer) {
  PixelBuffer *p = PixelBuffer::from(pixelBuffer);
  // Null, or any handle that is not a pixel buffer, gives null.
  return p ? p->surface()->ref() : nullptr;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer) {
  PixelBuffer *p = PixelBuffer::from(pixelBuffer);
  // Size is read from the wrapped surface; anything that is not a pixel buffer gives 0.
  return p ? p->surface()->width() : 0;
}

size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer) {
  PixelBuffer *p = PixelBuffer::from(pixelBuffer);
  return p ? p->surface()->height() : 0;
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer) {
  // Every pixel buffer reports 32-bit BGRA, whatever its surface holds; other handles give 0.
  return PixelBuffer::from(pixelBuffer) ? static_cast<OSType>(kCVPixelFormatType_32BGRA) : 0;
}

void CVPixelBufferRelease(CVPixelBufferRef pixelBuffer) {
  // Handles that are not pixel buffers are ignored rather than released.
  if (PixelBuffer::from(pixelBuffer)) CFRelease(pixelBuffer);
}

}  // extern "C"
