// The CoreVideo and CoreMedia objects of the encoder: pixel buffers over
// surfaces, block buffers, H.264 format descriptions and sample buffers.
#pragma once

#include "core/Object.h"
#include "IOSurface/Surface.h"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace macplatform {

// Wraps a surface without copying; holds one reference on it while it lives.
class PixelBuffer final : public Object {
 public:
  explicit PixelBuffer(Surface *surface);
  ~PixelBuffer() override;
  Surface *surface() const { return surface_; }
  CVPixelBufferRef ref() { return toRef<CVPixelBufferRef>(this); }
  static PixelBuffer *from(CFTypeRef cf) { return as<PixelBuffer>(cf); }

 private:
  Surface *surface_;
};

class BlockBuffer final : public Object {
 public:
  explicit BlockBuffer(std::vector<uint8_t> bytes) : Object("CMBlockBuffer"), bytes_(std::move(bytes)) {}
  const std::vector<uint8_t> &bytes() const { return bytes_; }
  // Every copy out of this block fails with `status` (hand-made samples only).
  void failCopies(OSStatus status) { copyStatus_ = status; }
  OSStatus copyStatus() const { return copyStatus_; }
  CMBlockBufferRef ref() { return toRef<CMBlockBufferRef>(this); }
  static BlockBuffer *from(CFTypeRef cf) { return as<BlockBuffer>(cf); }

 private:
  std::vector<uint8_t> bytes_;
  OSStatus copyStatus_ = 0;
};

class FormatDescription final : public Object {
 public:
  FormatDescription(CMVideoCodecType codec, std::vector<std::vector<uint8_t>> parameterSets)
      : Object("CMFormatDescription"), codec_(codec), sets_(std::move(parameterSets)) {}
  CMVideoCodecType codec() const { return codec_; }
  const std::vector<std::vector<uint8_t>> &parameterSets() const { return sets_; }
  CMFormatDescriptionRef ref() { return toRef<CMFormatDescriptionRef>(this); }
  static FormatDescription *from(CFTypeRef cf) { return as<FormatDescription>(cf); }

 private:
  CMVideoCodecType codec_;
  std::vector<std::vector<uint8_t>> sets_;
};

// Immutable once made, except the attachments array that a reader may ask
// to create.
class SampleBuffer final : public Object {
 public:
  // Takes a reference on `data` and `format` (either may be NULL) and takes
  // over `attachments` (may be NULL).
  SampleBuffer(BlockBuffer *data, FormatDescription *format, CMTime pts, CFArrayRef attachments);
  ~SampleBuffer() override;
  BlockBuffer *data() const { return data_; }
  FormatDescription *format() const { return format_; }
  CMTime pts() const { return pts_; }
  CFArrayRef attachments(bool create);
  CMSampleBufferRef ref() { return toRef<CMSampleBufferRef>(this); }
  static SampleBuffer *from(CFTypeRef cf) { return as<SampleBuffer>(cf); }

 private:
  BlockBuffer *data_;
  FormatDescription *format_;
  CMTime pts_;
  // Guards attachments_ when a reader creates it.
  std::mutex m_;
  CFArrayRef attachments_;
};

// An attachments array of one dictionary; `notSync` NULL leaves the key out.
CFArrayRef makeSampleAttachments(CFBooleanRef notSync);

}  // namespace macplatform
