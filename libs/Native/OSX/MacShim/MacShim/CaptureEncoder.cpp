// The encoder side of a capture stream: the compression session made at
// creation, and the Annex-B output that its callback gathers in the record.

#include "CaptureEncoder.h"

#include <CoreVideo/CoreVideo.h>
#include <Foundation/Foundation.h>
#include <IOSurface/IOSurface.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

const char *const kCallbackSignature =
    "void CaptureDisplayOnCompressedCallback(void *, void *, OSStatus, VTEncodeInfoFlags, CMSampleBufferRef)";
const char *const kCheckSignature = "Byte *CheckEncoderOutput(CaptureState *, int32_t *, int64_t *, bool)";

const uint8_t kStartCode[4] = {0, 0, 0, 1};

CFMutableDictionaryRef CreateCFTypeDictionary() {
  return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

// The dictionary keeps its own reference; ours goes at once.
void SetInt32(CFMutableDictionaryRef dict, CFStringRef key, int32_t value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
  if (number == nullptr) return;
  CFDictionarySetValue(dict, key, number);
  CFRelease(number);
}

// Only the first attachment dictionary decides; no array, or an empty one,
// means the encoder marked nothing, which we do not take for a key frame.
bool IsKeyFrame(CMSampleBufferRef sampleBuffer) {
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sampleBuffer, false);
  if (attachments == nullptr || CFArrayGetCount(attachments) <= 0) return false;
  CFTypeRef first = CFArrayGetValueAtIndex(attachments, 0);
  if (first == nullptr || CFGetTypeID(first) != CFDictionaryGetTypeID()) return false;
  CFTypeRef notSync = CFDictionaryGetValue(static_cast<CFDictionaryRef>(first), kCMSampleAttachmentKey_NotSync);
  if (notSync == nullptr) return true;
  if (CFGetTypeID(notSync) != CFBooleanGetTypeID()) return false;
  return !CFBooleanGetValue(static_cast<CFBooleanRef>(notSync));
}

// Replaces each 4-byte big-endian length prefix with a start code, in place.
// A prefix with nothing after it inside the sample stays as it is; the walk
// writes only at positions whose 4 bytes lie inside the sample, and 64-bit
// positions keep a huge length from wrapping back into it.
void LengthPrefixesToStartCodes(uint8_t *data, size_t dataLength) {
  const uint64_t end = dataLength;
  uint64_t p = 0;
  while (p + 4 < end) {
    uint8_t *prefix = data + p;
    uint64_t nalLength = (uint64_t(prefix[0]) << 24) | (uint64_t(prefix[1]) << 16) | (uint64_t(prefix[2]) << 8) |
                         uint64_t(prefix[3]);
    std::memcpy(prefix, kStartCode, sizeof kStartCode);
    p += 4 + nalLength;
  }
}

void UnlockAfterAppend(CaptureState *state) MACSHIM_RELEASE(state->EncodeLock) {
  int rc = CaptureUnlock(&state->EncodeLock);
  if (rc != 0) MACSHIM_PRINT_ERROR(kCallbackSignature, "OnCompressedCallback: unlock encodedbuffer failed.", rc);
}

}  // namespace

int32_t CaptureDefaultBitrate(int32_t outputWidth, int32_t outputHeight) {
  // The count is a signed 32-bit value; the product wraps rather than
  // overflowing, so that absurd sizes still land in some row.
  const int32_t pixels = static_cast<int32_t>(static_cast<int64_t>(outputWidth) * outputHeight);
  if (pixels <= 640 * 480) return 1000000;
  if (pixels <= 1280 * 720) return 2000000;
  if (pixels <= 1920 * 1080) return 4000000;
  return 8000000;
}

int32_t CaptureEncodedCapacity(int32_t outputWidth, int32_t outputHeight) {
  // 384 bytes of raw samples per macroblock and what coding can add to them,
  // plus the headers and the encoder's own information message.
  constexpr int64_t kPerMacroblock = 512;
  constexpr int64_t kHeaders = 4096;
  const int64_t raw = int64_t(outputWidth) * 4 * outputHeight;
  const int64_t macroblocks = ((int64_t(outputWidth) + 15) / 16) * ((int64_t(outputHeight) + 15) / 16);
  const int64_t floor = kHeaders + kPerMacroblock * macroblocks;
  return int32_t(std::min<int64_t>(std::max(raw, floor), INT32_MAX));
}

