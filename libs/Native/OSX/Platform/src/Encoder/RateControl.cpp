#include "Encoder/RateControl.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>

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

// The means of kSpan pixels along a row.
void rowMeansPlain(const uint8_t *row, int count, uint8_t *out) {
  for (int i = 0; i < count; ++i) {
    int sum = 0;
    for (int k = 0; k < kSpan; ++k) sum += row[i * kSpan + k];
    out[i] = uint8_t((sum + kSpan / 2) / kSpan);
  }
}

// The same, eight bytes at a time in a 64-bit word: bytes added in pairs,
// then the four pair sums gathered in the top word by one multiplication.
void rowMeansWords(const uint8_t *row, int count, uint8_t *out) {
  static_assert(kSpan == 8, "one word per sample");
  constexpr uint64_t kLow = 0x00ff00ff00ff00ffULL, kWords = 0x0001000100010001ULL;
  for (int i = 0; i < count; ++i) {
    uint64_t v;
    std::memcpy(&v, row + size_t(i) * kSpan, sizeof v);
    const uint64_t pairs = (v & kLow) + (v >> 8 & kLow);
    out[i] = uint8_t(((pairs * kWords >> 48) + kSpan / 2) / kSpan);
  }
}

#if defined(__SSE2__)
inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
#endif

// As the reference has them: one sum of absolute differences against zero
// per two samples where the CPU has it.
void rowMeansPairs(const uint8_t *row, int count, uint8_t *out) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 2 <= count; i += 2) {
    const __m128i s = _mm_sad_epu8(load(row + size_t(i) * kSpan), zero);
    out[i] = uint8_t((_mm_cvtsi128_si32(s) + kSpan / 2) / kSpan);
    out[i + 1] = uint8_t((_mm_extract_epi16(s, 4) + kSpan / 2) / kSpan);
  }
#endif
  rowMeansPlain(row + size_t(i) * kSpan, count - i, out + i);
}

#if defined(__SSE2__)
// Sixteen samples a step. Each sum of absolute differences against zero
// leaves two sums in the low words of its halves; four of them shifted into
// one register give, as words, samples [0 2 4 6 | 1 3 5 7], narrowed with the
// next eight into bytes [0 2 4 6 | 1 3 5 7 | 8 10 12 14 | 9 11 13 15],
// regrouped as [evens | odds] and interleaved.
void rowMeansSse2(const uint8_t *row, int count, uint8_t *out) {
  const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(kSpan / 2);
  auto eight = [&](const uint8_t *p) {
    __m128i r = _mm_sad_epu8(load(p), zero);
    r = _mm_or_si128(r, _mm_slli_epi64(_mm_sad_epu8(load(p + 16), zero), 16));
    r = _mm_or_si128(r, _mm_slli_epi64(_mm_sad_epu8(load(p + 32), zero), 32));
    r = _mm_or_si128(r, _mm_slli_epi64(_mm_sad_epu8(load(p + 48), zero), 48));
    return _mm_srli_epi16(_mm_add_epi16(r, half), 3);
  };
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const uint8_t *p = row + size_t(i) * kSpan;
    const __m128i x = _mm_shuffle_epi32(_mm_packus_epi16(eight(p), eight(p + 64)), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_unpacklo_epi8(x, _mm_srli_si128(x, 8)));
  }
  rowMeansPlain(row + size_t(i) * kSpan, count - i, out + i);
}
#endif

// The sampled rows of one macroblock row: this picture's, the rows above
// them (row 0 its own), the previous picture's, and the previous picture's
// under the shift; null where there is none.
constexpr int kRowsRead = kMacroblock / kRowStep;
constexpr int kPerBlock = kMacroblock / kSpan;
struct BlockRows {
  const uint8_t *now[kRowsRead], *up[kRowsRead], *old[kRowsRead], *shifted[kRowsRead];
};

// Per macroblock, summed over its sampled rows: the detail and the changes
// from the previous picture as it stands and shifted, each 255 per sample
// where there is nothing to compare with. A run is at most kRun macroblocks.
constexpr int kRun = 8;
struct BlockSums {
  uint16_t detail[kRun], still[kRun], shifted[kRun];
};
static_assert(kRowsRead * kPerBlock * 2 * 255 <= UINT16_MAX, "a macroblock's detail fits 16 bits");

