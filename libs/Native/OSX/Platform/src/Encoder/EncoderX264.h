// A thin owner of one x264 encoder set up for live screen sharing: no
// B-frames unless asked, 4-byte big-endian NAL lengths, parameter sets kept
// apart from the frames. A live stream (real time, no reordering) has the
// rate control of RateControl.h, with a quantiser per frame; otherwise x264's
// ABR with a VBV. Either way the rate can change live.
// Not thread-safe: one thread at a time (the session's encoder lock).
#pragma once

#include "Encoder/Bt709.h"
#include "Encoder/ChangeMap.h"
#include "Encoder/RateControl.h"

#include <cstdint>
#include <string>
#include <vector>

typedef struct x264_t x264_t;

namespace macplatform {

struct X264Settings {
  int width = 0, height = 0;
  uint32_t fpsNum = 30, fpsDen = 1;
  int64_t bitRate = 4000000;  // bit/s
  int keyInt = 250;           // frames between key frames, at most
  bool realTime = true;       // tune zerolatency
  bool reorder = false;       // B-frames
  int threads = 1;            // more than 1: sliced threads (no frame delay)
  std::string preset;         // x264 preset
  // x264 options over the preset, "name=value" pairs joined by ':' (x264's
  // own option names, e.g. "cabac=1:deblock=1"); applied before the profile.
  std::string options;
  bool psnr = false;  // per-frame PSNR in Output (costs CPU; for measurements)
  std::string profile = "main";
  int colorPrimaries = 2, transfer = 2, matrix = 2;  // H.264 VUI codes; 2 = unspecified
  double vbvSeconds = 1.0;                           // VBV buffer, in seconds of the average rate
  // x264's own ABR even for a live stream (the reference in measurements).
  bool x264RateControl = false;
};

// What the open encoder has in force, read back from x264 itself.
struct X264State {
  int64_t bitRate = 0, maxBitRate = 0, bufferBits = 0;
  int keyInt = 0, threads = 0;
};

class X264Encoder {
 public:
  X264Encoder() = default;
  X264Encoder(const X264Encoder &) = delete;
  X264Encoder &operator=(const X264Encoder &) = delete;
  ~X264Encoder();

  bool open(const X264Settings &settings);
  bool isOpen() const { return h_ != nullptr; }
  // SPS then PPS, whole NAL units without prefix.
  const std::vector<std::vector<uint8_t>> &parameterSets() const { return sets_; }

  // The I420 picture the next encode() reads; valid while the encoder is open.
  // 4:2:0 needs an even size, so an odd width or height gets one column or
  // row of padding that encode() fills from the last real one: callers write
  // width x height luma and (width+1)/2 x (height+1)/2 chroma. The stream then
  // shows the even size, since frame cropping in 4:2:0 counts in pairs of
  // luma samples.
  uint8_t *plane(int i) const { return planes_[i]; }
  int stride(int i) const { return strides_[i]; }
  // Converts width x height BGRA into that picture. A live stream's encoder
  // then skips, without analysing them, the macroblocks no picture loaded
  // here changed since the last one encoded; a picture written through
  // plane() is analysed whole.
  void load(const uint8_t *bgra, size_t stride, bt709::ConvertFn kernel = bt709::bestKernel());

  struct Output {
    std::vector<uint8_t> data;  // NAL units, each after its 4-byte length
    bool keyFrame = false;
    int64_t pts = 0;
    double psnr = 0;  // dB, the average of Y, U and V as x264 weighs it; with X264Settings::psnr
  };
  // Encodes the picture (or, with picture false, flushes a delayed frame).
  // Returns -1 on error, 0 when nothing came out, 1 when `out` was filled,
  // kSkipped when the rate control left the picture out (nothing of it will
  // come out; the stream goes on from the previous frame).
  static constexpr int kSkipped = 2;
  int encode(bool picture, bool forceIdr, int64_t pts, Output *out);
  int delayedFrames() const;

  // Average and VBV max rate together (x264 ignores a new average otherwise),
  // in force from the next frame on.
  bool setBitRate(int64_t bitRate);
  X264State state() const;

 private:
  x264_t *h_ = nullptr;
  std::vector<std::vector<uint8_t>> sets_;
  uint8_t *planes_[3] = {nullptr, nullptr, nullptr};
  int strides_[3] = {0, 0, 0};
  // Repeats the last real column and row into the padding of an odd size.
  void padEdges();
  static int even(int n) { return (n + 1) & ~1; }
  bool warmUp();
  void *picture_ = nullptr;     // x264_picture_t
  int width_ = 0, height_ = 0;  // as opened; the picture is rounded up to even
  double vbvSeconds_ = 1.0;
  // Set for a live stream: the quantiser and the key frames are chosen here.
  bool ownRate_ = false;
  RateControl rate_;
  int keyInt_ = 0, sinceKey_ = 0;  // sinceKey_ 0: nothing encoded yet
  ChangeMap changes_;
  bool loaded_ = false;  // the picture came through load() since the last encode
};

}  // namespace macplatform