// Not analysed: the record is not yet reachable from any other thread.
bool CaptureEncoderCreate(CaptureState *state, FrameSubType videoSubType, int32_t fps,
                          int32_t bitrate) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  if (state == nullptr) return false;
  const CMVideoCodecType codec = videoSubType == kFrameSubTypeH265 ? kCMVideoCodecType_HEVC : kCMVideoCodecType_H264;

  state->frameProperties = CreateCFTypeDictionary();
  state->sourceImageBufferAttributes = CreateCFTypeDictionary();
  CFMutableDictionaryRef encoderSpecification = CreateCFTypeDictionary();
  if (state->frameProperties == nullptr || state->sourceImageBufferAttributes == nullptr ||
      encoderSpecification == nullptr) {
    // Nothing to give the session; reported as its creation failing.
    if (encoderSpecification != nullptr) CFRelease(encoderSpecification);
    MACSHIM_PRINT_ERROR(kCaptureCreateSignature, "encoder create failed.", kVTAllocationFailedErr);
    return false;
  }

  CFMutableDictionaryRef attributes = state->sourceImageBufferAttributes;
  SetInt32(attributes, kCVPixelBufferPixelFormatTypeKey, static_cast<int32_t>(kCVPixelFormatType_32BGRA));
  SetInt32(attributes, kCVPixelBufferWidthKey, state->outputWidth);
  SetInt32(attributes, kCVPixelBufferHeightKey, state->outputHeight);
  CFDictionarySetValue(attributes, kVTCompressionPropertyKey_TransferFunction,
                       kCVImageBufferTransferFunction_ITU_R_709_2);
  CFDictionarySetValue(attributes, kVTCompressionPropertyKey_YCbCrMatrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2);
  CFDictionarySetValue(attributes, kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_709_2);

  CFDictionarySetValue(encoderSpecification, kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder,
                       kCFBooleanTrue);
  if (NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion({11, 3, 0})) {
    CFDictionarySetValue(encoderSpecification, kVTVideoEncoderSpecification_EnableLowLatencyRateControl,
                         kCFBooleanTrue);
  }

  VTCompressionSessionRef session = nullptr;
  OSStatus status = VTCompressionSessionCreate(kCFAllocatorDefault, state->outputWidth, state->outputHeight, codec,
                                               encoderSpecification, attributes, kCFAllocatorDefault,
                                               CaptureDisplayOnCompressedCallback, state, &session);
  CFRelease(encoderSpecification);
  if (status != 0 || session == nullptr) {
    // A session that came back despite the error is still ours to release.
    if (session != nullptr) CFRelease(session);
    MACSHIM_PRINT_ERROR(kCaptureCreateSignature, "encoder create failed.", status);
    return false;
  }
  state->compressionSession = session;

  int rc = CaptureInitErrorCheckingMutex(&state->EncodeLock);
  if (rc != 0) {
    MACSHIM_PRINT_ERROR(kCaptureCreateSignature, "EncodeLock create failed.", rc);
    return false;
  }
  state->encodeLockReady = true;

  const int32_t averageBitRate = bitrate == 0 ? CaptureDefaultBitrate(state->outputWidth, state->outputHeight)
                                              : bitrate;
  // In the order the session is told them. A property with a number gets it
  // made for its call alone.
  struct Property {
    CFStringRef key;
    CFTypeRef value;  // used when hasNumber is false
    bool hasNumber;
    int32_t number;
    const char *message;
  };
  const Property properties[] = {
      {kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_H264_Main_AutoLevel, false, 0,
       "encoder set ProfileLevel failed."},
      {kVTCompressionPropertyKey_RealTime, kCFBooleanTrue, false, 0, "encoder set RealTime failed."},
      {kVTCompressionPropertyKey_AllowFrameReordering, kCFBooleanFalse, false, 0,
       "encoder set AllowFrameReordering to false failed."},
      {kVTCompressionPropertyKey_TransferFunction, kCVImageBufferTransferFunction_ITU_R_709_2, false, 0,
       "encoder set TransferFunction failed."},
      {kVTCompressionPropertyKey_YCbCrMatrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2, false, 0,
       "encoder set YCbCrMatrix failed."},
      {kVTCompressionPropertyKey_ColorPrimaries, kCVImageBufferColorPrimaries_ITU_R_709_2, false, 0,
       "encoder set ColorPrimaries failed."},
      {kVTCompressionPropertyKey_ExpectedFrameRate, nullptr, true, fps, "encoder set fps failed."},
      {kVTCompressionPropertyKey_AverageBitRate, nullptr, true, averageBitRate, "encoder set AverageBitRate failed."},
      {kVTCompressionPropertyKey_MaxKeyFrameInterval, nullptr, true, 100, "encoder set MaxKeyFrameInterval failed."},
  };
  for (const Property &property : properties) {
    CFNumberRef number = nullptr;
    if (property.hasNumber) number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &property.number);
    status = VTSessionSetProperty(session, property.key, property.hasNumber ? number : property.value);
    if (number != nullptr) CFRelease(number);
    if (status != 0) {
      MACSHIM_PRINT_ERROR(kCaptureCreateSignature, property.message, status);
      return false;
    }
  }

  status = VTCompressionSessionPrepareToEncodeFrames(session);
  if (status != 0) {
    MACSHIM_PRINT_ERROR(kCaptureCreateSignature, "encoder prepare failed.", status);
    return false;
  }
  return true;
}