// The macroblocks of samples [from, from + n), n = kSamples or, when that
// is 0, 2 * count, by rows of samples: a whole run has a length the compiler
// knows, and vectorises.
template <int kSamples>
void blockSumsPortable(const BlockRows &r, int from, int count, BlockSums *out) {
  constexpr int kMax = kRun * kPerBlock;
  const int n = kSamples ? kSamples : count * kPerBlock;
  int detail[kMax] = {}, still[kMax] = {}, shifted[kMax] = {};
  for (int k = 0; k < kRowsRead; ++k) {
    const uint8_t *g = r.now[k] + from, *up = r.up[k] + from;
    // The sample left of column 0 is itself.
    uint8_t left[kMax];
    left[0] = from > 0 ? g[-1] : g[0];
    std::memcpy(left + 1, g, size_t(n - 1));
    for (int i = 0; i < n; ++i) detail[i] += std::abs(g[i] - left[i]) + std::abs(g[i] - up[i]);
    auto change = [&](const uint8_t *before, int *sums) {
      if (!before) {
        for (int i = 0; i < n; ++i) sums[i] += 255;
        return;
      }
      before += from;
      for (int i = 0; i < n; ++i) sums[i] += std::abs(g[i] - before[i]);
    };
    change(r.old[k], still);
    change(r.shifted[k], shifted);
  }
  for (int b = 0; b < n / kPerBlock; ++b) {
    out->detail[b] = uint16_t(detail[2 * b] + detail[2 * b + 1]);
    out->still[b] = uint16_t(still[2 * b] + still[2 * b + 1]);
    out->shifted[b] = uint16_t(shifted[2 * b] + shifted[2 * b + 1]);
  }
}

#if defined(__SSE2__)
static_assert(kRun * kPerBlock == 16 && kPerBlock == 2, "one vector of samples, two per macroblock");

// Totals of runs of macroblocks, in 32-bit lanes, drained every macroblock
// row: a lane would need rows of some 16 million pixels to overflow.
struct LaneTotals {
  __m128i intra = _mm_setzero_si128(), inter = intra, fresh = intra;
  // Added to 64-bit totals, and cleared.
  void drain(int64_t *toIntra, int64_t *toInter, int64_t *toFresh) {
    auto sum = [](__m128i v) {
      alignas(16) int32_t lane[4];
      _mm_store_si128(reinterpret_cast<__m128i *>(lane), v);
      return int64_t(lane[0]) + lane[1] + lane[2] + lane[3];
    };
    *toIntra += sum(intra), *toInter += sum(inter), *toFresh += sum(fresh);
    *this = LaneTotals();
  }
};

