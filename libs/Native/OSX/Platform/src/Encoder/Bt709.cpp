/*
 * Converts BGRA to I420 in three interchangeable forms and picks one for the CPU. convertReference
 * works pixel by pixel with edge-clamped lookups. convertBaseline hands each row pair to
 * convertRowPairTail, which the AVX2 form also uses for the columns past its 32-pixel body, so
 * every form computes through luma, chromaU and chromaV. bestKernel asks cpuHasAvx2, which checks
 * only once, and falls back to convertBaseline.
 */
#include "Encoder/Bt709.h"

namespace macplatform::bt709 {

void convertReference(const Frame &f) {
  // Clamping repeats the last column or row. For width 5, chroma column 2 reads x = 4 and x = 5 →
  // 4, and average2(a, a) == a, so the edge sample averages only real pixels.
  auto px = [&](int x, int y) {
    if (x >= f.width) x = f.width - 1;
    if (y >= f.height) y = f.height - 1;
    return f.bgra + static_cast<size_t>(y) * f.bgraStride + static_cast<size_t>(x) * 4;
  };
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const uint8_t *p = px(x, y);
      f.y[static_cast<size_t>(y) * f.yStride + x] = luma(p[0], p[1], p[2]);
    }
  }
  // Chroma rows and columns round up: height 5 gives 3 chroma rows.
  for (int cy = 0; cy < (f.height + 1) / 2; ++cy) {
    for (int cx = 0; cx < (f.width + 1) / 2; ++cx) {
      const uint8_t *a0 = px(2 * cx, 2 * cy), *a1 = px(2 * cx + 1, 2 * cy);
      const uint8_t *b0 = px(2 * cx, 2 * cy + 1), *b1 = px(2 * cx + 1, 2 * cy + 1);
      int c[3];
      // Rows are averaged before columns, in the same order and rounding as the row-pair path, so
      // both forms agree to the bit.
      for (int k = 0; k < 3; ++k) c[k] = average2(average2(a0[k], b0[k]), average2(a1[k], b1[k]));
      f.u[static_cast<size_t>(cy) * f.uStride + cx] = chromaU(c[0], c[1], c[2]);
      f.v[static_cast<size_t>(cy) * f.vStride + cx] = chromaV(c[0], c[1], c[2]);
    }
  }
}

void convertRowPairTail(const uint8_t *__restrict s0, const uint8_t *__restrict s1, int width, int x0,
                        uint8_t *__restrict y0, uint8_t *__restrict y1, uint8_t *__restrict u, uint8_t *__restrict v) {
  for (int x = x0; x < width; ++x) y0[x] = luma(s0[4 * x], s0[4 * x + 1], s0[4 * x + 2]);
  if (y1) {
    for (int x = x0; x < width; ++x) y1[x] = luma(s1[4 * x], s1[4 * x + 1], s1[4 * x + 2]);
  }
  // Only whole column pairs are done here. For width 33 this gives 16 pairs, and column 32 is left
  // to the odd-column step below.
  const int pairs = width / 2;
  for (int c = x0 / 2; c < pairs; ++c) {
    const uint8_t *a = s0 + 8 * c, *b = s1 + 8 * c;
    const int bb = average2(average2(a[0], b[0]), average2(a[4], b[4]));
    const int gg = average2(average2(a[1], b[1]), average2(a[5], b[5]));
    const int rr = average2(average2(a[2], b[2]), average2(a[6], b[6]));
    u[c] = chromaU(bb, gg, rr);
    v[c] = chromaV(bb, gg, rr);
  }
  // An odd last column has no right neighbour, so only its two rows are averaged. The test skips
  // this when x0 already lies past that column.
  if ((width & 1) && width - 1 >= x0) {
    const uint8_t *a = s0 + 4 * (width - 1), *b = s1 + 4 * (width - 1);
    const int bb = average2(a[0], b[0]), gg = average2(a[1], b[1]), rr = average2(a[2], b[2]);
    u[pairs] = chromaU(bb, gg, rr);
    v[pairs] = chromaV(bb, gg, rr);
  }
}

void convertBaseline(const Frame &f) {
  for (int r = 0; r < f.height; r += 2) {
    const bool pair = r + 1 < f.height;
    const uint8_t *s0 = f.bgra + static_cast<size_t>(r) * f.bgraStride;
    // For the last row of an odd height, s1 equals s0, so the vertical average is that row itself.
    const uint8_t *s1 = pair ? s0 + f.bgraStride : s0;
    uint8_t *y0 = f.y + static_cast<size_t>(r) * f.yStride;
    convertRowPairTail(s0, s1, f.width, 0, y0, pair ? y0 + f.yStride : nullptr,
                       f.u + static_cast<size_t>(r / 2) * f.uStride, f.v + static_cast<size_t>(r / 2) * f.vStride);
  }
}

bool cpuHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  // The static is initialised once, thread-safely, on first call; later calls only read it.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

ConvertFn bestKernel() {
#if defined(__x86_64__) || defined(__i386__)
  if (cpuHasAvx2()) return convertAvx2;
#endif
  return convertBaseline;
}

// Any kernel other than convertBaseline is reported as "avx2".
const char *bestKernelName() { return bestKernel() == convertBaseline ? "baseline" : "avx2"; }

}  // namespace macplatform::bt709
