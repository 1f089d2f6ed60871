// Copying rows of pixels out of a surface into a caller's buffer.
#pragma once

#include "MacShim.h"

#include <cstddef>
#include <cstdint>

// From this many bytes on, a copy may write past the caches: stores that
// bypass them need not read the old bytes first, which pays where the
// buffer has left the caches since it was last written, and costs where it
// has not.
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

// Picks the kernel of the large copies into one buffer by what each cost
// there lately (how long the buffer stays cached depends on the machine and
// on how often it is read): the cheaper one, and the other one for kBurst
// copies in a row every kTryOther copies, so that a change is noticed. A
// kernel's cost is the least of its last kSamples counted copies, so that a
// preempted copy or one that met pages not yet mapped does not count. The
// first copy after a change of kernel is not counted: it pays for what the
// other kernel left in the caches. Not thread-safe.
class CaptureCopyChooser {
 public:
  static constexpr uint32_t kTryOther = 64, kBurst = 4, kSamples = 3;
  // The kernel for the next large copy.
  CaptureCopyKernel next();
  // What the copy of `bytes` bytes that next() last chose took.
  void took(size_t bytes, uint64_t ns);

 private:
  double cost(int kernel) const;      // 0 untried
  double samples_[2][kSamples] = {};  // ns per byte, plain and streaming; 0 none
  uint32_t copies_ = 0, burstLeft_ = 0, written_[2] = {0, 0};
  int trying_ = 0;       // the kernel of the current burst
  int chosen_ = -1;      // the kernel next() chose last
  bool counts_ = false;  // the copy next() chose last ran after one of its kind
};

// The same, with memcpy below kCaptureStreamingCopy bytes; a larger copy
// uses the kernel `chooser` picks and tells it the time it took.
void CaptureCopyRows(CaptureCopyChooser &chooser, Byte *dst, size_t dstStride, const Byte *src, size_t srcStride,
                     size_t rowBytes, size_t rows);
