/*
 * Copies rows of pixels between buffers, choosing between memcpy and x86 stores that bypass the
 * caches according to measured cost. CaptureCopyRows sends copies below the threshold straight to
 * copyPlain. For larger ones it asks the chooser's next() for a kernel, times CaptureCopyRowsWith
 * on the uptime clock, and reports the time through took(), which has to follow that same next().
 * The chooser keeps the last few costs of each kind of kernel. On non-x86 builds every path ends
 * in copyPlain.
 */
#include "CaptureCopy.h"

#include <darwin/time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)
// Non-temporal stores need targets aligned to their width: the unaligned
// head and the tail of each row go through memcpy.
size_t headOf(const Byte *dst, size_t n, size_t align) {
  // Bytes until dst reaches the alignment, capped at n. For an address ending in 0x9 with an
  // alignment of 16: (16 - 9) & 15 = 7. An already aligned address gives (16 - 0) & 15 = 0.
  return std::min(n, (align - (reinterpret_cast<uintptr_t>(dst) & (align - 1))) & (align - 1));
}

void streamRowSse2(Byte *dst, const Byte *src, size_t n) {
  size_t i = headOf(dst, n, 16);
  memcpy(dst, src, i);
  // Loads may be unaligned; only the streamed stores need the alignment that the memcpy head
  // provided.
  for (; i + 64 <= n; i += 64) {
    const __m128i *in = reinterpret_cast<const __m128i *>(src + i);
    __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
    __m128i c = _mm_loadu_si128(in + 2), d = _mm_loadu_si128(in + 3);
    __m128i *out = reinterpret_cast<__m128i *>(dst + i);
    _mm_stream_si128(out, a);
    _mm_stream_si128(out + 1, b);
    _mm_stream_si128(out + 2, c);
    _mm_stream_si128(out + 3, d);
  }
  for (; i + 16 <= n; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
  memcpy(dst + i, src + i, n - i);
}

// The target attribute allows AVX2 code in a file built for the baseline; CaptureCopyRowsWith
// calls this only after cpuHasAvx2 confirms support.
__attribute__((target("avx2"))) void streamRowAvx2(Byte *dst, const Byte *src, size_t n) {
  size_t i = headOf(dst, n, 32);
  memcpy(dst, src, i);
  for (; i + 64 <= n; i += 64) {
    const __m256i *in = reinterpret_cast<const __m256i *>(src + i);
    __m256i a = _mm256_loadu_si256(in), b = _mm256_loadu_si256(in + 1);
    __m256i *out = reinterpret_cast<__m256i *>(dst + i);
    _mm256_stream_si256(out, a);
    _mm256_stream_si256(out + 1, b);
  }
  for (; i + 32 <= n; i += 32)
    _mm256_stream_si256(reinterpret_cast<__m256i *>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i)));
  memcpy(dst + i, src + i, n - i);
}

bool cpuHasAvx2() {
  // A static local, so CPU detection runs once, and C++ makes its initialisation thread-safe.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

void copyPlain(Byte *dst, size_t dstStride, const Byte *src, size_t srcStride, size_t rowBytes, size_t rows) {
  if (dstStride == rowBytes && srcStride == rowBytes) {
    memcpy(dst, src, rowBytes * rows);
    return;
  }
  for (size_t y = 0; y < rows; ++y) memcpy(dst + y * dstStride, src + y * srcStride, rowBytes);
}

}  // namespace

CaptureCopyKernel CaptureBestCopyKernel() {
#if defined(__x86_64__)
  return cpuHasAvx2() ? CaptureCopyKernel::Avx2 : CaptureCopyKernel::Sse2;
#else
  return CaptureCopyKernel::Plain;
#endif
}

void CaptureCopyRowsWith(CaptureCopyKernel kernel, Byte *dst, size_t dstStride, const Byte *src, size_t srcStride,
                         size_t rowBytes, size_t rows) {
#if defined(__x86_64__)
  void (*row)(Byte *, const Byte *, size_t) = nullptr;
  if (kernel == CaptureCopyKernel::Sse2) row = streamRowSse2;
  // A request for Avx2 on a machine without AVX2, or for Plain, leaves row null and falls through
  // to copyPlain.
  if (kernel == CaptureCopyKernel::Avx2 && cpuHasAvx2()) row = streamRowAvx2;
  if (row) {
    for (size_t y = 0; y < rows; ++y) row(dst + y * dstStride, src + y * srcStride, rowBytes);
    // Streamed stores are weakly ordered: this orders them before whatever
    // hands the buffer to another thread.
    _mm_sfence();
    return;
  }
#else
  (void)kernel;
#endif
  copyPlain(dst, dstStride, src, srcStride, rowBytes, rows);
}

double CaptureCopyChooser::cost(int kernel) const {
  double least = 0;
  // The least nonzero sample; 0 means no sample yet.
  for (double c : samples_[kernel])
    if (c != 0 && (least == 0 || c < least)) least = c;
  return least;
}

CaptureCopyKernel CaptureCopyChooser::next() {
  static const CaptureCopyKernel streaming = CaptureBestCopyKernel();
  if (streaming == CaptureCopyKernel::Plain) return streaming;
  const double plain = cost(0), streamed = cost(1);
  // First run: streaming gets a burst, then plain gets one. The first copy of each burst is not
  // counted, so each kernel gets 3 samples.
  if (burstLeft_ == 0 && (plain == 0 || streamed == 0)) {
    // Untried: streaming first.
    trying_ = streamed == 0 ? 1 : 0;
    burstLeft_ = kBurst;
  } else if (burstLeft_ == 0 && ++copies_ % kTryOther == 0) {
    trying_ = streamed < plain ? 0 : 1;
    burstLeft_ = kBurst;
    // Only what the burst finds counts for the kernel it tries.
    for (double &c : samples_[trying_]) c = 0;
  }
  int pick;
  if (burstLeft_ > 0) {
    --burstLeft_;
    pick = trying_;
  } else {
    // On equal costs plain wins.
    pick = streamed < plain ? 1 : 0;
  }
  counts_ = pick == chosen_;
  chosen_ = pick;
  return pick == 1 ? streaming : CaptureCopyKernel::Plain;
}

void CaptureCopyChooser::took(size_t bytes, uint64_t ns) {
  if (!counts_ || bytes == 0 || chosen_ < 0) return;
  // Never 0 once counted.
  samples_[chosen_][written_[chosen_]++ % kSamples] = (double(ns) + 1) / double(bytes);
}

void CaptureCopyRows(CaptureCopyChooser &chooser, Byte *dst, size_t dstStride, const Byte *src, size_t srcStride,
                     size_t rowBytes, size_t rows) {
  const size_t bytes = rowBytes * rows;
  // Small copies never reach the chooser, so its samples and counters see only copies of 2 MiB or
  // more.
  if (bytes < kCaptureStreamingCopy) {
    copyPlain(dst, dstStride, src, srcStride, rowBytes, rows);
    return;
  }
  const CaptureCopyKernel kernel = chooser.next();
  const uint64_t start = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  CaptureCopyRowsWith(kernel, dst, dstStride, src, srcStride, rowBytes, rows);
  chooser.took(bytes, clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - start);
}