void CaptureDisplayOnCompressedCallback(void *outputCallbackRefCon, void *sourceFrameRefCon, OSStatus status,
                                        VTEncodeInfoFlags infoFlags, CMSampleBufferRef sampleBuffer) {
  // Every submitted frame comes back here exactly once: give its surface
  // back before anything can return early.
  if (sourceFrameRefCon != nullptr) CaptureGiveSurfaceBack(static_cast<IOSurfaceRef>(sourceFrameRefCon));
  auto *state = static_cast<CaptureState *>(outputCallbackRefCon);
  if (state == nullptr) return;
  // A frame the encoder skipped leaves its references whole; a failed
  // encode, or output without data, may not.
  if (status != 0) state->keyFrameNeeded.store(true);
  if (status != 0 || sampleBuffer == nullptr || (infoFlags & kVTEncodeInfo_FrameDropped) != 0) return;
  CMBlockBufferRef dataBuffer = CMSampleBufferGetDataBuffer(sampleBuffer);
  if (dataBuffer == nullptr) {
    state->keyFrameNeeded.store(true);
    return;
  }

  const bool keyFrame = IsKeyFrame(sampleBuffer);
  // Recorded before the lock, so the time is known even when this access
  // unit is then lost. Integer division truncates toward zero.
  state->lastEncodedTime.store(CMSampleBufferGetPresentationTimeStamp(sampleBuffer).value / 100);

  if (!state->encodeLockReady) {
    MACSHIM_PRINT_ERROR(kCallbackSignature, "OnCompressedCallback: lock encodedbuffer failed.", EINVAL);
    state->keyFrameNeeded.store(true);
    return;
  }
  int rc = CaptureLock(&state->EncodeLock);
  if (rc != 0) {
    MACSHIM_PRINT_ERROR(kCallbackSignature, "OnCompressedCallback: lock encodedbuffer failed.", rc);
    state->keyFrameNeeded.store(true);
    return;
  }

  // Sizes in 64 bits: a sample or a parameter-set list of any size is
  // measured without wrapping, and anything above the capacity fails the
  // capacity test below.
  const uint64_t capacity =
      state->encodedCapacity > 0 && state->encodedBuffer != nullptr ? uint64_t(state->encodedCapacity) : 0;
  const size_t dataLength = CMBlockBufferGetDataLength(dataBuffer);
  CMFormatDescriptionRef format = nullptr;
  size_t parameterSetCount = 0;
  uint64_t parameterSetBytes = 0;
  if (keyFrame) {
    format = CMSampleBufferGetFormatDescription(sampleBuffer);
    if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr, &parameterSetCount, nullptr) !=
        0) {
      parameterSetCount = 0;
    }
    // Every set costs at least its start code: a count beyond that cannot fit.
    if (parameterSetCount > capacity / 4) parameterSetBytes = capacity + 1;
    for (size_t i = 0; i < parameterSetCount && parameterSetBytes <= capacity; ++i) {
      const uint8_t *bytes = nullptr;
      size_t size = 0;
      if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &bytes, &size, nullptr, nullptr) != 0 ||
          bytes == nullptr) {
        continue;  // a set we cannot read is left out, here and when writing
      }
      parameterSetBytes += 4 + uint64_t(size);
    }
  }
  const uint64_t pending = uint64_t(state->encodedLength.load());
  if (parameterSetBytes > capacity || uint64_t(dataLength) > capacity ||
      pending + parameterSetBytes + uint64_t(dataLength) > capacity) {
    printf("%s [Line %d] ERROR: (0x%.8X) OnCompressedCallback. Size of buffer too small.\n", kCallbackSignature,
           __LINE__, static_cast<unsigned>(state->display));
    state->encodedLength.store(0);
    state->keyFrameNeeded.store(true);
    UnlockAfterAppend(state);
    return;
  }

  uint8_t *out = state->encodedBuffer + pending;
  uint64_t written = 0;
  for (size_t i = 0; i < parameterSetCount; ++i) {
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &bytes, &size, nullptr, nullptr) != 0 ||
        bytes == nullptr) {
      continue;
    }
    // Format descriptions do not change, so this always holds; it keeps the
    // write inside what the capacity test admitted all the same.
    if (written + 4 + size > parameterSetBytes) break;
    std::memcpy(out + written, kStartCode, 4);
    std::memcpy(out + written + 4, bytes, size);
    written += 4 + size;
  }
  uint8_t *sample = out + written;
  const uint64_t toAdd = written + uint64_t(dataLength);

  OSStatus copyStatus = CMBlockBufferCopyDataBytes(dataBuffer, 0, dataLength, sample);
  if (copyStatus != 0) {
    // The whole access unit goes, parameter sets included: what stays
    // pending is still a sequence of complete access units.
    MACSHIM_PRINT_ERROR(kCallbackSignature, "CMBlockBufferCopyDataBytes failed.", copyStatus);
    state->keyFrameNeeded.store(true);
  } else {
    LengthPrefixesToStartCodes(sample, dataLength);
    state->encodedLength.store(static_cast<int32_t>(pending + toAdd));
  }
  UnlockAfterAppend(state);
}

