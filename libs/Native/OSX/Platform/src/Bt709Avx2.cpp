// The AVX2 form of the BT.709 kernel. This unit alone is built with -mavx2;
// it runs only after bestKernel() has seen AVX2 on the CPU.
#include "Bt709.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace macplatform::bt709 {
namespace {

// Built once per convertAvx2 call. In yCoef the fourth byte of each pixel gets weight 0, so alpha
// drops out of luma.
struct Consts {
  __m256i yCoef = _mm256_setr_epi8(kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg,
                                   kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0);
  __m256i yBias = _mm256_set1_epi16(kYBias);
  // Groups the two pixels of each chroma column channel by channel.
  __m256i pairShuffle = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                         7, 8, 12, 9, 13, 10, 14, 11, 15);
  __m256i ones = _mm256_set1_epi8(1);
  __m256i uCoef = _mm256_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
  __m256i vCoef = _mm256_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
  __m256i cBias = _mm256_set1_epi32(kCBias);
  // Used by chromaOf to put the four columns of each source register back in order after the
  // in-lane hadd.
  __m256i lanePairs = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  // Gathers 4-byte groups from the two 128-bit lanes back into column order after an in-lane pack.
  __m256i interleave = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
};

// 32 luma values from 32 pixels.
inline __m256i lumaOf(const __m256i p[4], const Consts &k) {
  // maddubs yields B*kYb+G*kYg and R*kYr per pixel, and hadd adds the two. At most 255*110 =
  // 28050, so neither step saturates. hadd works within lanes, so pixels come out grouped by
  // register and lane.
  __m256i a = _mm256_hadd_epi16(_mm256_maddubs_epi16(p[0], k.yCoef), _mm256_maddubs_epi16(p[1], k.yCoef));
  __m256i b = _mm256_hadd_epi16(_mm256_maddubs_epi16(p[2], k.yCoef), _mm256_maddubs_epi16(p[3], k.yCoef));
  // Logical shift is enough because every sum is non-negative.
  a = _mm256_srli_epi16(_mm256_add_epi16(a, k.yBias), 7);
  b = _mm256_srli_epi16(_mm256_add_epi16(b, k.yBias), 7);
  // packus clamps as clampByte does; the permute restores pixel order 0..31.
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), k.interleave);
}

// 8 chroma values (32-bit, in order) from two registers of block sums.
inline __m256i chromaOf(__m256i s0, __m256i s1, __m256i coef, const Consts &k) {
  // madd gives Ub*Bs+Ug*Gs and Ur*Rs per column, and hadd adds them, again within lanes.
  __m256i c = _mm256_hadd_epi32(_mm256_madd_epi16(s0, coef), _mm256_madd_epi16(s1, coef));
  // The arithmetic shift matches the scalar signed >> 16.
  c = _mm256_srai_epi32(_mm256_add_epi32(c, k.cBias), 16);
  return _mm256_permutevar8x32_epi32(c, k.lanePairs);
}

}  // namespace

void convertAvx2(const Frame &f) {
  const Consts k;
  // Width rounded down to a multiple of 32. For width 75, body is 64 and convertRowPairTail
  // finishes columns 64..74.
  const int body = f.width & ~31;
  for (int r = 0; r < f.height; r += 2) {
    // For an odd height the last row pairs with itself (s1 == s0), so its 2x2 sums are that row
    // counted twice, and y1 is null so no second luma row is written.
    const bool pair = r + 1 < f.height;
    const uint8_t *s0 = f.bgra + static_cast<size_t>(r) * f.bgraStride;
    const uint8_t *s1 = pair ? s0 + f.bgraStride : s0;
    uint8_t *y0 = f.y + static_cast<size_t>(r) * f.yStride;
    uint8_t *y1 = pair ? y0 + f.yStride : nullptr;
    uint8_t *u = f.u + static_cast<size_t>(r / 2) * f.uStride;
    uint8_t *v = f.v + static_cast<size_t>(r / 2) * f.vStride;
    for (int x = 0; x < body; x += 32) {
      __m256i a[4], b[4], sums[4];
      for (int i = 0; i < 4; ++i) {
        // Four unaligned 32-byte loads per row cover 32 pixels; strides carry no alignment.
        a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s0 + 4 * x + 32 * i));
        b[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s1 + 4 * x + 32 * i));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(y0 + x), lumaOf(a, k));
      if (y1) _mm256_storeu_si256(reinterpret_cast<__m256i *>(y1 + x), lumaOf(b, k));
      for (int i = 0; i < 4; ++i) {
        // The shuffle puts each horizontal pixel pair side by side per channel, maddubs with ones
        // adds them, and adding the other row gives 2x2 sums of at most 1020.
        sums[i] = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a[i], k.pairShuffle), k.ones),
                                   _mm256_maddubs_epi16(_mm256_shuffle_epi8(b[i], k.pairShuffle), k.ones));
      }
      // packs places columns 8..11 beside 0..3 within a lane; packus below clamps to 0..255.
      __m256i uw = _mm256_packs_epi32(chromaOf(sums[0], sums[1], k.uCoef, k), chromaOf(sums[2], sums[3], k.uCoef, k));
      __m256i vw = _mm256_packs_epi32(chromaOf(sums[0], sums[1], k.vCoef, k), chromaOf(sums[2], sums[3], k.vCoef, k));
      // After the permute the low 16 bytes are U for columns 0..15 and the high 16 are V.
      __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uw, vw), k.interleave);
      // 32 pixels give 16 chroma samples, which start at x/2.
      _mm_storeu_si128(reinterpret_cast<__m128i *>(u + x / 2), _mm256_castsi256_si128(uv));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(v + x / 2), _mm256_extracti128_si256(uv, 1));
    }
    // Columns from body onward use the shared scalar formula.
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
