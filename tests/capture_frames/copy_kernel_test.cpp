// The raw read's row copy: every kernel against memcpy, on odd sizes,
// offset pointers and padded rows, with nothing written beside the rows.
#include <gtest/gtest.h>

#include "CaptureCopy.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Shape {
  size_t rowBytes, rows;
  size_t srcPad, dstPad;        // bytes after each row
  size_t srcOffset, dstOffset;  // from a 64-byte aligned start
};

const Shape kShapes[] = {{0, 3, 0, 0, 0, 0},        {1, 1, 0, 0, 0, 1},        {15, 2, 1, 3, 1, 0},
                         {16, 3, 0, 0, 0, 0},       {17, 3, 5, 0, 0, 15},      {31, 2, 0, 1, 3, 1},
                         {33, 2, 0, 0, 0, 31},      {63, 4, 4, 4, 7, 9},       {64, 4, 0, 0, 0, 0},
                         {65, 3, 3, 0, 1, 2},       {127, 2, 0, 7, 0, 17},     {129, 5, 0, 0, 16, 32},
                         {4 * 641, 7, 12, 0, 4, 4}, {4 * 1920, 3, 0, 0, 0, 0}, {4 * 1367, 3, 4, 60, 8, 24}};

std::vector<CaptureCopyKernel> kernelsHere() {
  std::vector<CaptureCopyKernel> out{CaptureCopyKernel::Plain, CaptureCopyKernel::Sse2};
  if (CaptureBestCopyKernel() == CaptureCopyKernel::Avx2) out.push_back(CaptureCopyKernel::Avx2);
  return out;
}

// Where `offset` bytes past a 64-byte boundary falls inside `v`.
size_t alignedAt(const std::vector<Byte> &v, size_t offset) {
  return (64 - reinterpret_cast<uintptr_t>(v.data()) % 64) % 64 + offset;
}

TEST(CaptureCopy, EveryKernelCopiesTheRowsAndNothingElse) {
  for (const Shape &s : kShapes) {
    const size_t srcStride = s.rowBytes + s.srcPad, dstStride = s.rowBytes + s.dstPad;
    std::vector<Byte> src(64 + s.srcOffset + srcStride * s.rows);
    uint32_t seed = uint32_t(s.rowBytes * 31 + s.rows);
    for (auto &b : src) b = Byte((seed = seed * 1103515245u + 12345u) >> 24);
    const Byte *from = src.data() + alignedAt(src, s.srcOffset);
    for (CaptureCopyKernel k : kernelsHere()) {
      // One guard byte on either side of the rows, and the padding between
      // them, must stay as they were.
      std::vector<Byte> got(64 + s.dstOffset + dstStride * s.rows + 64, 0xA5);
      const size_t at = alignedAt(got, s.dstOffset);
      std::vector<Byte> want = got;
      for (size_t y = 0; y < s.rows; ++y) memcpy(&want[at + y * dstStride], from + y * srcStride, s.rowBytes);
      CaptureCopyRowsWith(k, got.data() + at, dstStride, from, srcStride, s.rowBytes, s.rows);
      EXPECT_EQ(got, want) << "kernel " << int(k) << ", rows of " << s.rowBytes << " x " << s.rows << ", offsets "
                           << s.srcOffset << "/" << s.dstOffset;
    }
  }
}

// Above the streaming size, whichever kernel the chooser picks, padded
// rows included.
TEST(CaptureCopy, LargeCopiesEqualMemcpy) {
  CaptureCopyChooser chooser;
  for (size_t pad : {size_t(0), size_t(64), size_t(4)}) {
    const size_t rowBytes = 4 * 1921, rows = kCaptureStreamingCopy / rowBytes + 3, srcStride = rowBytes + pad;
    std::vector<Byte> src(srcStride * rows);
    uint32_t seed = uint32_t(pad + 1);
    for (auto &b : src) b = Byte((seed = seed * 1103515245u + 12345u) >> 24);
    std::vector<Byte> want(rowBytes * rows + 1, 0xA5);
    for (size_t y = 0; y < rows; ++y) memcpy(&want[y * rowBytes], &src[y * srcStride], rowBytes);
    // The first two copies try both kernels.
    for (int copy = 0; copy < 3; ++copy) {
      std::vector<Byte> got(rowBytes * rows + 1, 0xA5);
      CaptureCopyRows(chooser, got.data(), rowBytes, src.data(), srcStride, rowBytes, rows);
      EXPECT_EQ(got, want) << "pad " << pad << ", copy " << copy;
    }
  }
}

// The chooser tries both kernels, then keeps to the cheaper one, tries the
// other one in short bursts, follows when the costs change, and counts
// neither the copy after a change of kernel nor a single slow copy.
TEST(CaptureCopy, ChooserKeepsToTheCheaperKernelAndNoticesAChange) {
  const CaptureCopyKernel streaming = CaptureBestCopyKernel();
  if (streaming == CaptureCopyKernel::Plain) GTEST_SKIP() << "no streaming kernel on this machine";
  using Chooser = CaptureCopyChooser;
  Chooser chooser;
  const size_t bytes = kCaptureStreamingCopy;
  CaptureCopyKernel last = CaptureCopyKernel::Plain;
  uint32_t copy = 0;
  // Copies at the given costs; the first after a change of kernel costs
  // `switchNs`, and every `slowEvery`-th one `slowNs`. Returns how many
  // streamed.
  auto run = [&](uint32_t copies, uint64_t plainNs, uint64_t streamingNs, uint64_t switchNs = 0, uint32_t slowEvery = 0,
                 uint64_t slowNs = 0) {
    uint32_t streamed = 0;
    for (uint32_t i = 0; i < copies; ++i, ++copy) {
      const CaptureCopyKernel k = chooser.next();
      streamed += k == streaming;
      const bool switched = k != last;
      last = k;
      uint64_t ns = k == streaming ? streamingNs : plainNs;
      if (switched && switchNs) ns = switchNs;
      if (slowEvery && copy % slowEvery == 0) ns = slowNs;
      chooser.took(bytes, ns);
    }
    return streamed;
  };
  EXPECT_EQ(run(Chooser::kBurst, 1500000, 1000000), Chooser::kBurst) << "untried: streaming first";
  EXPECT_EQ(run(Chooser::kBurst, 1500000, 1000000), 0u) << "then the plain copy";
  const uint32_t n = 8 * Chooser::kTryOther;
  // A burst of the other kernel after every kTryOther copies of the cheaper
  // one, a burst perhaps cut at either end.
  const double bursts = double(n) * Chooser::kBurst / (Chooser::kTryOther + Chooser::kBurst);
  EXPECT_NEAR(double(n - run(n, 1500000, 1000000, 50000000)), bursts, Chooser::kBurst)
      << "streaming cheaper: the plain copy in a burst every kTryOther copies, its costly first copy not counted";
  EXPECT_NEAR(double(n - run(n, 1500000, 1000000, 0, 5, 90000000)), bursts, Chooser::kBurst)
      << "one slow copy in five turned the choice";
  // The buffer now stays cached: the plain copy becomes the cheaper one,
  // which the next burst of it shows.
  run(Chooser::kTryOther + Chooser::kBurst, 600000, 1000000);
  EXPECT_NEAR(double(run(n, 600000, 1000000)), bursts, Chooser::kBurst)
      << "kept streaming after the plain copy became cheaper";
}

}  // namespace
