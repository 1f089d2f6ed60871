// CoreMedia: times, sample buffers, block buffers and H.264 format
// descriptions, and the control API's hand-made samples.
#include "Encoder/EncoderObjects.h"
#include "core/Faults.h"

#include <MacPlatform/control/Encoder.h>

#include <cstring>

namespace macplatform {

SampleBuffer::SampleBuffer(BlockBuffer *data, FormatDescription *format, CMTime pts, CFArrayRef attachments)
    : Object("CMSampleBuffer"), data_(data), format_(format), pts_(pts), attachments_(attachments) {
  // The sample takes its own reference to the block and the format, so a caller may drop its
  // references right after construction. `attachments` is adopted as given, without a retain.
  if (data_) data_->retain();
  if (format_) format_->retain();
}

SampleBuffer::~SampleBuffer() {
  if (data_) data_->release();
  if (format_) format_->release();
  // The adopted attachments array gets one release, balancing the reference that came with it.
  if (attachments_) CFRelease(attachments_);
}

CFArrayRef SampleBuffer::attachments(bool create) {
  // Holding the lock makes the check and the lazy creation one step, so two concurrent callers
  // asking to create get the same array.
  std::lock_guard<std::mutex> lock(m_);
  // With `create` false and no array yet, the result is nullptr. The array stays owned by the
  // sample and is not retained for the caller.
  if (!attachments_ && create) attachments_ = makeSampleAttachments(nullptr);
  return attachments_;
}

// Builds an array of one dictionary and returns it with one reference for the caller. The NotSync
// key is set only for a non-null `notSync`, so nullptr gives an empty dictionary.
CFArrayRef makeSampleAttachments(CFBooleanRef notSync) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks);
  // If either allocation failed, whichever one was made is released and nothing is returned.
  if (!array || !dict) {
    if (array) CFRelease(array);
    if (dict) CFRelease(dict);
    return nullptr;
  }
  if (notSync) CFDictionarySetValue(dict, kCMSampleAttachmentKey_NotSync, notSync);
  CFArrayAppendValue(array, dict);
  // The array retained the dictionary through kCFTypeArrayCallBacks, so this release leaves the
  // array as its only owner.
  CFRelease(dict);
  return array;
}

namespace control {

CMFormatDescriptionRef createFormatDescription(const std::vector<std::vector<uint8_t>> &parameterSets,
                                               CMVideoCodecType codec) {
  // A new Object starts with one reference, and that reference passes to the caller.
  return (new FormatDescription(codec, parameterSets))->ref();
}

CMSampleBufferRef createSampleBuffer(const SampleSpec &spec) {
  FormatDescription *format = nullptr;
  // A format handle that is not a live FormatDescription fails the whole call instead of giving a
  // sample without a format. A null format is allowed.
  if (spec.format) {
    format = FormatDescription::from(spec.format);
    if (!format) return nullptr;
  }
  CFArrayRef attachments = nullptr;
  switch (spec.attachments) {
    case Attachments::Absent: break;
    // Empty is an array with no dictionaries. It differs from Absent, where attachments(true)
    // would later build one with an empty dictionary.
    case Attachments::Empty: attachments = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks); break;
    case Attachments::NoNotSync: attachments = makeSampleAttachments(nullptr); break;
    case Attachments::NotSyncTrue: attachments = makeSampleAttachments(kCFBooleanTrue); break;
    case Attachments::NotSyncFalse: attachments = makeSampleAttachments(kCFBooleanFalse); break;
  }
  BlockBuffer *block = nullptr;
  if (!spec.noDataBuffer) {
    block = new BlockBuffer(spec.data);
    // Later copies from this block return the chosen status, or the bad-pointer error when
    // `copyStatus` is 0.
    if (spec.failCopy) block->failCopies(spec.copyStatus ? spec.copyStatus : kCMBlockBufferBadPointerParameterErr);
  }
  auto *sample = new SampleBuffer(block, format, spec.pts, attachments);
  // The sample retained the block, so dropping the creation reference leaves the sample as its
  // only holder.
  if (block) block->release();
  return sample->ref();
}

}  // namespace control
}  // namespace macplatform

