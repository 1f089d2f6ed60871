// What the encoder produces, decoded with libavcodec: picture quality, the
// stream's profile and colour description, key frames and rate control.
#include "EncoderTestSupport.h"
#include "LeakCheck.h"
#include "Wait.h"

#include <gtest/gtest.h>

namespace {

namespace control = macplatform::control;
using control::Bt709Kernel;
using enctest::kHeight;
using enctest::kWidth;

class Stream : public testing::Test {
 protected:
  void SetUp() override { control::reset(); }
  void TearDown() override {
    if (session) CFRelease(session);
    if (surface) CFRelease(surface);
    for (const char *type : {"VTCompressionSession", "CVPixelBuffer", "CMSampleBuffer", "CMBlockBuffer",
                             "CMFormatDescription", "IOSurface"})
      EXPECT_EQ(0u, control::liveObjects(type)) << type;
    control::reset();
  }
  // A session as the capture library makes it, and a padded surface.
  void open(int w, int h, int32_t bitRate, int32_t keyInt = 100) {
    session = enctest::makeSession(&rec, w, h);
    ASSERT_NE(nullptr, session);
    ASSERT_EQ(0, enctest::configure(session, 30, bitRate, keyInt));
    ASSERT_EQ(0, VTCompressionSessionPrepareToEncodeFrames(session));
    surface = control::createSurface(size_t(w), size_t(h), size_t(w) * 4 + 64);
  }
  uint8_t *pixels() { return static_cast<uint8_t *>(IOSurfaceGetBaseAddress(surface)); }
  size_t stride() { return IOSurfaceGetBytesPerRow(surface); }

