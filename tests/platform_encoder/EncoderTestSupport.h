// Helpers of the encoder suite: pictures, and a session that records its
// callbacks (what comes out is decoded with H264Check.h's decoder).
#pragma once

#include "H264Check.h"
#include "Sanitizers.h"

#include <MacPlatform/Control.h>
#include <VideoToolbox/VideoToolbox.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace enctest {

using macshim_test::kSanitized;

// Full size in the plain build; sanitizer builds use small frames.
constexpr int kWidth = kSanitized ? 320 : 1920;
constexpr int kHeight = kSanitized ? 240 : 1080;

// A linear congruential step: the unsigned multiply and add wrap modulo 2^32, and the result drops
// the low 8 bits, which cycle with the shortest periods, leaving 24 bits; one seed therefore
// always gives the same sequence.
inline uint32_t nextRandom(uint32_t &state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// The simulated desktop (the picture a fresh display shows) with a block
// that moves with `frame`.
inline void drawDesktop(uint8_t *bgra, size_t stride, int w, int h, int frame) {
  // The cache is shared by every call and rebuilt only when the size differs from the last call,
  // so desktopPixel runs once per pixel for each size.
  static std::vector<uint32_t> cache;
  static int cw = 0, ch = 0;
  if (cw != w || ch != h) {
    cache.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        cache[size_t(y) * size_t(w) + size_t(x)] =
            macplatform::control::desktopPixel(uint32_t(w), uint32_t(h), uint32_t(x), uint32_t(y));
    cw = w, ch = h;
  }
  // Rows are copied one by one because `stride` may exceed w*4.
  for (int y = 0; y < h; ++y) memcpy(bgra + size_t(y) * stride, &cache[size_t(y) * size_t(w)], size_t(w) * 4);
  // Examples at 1920x1080: bw = 64, bh = 67, bx = frame*16 mod 1856, by = 946; std::max(1, ...)
  // keeps the modulus nonzero when w <= bw, such as w = 2.
  const int bw = std::max(2, w / 30), bh = std::max(2, h / 16);
  const int bx = (frame * 16) % std::max(1, w - bw), by = h - 2 * bh;
  for (int y = by; y < by + bh; ++y)
    for (int x = bx; x < bx + bw; ++x) {
      uint8_t *p = bgra + size_t(y) * stride + size_t(x) * 4;
      // BGRA byte order: blue 40, green 160, red 230, fully opaque.
      p[0] = 40, p[1] = 160, p[2] = 230, p[3] = 255;
    }
}

// Noise that changes every frame: the encoder always wants more bits.
inline void drawNoise(uint8_t *bgra, size_t stride, int w, int h, int frame) {
  // The seed depends only on the frame number, so each frame differs from the last while the same
  // frame always redraws the same noise.
  uint32_t seed = 777u + static_cast<uint32_t>(frame) * 7919u;
  for (int y = 0; y < h; ++y) {
    uint8_t *row = bgra + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const uint32_t r = nextRandom(seed);
      // Three bytes of one 24-bit random value fill B, G and R.
      row[4 * x] = static_cast<uint8_t>(r), row[4 * x + 1] = static_cast<uint8_t>(r >> 8);
      row[4 * x + 2] = static_cast<uint8_t>(r >> 16), row[4 * x + 3] = 255;
    }
  }
}

// What one callback brought.
struct Output {
  void *refcon = nullptr;
  OSStatus status = 0;
  VTEncodeInfoFlags flags = 0;
  bool hasSample = false;
  bool keyFrame = false;  // per the attachments
  bool attachmentsPresent = false;
  CFIndex attachmentCount = 0;
  CMTime pts{};
  std::vector<uint8_t> data;  // 4-byte length prefixed NAL units
  std::vector<std::vector<uint8_t>> parameterSets;
  std::thread::id thread;
};