using macplatform::BlockBuffer;
using macplatform::FormatDescription;
using macplatform::SampleBuffer;

extern "C" {

const CMTime kCMTimeInvalid = {0, 0, 0, 0};
const CFStringRef kCMSampleAttachmentKey_NotSync = CFSTR("kCMSampleAttachmentKey_NotSync");

// The flag marks the time valid; kCMTimeInvalid differs by having no flags.
CMTime CMTimeMake(int64_t value, int32_t timescale) { return CMTime{value, timescale, kCMTimeFlags_Valid, 0}; }

CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf) {
  SampleBuffer *s = SampleBuffer::from(sbuf);
  // Gives nullptr both for an unknown handle and for a sample made with no data buffer.
  return s && s->data() ? s->data()->ref() : nullptr;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf) {
  SampleBuffer *s = SampleBuffer::from(sbuf);
  return s && s->format() ? s->format()->ref() : nullptr;
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf) {
  SampleBuffer *s = SampleBuffer::from(sbuf);
  return s ? s->pts() : kCMTimeInvalid;
}

CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sbuf, Boolean createIfNecessary) {
  SampleBuffer *s = SampleBuffer::from(sbuf);
  return s ? s->attachments(createIfNecessary != 0) : nullptr;
}

size_t CMBlockBufferGetDataLength(CMBlockBufferRef theBuffer) {
  BlockBuffer *b = BlockBuffer::from(theBuffer);
  return b ? b->bytes().size() : 0;
}

OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef theSourceBuffer, size_t offsetToData, size_t dataLength,
                                    void *destination) {
  int32_t status = 0;
  // The injected failure is checked before any argument, so a test can fail even a well-formed
  // call.
  if (macplatform::injectedFailure("CMBlockBufferCopyDataBytes", &status)) return status;
  BlockBuffer *b = BlockBuffer::from(theSourceBuffer);
  if (!b || !destination) return kCMBlockBufferBadPointerParameterErr;
  // A block configured to fail copies returns that status before any range check.
  if (b->copyStatus() != 0) return b->copyStatus();
  const size_t size = b->bytes().size();
  // The length is compared with `size - offsetToData` rather than summing, so huge values cannot
  // wrap. For example, size 10, offset 8 and length 3 give 3 > 2, the bad-length error. Offset 10
  // with length 0 succeeds.
  if (offsetToData > size) return kCMBlockBufferBadOffsetParameterErr;
  if (dataLength > size - offsetToData) return kCMBlockBufferBadLengthParameterErr;
  if (dataLength) std::memcpy(destination, b->bytes().data() + offsetToData, dataLength);
  return kCMBlockBufferNoErr;
}

OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(CMFormatDescriptionRef videoDesc, size_t parameterSetIndex,
                                                            const uint8_t **parameterSetPointerOut,
                                                            size_t *parameterSetSizeOut, size_t *parameterSetCountOut,
                                                            int *NALUnitHeaderLengthOut) {
  FormatDescription *f = FormatDescription::from(videoDesc);
  if (!f) return kCMFormatDescriptionError_InvalidParameter;
  const auto &sets = f->parameterSets();
  // When neither the pointer nor the size is asked for, the index is not checked. A caller can
  // then get the count with index 0 even when there are no sets.
  const bool countOnly = !parameterSetPointerOut && !parameterSetSizeOut;
  if (!countOnly && parameterSetIndex >= sets.size()) return kCMFormatDescriptionError_InvalidParameter;
  if (parameterSetCountOut) *parameterSetCountOut = sets.size();
  // The length prefix is always reported as 4 bytes.
  if (NALUnitHeaderLengthOut) *NALUnitHeaderLengthOut = 4;
  if (parameterSetPointerOut) *parameterSetPointerOut = sets[parameterSetIndex].data();
  if (parameterSetSizeOut) *parameterSetSizeOut = sets[parameterSetIndex].size();
  return 0;
}

CMVideoCodecType CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc) {
  FormatDescription *f = FormatDescription::from(desc);
  return f ? f->codec() : 0;
}

}  // extern "C"