  enctest::Recorder rec;
  VTCompressionSessionRef session = nullptr;
  IOSurfaceRef surface = nullptr;
  macshim_test::StrayCallCheck strays_;
};

TEST_F(Stream, DesktopDecodesFrameForFrameAtBt709Quality) {
  open(kWidth, kHeight, 4000000);
  constexpr int kFrames = 12;
  h264check::Decoder dec;
  ASSERT_TRUE(dec.ok());
  const int cw = (kWidth + 1) / 2, ch = (kHeight + 1) / 2;
  std::vector<uint8_t> y(size_t(kWidth) * kHeight), u(size_t(cw) * ch), v(size_t(cw) * ch);
  double worst = 99;
  for (int i = 0; i < kFrames; ++i) {
    enctest::drawDesktop(pixels(), stride(), kWidth, kHeight, i);
    ASSERT_EQ(0, enctest::encodeSurface(session, surface, 5000000000LL + i * 33333333LL, false, nullptr));
    ASSERT_EQ(size_t(i + 1), rec.count());
    const enctest::Output o = rec.outputs().back();
    ASSERT_TRUE(o.hasSample) << i;
    EXPECT_EQ(5000000000LL + i * 33333333LL, o.pts.value);
    // Parameter sets only out of band; no SEI or AUD in the samples.
    for (int t : enctest::nalTypes(o.data)) EXPECT_TRUE(t == 1 || t == 5) << "NAL type " << t;
    ASSERT_TRUE(dec.decodeAccessUnit(enctest::annexB(o))) << "frame " << i << " did not come out at once";
    const AVFrame *f = dec.frame();
    ASSERT_EQ(kWidth, f->width);
    ASSERT_EQ(kHeight, f->height);
    EXPECT_NE(AV_PICTURE_TYPE_B, f->pict_type);
    EXPECT_EQ(o.keyFrame, f->key_frame != 0) << i;
    EXPECT_EQ(AVCOL_PRI_BT709, f->color_primaries);
    EXPECT_EQ(AVCOL_TRC_BT709, f->color_trc);
    EXPECT_EQ(AVCOL_SPC_BT709, f->colorspace);
    EXPECT_EQ(AVCOL_RANGE_MPEG, f->color_range);
    ASSERT_TRUE(control::convertBgraToI420(Bt709Kernel::Reference, pixels(), stride(), kWidth, kHeight, y.data(),
                                           size_t(kWidth), u.data(), size_t(cw), v.data(), size_t(cw)));
    const double py = enctest::psnr(f->data[0], size_t(f->linesize[0]), y.data(), size_t(kWidth), kWidth, kHeight);
    const double pu = enctest::psnr(f->data[1], size_t(f->linesize[1]), u.data(), size_t(cw), cw, ch);
    const double pv = enctest::psnr(f->data[2], size_t(f->linesize[2]), v.data(), size_t(cw), cw, ch);
    worst = std::min({worst, py, pu, pv});
  }
  EXPECT_GE(worst, 35.0);
  RecordProperty("worst_psnr_db", std::to_string(worst));
  EXPECT_EQ(FF_PROFILE_H264_MAIN, dec.context()->profile);
  EXPECT_EQ(0, dec.context()->has_b_frames);
  EXPECT_TRUE(rec.outputs()[0].keyFrame);
}

// Slices keep output without delay: each frame calls back before the next
// is submitted, and the stream stays Main profile.
TEST_F(Stream, SlicedThreadsDelayNoFrame) {
  control::setEncoderThreads(3);
  open(kWidth, kHeight, 4000000);
  ASSERT_EQ(3, control::sessionInfo(session).encoderThreads);
  h264check::Decoder dec;
  ASSERT_TRUE(dec.ok());
  for (int i = 0; i < 6; ++i) {
    enctest::drawDesktop(pixels(), stride(), kWidth, kHeight, i);
    ASSERT_EQ(0, enctest::encodeSurface(session, surface, i, false, nullptr, false));
    ASSERT_TRUE(macshim_test::eventually([&] { return rec.count() == size_t(i + 1); }))
        << "frame " << i << " held back";
    const enctest::Output o = rec.outputs().back();
    ASSERT_TRUE(o.hasSample) << i;
    ASSERT_TRUE(dec.decodeAccessUnit(enctest::annexB(o))) << "frame " << i;
  }
  EXPECT_EQ(FF_PROFILE_H264_MAIN, dec.context()->profile);
  EXPECT_EQ(0u, control::sessionInfo(session).framesDropped);
}

struct OddSize {
  int w, h;
};

class OddStream : public Stream, public testing::WithParamInterface<OddSize> {};

// 4:2:0 crops only in pairs of luma samples, so an odd size comes out one
// column or row larger: the real picture, then a copy of its last column or
// row (never garbage, never a shifted picture).
TEST_P(OddStream, DecodesAtTheEvenSizeWithTheEdgeRepeated) {
  const int w = GetParam().w, h = GetParam().h;
  const int ew = (w + 1) & ~1, eh = (h + 1) & ~1, cw = ew / 2, ch = eh / 2;
  open(w, h, 2000000);
  h264check::Decoder dec;
  ASSERT_TRUE(dec.ok());
  // The expected picture at the even size, padding included.
  std::vector<uint8_t> y(size_t(ew) * eh), u(size_t(cw) * ch), v(size_t(cw) * ch);
  for (int i = 0; i < 3; ++i) {
    enctest::drawDesktop(pixels(), stride(), w, h, i);
    // A distinct last column and row, so that padding of any other value shows.
    auto paint = [&](int x, int r) {
      uint8_t *p = pixels() + size_t(r) * stride() + size_t(x) * 4;
      p[0] = 230, p[1] = 200, p[2] = 30;
    };
    for (int r = 0; r < h; ++r) paint(w - 1, r);
    for (int x = 0; x < w; ++x) paint(x, h - 1);
    ASSERT_EQ(0, enctest::encodeSurface(session, surface, i, false, nullptr));
    ASSERT_EQ(size_t(i + 1), rec.count());
    const enctest::Output o = rec.outputs().back();
    ASSERT_TRUE(o.hasSample);
    ASSERT_TRUE(dec.decodeAccessUnit(enctest::annexB(o))) << "frame " << i;
    const AVFrame *f = dec.frame();
    ASSERT_EQ(ew, f->width);
    ASSERT_EQ(eh, f->height);
    ASSERT_TRUE(control::convertBgraToI420(Bt709Kernel::Reference, pixels(), stride(), w, h, y.data(), size_t(ew),
                                           u.data(), size_t(cw), v.data(), size_t(cw)));
    for (int r = 0; r < h; ++r) y[size_t(r) * ew + size_t(ew - 1)] = y[size_t(r) * ew + size_t(w - 1)];
    std::copy_n(&y[size_t(h - 1) * ew], ew, &y[size_t(eh - 1) * ew]);
    const size_t ls = size_t(f->linesize[0]);
    EXPECT_GE(enctest::psnr(f->data[0], ls, y.data(), size_t(ew), ew, eh), 35.0) << "luma, frame " << i;
    EXPECT_GE(enctest::psnr(f->data[1], size_t(f->linesize[1]), u.data(), size_t(cw), cw, ch), 35.0) << i;
    EXPECT_GE(enctest::psnr(f->data[2], size_t(f->linesize[2]), v.data(), size_t(cw), cw, ch), 35.0) << i;
    // The padding alone: its last column and row against the expected ones.
    EXPECT_GE(enctest::psnr(f->data[0] + (ew - 1), ls, &y[size_t(ew - 1)], size_t(ew), 1, eh), 30.0)
        << "last column, frame " << i;
    EXPECT_GE(enctest::psnr(f->data[0] + size_t(eh - 1) * ls, ls, &y[size_t(eh - 1) * ew], size_t(ew), ew, 1), 30.0)
        << "last row, frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, OddStream,
                         enctest::kSanitized ? testing::Values(OddSize{161, 120}, OddSize{160, 91}, OddSize{97, 65})
                                             : testing::Values(OddSize{641, 480}, OddSize{1366, 767}, OddSize{97, 65}),
                         [](const testing::TestParamInfo<OddSize> &i) {
                           return std::to_string(i.param.w) + "x" + std::to_string(i.param.h);
                         });

TEST_F(Stream, ForcedKeyFrameIsAnIdrAndKeyFramesComeAtMost100Apart) {
  // Small frames: the cadence, not the picture, is under test.
  open(64, 48, 200000);
  constexpr int kFrames = 230, kForced = 37;
  h264check::Decoder dec;
  for (int i = 0; i < kFrames; ++i) {
    enctest::drawDesktop(pixels(), stride(), 64, 48, i);
    ASSERT_EQ(0, enctest::encodeSurface(session, surface, i, i == kForced, nullptr));
  }
  const auto outs = rec.outputs();
  ASSERT_EQ(size_t(kFrames), outs.size());
  int last = -1000;
  std::vector<int> keys;
  for (int i = 0; i < kFrames; ++i) {
    const auto &o = outs[size_t(i)];
    ASSERT_TRUE(o.hasSample);
    ASSERT_EQ(1, o.attachmentCount);
    ASSERT_TRUE(dec.decodeAccessUnit(enctest::annexB(o))) << i;
    const bool decodedKey = dec.frame()->key_frame != 0;
    EXPECT_EQ(decodedKey, o.keyFrame) << "attachments disagree with the stream at " << i;
    const auto types = enctest::nalTypes(o.data);
    const bool idr = !types.empty() && types[0] == 5;
    EXPECT_EQ(idr, o.keyFrame) << i;
    if (o.keyFrame) {
      EXPECT_EQ(2u, o.parameterSets.size()) << i;
      if (o.parameterSets.size() == 2) {
        EXPECT_EQ(7, o.parameterSets[0][0] & 0x1f);
        EXPECT_EQ(8, o.parameterSets[1][0] & 0x1f);
      }
      keys.push_back(i);
      if (last >= 0) {
        EXPECT_LE(i - last, 100) << "key frames " << last << " and " << i;
      }
      last = i;
    }
  }
  EXPECT_TRUE(std::find(keys.begin(), keys.end(), kForced) != keys.end()) << "forced frame not a key frame";
  EXPECT_LE(kFrames - 1 - last, 100);
  EXPECT_EQ(uint64_t(keys.size()), control::sessionInfo(session).keyFrames);
}

TEST_F(Stream, LiveBitRateChangeMovesTheRateWithoutAKeyFrame) {
  // Large enough that noise can use 8 Mbit/s; small enough for sanitizer builds.
  const int w = 640, h = 360;
  open(w, h, 1000000, 1000);
  constexpr int kFps = 30, kWindow = 2 * kFps;
  int frame = 0;
  auto run = [&](int frames) {
    rec.clear();
    for (int i = 0; i < frames; ++i, ++frame) {
      enctest::drawNoise(pixels(), stride(), w, h, frame);
      EXPECT_EQ(0, enctest::encodeSurface(session, surface, frame, false, nullptr));
    }
    double bytes = 0;
    int keys = 0;
    for (const auto &o : rec.outputs()) bytes += double(o.data.size()), keys += o.keyFrame;
    return std::pair<double, int>(bytes * 8 * kFps / frames, keys);
  };
  auto setRate = [&](int32_t rate) {
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &rate);
    EXPECT_EQ(0, VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate, n));
    CFRelease(n);
  };
  const auto settle = run(kWindow);
  EXPECT_NEAR(1e6, settle.first, 0.3e6);
  RecordProperty("bit_rate_settled", std::to_string(std::lround(settle.first)));
  struct Step {
    int32_t rate;
  } steps[] = {{8000000}, {1000000}};
  for (const Step &s : steps) {
    setRate(s.rate);
    const auto got = run(kWindow);
    EXPECT_NEAR(double(s.rate), got.first, 0.3 * s.rate) << "after the change to " << s.rate;
    RecordProperty("bit_rate_after_change_to_" + std::to_string(s.rate), std::to_string(std::lround(got.first)));
    EXPECT_EQ(0, got.second) << "a key frame came with the change to " << s.rate;
    EXPECT_EQ(int64_t(s.rate), control::sessionInfo(session).encoderBitRate);
    EXPECT_EQ(int64_t(s.rate), control::sessionInfo(session).encoderMaxBitRate);
  }
}

