#include "Encoder/RateControl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace macplatform {
namespace {

// A sample is the mean of kSpan pixels side by side, in every row; a
// macroblock holds 2 x 16 of them, of which every kRowStep-th row is read.
constexpr int kSpan = 8, kMacroblock = 16, kRowStep = 2;
// Scrolls searched, in pixels either way: as far as x264's fastest motion
// search reaches from a still neighbour (16), so that a shift it would not
// find is not taken as cheap. Searched on every kSearchRowStep-th row.
constexpr int kMaxShift = 16, kSearchRowStep = 8;

// The base quantiser follows the recent average frame size (an average over
// about kAverageFrames) towards the rate's share per frame: kBaseGain of the
// quantiser steps that would make up the ratio, at most kBaseRise up or
// kBaseFall down per frame. A steady quantiser codes a page better than one
// that chases each frame's size, and a still picture gains its detail over
// many frames instead of in one burst the model cannot see coming (it
// measures change, not missing detail).
// kFillGain steps per frame per whole bucket away from kBucketAim steer the
// bucket's fill as well.
constexpr double kAverageFrames = 15, kBaseGain = 0.2, kBaseRise = 1.0, kBaseFall = 0.5, kFillGain = 0.5;
// Above this part of the bucket, every frame is coarser by kFullSteps per
// whole bucket; no planned frame takes it past kBucketCap.
constexpr double kBucketAim = 0.25, kFullSteps = 12, kBucketCap = 0.9;
// A P frame is at most this much finer than the frame before it: a picture
// coded coarser than the new quantiser is coded again wherever the gap is
// wide (a whole key frame's worth after a coarse one), while over small steps
// x264 leaves most of it as it is.
constexpr int kMaxFall = 2;
constexpr double kFreshMargin = 2;

// Sum of absolute differences of two rows of n bytes.
long rowSad(const uint8_t *a, const uint8_t *b, int n) {
  long sum = 0;
  int i = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i))));
  sum = _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
#endif
  for (; i < n; ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum;
}

// Row by row, the means of kSpan pixels: one sum of absolute differences
// against zero per 8 bytes where the CPU has it.
void rowMeans(const uint8_t *row, int count, uint8_t *out) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 2 <= count; i += 2) {
    const __m128i s = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i * kSpan)), zero);
    out[i] = uint8_t((_mm_cvtsi128_si32(s) + kSpan / 2) / kSpan);
    out[i + 1] = uint8_t((_mm_extract_epi16(s, 4) + kSpan / 2) / kSpan);
  }
#endif
  for (; i < count; ++i) {
    int sum = 0;
    for (int k = 0; k < kSpan; ++k) sum += row[i * kSpan + k];
    out[i] = uint8_t((sum + kSpan / 2) / kSpan);
  }
}

}  // namespace

double RateControl::qscale(int qp) { return 0.85 * std::exp2((qp - 12) / 6.0); }

void RateControl::Model::learn(double complexity, double q, double bits) {
  const double y = bits * q;
  // A frame with next to no change says nothing of the cost of change.
  if (complexity < 1024) return;
  const double seen = std::max(y - kOverhead, 0.1 * y) / complexity;
  k = 0.5 * k + 0.5 * std::clamp(seen, k / 4, k * 4);
}

void RateControl::configure(const Settings &s) {
  settings_ = s;
  if (!(settings_.fps > 0)) settings_.fps = 30;
  if (!(settings_.bufferSeconds > 0)) settings_.bufferSeconds = 0.5;
  settings_.bitRate = std::max<int64_t>(settings_.bitRate, 1000);
  average_ = perFrame();
}

void RateControl::setBitRate(int64_t bitRate) {
  // The bucket keeps how full it is, not how many bits it holds: what is in
  // it was planned for the old rate, and draining it at the new one would
  // hold the new rate off for seconds.
  const double before = double(bufferBits()), old = double(settings_.bitRate);
  settings_.bitRate = std::max<int64_t>(bitRate, 1000);
  bucket_ *= double(bufferBits()) / before;
  // A first guess of the new base, half what the quantiser's nominal six
  // steps per doubling would say; the frames after it correct the rest.
  const double ratio = old / double(settings_.bitRate);
  base_ = std::clamp(base_ + 3 * std::log2(ratio), double(kMinQp), double(kMaxQp));
  average_ /= ratio;
}

double RateControl::perFrame() const { return double(settings_.bitRate) / settings_.fps; }

int64_t RateControl::bufferBits() const {
  return int64_t(std::max(double(settings_.bitRate) * settings_.bufferSeconds, 2 * perFrame()));
}

// The vertical shift of the previous picture that best explains this one;
// 0 when none is clearly better than none.
int RateControl::shift(int width) const {
  auto cost = [&](int d) {
    long sum = 0;
    for (int y = kMaxShift; y + kMaxShift < rows_; y += kSearchRowStep)
      sum += rowSad(&next_[size_t(y) * size_t(width)], &samples_[size_t(y + d) * size_t(width)], width);
    return sum;
  };
  const long still = cost(0);
  long best = still;
  int bestShift = 0;
  for (int d = -kMaxShift; d <= kMaxShift; ++d) {
    if (d == 0) continue;
    const long c = cost(d);
    if (c < best) best = c, bestShift = d;
  }
  return best * 2 < still ? bestShift : 0;
}

