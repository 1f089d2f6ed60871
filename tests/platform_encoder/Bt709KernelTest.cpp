// The BGRA -> I420 kernel: every fast form against the plain reference, and
// the reference against the BT.709 limited-range formula in floating point.
#include "EncoderTestSupport.h"

#include <gtest/gtest.h>

namespace {

using macplatform::control::Bt709Kernel;
using macplatform::control::convertBgraToI420;

struct Planes {
  int w, h;
  size_t ys, cs;
  std::vector<uint8_t> y, u, v;
  Planes(int width, int height, size_t pad) : w(width), h(height) {
    ys = size_t(w) + pad, cs = size_t((w + 1) / 2) + pad;
    // One guard byte after each plane catches a write past the end.
    y.assign(ys * size_t(h) + 1, 0xA5);
    u.assign(cs * size_t((h + 1) / 2) + 1, 0xA5);
    v.assign(cs * size_t((h + 1) / 2) + 1, 0xA5);
  }
  bool convert(Bt709Kernel k, const uint8_t *src, size_t stride) {
    return convertBgraToI420(k, src, stride, w, h, y.data(), ys, u.data(), cs, v.data(), cs);
  }
};

struct Shape {
  int w, h;
  size_t srcPad;  // bytes after each source row
  size_t offset;  // source pointer offset from an aligned buffer
  size_t dstPad;  // bytes after each destination row
};

class KernelAgreement : public testing::TestWithParam<Shape> {};

TEST_P(KernelAgreement, EveryFormMatchesTheReference) {
  const Shape s = GetParam();
  const size_t stride = size_t(s.w) * 4 + s.srcPad;
  std::vector<uint8_t> buffer(stride * size_t(s.h) + s.offset + 64);
  uint32_t seed = uint32_t(s.w * 131 + s.h);
  for (auto &b : buffer) b = uint8_t(enctest::nextRandom(seed));
  const uint8_t *src = buffer.data() + s.offset;

  Planes ref(s.w, s.h, s.dstPad);
  ASSERT_TRUE(ref.convert(Bt709Kernel::Reference, src, stride));
  for (Bt709Kernel k : {Bt709Kernel::Baseline, Bt709Kernel::Avx2, Bt709Kernel::Auto}) {
    Planes got(s.w, s.h, s.dstPad);
    ASSERT_TRUE(got.convert(k, src, stride));
    for (int r = 0; r < s.h; ++r)
      ASSERT_EQ(0, memcmp(&ref.y[size_t(r) * ref.ys], &got.y[size_t(r) * got.ys], size_t(s.w)))
          << "luma row " << r << " kernel " << int(k);
    for (int r = 0; r < (s.h + 1) / 2; ++r) {
      ASSERT_EQ(0, memcmp(&ref.u[size_t(r) * ref.cs], &got.u[size_t(r) * got.cs], size_t((s.w + 1) / 2)))
          << "u row " << r << " kernel " << int(k);
      ASSERT_EQ(0, memcmp(&ref.v[size_t(r) * ref.cs], &got.v[size_t(r) * got.cs], size_t((s.w + 1) / 2)))
          << "v row " << r << " kernel " << int(k);
    }
    EXPECT_EQ(0xA5, got.y.back());
    EXPECT_EQ(0xA5, got.u.back());
    EXPECT_EQ(0xA5, got.v.back());
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, KernelAgreement,
                         testing::Values(Shape{1, 1, 0, 0, 0}, Shape{2, 2, 0, 0, 0}, Shape{3, 5, 0, 1, 0},
                                         Shape{31, 3, 4, 3, 1}, Shape{32, 2, 0, 0, 0}, Shape{33, 7, 12, 1, 5},
                                         Shape{64, 64, 0, 0, 0}, Shape{95, 17, 36, 2, 3}, Shape{1921, 9, 128, 1, 0},
                                         Shape{1920, 10, 0, 0, 0}));

// BT.709 limited range from the defining coefficients, for a 2x2 block.
// Luma carries 7-bit coefficients (within 1.3 levels); chroma 8-bit ones on
// a twice-rounded average (within 2).
TEST(Bt709Reference, FollowsTheBt709LimitedRangeFormula) {
  uint32_t seed = 99;
  for (int trial = 0; trial < 2000; ++trial) {
    uint8_t px[16];
    for (auto &b : px) b = uint8_t(enctest::nextRandom(seed));
    if (trial < 8) {  // flat blocks of the extremes and primaries first
      static const uint8_t flat[8][3] = {{0, 0, 0},   {255, 255, 255}, {0, 0, 255},   {0, 255, 0},
                                         {255, 0, 0}, {128, 128, 128}, {255, 255, 0}, {0, 255, 255}};
      for (int i = 0; i < 4; ++i) memcpy(px + 4 * i, flat[trial], 3);
    }
    uint8_t y[4], u, v;
    ASSERT_TRUE(convertBgraToI420(Bt709Kernel::Reference, px, 8, 2, 2, y, 2, &u, 1, &v, 1));
    double ub = 0, vb = 0;
    for (int i = 0; i < 4; ++i) {
      const double b = px[4 * i] / 255.0, g = px[4 * i + 1] / 255.0, r = px[4 * i + 2] / 255.0;
      const double e = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      EXPECT_NEAR(16 + 219 * e, y[i], 1.3) << "trial " << trial;
      ub += (b - e) / 1.8556 / 4, vb += (r - e) / 1.5748 / 4;
    }
    EXPECT_NEAR(128 + 224 * ub, u, 2.0) << "trial " << trial;
    EXPECT_NEAR(128 + 224 * vb, v, 2.0) << "trial " << trial;
  }
}

TEST(Bt709Reference, EdgeChromaAveragesOnlyThePixelsThatExist) {
  // 3x1: the last chroma sample sees only the third pixel (white), the first
  // the two black ones.
  const uint8_t px[12] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255};
  uint8_t y[3], u[2], v[2];
  ASSERT_TRUE(convertBgraToI420(Bt709Kernel::Reference, px, 12, 3, 1, y, 3, u, 2, v, 2));
  EXPECT_EQ(16, y[0]);
  EXPECT_EQ(128, u[0]);
  EXPECT_EQ(128, v[0]);
  // Pure red: Cr = 128 + 112 = 240.
  EXPECT_EQ(240, v[1]);
}

TEST(Bt709Kernel, RefusesBadArgumentsWithoutWriting) {
  uint8_t src[64] = {}, y[16], u[8], v[8];
  memset(y, 7, sizeof y);
  struct Case {
    const char *what;
    const uint8_t *src;
    size_t stride;
    int w, h;
    uint8_t *y;
    size_t ys, cs;
  } cases[] = {
      {"null source", nullptr, 16, 4, 2, y, 4, 2},     {"null luma", src, 16, 4, 2, nullptr, 4, 2},
      {"zero width", src, 16, 0, 2, y, 4, 2},          {"negative height", src, 16, 4, -1, y, 4, 2},
      {"short source stride", src, 15, 4, 2, y, 4, 2}, {"short luma stride", src, 16, 4, 2, y, 3, 2},
      {"short chroma stride", src, 16, 4, 2, y, 4, 1},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(convertBgraToI420(Bt709Kernel::Auto, c.src, c.stride, c.w, c.h, c.y, c.ys, u, c.cs, v, c.cs))
        << c.what;
  }
  EXPECT_EQ(7, y[0]);
}

}  // namespace