// The session's own rate control, seen in what comes out.
class RateControlled : public Stream {
 protected:
  static constexpr int kW = 640, kH = 360, kFps = 30;
  // The luma PSNR of the last decoded picture against the surface.
  double lastPsnr(const h264check::Decoder &dec) {
    std::vector<uint8_t> y(size_t(kW) * kH), u(size_t(kW) * kH / 4), v(size_t(kW) * kH / 4);
    EXPECT_TRUE(control::convertBgraToI420(Bt709Kernel::Reference, pixels(), stride(), kW, kH, y.data(), size_t(kW),
                                           u.data(), size_t(kW / 2), v.data(), size_t(kW / 2)));
    const AVFrame *f = dec.frame();
    return enctest::psnr(f->data[0], size_t(f->linesize[0]), y.data(), size_t(kW), kW, kH);
  }
};

// A still desktop, a window switch to a whole new picture, then still again.
// The session as the library makes it has a quarter second of buffer, less
// than the new picture costs at any fair quality: a few frames right after
// the switch may be skipped (never more than the buffer's worth of time),
// no run of frames takes more than the rate plus twice the buffer, every
// frame that comes out decodes, no key frame comes but the first, and the
// still picture gains its detail back.
TEST_F(RateControlled, AWindowSwitchStaysNearTheBufferAndRecovers) {
  constexpr int32_t kRate = 1000000;
  open(kW, kH, kRate, 1000);
  h264check::Decoder dec;
  ASSERT_TRUE(dec.ok());
  std::vector<uint8_t> other(size_t(kW) * 4 * kH);
  uint32_t seed = 5;
  // The new window: flat panels with text-like detail on them.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t *p = &other[(size_t(y) * kW + size_t(x)) * 4];
      const bool ink = (y / 3) % 6 < 2 && (enctest::nextRandom(seed) & 3) == 0;
      p[0] = ink ? 20 : uint8_t(200 + x / 16), p[1] = ink ? 20 : 230, p[2] = ink ? 20 : uint8_t(160 + y / 8),
      p[3] = 255;
    }
  constexpr int kFrames = 4 * kFps, kSwitch = kFps;
  const double buffer = double(control::sessionInfo(session).encoderBufferBits);
  std::vector<double> bits;
  int skipped = 0, lastSkipped = -1;
  for (int i = 0; i < kFrames; ++i) {
    if (i < kSwitch) {
      enctest::drawDesktop(pixels(), stride(), kW, kH, 0);
    } else {
      for (int y = 0; y < kH; ++y) std::memcpy(pixels() + size_t(y) * stride(), &other[size_t(y) * kW * 4], kW * 4);
    }
    ASSERT_EQ(0, enctest::encodeSurface(session, surface, i, false, nullptr));
    const enctest::Output o = rec.outputs().back();
    if (!o.hasSample) {
      ++skipped, lastSkipped = i;
      bits.push_back(0);
      continue;
    }
    ASSERT_TRUE(dec.decodeAccessUnit(enctest::annexB(o))) << "frame " << i;
    EXPECT_EQ(i == 0, o.keyFrame) << i;
    bits.push_back(double(o.data.size()) * 8);
  }
  EXPECT_LE(skipped, int(std::ceil(buffer / kRate * kFps)));
  EXPECT_TRUE(lastSkipped < 0 || lastSkipped < kSwitch + kFps) << "frame " << lastSkipped << " skipped";
  // From the first P frame on: the key frame may use the buffer on its own.
  for (size_t from = 1; from < bits.size(); ++from) {
    double sum = 0;
    for (size_t to = from; to < bits.size(); ++to) {
      sum += bits[to];
      ASSERT_LE(sum, double(kRate) * double(to - from + 1) / kFps + 2 * buffer) << "frames " << from << " to " << to;
    }
  }
  EXPECT_GE(lastPsnr(dec), 38.0) << "the still picture stayed coarse";
  RecordProperty("frames_skipped", std::to_string(skipped));
}

