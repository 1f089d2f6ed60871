// CoreVideo as the library uses it: the BGRA pixel format, pixel buffers over
// surfaces, and the pixel-buffer and image-buffer keys.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t OSType;
enum { kCVPixelFormatType_32BGRA = 0x42475241 /* 'BGRA' */ };

#ifdef __cplusplus
}
#endif