void RateControl::measure(const uint8_t *luma, size_t stride, int width, int height) {
  const int sw = width / kSpan;
  if (sw < 2 || height < kMacroblock) {
    // Too small to sample: every frame is taken as all new.
    planIntra_ = planFresh_ = 16.0 * width * height;
    planInter_ = 0;
    samples_.clear();
    return;
  }
  const bool comparable = sw == sampleW_ && height == rows_ && !samples_.empty();
  next_.resize(size_t(sw) * size_t(height));
  for (int y = 0; y < height; ++y) rowMeans(luma + size_t(y) * stride, sw, &next_[size_t(y) * size_t(sw)]);
  sampleW_ = sw;
  rows_ = height;
  const int moved = comparable ? shift(sw) : 0;

  // Per macroblock: its detail (differences to the samples left and above)
  // as what intra coding pays; the lesser of its change from the previous
  // picture and its change from it shifted as what inter coding pays; the
  // encoder picks the cheaper, and so does the estimate.
  double intra = 0, inter = 0, fresh = 0;
  const int perRow = kMacroblock / kSpan;
  for (int my = 0; my + kMacroblock <= height; my += kMacroblock) {
    for (int mx = 0; mx + perRow <= sw; mx += perRow) {
      int detail = 0, still = 0, shifted = 0;
      for (int y = my; y < my + kMacroblock; y += kRowStep) {
        const uint8_t *g = &next_[size_t(y) * size_t(sw)];
        const uint8_t *up = y >= kRowStep ? g - size_t(kRowStep) * size_t(sw) : g;
        const int from = y + moved;
        const uint8_t *old = comparable ? &samples_[size_t(y) * size_t(sw)] : nullptr;
        const uint8_t *oldShifted =
            comparable && moved != 0 && from >= 0 && from < height ? &samples_[size_t(from) * size_t(sw)] : nullptr;
        for (int i = mx; i < mx + perRow; ++i) {
          detail += std::abs(g[i] - (i > 0 ? g[i - 1] : g[i])) + std::abs(g[i] - up[i]);
          still += old ? std::abs(g[i] - old[i]) : 255;
          shifted += oldShifted ? std::abs(g[i] - oldShifted[i]) : 255;
        }
      }
      intra += detail;
      // A block that no earlier picture predicts is new content.
      const int predicted = std::min(still, shifted);
      if (detail <= predicted)
        fresh += detail;
      else
        inter += predicted;
    }
  }
  // In pixels' worth: each sample read stands for kSpan x kRowStep of them.
  const double scale = double(kSpan) * kRowStep;
  planIntra_ = intra * scale;
  planInter_ = inter * scale;
  planFresh_ = fresh * scale;
}

int RateControl::plan(const uint8_t *luma, size_t stride, int width, int height, bool keyFrame) {
  measure(luma, stride, width, height);
  const double share = perFrame(), size = double(bufferBits());
  bucket_ = std::max(0.0, bucket_ - share);
  // Over the brim even at the coarsest quantiser (noise, say): this frame
  // waits, as a link that full would make it wait anyway. Short of the
  // coarsest, a coarser frame comes instead; a key frame is never skipped.
  if (!keyFrame && havePlan_ && bucket_ > size && lastQp_ >= kMaxQp) {
    return -1;
  }
  // A key frame gets the P frames' quantiser, not the few steps finer that
  // x264's I/P ratio would give it: on a desktop it is a whole picture of
  // detail, and even so the largest and slowest frame of the stream.
  const double wanted = base_ + kFullSteps * std::max(0.0, bucket_ / size - kBucketAim);
  int qp = std::clamp(int(std::lround(wanted)), kMinQp, kMaxQp);
  if (!keyFrame && havePlan_) qp = std::max(qp, lastQp_ - kMaxFall);
  // What the model expects must fit the bucket.
  const double room = std::max(kBucketCap * size - bucket_, share / 4);
  while (qp < kMaxQp && predict(keyFrame, qp) > room) ++qp;
  planQp_ = qp;
  planKey_ = keyFrame;
  havePlan_ = true;
  return qp;
}

double RateControl::predict(bool keyFrame, int qp) const {
  const double q = qscale(qp);
  if (keyFrame) return intra_.bits(planIntra_, q);
  // New content in a P frame is where the sampled measure errs most (it
  // sees no motion but vertical): planned at twice the intra estimate.
  return inter_.bits(planInter_, q) + freshBits(q);
}

double RateControl::freshBits(double q) const { return kFreshMargin * intra_.k * planFresh_ / q; }

void RateControl::record(size_t bytes) {
  if (!havePlan_) return;
  const double bits = double(bytes) * 8, q = qscale(planQp_);
  if (planKey_) {
    intra_.learn(planIntra_, q, bits);
  } else {
    // What the new content should have cost is taken as known; the rest
    // teaches the inter model.
    inter_.learn(planInter_, q, std::max(bits - freshBits(q), 0.1 * bits));
  }
  bucket_ += bits;
  lastQp_ = planQp_;
  // P frames leave room for the key frames to come, at what the last one
  // cost; the bucket's fill pays for the rest.
  if (planKey_) {
    keyBits_ = bits;
  } else {
    average_ += (bits - average_) / kAverageFrames;
  }
  double share = perFrame();
  if (settings_.keyInterval > 0) share = std::max(share / 2, share - keyBits_ / settings_.keyInterval);
  const double steps = 6 * std::log2(std::max(average_, 1.0) / share) * kBaseGain +
                       kFillGain * (bucket_ / double(bufferBits()) - kBucketAim);
  base_ = std::clamp(base_ + std::clamp(steps, -kBaseFall, kBaseRise), double(kMinQp), double(kMaxQp));
  samples_.swap(next_);
}

}  // namespace macplatform
