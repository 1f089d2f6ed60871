// Frame-level rate control for x264 run with a quantiser chosen per frame.
//
// x264's own average-bit-rate mode predicts each frame's cost from a motion
// search over a half-resolution copy of it: on screen content that analysis
// costs about as much as encoding a frame of it at ultrafast, and its copies
// some 6 MB at 1080p. Here:
// - a base quantiser (key frames too) follows the recent size of P frames towards the rate's
//   share per frame (less what the key frames take) and the fill of a leaky
//   bucket of `bufferSeconds` of the rate towards a quarter; a fuller bucket
//   also makes each frame coarser at once;
// - a frame is never more than two steps finer than the one before it (a
//   wide step re-codes the whole picture);
// - what a frame is expected to cost must fit in nine tenths of the bucket:
//   the expectation comes from luma sampled as means of 8 pixels, per
//   macroblock the least of its detail (intra), its change from the previous
//   picture and its change under the best vertical shift (a scrolling page),
//   with a cost model per frame type that learns from every frame;
// - a P frame finding the bucket over full after one at the coarsest
//   quantiser is skipped.
// Not thread-safe (the encoder's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace macplatform {

class RateControl {
 public:
  // What x264 lets a frame's quantiser be in its constant-quantiser mode
  // (see EncoderX264.cpp). Above 51, the most H.264 has, x264 coarsens by
  // dropping coefficients, which is what pure noise at a low rate needs.
  static constexpr int kMinQp = 19, kMaxQp = 59;

  struct Settings {
    int64_t bitRate = 4000000;  // bit/s, average and maximum
    double fps = 30;            // frames per second the bucket drains by
    double bufferSeconds = 0.5;
    int keyInterval = 0;  // frames from one key frame to the next; 0: none planned
  };
  void configure(const Settings &settings);
  // In force from the next planned frame.
  void setBitRate(int64_t bitRate);
  int64_t bitRate() const { return settings_.bitRate; }
  int64_t bufferBits() const;

  // The quantiser for the picture about to be encoded, from its luma plane;
  // -1 when the frame is to be skipped (the bucket is over full), in which
  // case record() is not called for it.
  int plan(const uint8_t *luma, size_t stride, int width, int height, bool keyFrame);
  // The size of the frame plan() was called for, once it is encoded.
  void record(size_t bytes);

  // For tests and benchmarks. The measure comes in forms that give the same
  // figures to the bit: the reference the others are held to, as it was
  // first written (a loop over each macroblock's samples, every shift
  // searched in full); a portable one by runs of macroblocks over whole rows
  // of samples; SSE2 (the portable one where the CPU lacks it), which plan()
  // uses unless told otherwise.
  enum class MeasureForm { Reference, Portable, Sse2 };
  void setMeasureForm(MeasureForm form) { form_ = form; }
  // What the last plan() measured of its picture, in pixels' worth.
  struct Measures {
    double intra, inter, fresh;
  };
  Measures measures() const { return {planIntra_, planInter_, planFresh_}; }

 private:
  // bits = (k * complexity + kOverhead) / qscale, k learned per frame type.
  static constexpr double kOverhead = 2000;  // headers and skips, in bits at qscale 1
  struct Model {
    double k;
    double bits(double complexity, double qscale) const { return (k * complexity + kOverhead) / qscale; }
    void learn(double complexity, double qscale, double bits);
  };
  static double qscale(int qp);
  void measure(const uint8_t *luma, size_t stride, int width, int height);
  // Sums over the macroblocks of the sampled picture, before scaling.
  struct Totals {
    double intra = 0, inter = 0, fresh = 0;
  };
  Totals sumBlocks(bool comparable, int moved) const;
  Totals sumBlocksReference(bool comparable, int moved) const;

  Settings settings_;
  Model intra_{0.5}, inter_{0.5};
  double bucket_ = 0;   // bits not yet drained
  double base_ = 30;    // the quantiser of P frames, before the bucket's say
  double average_ = 0;  // recent P frame size, bits
  double keyBits_ = 0;  // the last key frame's size
  int lastQp_ = 0;
  bool havePlan_ = false, planKey_ = false;
  int planQp_ = 30;
  double planIntra_ = 0, planInter_ = 0, planFresh_ = 0;
  double predict(bool keyFrame, int qp) const;
  double freshBits(double qscale) const;  // the new content's part of a P frame
  double perFrame() const;                // the rate's share of one frame, bits

  // Row means of 8 pixels, every row, of the previous picture and of this one.
  std::vector<uint8_t> samples_, next_;
  int sampleW_ = 0, rows_ = 0;
  int shift(int width, bool prune) const;
  MeasureForm form_ = MeasureForm::Sse2;
};

}  // namespace macplatform
