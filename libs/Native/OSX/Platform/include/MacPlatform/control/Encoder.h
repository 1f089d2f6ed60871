// Control API, encoder: availability of the encoder, what a session was told
// and did, sample buffers made by hand, and the colour-conversion kernels.
//
// Failure injection (control::failCall) names for this area:
//   "VTCompressionSessionCreate", "VTCompressionSessionPrepareToEncodeFrames",
//   "VTCompressionSessionEncodeFrame", "CVPixelBufferCreateWithIOSurface",
//   "CMBlockBufferCopyDataBytes", "VTSessionSetProperty" (every key) and
//   "VTSessionSetProperty:<key name>" for one of the nine keys it knows, e.g.
//   "VTSessionSetProperty:kVTCompressionPropertyKey_ProfileLevel".
// Live-object type names: "VTCompressionSession", "CVPixelBuffer",
// "CMSampleBuffer", "CMBlockBuffer", "CMFormatDescription".
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <VideoToolbox/VideoToolbox.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace macplatform::control {

// When false, VTCompressionSessionCreate fails with
// kVTVideoEncoderNotAvailableNowErr. Reset: true.
void setEncoderAvailable(bool available);

// Encoder threads per session used by sessions opened from now on (1..16;
// more than 1 uses sliced threads, so no frame is delayed). 0 means the
// default: by pixel rate (size x expected frame rate), at most the cores the
// process may run on (sched_getaffinity). Reset: the default.
void setEncoderThreads(int threads);
// x264 preset of sessions opened from now on; empty means the default.
// Reset: the default. For measurements (bench/).
void setEncoderPreset(std::string_view preset);
const char *defaultEncoderPreset();
// x264 options over the preset ("name=value" joined by ':', x264's names),
// for sessions opened from now on. The default preset comes with the default
// options; a preset set by hand with none unless these are set. Reset: none.
void setEncoderOptions(std::string_view options);
const char *defaultEncoderOptions();

// Real-time sessions drop a frame (kVTEncodeInfo_FrameDropped) that has
// fallen behind by three newer queued frames, as a live encoder must. False
// encodes every frame however late, so that a test on a slow or loaded
// machine sees the same frames as on a fast one. Applies to every session at
// once, from the next frame on. Reset: true.
void setEncoderDropsLateFrames(bool drops);

// What a session was told and what it did. NULL or foreign: an empty value.
struct SessionInfo {
  bool valid = false;  // a live session of the layer
  bool invalidated = false;
  bool prepared = false;
  int32_t width = 0, height = 0;
  CMVideoCodecType codec = 0;
  bool requireHardware = false;  // asked for when the session was made
  bool lowLatencyRateControl = false;
  // Last value set per property (empty when never set).
  std::string profileLevel;  // key text, e.g. "kVTProfileLevel_H264_Main_AutoLevel"
  std::optional<bool> realTime, allowFrameReordering;
  std::string transferFunction, yCbCrMatrix, colorPrimaries;  // value texts
  std::optional<int64_t> expectedFrameRate, averageBitRate, maxKeyFrameInterval;
  // Read back from the open encoder (0 before preparation); a live change
  // shows once the next frame has been encoded.
  int64_t encoderBitRate = 0;     // bit/s in force (x264 i_bitrate * 1000)
  int64_t encoderMaxBitRate = 0;  // VBV max rate, bit/s
  int64_t encoderBufferBits = 0;  // VBV buffer, bits
  int encoderKeyInt = 0;
  int encoderThreads = 0;
  uint64_t framesSubmitted = 0;  // accepted submissions
  uint64_t framesEmitted = 0;    // callbacks with a sample
  uint64_t framesDropped = 0;    // callbacks with kVTEncodeInfo_FrameDropped
  uint64_t keyFrames = 0;        // IDR samples emitted
  // kVTEncodeFrameOptionKey_ForceKeyFrame of the last accepted submission.
  std::optional<bool> lastForceKeyFrame;
};
SessionInfo sessionInfo(VTCompressionSessionRef session);

// Sample buffers by hand, for tests of code that reads encoder output. Each
// returns an object with one reference (CFRelease), or NULL on bad input.

// A format description holding these parameter sets (whole NAL units),
// NAL unit header length 4.
CMFormatDescriptionRef createFormatDescription(const std::vector<std::vector<uint8_t>> &parameterSets,
                                               CMVideoCodecType codec = kCMVideoCodecType_H264);

// The attachments a hand-made sample carries.
enum class Attachments {
  Absent,        // no array: GetSampleAttachmentsArray(.., false) gives NULL
  Empty,         // an array without dictionaries
  NoNotSync,     // one dictionary without kCMSampleAttachmentKey_NotSync
  NotSyncTrue,   // one dictionary, NotSync true
  NotSyncFalse,  // one dictionary, NotSync false
};

// A sample whose data block holds `data`; `format` (retained, may be NULL)
// is its format description. `noDataBuffer` makes a sample without a block
// buffer. `failCopy` makes every CMBlockBufferCopyDataBytes of its block fail
// with `copyStatus`.
struct SampleSpec {
  std::vector<uint8_t> data;
  CMFormatDescriptionRef format = nullptr;
  CMTime pts = kCMTimeInvalid;
  Attachments attachments = Attachments::NotSyncTrue;
  bool noDataBuffer = false;
  bool failCopy = false;
  OSStatus copyStatus = kCMBlockBufferBadPointerParameterErr;
};
CMSampleBufferRef createSampleBuffer(const SampleSpec &spec);

// The BGRA -> I420 kernel (BT.709 limited range, 2x2 chroma averaging).
// `kernel` chooses the implementation: Reference (plain C++), Baseline
// (portable vectorisable form), Avx2 (only when the CPU has it; otherwise it
// runs Baseline), Auto (what the encoder uses: chosen once at run time).
// Chroma planes are (width+1)/2 x (height+1)/2. Returns false (nothing
// written) for NULL planes, sizes below 1 or strides too small.
enum class Bt709Kernel { Reference, Baseline, Avx2, Auto };
bool convertBgraToI420(Bt709Kernel kernel, const uint8_t *bgra, size_t bgraStride, int width, int height, uint8_t *y,
                       size_t yStride, uint8_t *u, size_t uStride, uint8_t *v, size_t vStride);
bool cpuHasAvx2();
// Name of the kernel Auto chose ("avx2" or "baseline").
const char *autoKernelName();

}  // namespace macplatform::control