// Records every callback of the sessions it makes.
class Recorder {
 public:
  // `self` is the Recorder given to VTCompressionSessionCreate and `refcon` is the per-frame value
  // given to encodeSurface; the Output is filled without the lock held, then appended under m_ so
  // outputs() and count() always see whole records.
  static void callback(void *self, void *refcon, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef sample) {
    Output o;
    o.refcon = refcon, o.status = status, o.flags = flags, o.thread = std::this_thread::get_id();
    if (sample) {
      o.hasSample = true;
      o.pts = CMSampleBufferGetPresentationTimeStamp(sample);
      // The false argument asks for the attachments only if they already exist, so
      // attachmentsPresent reports whether the encoder attached them.
      CFArrayRef att = CMSampleBufferGetSampleAttachmentsArray(sample, false);
      o.attachmentsPresent = att != nullptr;
      o.attachmentCount = att ? CFArrayGetCount(att) : 0;
      if (o.attachmentCount > 0) {
        auto dict = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(att, 0));
        auto notSync = static_cast<CFBooleanRef>(CFDictionaryGetValue(dict, kCMSampleAttachmentKey_NotSync));
        // A sample counts as a key frame unless NotSync is present and true.
        o.keyFrame = !notSync || !CFBooleanGetValue(notSync);
      }
      CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
      o.data.resize(CMBlockBufferGetDataLength(block));
      // If the copy fails, data is left empty rather than half filled.
      if (CMBlockBufferCopyDataBytes(block, 0, o.data.size(), o.data.data()) != 0) o.data.clear();
      CMFormatDescriptionRef fd = CMSampleBufferGetFormatDescription(sample);
      size_t count = 0;
      // This first call, with index 0, only fetches the number of parameter sets.
      if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(fd, 0, nullptr, nullptr, &count, nullptr) == 0) {
        for (size_t i = 0; i < count; ++i) {
          const uint8_t *p = nullptr;
          size_t n = 0;
          if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(fd, i, &p, &n, nullptr, nullptr) == 0)
            o.parameterSets.emplace_back(p, p + n);
        }
      }
    }
    auto *r = static_cast<Recorder *>(self);
    std::lock_guard<std::mutex> lock(r->m_);
    r->outputs_.push_back(std::move(o));
    // Wakes any thread waiting on cv_ for a new output.
    r->cv_.notify_all();
  }

  // Returns a copy so the caller reads it without the lock while callbacks keep appending.
  std::vector<Output> outputs() {
    std::lock_guard<std::mutex> lock(m_);
    return outputs_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_);
    return outputs_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    outputs_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Output> outputs_;
};

// The nine properties the capture library sets, as it sets them.
inline OSStatus configure(VTCompressionSessionRef s, int32_t fps, int32_t bitRate, int32_t keyInt = 100) {
  OSStatus st;
  auto number = [](int32_t v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); };
  struct Step {
    CFStringRef key;
    CFTypeRef value;
    // True for numbers made by `number` (Create rule) that this function must release; false for
    // constants.
    bool owned;
  } steps[] = {
      {kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_H264_Main_AutoLevel, false},
      {kVTCompressionPropertyKey_RealTime, kCFBooleanTrue, false},
      {kVTCompressionPropertyKey_AllowFrameReordering, kCFBooleanFalse, false},
      {kVTCompressionPropertyKey_TransferFunction, kCVImageBufferTransferFunction_ITU_R_709_2, false},
      {kVTCompressionPropertyKey_YCbCrMatrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2, false},
      {kVTCompressionPropertyKey_ColorPrimaries, kCVImageBufferColorPrimaries_ITU_R_709_2, false},
      {kVTCompressionPropertyKey_ExpectedFrameRate, number(fps), true},
      {kVTCompressionPropertyKey_AverageBitRate, number(bitRate), true},
      {kVTCompressionPropertyKey_MaxKeyFrameInterval, number(keyInt), true},
  };
  st = 0;
  for (auto &step : steps) {
    OSStatus r = st == 0 ? VTSessionSetProperty(s, step.key, step.value) : 0;
    if (step.owned) CFRelease(step.value);
    if (st == 0) st = r;
  }
  return st;
}

// The caller owns the returned dictionary, which requires a hardware encoder with low-latency rate
// control.
inline CFMutableDictionaryRef hardwareSpecification() {
  CFMutableDictionaryRef spec =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(spec, kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder, kCFBooleanTrue);
  CFDictionarySetValue(spec, kVTVideoEncoderSpecification_EnableLowLatencyRateControl, kCFBooleanTrue);
  return spec;
}