// Not analysed: EncodeLock leaves with a non-NULL result.
Byte *CheckEncoderOutput(CaptureState *state, int32_t *length, int64_t *presentationTime,
                         bool discard) MACSHIM_NO_THREAD_SAFETY_ANALYSIS {
  if (length != nullptr) *length = 0;
  if (presentationTime != nullptr) *presentationTime = 0;
  // Without both outputs a take could not tell its size: refuse it.
  if (state == nullptr || length == nullptr || presentationTime == nullptr) return nullptr;
  // The quick test: a retrieval that finds nothing costs no lock.
  if (state->encodedLength.load() == 0) return nullptr;

  int rc = state->encodeLockReady ? CaptureLock(&state->EncodeLock) : EINVAL;
  if (rc != 0) {
    MACSHIM_PRINT_ERROR(kCheckSignature, "CheckEncoderOutput: lock encoded buffer failed.", rc);
    return nullptr;
  }
  const int32_t pending = state->encodedLength.load();
  if (discard || pending == 0) {
    state->encodedLength.store(0);
    rc = CaptureUnlock(&state->EncodeLock);
    if (rc != 0) MACSHIM_PRINT_ERROR(kCheckSignature, "CheckEncoderOutput: unlock encoded buffer failed.", rc);
    return nullptr;
  }
  *length = pending;
  state->encodedLength.store(0);
  *presentationTime = state->lastEncodedTime.load();
  return state->encodedBuffer;
}
