// The rate control's fast measures against its plain reference: over
// sequences of pictures, every form plans the same quantiser and measures
// the same, frame by frame, the model learning from the same frame sizes.
#include "Encoder/RateControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

using macplatform::RateControl;
using Form = RateControl::MeasureForm;

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  return x ^ (x >> 16);
}

// A page of text-like detail, endless downwards: lines of ink on paper
// whose shade changes in bands.
uint8_t page(uint32_t seed, int x, int y) {
  const uint32_t h = mix(seed ^ mix(uint32_t(x) * 0x9e3779b1U ^ uint32_t(y)));
  const int line = y % 18;
  const uint8_t paper = uint8_t(190 + (y / 64) % 5 * 12 + x / 97 % 3);
  return line >= 3 && line < 13 && (h & 7) < 3 ? uint8_t(20 + (h >> 8) % 70) : paper;
}

enum class Scene {
  Noise,       // new noise every frame, in runs of 8 pixels as well
  Checker,     // the most detail there is, inverted every frame
  Still,       // one page throughout
  Scroll,      // the page moving by `step` rows a frame
  NewContent,  // a window of another page appears, then all of it
};

struct Case {
  const char *name;
  int w, h;
  size_t pad;  // bytes after each row, other bytes every frame
  Scene scene;
  int step;
};

const Case kCases[] = {
    {"Noise1922x1082", 1922, 1082, 13, Scene::Noise, 0},
    {"Still1922x1082", 1922, 1082, 0, Scene::Still, 0},
    {"Checker1922x1082", 1922, 1082, 0, Scene::Checker, 0},
    {"ScrollDown3_1922x1082", 1922, 1082, 0, Scene::Scroll, 3},
    {"NewContent1922x1082", 1922, 1082, 7, Scene::NewContent, 0},
    {"ScrollUp5_200x120", 200, 120, 3, Scene::Scroll, -5},
    {"ScrollBy16_136x48", 136, 48, 0, Scene::Scroll, 16},
    {"ScrollBy20_264x72", 264, 72, 0, Scene::Scroll, 20},
    {"NewContent264x72", 264, 72, 0, Scene::NewContent, 0},
    {"Noise17x17", 17, 17, 0, Scene::Noise, 0},
    {"Still17x17", 17, 17, 5, Scene::Still, 0},
    {"ScrollDown2_17x17", 17, 17, 0, Scene::Scroll, 2},
    {"Still24x16", 24, 16, 0, Scene::Still, 0},
    {"NewContent24x16", 24, 16, 0, Scene::NewContent, 0},
    {"Noise8x15", 8, 15, 0, Scene::Noise, 0},
    {"Checker24x16", 24, 16, 0, Scene::Checker, 0},
};

// Frame `frame` of a case's luma, `stride` bytes a row.
void draw(const Case &c, int frame, size_t stride, std::vector<uint8_t> *luma) {
  uint32_t seed = 17u + uint32_t(frame) * 7919u;
  for (int y = 0; y < c.h; ++y) {
    uint8_t *row = luma->data() + size_t(y) * stride;
    for (int x = 0; x < c.w; ++x) {
      switch (c.scene) {
        case Scene::Noise:
          // Runs on the left, so that samples differ as much as pixels.
          row[x] = uint8_t(x < c.w / 2 ? mix(seed ^ mix(uint32_t(y * c.w + x / 8))) : mix(seed += 0x9e3779b9U));
          break;
        case Scene::Checker: row[x] = (x / 8 + y / 2 + frame) % 2 ? 255 : 0; break;
        case Scene::Still: row[x] = page(1, x, y); break;
        case Scene::Scroll: row[x] = page(1, x, 1000 + y + frame * c.step); break;
        case Scene::NewContent: {
          const bool inWindow = frame >= 6 ||
                                (frame >= 3 && x >= c.w / 4 && x < c.w * 3 / 4 && y >= c.h / 4 && y < c.h * 3 / 4);
          row[x] = page(inWindow ? 2 : 1, x, y);
          break;
        }
      }
    }
    for (size_t i = size_t(c.w); i < stride; ++i) row[i] = uint8_t(mix(seed += 0x9e3779b9U));
  }
}

class RateControlForms : public testing::TestWithParam<Case> {};

TEST_P(RateControlForms, EveryFormPlansAndMeasuresAsTheReference) {
  const Case c = GetParam();
  constexpr int kFrames = 9;
  const size_t stride = size_t(c.w) + c.pad;
  std::vector<uint8_t> luma(stride * size_t(c.h));
  // A rate that the pictures strain (noise past the coarsest quantiser), so
  // that the quantiser moves and frames get skipped.
  RateControl::Settings settings;
  settings.bitRate = std::max<int64_t>(1000, int64_t(c.w) * c.h * 2);
  settings.fps = 30;
  settings.keyInterval = 5;
  const Form forms[] = {Form::Reference, Form::Portable, Form::Sse2};
  std::vector<RateControl> rc(std::size(forms));
  for (size_t f = 0; f < rc.size(); ++f) {
    rc[f].configure(settings);
    rc[f].setMeasureForm(forms[f]);
  }
  for (int frame = 0; frame < kFrames; ++frame) {
    draw(c, frame, stride, &luma);
    const bool key = frame % settings.keyInterval == 0;
    const int qp = rc[0].plan(luma.data(), stride, c.w, c.h, key);
    const RateControl::Measures m = rc[0].measures();
    for (size_t f = 1; f < rc.size(); ++f) {
      SCOPED_TRACE("form " + std::to_string(int(forms[f])) + ", frame " + std::to_string(frame));
      EXPECT_EQ(qp, rc[f].plan(luma.data(), stride, c.w, c.h, key));
      const RateControl::Measures got = rc[f].measures();
      EXPECT_EQ(m.intra, got.intra);
      EXPECT_EQ(m.inter, got.inter);
      EXPECT_EQ(m.fresh, got.fresh);
    }
    if (qp < 0) continue;
    // A size that follows what was measured, as an encoder's would.
    const size_t bytes = size_t(100 + (key ? m.intra : m.inter + m.fresh) / (8.0 * qp));
    for (RateControl &r : rc) r.record(bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, RateControlForms, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

}  // namespace
