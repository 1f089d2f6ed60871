// CoreMedia as the library uses it: times, sample buffers, block buffers and
// H.264 format descriptions.
//
// Sample buffers are made by the encoder (and by hand through
// MacPlatform/control/Encoder.h); each holds a data block buffer, a video
// format description, a presentation time and, when its maker gave one, an
// attachments array. They are immutable once made, so any thread may read
// them while it holds a reference.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef int64_t CMTimeEpoch;
typedef uint32_t CMTimeFlags;
enum { kCMTimeFlags_Valid = 1u << 0 };
typedef struct {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
} CMTime;

// A valid time value/timescale (flags kCMTimeFlags_Valid, epoch 0).
CMTime CMTimeMake(int64_t value, int32_t timescale);
// All zero: flags without kCMTimeFlags_Valid.
extern const CMTime kCMTimeInvalid;
#define CMTIME_IS_VALID(t) ((((t).flags) & kCMTimeFlags_Valid) != 0)

typedef uint32_t FourCharCode;
typedef FourCharCode CMVideoCodecType;
enum {
  kCMVideoCodecType_H264 = 0x61766331, /* 'avc1' */
  kCMVideoCodecType_HEVC = 0x68766331, /* 'hvc1' */
};

typedef struct opaqueCMSampleBuffer *CMSampleBufferRef;
typedef struct OpaqueCMBlockBuffer *CMBlockBufferRef;
typedef const struct opaqueCMFormatDescription *CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;

// Our own codes, in the range the system uses for CoreMedia.
enum {
  kCMBlockBufferNoErr = 0,
  kCMBlockBufferBadCustomBlockSourceErr = -12702,
  kCMBlockBufferBadOffsetParameterErr = -12703,
  kCMBlockBufferBadLengthParameterErr = -12704,
  kCMBlockBufferBadPointerParameterErr = -12705,
  kCMFormatDescriptionError_InvalidParameter = -12710,
  kCMFormatDescriptionError_ValueNotAvailable = -12718,
  kCMSampleBufferError_InvalidSampleData = -12742,
};

// Attachment key: a CFBoolean, true on samples that are not key frames.
extern const CFStringRef kCMSampleAttachmentKey_NotSync;

// Accessors. A NULL or foreign `sbuf` gives NULL / kCMTimeInvalid. Returned
// objects are not retained: valid while the sample buffer lives.
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf);
// The array of per-sample attachment dictionaries (CFArray of
// CFMutableDictionary). When the sample has none: NULL if
// `createIfNecessary` is false, else an array with one empty dictionary that
// is kept from then on.
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sbuf, Boolean createIfNecessary);

// 0 for NULL or a foreign object.
size_t CMBlockBufferGetDataLength(CMBlockBufferRef theBuffer);
// Copies [offsetToData, offsetToData + dataLength) to `destination`.
// Errors: kCMBlockBufferBadPointerParameterErr (NULL buffer, foreign object or
// NULL destination), kCMBlockBufferBadOffsetParameterErr (offset past the
// end), kCMBlockBufferBadLengthParameterErr (range past the end), an
// injected status ("CMBlockBufferCopyDataBytes"). Nothing is written on error.
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef theSourceBuffer, size_t offsetToData, size_t dataLength,
                                    void *destination);

// Parameter set `index` of an H.264 format description (SPS first, then PPS;
// whole NAL units without prefix). Every output is optional. The pointer is
// valid while the format description lives. `index` out of range fails with
// kCMFormatDescriptionError_InvalidParameter, but when both the pointer and
// the size outputs are NULL the call only asks for the count and succeeds for
// any index. The NAL unit header length is 4. A NULL/foreign description
// fails with kCMFormatDescriptionError_InvalidParameter.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(CMFormatDescriptionRef videoDesc, size_t parameterSetIndex,
                                                            const uint8_t **parameterSetPointerOut,
                                                            size_t *parameterSetSizeOut, size_t *parameterSetCountOut,
                                                            int *NALUnitHeaderLengthOut);
CMVideoCodecType CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc);

#ifdef __cplusplus
}
#endif