// Noise costs more than the coarsest quantiser can make it: P frames are
// skipped (a drop, status 0, as a rate-limited encoder reports it) so that
// the rate holds, a requested key frame is never skipped, and what comes out
// decodes in order.
TEST_F(RateControlled, NoiseBeyondTheCoarsestQuantiserSkipsFramesButNotKeyFrames) {
  constexpr int32_t kRate = 300000;
  constexpr int kFrames = 3 * kFps, kForced = 2 * kFps;
  open(kW, kH, kRate, 1000);
  h264check::Decoder dec;
  ASSERT_TRUE(dec.ok());
  double bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    enctest::drawNoise(pixels(), stride(), kW, kH, i);
    ASSERT_EQ(0, enctest::encodeSurface(session, surface, i, i == kForced, nullptr));
    const enctest::Output o = rec.outputs().back();
    if (!o.hasSample) {
      EXPECT_EQ(0, o.status) << i;
      EXPECT_NE(0u, o.flags & kVTEncodeInfo_FrameDropped) << i;
      EXPECT_NE(kForced, i) << "the requested key frame was skipped";
      continue;
    }
    ASSERT_TRUE(dec.decodeAccessUnit(enctest::annexB(o))) << "frame " << i;
    EXPECT_EQ(i == 0 || i == kForced, o.keyFrame) << i;
    bytes += double(o.data.size());
  }
  const control::SessionInfo info = control::sessionInfo(session);
  EXPECT_GT(info.framesDropped, 0u);
  EXPECT_EQ(uint64_t(kFrames), info.framesEmitted + info.framesDropped);
  // Over the run, with the key frames it holds: within the buffer's half
  // second of the rate.
  EXPECT_LE(bytes * 8, double(kRate) * (double(kFrames) / kFps + 0.5) * 1.1);
  RecordProperty("frames_skipped", std::to_string(info.framesDropped));
}

}  // namespace
