// BGRA -> I420 with the BT.709 limited-range matrix and 2x2 chroma averaging.
//
// One integer formula, shared by every form of the kernel so that they agree
// to the bit: luma in 7-bit fixed point (what one pmaddubsw can carry without
// saturating), chroma in 8-bit fixed point from the rounded 2x2 average.
// At an odd right or bottom edge the missing pixels repeat the last column or
// row, so an edge chroma sample averages the pixels that exist.
#pragma once

#include <cstddef>
#include <cstdint>

namespace macplatform::bt709 {

// Y = (KYb*B + KYg*G + KYr*R + kYBias) >> 7, from 0.0722/0.7152/0.2126 * 219/255.
inline constexpr int kYb = 8, kYg = 79, kYr = 23;
inline constexpr int kYBias = (16 << 7) + 64;

// Chroma from the 2x2 block averaged as pavgb does it (rows first, then the
// two columns, each rounding up): C = (K.avg + 0x8080) >> 8 with 8-bit K =
// coefficient * 224/255 * 256, rounded so that each row sums to 0 (grey
// stays at 128).
inline constexpr int kUb = 112, kUg = -86, kUr = -26;
inline constexpr int kVb = -10, kVg = -102, kVr = 112;
inline constexpr int kCBias = (128 << 8) + 128;
inline int average2(int a, int b) { return (a + b + 1) >> 1; }

inline uint8_t clampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline uint8_t luma(int b, int g, int r) { return clampByte((kYb * b + kYg * g + kYr * r + kYBias) >> 7); }
inline uint8_t chromaU(int b, int g, int r) { return clampByte((kUb * b + kUg * g + kUr * r + kCBias) >> 8); }
inline uint8_t chromaV(int b, int g, int r) { return clampByte((kVb * b + kVg * g + kVr * r + kCBias) >> 8); }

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
// The AVX2 form over the picture already in f's planes, noting which 16 x 16
// macroblocks it changed: changed[row * columns + column] is set to 1 where
// any luma or chroma byte of the block differs from what was there, and
// left as it was elsewhere. `scratch` holds 32 bytes per 32 columns.
void convertAvx2Marking(const Frame &f, uint8_t *changed, int columns, uint8_t *scratch);

// One row pair from column x0 (even) to the end, in the shared formula.
// s1 == s0 and y1 == nullptr for the last row of an odd height.
void convertRowPairTail(const uint8_t *s0, const uint8_t *s1, int width, int x0, uint8_t *y0, uint8_t *y1, uint8_t *u,
                        uint8_t *v);

bool cpuHasAvx2();
using ConvertFn = void (*)(const Frame &);
// The fastest form this CPU runs, chosen once.
ConvertFn bestKernel();
const char *bestKernelName();

}  // namespace macplatform::bt709
