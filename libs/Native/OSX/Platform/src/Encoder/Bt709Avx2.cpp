// The AVX2 form of the BT.709 kernel. This unit alone is built with -mavx2;
// it runs only after bestKernel() has seen AVX2 on the CPU.
#include "Encoder/Bt709.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include <algorithm>

namespace macplatform::bt709 {
namespace {

struct Consts {
  __m256i yCoef = _mm256_setr_epi8(kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg,
                                   kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0);
  __m256i yBias = _mm256_set1_epi16(kYBias);
  __m256i uCoef = _mm256_setr_epi8(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg,
                                   kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
  __m256i vCoef = _mm256_setr_epi8(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg,
                                   kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
  // Wraps as unsigned 16-bit: every biased sum lies in 0..65535.
  __m256i cBias = _mm256_set1_epi16(static_cast<short>(kCBias));
  __m256i interleave = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Puts the chroma pairs of each half back in column order.
  __m256i chromaOrder = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10, 11,
                                         4, 5, 12, 13, 6, 7, 14, 15);
};

// 32 luma values from 32 pixels.
inline __m256i lumaOf(const __m256i p[4], const Consts &k) {
  __m256i a = _mm256_hadd_epi16(_mm256_maddubs_epi16(p[0], k.yCoef), _mm256_maddubs_epi16(p[1], k.yCoef));
  __m256i b = _mm256_hadd_epi16(_mm256_maddubs_epi16(p[2], k.yCoef), _mm256_maddubs_epi16(p[3], k.yCoef));
  a = _mm256_srli_epi16(_mm256_add_epi16(a, k.yBias), 7);
  b = _mm256_srli_epi16(_mm256_add_epi16(b, k.yBias), 7);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), k.interleave);
}

// 16 chroma values (16-bit) of one plane from two registers of averages.
inline __m256i chromaOf(__m256i h01, __m256i h23, __m256i coef, const Consts &k) {
  __m256i c = _mm256_hadd_epi16(_mm256_maddubs_epi16(h01, coef), _mm256_maddubs_epi16(h23, coef));
  return _mm256_srli_epi16(_mm256_add_epi16(c, k.cBias), 8);
}

// The column average of the pixel pairs in two registers of row averages.
inline __m256i columnAverage(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  return _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0x88)),
                         _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0xDD)));
}

// Bytes ahead of the current block (ten blocks of 32 pixels), by measurement.
constexpr int kPrefetchAhead = 1280;

}  // namespace

void convertAvx2(const Frame &f) {
  const Consts k;
  const int body = f.width & ~31;
  const int lastByte = 4 * f.width - 1;
  for (int r = 0; r < f.height; r += 2) {
    const bool pair = r + 1 < f.height;
    const uint8_t *s0 = f.bgra + static_cast<size_t>(r) * f.bgraStride;
    const uint8_t *s1 = pair ? s0 + f.bgraStride : s0;
    uint8_t *y0 = f.y + static_cast<size_t>(r) * f.yStride;
    uint8_t *y1 = pair ? y0 + f.yStride : nullptr;
    uint8_t *u = f.u + static_cast<size_t>(r / 2) * f.uStride;
    uint8_t *v = f.v + static_cast<size_t>(r / 2) * f.vStride;
    for (int x = 0; x < body; x += 32) {
      // Two source rows and four planes at once are more streams than the
      // hardware prefetcher follows well: without this the loop spends half
      // its time waiting on memory. Kept inside the row near its end.
      const int ahead = std::min(4 * x + kPrefetchAhead, lastByte);
      _mm_prefetch(reinterpret_cast<const char *>(s0 + ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char *>(s1 + ahead), _MM_HINT_T0);
      __m256i a[4], b[4];
      for (int i = 0; i < 4; ++i) {
        a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s0 + 4 * x + 32 * i));
        b[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s1 + 4 * x + 32 * i));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(y0 + x), lumaOf(a, k));
      if (y1) _mm256_storeu_si256(reinterpret_cast<__m256i *>(y1 + x), lumaOf(b, k));
      const __m256i h01 = columnAverage(_mm256_avg_epu8(a[0], b[0]), _mm256_avg_epu8(a[1], b[1]));
      const __m256i h23 = columnAverage(_mm256_avg_epu8(a[2], b[2]), _mm256_avg_epu8(a[3], b[3]));
      __m256i uv = _mm256_packus_epi16(chromaOf(h01, h23, k.uCoef, k), chromaOf(h01, h23, k.vCoef, k));
      uv = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(uv, 0xD8), k.chromaOrder);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(u + x / 2), _mm256_castsi256_si128(uv));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(v + x / 2), _mm256_extracti128_si256(uv, 1));
    }
    convertRowPairTail(s0, s1, f.width, body, y0, y1, u, v);
  }
}

}  // namespace macplatform::bt709

#else

namespace macplatform::bt709 {
// Not an x86 build with AVX2 enabled for this unit: the portable form.
void convertAvx2(const Frame &f) { convertBaseline(f); }
}  // namespace macplatform::bt709

#endif
