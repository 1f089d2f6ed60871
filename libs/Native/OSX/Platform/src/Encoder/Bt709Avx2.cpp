// The AVX2 form of the BT.709 kernel. This unit alone is built with -mavx2;
// it runs only after bestKernel() has seen AVX2 on the CPU.
#include "Encoder/Bt709.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include <algorithm>
#include <cstring>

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

namespace {

// Both public forms: kMark also compares each byte written with the one it
// replaces and marks the macroblocks that differ.
template <bool kMark>
void convertRows(const Frame &f, uint8_t *changed, int columns, uint8_t *scratch) {
  const Consts k;
  const int body = f.width & ~31;
  const int lastByte = 4 * f.width - 1;
  const int blocks = body / 32;
  // Per 32 columns of the current macroblock row: the differences seen,
  // luma and chroma of the left macroblock in the low lane, of the right in
  // the high one.
  auto *seen = reinterpret_cast<__m256i_u *>(scratch);
  for (int r = 0; r < f.height; r += 2) {
    if constexpr (kMark) {
      if (r % 16 == 0)
        for (int i = 0; i < blocks; ++i) _mm256_storeu_si256(seen + i, _mm256_setzero_si256());
    }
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
      __m256i diff = _mm256_setzero_si256();
      auto store = [&](uint8_t *to, __m256i value) {
        if constexpr (kMark)
          diff = _mm256_or_si256(diff, _mm256_xor_si256(value, _mm256_loadu_si256(reinterpret_cast<__m256i *>(to))));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), value);
      };
      store(y0 + x, lumaOf(a, k));
      if (y1) store(y1 + x, lumaOf(b, k));
      const __m256i h01 = columnAverage(_mm256_avg_epu8(a[0], b[0]), _mm256_avg_epu8(a[1], b[1]));
      const __m256i h23 = columnAverage(_mm256_avg_epu8(a[2], b[2]), _mm256_avg_epu8(a[3], b[3]));
      __m256i uv = _mm256_packus_epi16(chromaOf(h01, h23, k.uCoef, k), chromaOf(h01, h23, k.vCoef, k));
      uv = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(uv, 0xD8), k.chromaOrder);
      const __m128i nu = _mm256_castsi256_si128(uv), nv = _mm256_extracti128_si256(uv, 1);
      if constexpr (kMark) {
        const __m128i dc =
            _mm_or_si128(_mm_xor_si128(nu, _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x / 2))),
                         _mm_xor_si128(nv, _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + x / 2))));
        // Chroma bytes 0-7 are the left macroblock's, 8-15 the right one's.
        diff = _mm256_or_si256(
            diff, _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_move_epi64(dc)), _mm_srli_si128(dc, 8), 1));
        _mm256_storeu_si256(seen + x / 32, _mm256_or_si256(_mm256_loadu_si256(seen + x / 32), diff));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i *>(u + x / 2), nu);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(v + x / 2), nv);
    }
    if constexpr (!kMark) {
      convertRowPairTail(s0, s1, f.width, body, y0, y1, u, v);
      continue;
    }
    uint8_t *mark = changed + static_cast<size_t>(r / 16) * static_cast<size_t>(columns);
    if (body < f.width) {
      // The last columns in the shared formula, compared byte by byte.
      uint8_t old[4][32];
      const int n = f.width - body, cn = (n + 1) / 2;
      std::memcpy(old[0], y0 + body, size_t(n));
      if (y1) std::memcpy(old[1], y1 + body, size_t(n));
      std::memcpy(old[2], u + body / 2, size_t(cn));
      std::memcpy(old[3], v + body / 2, size_t(cn));
      convertRowPairTail(s0, s1, f.width, body, y0, y1, u, v);
      for (int i = 0; i < n; ++i)
        if (old[0][i] != y0[body + i] || (y1 && old[1][i] != y1[body + i])) mark[(body + i) / 16] = 1;
      for (int i = 0; i < cn; ++i)
        if (old[2][i] != u[body / 2 + i] || old[3][i] != v[body / 2 + i]) mark[(body + 2 * i) / 16] = 1;
    }
    if (r % 16 == 14 || r + 2 >= f.height) {
      for (int i = 0; i < blocks; ++i) {
        const __m256i zero = _mm256_cmpeq_epi8(_mm256_loadu_si256(seen + i), _mm256_setzero_si256());
        const unsigned same = static_cast<unsigned>(_mm256_movemask_epi8(zero));
        if ((same & 0xFFFFu) != 0xFFFFu) mark[2 * i] = 1;
        if ((same >> 16) != 0xFFFFu) mark[2 * i + 1] = 1;
      }
    }
  }
}

}  // namespace

void convertAvx2(const Frame &f) { convertRows<false>(f, nullptr, 0, nullptr); }

void convertAvx2Marking(const Frame &f, uint8_t *changed, int columns, uint8_t *scratch) {
  convertRows<true>(f, changed, columns, scratch);
}

}  // namespace macplatform::bt709

#else

namespace macplatform::bt709 {
// Not an x86 build with AVX2 enabled for this unit: never chosen.
void convertAvx2(const Frame &f) { convertBaseline(f); }
void convertAvx2Marking(const Frame &, uint8_t *, int, uint8_t *) {}
}  // namespace macplatform::bt709

#endif
