#include "Encoder/ChangeMap.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace macplatform {
namespace {

constexpr int kMacroblock = 16;

// One macroblock's part of a plane: `bytes` x `rows` in the band and in the
// picture. Copied over when it differs; true then.
bool copyIfDifferent(const uint8_t *band, size_t bandStride, uint8_t *picture, size_t stride, int bytes, int rows) {
#if defined(__SSE2__)
  if (bytes == 16 || bytes == 8) {
    // The whole block is read before anything is written: most blocks of a
    // desktop are unchanged, and a read costs less than a write.
    __m128i diff = _mm_setzero_si128();
    if (bytes == 16) {
      for (int r = 0; r < rows; ++r)
        diff = _mm_or_si128(
            diff, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(band + size_t(r) * bandStride)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(picture + size_t(r) * stride))));
    } else {
      for (int r = 0; r < rows; ++r)
        diff = _mm_or_si128(
            diff, _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(band + size_t(r) * bandStride)),
                                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(picture + size_t(r) * stride))));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xFFFF) return false;
    for (int r = 0; r < rows; ++r)
      std::memcpy(picture + size_t(r) * stride, band + size_t(r) * bandStride, size_t(bytes));
    return true;
  }
#endif
  int r = 0;
  while (r < rows && std::memcmp(band + size_t(r) * bandStride, picture + size_t(r) * stride, size_t(bytes)) == 0) ++r;
  if (r == rows) return false;
  for (; r < rows; ++r) std::memcpy(picture + size_t(r) * stride, band + size_t(r) * bandStride, size_t(bytes));
  return true;
}

}  // namespace

void ChangeMap::reset(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  columns_ = (width_ + kMacroblock - 1) / kMacroblock;
  rows_ = (height_ + kMacroblock - 1) / kMacroblock;
  flags_.assign(size_t(columns_) * size_t(rows_), 0);
  const size_t chromaWidth = size_t(width_ + 1) / 2;
  band_.assign(size_t(width_) * kMacroblock + 2 * chromaWidth * (kMacroblock / 2), 0);
  changed_.assign(flags_.size(), 0);
  scratch_.assign(size_t(width_ + 31) / 32 * 32, 0);
}

void ChangeMap::invalidate() { std::fill(flags_.begin(), flags_.end(), uint8_t(0)); }

void ChangeMap::encoded() { std::fill(flags_.begin(), flags_.end(), kUnchanged); }

void ChangeMap::convert(const bt709::Frame &f, bt709::ConvertFn kernel) {
  if (f.width != width_ || f.height != height_ || flags_.empty()) {
    kernel(f);
    invalidate();
    return;
  }
  if (kernel == bt709::convertAvx2 && bt709::cpuHasAvx2()) {
    // The AVX2 form compares as it writes: no band, no second pass.
    std::fill(changed_.begin(), changed_.end(), uint8_t(0));
    bt709::convertAvx2Marking(f, changed_.data(), columns_, scratch_.data());
    for (size_t i = 0; i < flags_.size(); ++i)
      if (changed_[i]) flags_[i] = 0;
    return;
  }
  const size_t chromaWidth = size_t(width_ + 1) / 2;
  uint8_t *bandY = band_.data();
  uint8_t *bandU = bandY + size_t(width_) * kMacroblock;
  uint8_t *bandV = bandU + chromaWidth * (kMacroblock / 2);
  for (int my = 0; my < rows_; ++my) {
    const int y0 = my * kMacroblock, lines = std::min(kMacroblock, height_ - y0);
    const int cy0 = y0 / 2, chromaLines = (lines + 1) / 2;
    // Bands start on even rows, so every row pair is the one the whole
    // picture would pair, and an odd last row is still the picture's last.
    const bt709::Frame band{f.bgra + size_t(y0) * f.bgraStride,
                            f.bgraStride,
                            width_,
                            lines,
                            bandY,
                            bandU,
                            bandV,
                            size_t(width_),
                            chromaWidth,
                            chromaWidth};
    kernel(band);
    uint8_t *luma = f.y + size_t(y0) * f.yStride;
    uint8_t *u = f.u + size_t(cy0) * f.uStride, *v = f.v + size_t(cy0) * f.vStride;
    uint8_t *flag = &flags_[size_t(my) * size_t(columns_)];
    for (int mx = 0; mx < columns_; ++mx) {
      const int x0 = mx * kMacroblock, bytes = std::min(kMacroblock, width_ - x0);
      const int cx0 = x0 / 2, chromaBytes = (bytes + 1) / 2;
      // Every plane is looked at: what is different in one is copied even
      // when another already marked the block.
      bool changed = copyIfDifferent(bandY + x0, size_t(width_), luma + x0, f.yStride, bytes, lines);
      changed |= copyIfDifferent(bandU + cx0, chromaWidth, u + cx0, f.uStride, chromaBytes, chromaLines);
      changed |= copyIfDifferent(bandV + cx0, chromaWidth, v + cx0, f.vStride, chromaBytes, chromaLines);
      if (changed) flag[mx] = 0;
    }
  }
}

}  // namespace macplatform
