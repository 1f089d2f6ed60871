// Copying rows of pixels out of a surface into a caller's buffer.
#pragma once

#include "MacShim.h"

#include <cstddef>

// A copy of this many bytes or more writes past the caches: a buffer that
// large does not stay cached for its reader anyway, and stores that bypass
// the caches need not read the old bytes first.
constexpr size_t kCaptureStreamingCopy = size_t(2) << 20;

// The ways of copying: memcpy, and stores that bypass the caches, 16 or 32
// bytes at a time.
enum class CaptureCopyKernel { Plain, Sse2, Avx2 };

// The widest streaming kernel this machine runs (Plain where there is none).
CaptureCopyKernel CaptureBestCopyKernel();

// Copies `rows` rows of `rowBytes` bytes from `src` to `dst`, rows
// `srcStride` and `dstStride` bytes apart, with `kernel` (one this machine
// does not run copies as Plain). The bytes are visible to every thread on
// return.
void CaptureCopyRowsWith(CaptureCopyKernel kernel, Byte *dst, size_t dstStride, const Byte *src, size_t srcStride,
                         size_t rowBytes, size_t rows);

// The same, with CaptureBestCopyKernel from kCaptureStreamingCopy bytes on
// and memcpy below.
void CaptureCopyRows(Byte *dst, size_t dstStride, const Byte *src, size_t srcStride, size_t rowBytes, size_t rows);
