// The encoder's change map: the picture it leaves is the one a whole-frame
// conversion makes, and a macroblock is marked unchanged only when no
// picture since the last one encoded touched it. A block wrongly left
// unmarked is skipped by x264 and stays stale on the receiver.
#include "EncoderTestSupport.h"

#include "Encoder/Bt709.h"
#include "Encoder/ChangeMap.h"

#include <gtest/gtest.h>

namespace {

using macplatform::ChangeMap;
namespace bt709 = macplatform::bt709;

struct Picture {
  int w, h;
  size_t ys, cs;
  std::vector<uint8_t> y, u, v;
  Picture(int width, int height) : w(width), h(height), ys(size_t(width) + 8), cs(size_t((width + 1) / 2) + 8) {
    y.assign(ys * size_t(h), 0);
    u.assign(cs * size_t((h + 1) / 2), 0);
    v.assign(cs * size_t((h + 1) / 2), 0);
  }
  bt709::Frame frame(const std::vector<uint8_t> &bgra) {
    return {bgra.data(), size_t(w) * 4, w, h, y.data(), u.data(), v.data(), ys, cs, cs};
  }
};

// The forms the map runs: the AVX2 kernel compares as it writes, the others
// go through a band.
std::vector<std::pair<const char *, bt709::ConvertFn>> forms() {
  std::vector<std::pair<const char *, bt709::ConvertFn>> out{{"baseline", bt709::convertBaseline}};
  if (bt709::cpuHasAvx2()) out.emplace_back("avx2", bt709::convertAvx2);
  return out;
}

// A picture with detail everywhere (any size, unlike the desktop helper's).
std::vector<uint8_t> desktop(int w, int h) {
  std::vector<uint8_t> bgra(size_t(w) * size_t(h) * 4);
  uint32_t seed = 12345;
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = (i & 3) == 3 ? 255 : uint8_t(enctest::nextRandom(seed));
  return bgra;
}

// Which blocks the map has as changed, as "column,row" strings.
std::vector<std::string> changedBlocks(const ChangeMap &map) {
  std::vector<std::string> out;
  for (int r = 0; r < map.rows(); ++r)
    for (int c = 0; c < map.columns(); ++c)
      if (map.flags()[r * map.columns() + c] != ChangeMap::kUnchanged)
        out.push_back(std::to_string(c) + "," + std::to_string(r));
  return out;
}

struct Change {
  const char *what;
  int w, h, x, y;
  bool chromaOnly;  // blue up, red down: the same luma, other chroma
};

void PrintTo(const Change &c, std::ostream *os) { *os << c.what; }

class ChangeMapMarks : public testing::TestWithParam<Change> {};

TEST_P(ChangeMapMarks, ExactlyTheBlockOfAChangedPixelAndThePictureOfAWholeConversion) {
  const Change c = GetParam();
  std::vector<uint8_t> before = desktop(c.w, c.h);
  uint8_t *was = &before[(size_t(c.y) * size_t(c.w) + size_t(c.x)) * 4];
  if (c.chromaOnly) was[0] = was[1] = was[2] = 100;
  std::vector<uint8_t> after = before;
  uint8_t *px = &after[(size_t(c.y) * size_t(c.w) + size_t(c.x)) * 4];
  if (c.chromaOnly) {
    px[0] = 100 + 23, px[2] = 100 - 8;  // 8 * 23 - 23 * 8: luma unmoved
  } else {
    px[0] ^= 0x80, px[1] ^= 0x80, px[2] ^= 0x80;
  }
  Picture whole(c.w, c.h);
  bt709::convertReference(whole.frame(after));
  if (c.chromaOnly) {
    Picture old(c.w, c.h);
    bt709::convertReference(old.frame(before));
    ASSERT_EQ(old.y, whole.y) << "the change was meant to leave luma alone";
    ASSERT_NE(old.u, whole.u);
  }
  for (const auto &[name, kernel] : forms()) {
    SCOPED_TRACE(name);
    Picture pic(c.w, c.h);
    ChangeMap map;
    map.reset(c.w, c.h);
    map.convert(pic.frame(before), kernel);
    EXPECT_EQ(changedBlocks(map).size(), size_t(map.columns() * map.rows())) << "a first picture is all new";
    map.encoded();
    map.convert(pic.frame(after), kernel);
    EXPECT_EQ(pic.y, whole.y);
    EXPECT_EQ(pic.u, whole.u);
    EXPECT_EQ(pic.v, whole.v);
    EXPECT_EQ(changedBlocks(map), std::vector<std::string>{std::to_string(c.x / 16) + "," + std::to_string(c.y / 16)});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pixels, ChangeMapMarks,
    testing::Values(Change{"first", 64, 48, 0, 0, false}, Change{"blockEdge", 64, 48, 15, 15, false},
                    Change{"nextBlock", 64, 48, 16, 16, false}, Change{"chromaOnly", 64, 48, 21, 9, true},
                    Change{"oddLast", 33, 31, 32, 30, false}, Change{"oddChromaOnly", 33, 31, 32, 30, true},
                    Change{"tiny", 3, 3, 2, 1, false}, Change{"lastColumnsBlock", 48, 20, 40, 18, false},
                    Change{"lastColumnsChromaOnly", 48, 20, 35, 17, true},
                    Change{"fullHdBottomRow", 1920, 1080, 1919, 1079, false},
                    Change{"fullHdBandEdge", 1920, 1080, 700, 527, false}),
    [](const testing::TestParamInfo<Change> &i) { return std::string(i.param.what); });

// A picture the rate control left out was never encoded: what changed in it
// stays marked through the pictures after it, until one is encoded.
TEST(ChangeMap, ChangesStayMarkedUntilAPictureIsEncoded) {
  const int w = 64, h = 32;
  std::vector<uint8_t> a = desktop(w, h), b = a;
  b[(size_t(5) * w + 40) * 4] ^= 0xFF;  // block 2,0
  for (const auto &[name, kernel] : forms()) {
    SCOPED_TRACE(name);
    Picture pic(w, h);
    ChangeMap map;
    map.reset(w, h);
    map.convert(pic.frame(a), kernel);
    map.encoded();
    map.convert(pic.frame(b), kernel);  // then skipped
    map.convert(pic.frame(b), kernel);
    EXPECT_EQ(changedBlocks(map), std::vector<std::string>{"2,0"});
    map.encoded();
    map.convert(pic.frame(b), kernel);
    EXPECT_TRUE(changedBlocks(map).empty());
    map.invalidate();
    EXPECT_EQ(changedBlocks(map).size(), size_t(4 * 2));
  }
}

TEST(ChangeMap, APictureOfAnotherSizeIsConvertedWholeAndAllNew) {
  std::vector<uint8_t> big = desktop(48, 32);
  Picture pic(48, 32), whole(48, 32);
  ChangeMap map;
  map.reset(32, 32);
  map.encoded();
  map.convert(pic.frame(big), bt709::bestKernel());
  bt709::convertReference(whole.frame(big));
  EXPECT_EQ(pic.y, whole.y);
  EXPECT_EQ(pic.u, whole.u);
  EXPECT_EQ(changedBlocks(map).size(), size_t(2 * 2));
}

}  // namespace