// kRun macroblocks from sample `from`: byte differences, then each pair of
// samples added into its macroblock's 16-bit lane; then each macroblock's
// part of the totals, as sumBlocksReference adds it.
void blockSumsSse2(const BlockRows &r, int from, LaneTotals *t) {
  const __m128i low = _mm_set1_epi16(0x00ff), first = _mm_cvtsi32_si128(0xff), ones = _mm_set1_epi16(1);
  const __m128i unseen = _mm_set1_epi16(kPerBlock * 255);
  auto diff = [](__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); };
  auto pairs = [&](__m128i d) { return _mm_add_epi16(_mm_and_si128(d, low), _mm_srli_epi16(d, 8)); };
  __m128i detail = _mm_setzero_si128(), still = detail, shifted = detail;
  for (int k = 0; k < kRowsRead; ++k) {
    const __m128i g = load(r.now[k] + from);
    const __m128i left = from > 0 ? load(r.now[k] + from - 1)
                                  : _mm_or_si128(_mm_slli_si128(g, 1), _mm_and_si128(g, first));
    detail = _mm_add_epi16(detail, _mm_add_epi16(pairs(diff(g, left)), pairs(diff(g, load(r.up[k] + from)))));
    still = _mm_add_epi16(still, r.old[k] ? pairs(diff(g, load(r.old[k] + from))) : unseen);
    shifted = _mm_add_epi16(shifted, r.shifted[k] ? pairs(diff(g, load(r.shifted[k] + from))) : unseen);
  }
  // Sums of at most 8160: signed 16-bit comparisons and products hold them.
  const __m128i predicted = _mm_min_epi16(still, shifted), predicts = _mm_cmpgt_epi16(detail, predicted);
  t->intra = _mm_add_epi32(t->intra, _mm_madd_epi16(detail, ones));
  t->inter = _mm_add_epi32(t->inter, _mm_madd_epi16(_mm_and_si128(predicts, predicted), ones));
  t->fresh = _mm_add_epi32(t->fresh, _mm_madd_epi16(_mm_andnot_si128(predicts, detail), ones));
}
#endif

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
// 0 when none is clearly better than none. `prune` stops adding up a shift
// once it can no longer be the best (its sum only grows), which changes
// nothing of the outcome.
int RateControl::shift(int width, bool prune) const {
  auto cost = [&](int d, long bound) {
    long sum = 0;
    for (int y = kMaxShift; y + kMaxShift < rows_ && sum < bound; y += kSearchRowStep)
      sum += rowSad(&next_[size_t(y) * size_t(width)], &samples_[size_t(y + d) * size_t(width)], width);
    return sum;
  };
  const long still = cost(0, LONG_MAX);
  long best = still;
  int bestShift = 0;
  for (int d = -kMaxShift; d <= kMaxShift; ++d) {
    if (d == 0) continue;
    const long c = cost(d, prune ? best : LONG_MAX);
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
  const bool reference = form_ == MeasureForm::Reference;
  auto means = reference ? rowMeansPairs : rowMeansWords;
#if defined(__SSE2__)
  if (form_ == MeasureForm::Sse2) means = rowMeansSse2;
#endif
  for (int y = 0; y < height; ++y) means(luma + size_t(y) * stride, sw, &next_[size_t(y) * size_t(sw)]);
  sampleW_ = sw;
  rows_ = height;
  const int moved = comparable ? shift(sw, !reference) : 0;
  const Totals t = reference ? sumBlocksReference(comparable, moved) : sumBlocks(comparable, moved);
  // In pixels' worth: each sample read stands for kSpan x kRowStep of them.
  const double scale = double(kSpan) * kRowStep;
  planIntra_ = t.intra * scale;
  planInter_ = t.inter * scale;
  planFresh_ = t.fresh * scale;
}

// Per macroblock: its detail (differences to the samples left and above) as
// what intra coding pays; the lesser of its change from the previous picture
// and its change from it shifted as what inter coding pays; the encoder
// picks the cheaper, and so does the estimate.
RateControl::Totals RateControl::sumBlocksReference(bool comparable, int moved) const {
  const int sw = sampleW_, height = rows_;
  Totals t;
  for (int my = 0; my + kMacroblock <= height; my += kMacroblock) {
    for (int mx = 0; mx + kPerBlock <= sw; mx += kPerBlock) {
      int detail = 0, still = 0, shifted = 0;
      for (int y = my; y < my + kMacroblock; y += kRowStep) {
        const uint8_t *g = &next_[size_t(y) * size_t(sw)];
        const uint8_t *up = y >= kRowStep ? g - size_t(kRowStep) * size_t(sw) : g;
        const int from = y + moved;
        const uint8_t *old = comparable ? &samples_[size_t(y) * size_t(sw)] : nullptr;
        const uint8_t *oldShifted =
            comparable && moved != 0 && from >= 0 && from < height ? &samples_[size_t(from) * size_t(sw)] : nullptr;
        for (int i = mx; i < mx + kPerBlock; ++i) {
          detail += std::abs(g[i] - (i > 0 ? g[i - 1] : g[i])) + std::abs(g[i] - up[i]);
          still += old ? std::abs(g[i] - old[i]) : 255;
          shifted += oldShifted ? std::abs(g[i] - oldShifted[i]) : 255;
        }
      }
      t.intra += detail;
      // A block that no earlier picture predicts is new content.
      const int predicted = std::min(still, shifted);
      if (detail <= predicted)
        t.fresh += detail;
      else
        t.inter += predicted;
    }
  }
  return t;
}

// The same sums by runs of kRun macroblocks, each over whole rows of
// samples; exact integers, so the order they are added in changes nothing.
RateControl::Totals RateControl::sumBlocks(bool comparable, int moved) const {
  const int sw = sampleW_, height = rows_, blocks = sw / kPerBlock;
  int64_t intra = 0, inter = 0, fresh = 0;
  BlockRows r;
  BlockSums sums;
#if defined(__SSE2__)
  LaneTotals lanes;
#endif
  for (int my = 0; my + kMacroblock <= height; my += kMacroblock) {
    for (int k = 0; k < kRowsRead; ++k) {
      const int y = my + k * kRowStep, from = y + moved;
      r.now[k] = &next_[size_t(y) * size_t(sw)];
      r.up[k] = y >= kRowStep ? r.now[k] - size_t(kRowStep) * size_t(sw) : r.now[k];
      r.old[k] = comparable ? &samples_[size_t(y) * size_t(sw)] : nullptr;
      r.shifted[k] = comparable && moved != 0 && from >= 0 && from < height ? &samples_[size_t(from) * size_t(sw)]
                                                                            : nullptr;
    }
    for (int b = 0; b < blocks; b += kRun) {
      const int count = std::min(kRun, blocks - b);
#if defined(__SSE2__)
      if (form_ == MeasureForm::Sse2 && count == kRun) {
        blockSumsSse2(r, b * kPerBlock, &lanes);
        continue;
      }
#endif
      if (count < kRun)
        blockSumsPortable<0>(r, b * kPerBlock, count, &sums);
      else
        blockSumsPortable<kRun * kPerBlock>(r, b * kPerBlock, count, &sums);
      for (int i = 0; i < count; ++i) {
        const int detail = sums.detail[i], predicted = std::min(sums.still[i], sums.shifted[i]);
        intra += detail;
        if (detail <= predicted)
          fresh += detail;
        else
          inter += predicted;
      }
    }
#if defined(__SSE2__)
    lanes.drain(&intra, &inter, &fresh);
#endif
  }
  return {double(intra), double(inter), double(fresh)};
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