inline VTCompressionSessionRef makeSession(Recorder *rec, int w, int h, CMVideoCodecType codec = kCMVideoCodecType_H264,
                                           OSStatus *status = nullptr) {
  CFMutableDictionaryRef spec = hardwareSpecification();
  VTCompressionSessionRef s = nullptr;
  // `rec` is passed as the output callback's refcon, so every callback of this session lands in
  // Recorder::callback with rec as `self`.
  OSStatus st = VTCompressionSessionCreate(nullptr, w, h, codec, spec, nullptr, nullptr, &Recorder::callback, rec, &s);
  CFRelease(spec);
  // The status is optional; on failure the returned session is whatever the create call left in
  // `s`.
  if (status) *status = st;
  return s;
}

// Submits one surface (wrapped, as the library does) and waits for it.
inline OSStatus encodeSurface(VTCompressionSessionRef s, IOSurfaceRef surface, int64_t ptsNs, bool force, void *refcon,
                              bool wait = true) {
  CVPixelBufferRef pb = nullptr;
  // Creation status is returned as is when the surface cannot be wrapped.
  OSStatus st = CVPixelBufferCreateWithIOSurface(nullptr, surface, nullptr, &pb);
  if (st != 0) return st;
  CFMutableDictionaryRef props =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // ForceKeyFrame is set either way, with false made explicit rather than left out.
  CFDictionarySetValue(props, kVTEncodeFrameOptionKey_ForceKeyFrame, force ? kCFBooleanTrue : kCFBooleanFalse);
  VTEncodeInfoFlags flags = 0;
  // The timescale of 1e9 keeps nanoseconds exact; for example, 33333333 ns is about 1/30 s.
  st = VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(ptsNs, 1000000000), kCMTimeInvalid, props, refcon, &flags);
  CFRelease(props);
  CFRelease(pb);
  // With wait false the call returns once the frame is submitted and its callback may come later;
  // otherwise CompleteFrames with an invalid time flushes every pending frame first.
  if (st == 0 && wait) st = VTCompressionSessionCompleteFrames(s, kCMTimeInvalid);
  return st;
}

// Annex-B form of one sample: parameter sets first on key frames.
inline std::vector<uint8_t> annexB(const Output &o) {
  std::vector<uint8_t> out;
  static const uint8_t sc[4] = {0, 0, 0, 1};
  if (o.keyFrame)
    for (auto &ps : o.parameterSets) out.insert(out.end(), sc, sc + 4), out.insert(out.end(), ps.begin(), ps.end());
  size_t p = 0;
  while (p + 4 <= o.data.size()) {
    // The 4-byte length prefix is big-endian; for example, 00 00 00 02 65 88 becomes 00 00 00 01
    // 65 88.
    size_t n = (size_t(o.data[p]) << 24) | (size_t(o.data[p + 1]) << 16) | (size_t(o.data[p + 2]) << 8) | o.data[p + 3];
    // A unit whose length runs past the data ends the conversion, and nothing after it is output.
    if (p + 4 + n > o.data.size()) break;
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), o.data.begin() + static_cast<long>(p + 4), o.data.begin() + static_cast<long>(p + 4 + n));
    p += 4 + n;
  }
  return out;
}

// NAL unit types of a sample, in order.
inline std::vector<int> nalTypes(const std::vector<uint8_t> &data) {
  std::vector<int> types;
  size_t p = 0;
  // The strict < requires at least one byte after the prefix so data[p + 4] can be read.
  while (p + 4 < data.size()) {
    size_t n = (size_t(data[p]) << 24) | (size_t(data[p + 1]) << 16) | (size_t(data[p + 2]) << 8) | data[p + 3];
    // The NAL unit type is the low 5 bits of the header byte; for example, 0x65 gives 5, an IDR
    // slice.
    types.push_back(data[p + 4] & 0x1f);
    p += 4 + n;
  }
  return types;
}

// PSNR of two 8-bit planes, each read with its own stride over a w by h area.
inline double psnr(const uint8_t *a, size_t as, const uint8_t *b, size_t bs, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double d = double(a[size_t(y) * as + x]) - double(b[size_t(y) * bs + x]);
      se += d * d;
    }
  const double mse = se / (double(w) * h);
  // Identical planes (mse 0) give 99 instead of dividing by zero; an mse of 1 gives
  // 10*log10(65025), about 48.13 dB.
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace enctest
