// BGRA -> I420 with the BT.709 limited-range matrix and 2x2 chroma averaging.
//
// One integer formula, shared by every form of the kernel so that they agree
// to the bit: luma in 7-bit fixed point (what one pmaddubsw can carry without
// saturating), chroma from the sum of the 2x2 block in 16-bit fixed point.
// At an odd right or bottom edge the missing pixels repeat the last column or
// row, so an edge chroma sample averages the pixels that exist.
#pragma once

#include <cstddef>
#include <cstdint>

namespace macplatform::bt709 {

// Y = (KYb*B + KYg*G + KYr*R + kYBias) >> 7, from 0.0722/0.7152/0.2126 * 219/255.
inline constexpr int kYb = 8, kYg = 79, kYr = 23;
inline constexpr int kYBias = (16 << 7) + 64;

// Chroma from sums of four pixels: C = (K.S + kCBias) >> 16 with
// K = coefficient * 224/255 * 65536 / 4.
constexpr int chromaCoefficient(double c) {
  double k = c * 224.0 / 255.0 * 16384.0;
  return static_cast<int>(k < 0 ? k - 0.5 : k + 0.5);
}
inline constexpr int kUb = chromaCoefficient(0.5);
inline constexpr int kUg = chromaCoefficient(-0.7152 / 1.8556);
inline constexpr int kUr = chromaCoefficient(-0.2126 / 1.8556);
inline constexpr int kVb = chromaCoefficient(-0.0722 / 1.5748);
inline constexpr int kVg = chromaCoefficient(-0.7152 / 1.5748);
inline constexpr int kVr = chromaCoefficient(0.5);
inline constexpr int kCBias = (128 << 16) + (1 << 15);

inline uint8_t clampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline uint8_t luma(int b, int g, int r) { return clampByte((kYb * b + kYg * g + kYr * r + kYBias) >> 7); }
inline uint8_t chromaU(int bs, int gs, int rs) { return clampByte((kUb * bs + kUg * gs + kUr * rs + kCBias) >> 16); }
inline uint8_t chromaV(int bs, int gs, int rs) { return clampByte((kVb * bs + kVg * gs + kVr * rs + kCBias) >> 16); }

// Planes of one conversion; strides in bytes. Callers have checked sizes.
struct Frame {
  const uint8_t *bgra;
  size_t bgraStride;
  int width, height;
  uint8_t *y, *u, *v;
  size_t yStride, uStride, vStride;
};

// Plain per-pixel form: the reference the others are held to.
void convertReference(const Frame &f);
// Portable form, written by row pairs for the compiler to vectorise.
void convertBaseline(const Frame &f);
// AVX2 form (its unit is built with -mavx2; call only when the CPU has it).
void convertAvx2(const Frame &f);

// One row pair from column x0 (even) to the end, in the shared formula.
// s1 == s0 and y1 == nullptr for the last row of an odd height.
void convertRowPairTail(const uint8_t *s0, const uint8_t *s1, int width, int x0, uint8_t *y0, uint8_t *y1,
                        uint8_t *u, uint8_t *v);

bool cpuHasAvx2();
using ConvertFn = void (*)(const Frame &);
// The fastest form this CPU runs, chosen once.
ConvertFn bestKernel();
const char *bestKernelName();

}  // namespace macplatform::bt709
